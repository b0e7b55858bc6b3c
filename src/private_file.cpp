#include "private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString errno_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool write_all(int fd, const QByteArray& bytes) {
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// Syncs the directory's entries, so that a rename in it survives a crash.
void sync_directory(const QString& path) {
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

[[noreturn]] void fail(int error) {
    throw PrivateFileError(errno_text(error).toStdString());
}

} // namespace

void replace_private_file(const QString& path, const QByteArray& bytes,
                          const std::function<void(const QString&)>& before_rename) {
    // mkostemp creates the file with O_EXCL and mode 0600, so it is private from its first byte.
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        fail(errno);
    const auto give_up = [&](int error) {
        ::close(fd);
        ::unlink(temp.constData());
        fail(error);
    };
    if (!write_all(fd, bytes))
        give_up(errno);
    if (before_rename)
        before_rename(QFile::decodeName(temp));
    if (::fsync(fd) != 0)
        give_up(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        fail(error);
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        fail(error);
    }
    sync_directory(path);
}

void make_private_directory(const QString& path) {
    if (QFileInfo::exists(path))
        return;
    if (!QDir().mkpath(path))
        throw PrivateFileError(
            QStringLiteral("cannot make the directory %1").arg(path).toStdString());
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
