#pragma once

#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;
class QLockFile;

// One running copy per settings file. The first start on a file holds a lock
// beside it and listens on a local socket named after the file's resolved
// path; a later start on the same file asks that copy to show its window and
// then steps aside. A lock left by a copy that died is taken over. A copy
// that is ending stops listening first and lets go of the lock last, so a
// start meanwhile waits for it and then runs.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(const QString &settingsFile, QObject *parent = nullptr);
    ~SingleInstance() override;

    enum class Role {
        First,     // this copy runs; it holds the lock and listens
        HandedOver, // a running copy was asked to come to the front
        Unguarded, // no lock could be made (e.g. a read-only folder): run anyway
        NoAnswer,  // a copy holds the lock but did not answer or end in time
    };

    // How long a start waits for a copy that is ending.
    static constexpr int EndingWait = 10000;

    // Tries for up to `milliseconds` to become the first copy or to reach it.
    Role Claim(int milliseconds = EndingWait);
    // No longer asks for the window: the copy is ending. It keeps the lock.
    void StopListening();

    QString LockFile() const { return lockPath; }
    QString ServerName() const { return serverName; }
    QString Error() const { return error; }

signals:
    // A later start asked this copy to show itself.
    void activationRequested();

private:
    bool Listen();
    enum class Asked { Answered, NotListening, NoAnswer };
    Asked AskRunningCopy(int milliseconds);

    QString lockPath;
    QString serverName;
    QString error;
    std::unique_ptr<QLockFile> lock;
    QLocalServer *server = nullptr;
};
