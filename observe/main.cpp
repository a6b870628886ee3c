// The observing helper: the one part of the program that holds CAP_NET_RAW.
// Started by the window or the headless program, it talks to its parent over
// its standard input and output only. Links no Qt.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "ObserveHelper.h"

int main(int argc, char *argv[])
{
    KeepOnlyNetRaw();
    std::signal(SIGPIPE, SIG_IGN);
    ObserveHelperTimes times;
    QuerierDefaults defaults;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&](const char *name) -> long {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velmora-observe: %s needs a number\n", name);
                std::exit(2);
            }
            return std::strtol(argv[++i], nullptr, 10);
        };
        // Shorter periods and intervals, for tests.
        if (argument == "--report-ms") {
            times.reportMs = static_cast<int>(value("--report-ms"));
        } else if (argument == "--heartbeat-ms") {
            times.heartbeatMs = static_cast<int>(value("--heartbeat-ms"));
        } else if (argument == "--querier-interval") {
            defaults.intervalSeconds = static_cast<uint32_t>(value("--querier-interval"));
        } else if (argument == "--querier-response-ms") {
            defaults.maxResponseMs = static_cast<uint32_t>(value("--querier-response-ms"));
        } else {
            std::fprintf(stderr, "velmora-observe: unknown argument: %s\n"
                                 "Started by velmora; reads the groups on standard input, reports on standard output.\n",
                         argument.c_str());
            return 2;
        }
    }
    if (times.reportMs <= 0 || times.heartbeatMs <= 0 || defaults.intervalSeconds == 0) {
        std::fputs("velmora-observe: periods must be positive\n", stderr);
        return 2;
    }
    return RunObserveHelper(STDIN_FILENO, STDOUT_FILENO, times, defaults);
}
