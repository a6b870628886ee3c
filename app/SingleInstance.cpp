#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

namespace {

constexpr char Request[] = "activate\n";

// The settings file's path with its folder's symbolic links resolved, so that
// two spellings of one file meet. The file itself may not exist yet.
QString ResolvedPath(const QString &file)
{
    const QFileInfo info(file);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? info.absoluteFilePath() : QDir(folder).filePath(info.fileName());
}

// In the user's private runtime folder when there is one, so no other user
// can take the name; the hash keeps it short enough for a socket address.
QString ServerNameFor(const QString &resolved)
{
    const QByteArray hash = QCryptographicHash::hash(resolved.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString name = "velmora-" + QString::fromLatin1(hash);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime).isDir() ? QDir(runtime).filePath(name) : name;
}

} // namespace

SingleInstance::SingleInstance(const QString &settingsFile, QObject *parent)
    : QObject(parent)
    , lockPath(ResolvedPath(settingsFile) + ".lock")
    , serverName(ServerNameFor(ResolvedPath(settingsFile)))
    , lock(std::make_unique<QLockFile>(lockPath))
{
    // The lock lives as long as the program: only a dead owner makes it stale.
    lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::Claim(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    for (;;) {
        if (lock->tryLock(0))
            return Listen() ? Role::First : Role::Unguarded;
        if (lock->error() != QLockFile::LockFailedError) {
            error = "Cannot create the lock file " + lockPath;
            return Role::Unguarded;
        }
        // The owner may still be starting and not listen yet.
        if (AskRunningCopy(100))
            return Role::HandedOver;
        if (deadline.hasExpired()) {
            qint64 pid = 0;
            lock->getLockInfo(&pid, nullptr, nullptr);
            error = QString("Velmora (process %1) holds %2 but does not answer").arg(pid).arg(lockPath);
            return Role::NoAnswer;
        }
        QThread::msleep(20);
    }
}

bool SingleInstance::Listen()
{
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a copy that died; we hold the lock, so it is not in use.
    QLocalServer::removeServer(serverName);
    if (!server->listen(serverName)) {
        error = "Cannot listen on " + serverName + ": " + server->errorString();
        return false;
    }
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            const auto answer = [this, client] {
                if (!client->canReadLine())
                    return;
                if (client->readLine() == Request) {
                    client->write("ok\n");
                    client->flush();
                    emit activationRequested();
                }
                client->disconnectFromServer();
            };
            connect(client, &QLocalSocket::readyRead, this, answer);
            // The request may have arrived with the connection.
            answer();
        }
    });
    return true;
}

bool SingleInstance::AskRunningCopy(int milliseconds)
{
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(milliseconds))
        return false;
    socket.write(Request);
    if (!socket.waitForBytesWritten(milliseconds))
        return false;
    // The answer says the request arrived; without it the copy may be stuck.
    return socket.waitForReadyRead(milliseconds) && socket.readLine() == "ok\n";
}
