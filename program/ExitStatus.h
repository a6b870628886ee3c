#pragma once

// The exit statuses both programs document, for a service manager and for
// scripts that run --check.
enum ExitStatus : int {
    ExitOk = 0,
    // --check: some lines (or the bind address) will be refused;
    // --diagnose: the group's traffic does not arrive.
    ExitLinesRefused = 1,
    // The command line cannot be used.
    ExitUsage = 2,
    // The settings file cannot be read or is not a valid settings file.
    ExitBadSettings = 3,
};
