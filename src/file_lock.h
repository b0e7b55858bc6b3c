#pragma once
#include <QString>

// An exclusive lock on a small lock file that stands beside the file it guards, held for the
// lifetime of the object. Programs that write the guarded file take it first, so a second
// program (or an old one still running) cannot interleave its read-modify-write with ours. The
// guarded file itself is replaced by renames, so the lock must be on a file that stays put.
// Blocks until the lock is free.
class FileLock {
public:
    explicit FileLock(const QString& lock_path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return fd >= 0; }
    // Why the lock could not be taken, when it was not.
    const QString& error() const { return failure; }

    // The lock file that guards path.
    static QString path_for(const QString& path) { return path + QStringLiteral(".lock"); }

private:
    int fd = -1;
    QString failure;
};
