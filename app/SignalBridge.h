#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal. The handler only writes
// a byte into a pipe; the notifier reads it on the event loop, nested loops
// of modal boxes included, so everything Qt happens outside the handler.
class SignalBridge : public QObject {
    Q_OBJECT

public:
    explicit SignalBridge(QObject *parent = nullptr);
    ~SignalBridge() override;

    // Whether a stop signal waits to be read, so that long work on the
    // window's thread can end early; it stays there for the notifier.
    static bool StopPending();

signals:
    void closeRequested();

private:
    void readSignal();

    QSocketNotifier *notifier = nullptr;
};
