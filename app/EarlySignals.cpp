/*
 * Points all the stop signals at one handler, either an immediate exit or none at all.
 */
#include "EarlySignals.h"

#include <csignal>
#include <unistd.h>

#include "StopSignals.h"

namespace {

// Unlike exit, _exit may be called in a signal handler; it runs no destructors.
void EndAtOnce(int)
{
    ::_exit(0);
}

} // namespace

void EarlySignals::Install()
{
    Route(EndAtOnce);
}

void EarlySignals::IgnoreFromNowOn()
{
    Route(SIG_IGN);
}

void EarlySignals::Route(void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (const int signal : StopSignalNumbers)
        ::sigaction(signal, &action, nullptr);
}
