#pragma once

// SIGTERM, SIGINT and SIGHUP from the first line of main on. Until the
// signal bridge takes them over, nothing has been loaded that a save could
// keep, so one of them simply ends the program with status 0. Once the
// bridge lets go of them, the program is shutting down and ignores them.
class EarlySignals {
public:
    static void Install();
    static void IgnoreFromNowOn();
    // Sends every stop signal to `handler` with sigaction's `flags`.
    static void Route(void (*handler)(int), int flags = 0);
};
