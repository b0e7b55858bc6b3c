#pragma once

// A gateway of a test's own (VANTREL_GATEWAY, the built vantrel_gateway) over the local stack's
// cluster, for tests that need limits of their own or another database of the cluster.

#include "stack_env.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

// Started with extra options: its limits count only the test's own requests, not those of the
// other tests on the shared gateway; `--db-name <database>` points it at another database.
class OwnGateway {
public:
    OwnGateway(const StackEnv& stack, const QStringList& options) : env(stack) {
        std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> db(
            PQconninfoParse(stack.database_url.toUtf8().constData(), nullptr), &PQconninfoFree);
        QString host, port;
        for (PQconninfoOption* o = db.get(); o && o->keyword; ++o)
            if (o->val && qstrcmp(o->keyword, "host") == 0)
                host = QString::fromUtf8(o->val);
            else if (o->val && qstrcmp(o->keyword, "port") == 0)
                port = QString::fromUtf8(o->val);
        QFile key(dir.filePath(QStringLiteral("anon_key")));
        if (!dir.isValid() || host.isEmpty() || !key.open(QIODevice::WriteOnly) ||
            key.write(stack.anon_key.toUtf8()) < 0) {
            error = QStringLiteral("cannot prepare the gateway's files");
            return;
        }
        key.close();
        const QString ready = dir.filePath(QStringLiteral("ready"));
        process.setStandardOutputFile(dir.filePath(QStringLiteral("gateway.log")));
        process.setStandardErrorFile(dir.filePath(QStringLiteral("gateway.log")));
        process.start(QStringLiteral(VANTREL_GATEWAY),
                      QStringList{QStringLiteral("serve"), QStringLiteral("--port"),
                                  QStringLiteral("0"), QStringLiteral("--ready-file"), ready,
                                  QStringLiteral("--jwt-secret-file"), stack.jwt_secret_file,
                                  QStringLiteral("--anon-key-file"), key.fileName(),
                                  QStringLiteral("--db-host"), host, QStringLiteral("--db-port"),
                                  port.isEmpty() ? QStringLiteral("5432") : port} +
                          options);
        QFile port_file(ready);
        if (!QTest::qWaitFor([&] { return port_file.exists() && port_file.size() > 0; }, 10000) ||
            !port_file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("the gateway did not start");
            return;
        }
        env.supabase_url =
            QStringLiteral("http://127.0.0.1:") + QString::fromUtf8(port_file.readAll().trimmed());
    }
    ~OwnGateway() {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
    bool ok() const { return error.isEmpty(); }

    StackEnv env; // the stack's, with this gateway's address
    QString error;

private:
    QTemporaryDir dir;
    QProcess process;
};
