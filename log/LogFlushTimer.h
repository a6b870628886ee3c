#pragma once

#include <QTimer>

// Drives the logger's delayed flush from the Qt event loop, so that with
// flushing off a logged line still reaches the log file within a second.
class LogFlushTimer : public QTimer {
    Q_OBJECT

public:
    explicit LogFlushTimer(QObject *parent = nullptr);

private:
    void Tick();
};
