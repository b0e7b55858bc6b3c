#include "setup_sql.h"

#include <QDir>
#include <QFile>

QString setup_sql() {
    // The files of supabase/migrations/, listed by src/CMakeLists.txt when it is configured.
    const QDir migrations(QStringLiteral(":/migrations"));
    QString script = QStringLiteral(
        "-- Vantrel Cloud: the database setup for your Supabase project.\n"
        "-- Paste it into the SQL editor (Dashboard \u2192 SQL Editor \u2192 New query) and press "
        "Run.\n"
        "-- Running it again changes nothing.\n"
        "\n"
        "begin;\n");
    for (const QString& name :
         migrations.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name)) {
        QFile file(migrations.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QString text = QString::fromUtf8(file.readAll());
        if (!text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        script += QStringLiteral("\n-- %1\n").arg(name) + text;
    }
    script += QStringLiteral("\ncommit;\n");
    return script;
}
