#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <stdexcept>

// Thrown when a private file cannot be written; what() is the reason, without the file's content.
class PrivateFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces the file at path with bytes, atomically: a new file beside it, of mode 0600 from its
// creation on (whatever the umask and the old file's mode), synced and renamed over the old one;
// then the directory is synced. A crash leaves either the old file or the whole new one.
// before_rename (a test seam) runs with the new file's path once the bytes are in it.
// Throws PrivateFileError with the system's reason.
void replace_private_file(const QString& path, const QByteArray& bytes,
                          const std::function<void(const QString&)>& before_rename = {});

// Makes the directory, and any parent it lacks, when it does not exist yet; the directory made
// gets mode 0700. Throws PrivateFileError.
void make_private_directory(const QString& path);
