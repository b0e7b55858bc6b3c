#pragma once

// Helpers for tests that run against the local stack (scripts/local-stack.sh, registered with
// vantrel_add_stack_test): the stack's settings from $VANTREL_STACK_DIR/stack.env, users signed up
// through the gateway, tokens signed with the stack's own secret, plain HTTP requests to the
// gateway and direct queries on its database.

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QUrl>
#include <QUuid>
#include <QtGlobal>

#include <httplib.h>
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

struct StackEnv {
    QString supabase_url;    // SUPABASE_URL: the gateway, http://127.0.0.1:<port>
    QString anon_key;        // SUPABASE_ANON_KEY
    QString login_page_url;  // LOGIN_PAGE_URL
    QString database_url;    // DATABASE_URL: libpq URI for the superuser over the stack's socket
    QString jwt_secret_file; // JWT_SECRET_FILE: the secret that signs every token of the stack
    QString error;           // why the settings could not be read; empty when they could

    bool ok() const { return error.isEmpty(); }
};

// Reads <dir>/stack.env (KEY=value lines); by default dir is $VANTREL_STACK_DIR.
inline StackEnv load_stack_env(QString dir = {}) {
    StackEnv env;
    if (dir.isEmpty())
        dir = qEnvironmentVariable("VANTREL_STACK_DIR");
    if (dir.isEmpty()) {
        env.error = QStringLiteral("VANTREL_STACK_DIR is not set");
        return env;
    }
    QFile file(dir + QStringLiteral("/stack.env"));
    if (!file.open(QIODevice::ReadOnly)) {
        env.error = file.fileName() + QStringLiteral(": ") + file.errorString();
        return env;
    }
    std::map<QString, QString> values;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (line.startsWith(QLatin1Char('#')) || eq <= 0)
            continue;
        values[line.left(eq)] = line.mid(eq + 1);
    }
    env.supabase_url = values[QStringLiteral("SUPABASE_URL")];
    env.anon_key = values[QStringLiteral("SUPABASE_ANON_KEY")];
    env.login_page_url = values[QStringLiteral("LOGIN_PAGE_URL")];
    env.database_url = values[QStringLiteral("DATABASE_URL")];
    env.jwt_secret_file = values[QStringLiteral("JWT_SECRET_FILE")];
    if (env.supabase_url.isEmpty() || env.anon_key.isEmpty() || env.database_url.isEmpty())
        env.error = file.fileName() + QStringLiteral(" lacks SUPABASE_URL, SUPABASE_ANON_KEY or "
                                                     "DATABASE_URL");
    return env;
}

struct StackReply {
    int status = 0; // 0: no answer (the error says why)
    QByteArray body;
    httplib::Headers headers;
    QString error;

    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    QString header(const char* name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? QString() : QString::fromStdString(it->second);
    }
};

// One request to the gateway. `target` is the path with its query, sent as given (no encoding);
// `headers` are sent as they are: add "apikey" yourself when the request should carry it.
// The program's settings for a test against a stack (or a proxy in front of it): its address and
// key, a home of the test's own, and a sign-in page that nobody serves. load_settings() reads them.
inline void set_program_environment(const QString& supabase_url, const QString& anon_key,
                                    const QString& home) {
    qputenv("HOME", home.toUtf8());
    qputenv("SUPABASE_URL", supabase_url.toUtf8());
    qputenv("SUPABASE_ANON_KEY", anon_key.toUtf8());
    qputenv("LOGIN_PAGE_URL", "http://127.0.0.1:1/login");
}

inline StackReply stack_request(const StackEnv& env, const std::string& method,
                                const std::string& target, const httplib::Headers& headers = {},
                                const QByteArray& body = {},
                                const std::string& content_type = "application/json") {
    httplib::Client client(env.supabase_url.toStdString());
    client.set_url_encode(false);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = headers;
    if (!body.isEmpty() || method == "POST" || method == "PATCH") {
        req.body = body.toStdString();
        req.set_header("Content-Type", content_type);
    }
    StackReply reply;
    auto res = client.send(req);
    if (!res) {
        reply.error = QString::fromStdString(httplib::to_string(res.error()));
        return reply;
    }
    reply.status = res->status;
    reply.body = QByteArray::fromStdString(res->body);
    reply.headers = res->headers;
    return reply;
}

