#pragma once

#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;
class QLockFile;

// One running copy per settings file. The first start on a file holds a lock
// beside it and listens on a local socket named after the file's resolved
// path; a later start on the same file asks that copy to show its window and
// then steps aside. A lock left by a copy that died is taken over.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(const QString &settingsFile, QObject *parent = nullptr);
    ~SingleInstance() override;

    enum class Role {
        First,     // this copy runs; it holds the lock and listens
        HandedOver, // a running copy was asked to come to the front
        Unguarded, // no lock could be made (e.g. a read-only folder): run anyway
        NoAnswer,  // a running copy holds the lock but did not answer
    };

    // Tries for up to `milliseconds` to become the first copy or to reach it.
    Role Claim(int milliseconds = 800);

    QString LockFile() const { return lockPath; }
    QString ServerName() const { return serverName; }
    QString Error() const { return error; }

signals:
    // A later start asked this copy to show itself.
    void activationRequested();

private:
    bool Listen();
    bool AskRunningCopy(int milliseconds);

    QString lockPath;
    QString serverName;
    QString error;
    std::unique_ptr<QLockFile> lock;
    QLocalServer *server = nullptr;
};
