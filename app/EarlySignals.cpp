#include "EarlySignals.h"

#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace {

void EndAtOnce(int)
{
    ::_exit(0);
}

void SetAll(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace

void EarlySignals::Install()
{
    SetAll(EndAtOnce);
}

void EarlySignals::IgnoreFromNowOn()
{
    SetAll(SIG_IGN);
}
