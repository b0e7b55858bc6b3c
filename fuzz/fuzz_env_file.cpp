// The .env reader on any file content. Variables it sets are removed again after each input, so
// that every input starts from the same environment.

#include "Vantrel.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

QSet<QByteArray> environment_names() {
    QSet<QByteArray> names;
    for (char** entry = environ; *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        names.insert(equals ? QByteArray(*entry, equals - *entry) : QByteArray(*entry));
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    static const QString path = dir.filePath(".env");
    static const QSet<QByteArray> before = environment_names();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    load_env_file(path);
    for (const QByteArray& name : environment_names()) {
        if (before.contains(name))
            continue;
        // Names are only ever identifiers; a value never spans lines.
        for (char c : name)
            if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                  (c >= 'a' && c <= 'z')))
                abort();
        if (qgetenv(name.constData()).contains('\n'))
            abort();
        qunsetenv(name.constData());
    }
    return 0;
}
