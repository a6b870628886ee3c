#pragma once

#include <QTimer>

// Drives the logger's delayed flush from the Qt event loop, so that with
// flushing off a logged line still reaches the log file within a second.
// It runs only while lines may wait: Arm starts it when it is not running,
// and each tick flushes what waits and stops.
class LogFlushTimer : public QTimer {
    Q_OBJECT

public:
    explicit LogFlushTimer(QObject *parent = nullptr);

    // Lines were written; they reach the file at the next tick.
    void Arm();

private:
    void Tick();
};
