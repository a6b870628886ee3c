/*
 * The set is built once, on first use; threads started after the block inherit the mask.
 */
#include "StopSignals.h"

const sigset_t &StopSignals()
{
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (const int signal : StopSignalNumbers)
            sigaddset(&s, signal);
        return s;
    }();
    return set;
}

void BlockStopSignals()
{
    sigprocmask(SIG_BLOCK, &StopSignals(), nullptr);
}
