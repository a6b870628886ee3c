#include "LogFlushTimer.h"

#include "Log.h"

LogFlushTimer::LogFlushTimer(QObject *parent) : QTimer(parent)
{
    setObjectName("tmrLogFlush");
    // Armed by the first line that waits, so the line is at least one delay
    // old at the tick; a precise timer never fires early.
    setInterval(CLog::FlushDelay);
    setSingleShot(true);
    setTimerType(Qt::PreciseTimer);
    connect(this, &QTimer::timeout, this, &LogFlushTimer::Tick);
    // Lines written before anything could arm the timer.
    start();
}

void LogFlushTimer::Arm()
{
    if (!isActive())
        start();
}

void LogFlushTimer::Tick()
{
    // Everything written since the timer was armed goes out; a line written
    // after this arms it again.
    if (CSingleton<CLog>::HasInstance())
        CSingleton<CLog>::Instance()->Flush();
}
