#include "single_instance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "file_lock.h"

namespace {

// A connection that has sent no whole line by then is closed: it holds a descriptor.
constexpr int idle_ms = 5000;

QByteArray line_of(SingleInstance::Request request) {
    switch (request) {
    case SingleInstance::Request::Raise:
        return QByteArrayLiteral("raise\n");
    case SingleInstance::Request::Show:
        return QByteArrayLiteral("show\n");
    case SingleInstance::Request::Popup:
        return QByteArrayLiteral("popup\n");
    }
    return {};
}

// How long a lock file may stay without its holder's id while that holder writes it.
constexpr qint64 unreadable_grace_ms = 5000;
// A holder locks the file's descriptor a moment after it creates the file, and writes its id
// right after that: a file still without both after this pause has no holder.
constexpr int unlocked_pause_ms = 100;

// Whether a process holds the lock on the file's descriptor that every holder takes.
bool descriptor_locked(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // releases the shared lock taken when there was none
    return locked;
}

} // namespace

SingleInstance::SingleInstance(const QString& lock_path, QObject* parent)
    : QObject(parent), path(QFileInfo(lock_path).absoluteFilePath()), lock(path) {
    // The lock lives as long as the program: its age says nothing about whether it is stale.
    lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    delete server; // when the application object has not taken it along already
}

QString SingleInstance::path_beside(const QString& token_file) {
    return QFileInfo(token_file).dir().filePath(QStringLiteral(".vantrel.lock"));
}

SingleInstance::Outcome SingleInstance::acquire(int wait_ms) {
    if (lock.tryLock(wait_ms))
        return Outcome::Acquired;
    if (lock.error() != QLockFile::LockFailedError)
        return Outcome::Failed;
    // Two starts at the same moment may both find the same stale file: the one that decides and
    // takes over first holds this guard, and the other then finds the lock taken. Without it, the
    // second could remove the file the first had just made, before the first locked it.
    const FileLock guard(FileLock::path_for(path));
    if (lock.tryLock(0))
        return Outcome::Acquired;
    if (lock.error() != QLockFile::LockFailedError)
        return Outcome::Failed;
    qint64 pid = 0;
    QString host;
    const bool readable = lock.getLockInfo(&pid, &host, nullptr);
    // The file names this very process: an image it replaced (the restart after log-out) held
    // the lock, and its descriptors closed on exec.
    const bool ours = readable && pid == QCoreApplication::applicationPid() &&
                      (host.isEmpty() || host == QSysInfo::machineHostName());
    // A file without a holder's id (a crash between creating and writing it) never turns stale
    // by itself, since the lock does not age; once it is older than any start needs, it is
    // taken over. A program that holds the lock keeps a lock on the file's descriptor, so
    // removeStaleLockFile() cannot remove the file from under it.
    // A file without an id that no process has locked is left too (a kill at that moment, with
    // the restart right after it).
    const QDateTime modified = QFileInfo(path).lastModified();
    bool unreadable_and_stale =
        !readable && modified.isValid() &&
        std::abs(modified.msecsTo(QDateTime::currentDateTime())) > unreadable_grace_ms;
    if (!readable && !unreadable_and_stale && !descriptor_locked(path)) {
        QThread::msleep(unlocked_pause_ms);
        unreadable_and_stale = !lock.getLockInfo(nullptr, nullptr, nullptr) &&
                               !descriptor_locked(path) && QFileInfo::exists(path);
    }
    if ((ours || unreadable_and_stale) && lock.removeStaleLockFile() && lock.tryLock(0))
        return Outcome::Acquired;
    return lock.error() == QLockFile::LockFailedError ? Outcome::HeldByOther : Outcome::Failed;
}

QString SingleInstance::error_text() const {
    switch (lock.error()) {
    case QLockFile::PermissionError:
        return QStringLiteral("no permission to create %1").arg(path);
    case QLockFile::LockFailedError:
        return QStringLiteral("%1 is held by another program").arg(path);
    default:
        return QStringLiteral("%1 cannot be created").arg(path);
    }
}

QString SingleInstance::server_name() const {
    // Unix socket paths are short: a per-user runtime directory when there is one, with a name
    // that stands for this lock file (so that each home has its own), else beside the lock.
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex();
    const QString name =
        QStringLiteral("vantrel-%1.sock").arg(QString::fromLatin1(digest.left(16)));
#ifdef Q_OS_WIN
    return name;
#else
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return QDir(runtime).filePath(name);
    return QFileInfo(path).dir().filePath(QLatin1Char('.') + name);
#endif
}

void SingleInstance::listen_for_requests() {
    if (server || !lock.isLocked() || !QCoreApplication::instance())
        return;
    // Owned by the application object: the socket's notifier must go before the event
    // dispatcher does, while the lock (this object) outlives the application object.
    server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = server_name();
    // Only the lock's holder listens, so a socket already there was left by a program that died
    // or by the image a restart replaced.
    QLocalServer::removeServer(name);
    if (!server->listen(name))
        return; // later starts cannot reach this program; they still end
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server->nextPendingConnection())
            serve(socket);
    });
}

void SingleInstance::serve(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Buffers no more than one message and a byte: a longer one is dropped unread.
    socket->setReadBufferSize(max_message + 1);
    const auto drop = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    QTimer::singleShot(idle_ms, socket, drop);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, drop] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() >= max_message)
                drop();
            return;
        }
        // readLine stops short of a newline beyond the limit: such a line is too long. One line
        // a connection: whatever follows it is thrown away with the connection.
        const QByteArray line = socket->readLine(max_message + 1);
        drop();
        if (line == line_of(Request::Raise) || line == line_of(Request::Show))
            emit show_requested();
        else if (line == line_of(Request::Popup))
            emit popup_requested();
    });
}

bool SingleInstance::send(Request request, int timeout_ms) const {
    QLocalSocket socket;
    socket.connectToServer(server_name());
    if (!socket.waitForConnected(timeout_ms))
        return false;
    socket.write(line_of(request));
    if (!socket.waitForBytesWritten(timeout_ms))
        return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeout_ms);
    return true;
}
