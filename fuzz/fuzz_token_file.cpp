// The token file reader on any file content: nullopt or the access token, never a crash; a file
// written by the program reads back as written.

#include "token_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    static const QString path = dir.filePath("token.json");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const std::optional<QString> token = read_token_file(path);
    (void)read_refresh_token(path);

    // The input, split at its first zero byte, as a token pair: what the program writes must
    // read back unchanged.
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype zero = bytes.indexOf('\0');
    const QString access = QString::fromUtf8(zero < 0 ? bytes : bytes.first(zero));
    const QString refresh = zero < 0 ? QString() : QString::fromUtf8(bytes.sliced(zero + 1));
    if (access.isEmpty())
        return 0;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        file.write(token_file_text(access, refresh));
    }
    if (read_token_file(path) != access || read_refresh_token(path) != refresh)
        abort();
    return 0;
}