// A connection to the gateway from `source`, any address of 127.0.0.0/8 (all of them reach the
// gateway on 127.0.0.1, and the gateway tells clients apart by address), with `request` written as
// it is and the head of the answer read. The connection stays open with the socket (a WebSocket
// after 101); status is 0 when no head came within 10 s.
struct RawStackAnswer {
    int status = 0;
    QByteArray head;
    std::unique_ptr<QTcpSocket> socket;
};
inline RawStackAnswer raw_stack_request(const StackEnv& env, const QHostAddress& source,
                                        const QByteArray& request) {
    RawStackAnswer answer;
    answer.socket = std::make_unique<QTcpSocket>();
    QTcpSocket& socket = *answer.socket;
    const QUrl url(env.supabase_url);
    if (!socket.bind(source))
        return answer;
    socket.connectToHost(url.host(), quint16(url.port()));
    if (!socket.waitForConnected(10000))
        return answer;
    socket.write(request);
    QDeadlineTimer deadline(10000);
    while (!answer.head.contains("\r\n\r\n") && !deadline.hasExpired()) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        // Byte by byte: what follows the head (a frame) stays in the socket.
        char c;
        if (socket.read(&c, 1) == 1)
            answer.head += c;
    }
    if (answer.head.startsWith("HTTP/1.1 ") && answer.head.contains("\r\n\r\n"))
        answer.status = answer.head.mid(9, 3).toInt();
    return answer;
}

struct StackUser {
    QString id;
    QString email;
    QString password;
    QString access_token;
    QString error; // empty when the sign-up worked

    bool ok() const { return error.isEmpty(); }
};

// Signs a new user up through the gateway (POST /auth/v1/signup; the stack confirms at once) and
// returns the session's access token. Without an e-mail address a unique one is made up.
inline StackUser create_stack_user(const StackEnv& env, QString email = {}, QString password = {}) {
    StackUser user;
    if (email.isEmpty())
        email = QStringLiteral("user-%1@example.com")
                    .arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
    if (password.isEmpty())
        password = QStringLiteral("pw-") + QUuid::createUuid().toString(QUuid::Id128);
    user.email = email;
    user.password = password;
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password}};
    const StackReply reply =
        stack_request(env, "POST", "/auth/v1/signup", {{"apikey", env.anon_key.toStdString()}},
                      QJsonDocument(body).toJson(QJsonDocument::Compact));
    const QJsonObject session = reply.json().object();
    user.access_token = session.value(QStringLiteral("access_token")).toString();
    user.id =
        session.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
    if (reply.status != 200 || user.access_token.isEmpty() || user.id.isEmpty())
        user.error = QStringLiteral("sign-up failed: %1 %2 %3")
                         .arg(reply.status)
                         .arg(reply.error, QString::fromUtf8(reply.body.left(300)));
    return user;
}

// A JWT (HS256) over `claims`, signed with the stack's secret: for tokens the gateway would never
// issue, such as expired ones. Missing "iat" and "exp" are filled in (now, now + 1 h); an "exp"
// of null is left out (a token that would never expire).
inline QString mint_stack_token(const StackEnv& env, QJsonObject claims) {
    QFile file(env.jwt_secret_file);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray secret = file.readAll().trimmed();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!claims.contains(QStringLiteral("iat")))
        claims.insert(QStringLiteral("iat"), now);
    if (!claims.contains(QStringLiteral("exp")))
        claims.insert(QStringLiteral("exp"), now + 3600);
    else if (claims.value(QStringLiteral("exp")).isNull())
        claims.remove(QStringLiteral("exp"));
    const auto b64 = [](const QByteArray& data) {
        return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray input = b64(R"({"alg":"HS256","typ":"JWT"})") + '.' +
                             b64(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray signature =
        QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256);
    return QString::fromLatin1(input + '.' + b64(signature));
}

