#include "file_lock.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

FileLock::FileLock(const QString& lock_path) {
    const QByteArray native = QFile::encodeName(lock_path);
    const int opened = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    // flock, not fcntl locks: those belong to the process and would not keep two threads apart.
    int result;
    do {
        result = ::flock(opened, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        ::close(opened);
        return;
    }
    fd = opened;
}

FileLock::~FileLock() {
    if (fd >= 0)
        ::close(fd); // releases the lock
}
