#pragma once

#include <signal.h>

// The signals either program takes over from the first line on: a service
// manager's stop, Ctrl+C and a closed terminal. The window program closes
// on each; the headless program stops on the first two and reloads its
// settings on SIGHUP.
inline constexpr int StopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

// The same signals as a set. A headless run must block them in every thread
// before any other work starts, so that none of them can kill the process
// before the run reads them from its signal descriptor.
const sigset_t &StopSignals();
void BlockStopSignals();
