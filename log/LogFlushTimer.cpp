#include "LogFlushTimer.h"

#include "Log.h"

LogFlushTimer::LogFlushTimer(QObject *parent) : QTimer(parent)
{
    setObjectName("tmrLogFlush");
    // A line waits at most one delay for its age and one for the next tick.
    setInterval(CLog::FlushDelay);
    connect(this, &QTimer::timeout, this, &LogFlushTimer::Tick);
    start();
}

void LogFlushTimer::Tick()
{
    if (CSingleton<CLog>::HasInstance())
        CSingleton<CLog>::Instance()->FlushIfDue(CLog::Clock::now());
}
