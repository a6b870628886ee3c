#include "SingleInstance.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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

// A folder only this user can enter: the runtime folder, or else one of our
// own in the temporary folder, which must be a real folder of ours that no
// one else may enter. Empty when there is none, so that no other user's
// socket is ever taken for a running copy.
QString PrivateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    const QByteArray folder = QFile::encodeName(QDir::tempPath() + "/velmora-" + QString::number(::geteuid()));
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat status {};
    if (::lstat(folder.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()
        || (status.st_mode & 077) != 0)
        return {};
    return QFile::decodeName(folder);
}

// The hash keeps the name short enough for a socket address.
QString ServerNameFor(const QString &resolved)
{
    const QByteArray hash = QCryptographicHash::hash(resolved.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString folder = PrivateFolder();
    return folder.isEmpty() ? QString() : QDir(folder).filePath("velmora-" + QString::fromLatin1(hash));
}

} // namespace

SingleInstance::SingleInstance(const QString &settingsFile, QObject *parent)
    : QObject(parent)
    , lockPath(ResolvedPath(settingsFile))
    , serverName(ServerNameFor(lockPath))
    , lock(std::make_unique<QLockFile>(lockPath += ".lock"))
{
    // The lock lives as long as the program: only a dead owner makes it stale.
    lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::Claim(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    if (serverName.isEmpty()) {
        const QString runtime = qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") ? "is not set" : "is not a folder";
        error = "No private folder for the hand-over socket (XDG_RUNTIME_DIR " + runtime + " and "
                + QDir::tempPath() + "/velmora-" + QString::number(::geteuid()) + " is not a folder of this user's alone)";
        return Role::Unguarded;
    }
    for (;;) {
        if (lock->tryLock(0))
            return Listen() ? Role::First : Role::Unguarded;
        if (lock->error() != QLockFile::LockFailedError) {
            error = "Cannot create the lock file " + lockPath;
            return Role::Unguarded;
        }
        // The owner may still be starting and not listen yet, or be ending
        // and not listen any more.
        const Asked asked = AskRunningCopy(100);
        if (asked == Asked::Answered)
            return Role::HandedOver;
        if (deadline.hasExpired()) {
            qint64 pid = 0;
            lock->getLockInfo(&pid, nullptr, nullptr);
            const QString seconds = QString::number((milliseconds + 500) / 1000);
            error = asked == Asked::NotListening
                        ? QString("Velmora (process %1) is still running on this settings file after %2 s; its lock "
                                  "is %3").arg(pid).arg(seconds, lockPath)
                        : QString("Velmora (process %1) holds %2 but does not answer").arg(pid).arg(lockPath);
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

void SingleInstance::StopListening()
{
    if (!server)
        return;
    server->close();
    delete server;
    server = nullptr;
    QLocalServer::removeServer(serverName);
}

SingleInstance::Asked SingleInstance::AskRunningCopy(int milliseconds)
{
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(milliseconds))
        return Asked::NotListening;
    socket.write(Request);
    if (!socket.waitForBytesWritten(milliseconds))
        return Asked::NoAnswer;
    // The answer says the request arrived; without it the copy may be stuck.
    return socket.waitForReadyRead(milliseconds) && socket.readLine() == "ok\n" ? Asked::Answered : Asked::NoAnswer;
}
