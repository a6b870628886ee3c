#pragma once

#include <cstdio>
#include <string>

#include <sys/types.h>

// What `--reload PID` does for a unit's ExecReload=: reads the settings
// file strictly, as the running program will on SIGHUP and with the same
// user's rights, then sends it SIGHUP either way, so that its own status
// says a refused reload as well. Returns ExitOk when the program will take
// the file (lines it refuses included, as a reload does), ExitBadSettings
// with the reason on `err` when it will refuse it and keep every
// membership, 1 when the signal could not be sent.
int RequestReload(const std::string &settingsFile, pid_t pid, FILE *err);