struct StackQueryResult {
    QList<QStringList> rows; // text values; a NULL is a null QString
    QString error;           // empty on success

    bool ok() const { return error.isEmpty(); }
};

// Runs one statement on the stack's database as the superuser, with text parameters ($1, ...),
// for checks that must not go through the gateway.
inline StackQueryResult stack_db_query(const StackEnv& env, const QString& sql,
                                       const QStringList& params = {}) {
    StackQueryResult result;
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdb(env.database_url.toUtf8().constData()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        result.error = QString::fromUtf8(PQerrorMessage(conn.get())).trimmed();
        return result;
    }
    std::vector<QByteArray> storage;
    std::vector<const char*> values;
    for (const QString& p : params)
        storage.push_back(p.toUtf8());
    for (const QByteArray& s : storage)
        values.push_back(s.constData());
    std::unique_ptr<PGresult, decltype(&PQclear)> res(
        PQexecParams(conn.get(), sql.toUtf8().constData(), int(values.size()), nullptr,
                     values.data(), nullptr, nullptr, 0),
        &PQclear);
    const ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        result.error = QString::fromUtf8(PQresultErrorMessage(res.get())).trimmed();
        return result;
    }
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        QStringList row;
        for (int c = 0; c < PQnfields(res.get()); ++c)
            row << (PQgetisnull(res.get(), r, c) ? QString()
                                                 : QString::fromUtf8(PQgetvalue(res.get(), r, c)));
        result.rows << row;
    }
    return result;
}

// The texts of a user's clips in the database, newest first, as the backend orders the history.
inline QStringList stack_clips(const StackEnv& env, const QString& user_id) {
    QStringList texts;
    const StackQueryResult result = stack_db_query(
        env,
        QStringLiteral("select content from public.clipboard_history where user_id = $1::uuid "
                       "order by created_at desc, id desc"),
        {user_id});
    for (const QStringList& row : result.rows)
        texts << row.value(0);
    return texts;
}

// Runs an SQL script of several statements (a migration file, say) on the stack's database as the
// superuser, in one transaction as the stack applies migrations. Gives the error, empty on success.
inline QString stack_db_script(const StackEnv& env, const QString& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdb(env.database_url.toUtf8().constData()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return QString::fromUtf8(PQerrorMessage(conn.get())).trimmed();
    for (const QString& statements : {QStringLiteral("begin"), sql, QStringLiteral("commit")}) {
        std::unique_ptr<PGresult, decltype(&PQclear)> res(
            PQexec(conn.get(), statements.toUtf8().constData()), &PQclear);
        const ExecStatusType status = PQresultStatus(res.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            return QString::fromUtf8(PQresultErrorMessage(res.get())).trimmed();
    }
    return {};
}

// Runs scripts/local-stack.sh (`script`) with `args` on a stack of a test's own in `dir`, built in
// `build_dir`, with extra settings such as VANTREL_STACK_MAX_ROWS. Its tests sign users up from
// one address faster than the hosted-like default allows (the paging test alone makes about 40):
// the limit of sign-ups is raised unless the settings name one. Gives its exit status, or -1
// when it did not end normally within 3 minutes; its output goes to `output` when asked for, and
// to the test log when it fails.
inline int run_local_stack_script(const QString& script, const QString& dir,
                                  const QString& build_dir, const QStringList& args,
                                  const QMap<QString, QString>& settings = {},
                                  QByteArray* output = nullptr) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("VANTREL_STACK_DIR"), dir);
    e.insert(QStringLiteral("VANTREL_BUILD_DIR"), build_dir);
    e.remove(QStringLiteral("VANTREL_STACK_PORT"));
    e.insert(QStringLiteral("VANTREL_STACK_SIGNUP_RATE_LIMIT"), QStringLiteral("1000"));
    for (auto it = settings.begin(); it != settings.end(); ++it)
        e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(script, args);
    if (!p.waitForFinished(180000))
        return -1;
    const QByteArray out = p.readAll();
    if (output)
        *output = out;
    if (p.exitCode() != 0)
        qWarning("%s", out.constData());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}
