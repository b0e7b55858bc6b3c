// The local stack end to end: the migration's access rules seen through the gateway with real
// users, and the gateway's answers on the wire (statuses and body shapes, as Supabase gives them).

#include <QJsonArray>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "own_gateway.h"
#include "stack_env.h"

#include <csignal>

namespace {

enum class Key { Anon, None, Garbage, UserToken, NoExp };
enum class Bearer {
    None,
    A,
    B,
    AnonKey,
    Malformed,
    BadSignature,
    AlgNone,
    Expired,
    NoExp,
    Revoked,
    NoUser,
    Superuser
};

} // namespace

Q_DECLARE_METATYPE(Key)
Q_DECLARE_METATYPE(Bearer)

class GatewayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void access_token_claims();
    void migration_rights_data();
    void migration_rights();
    void isolation_between_users();
    void anon_reads_and_calls_nothing();
    void account_deletion();
    void client_ids_store_each_clip_once();
    void in_filter_data();
    void in_filter();
    void client_id_migration_runs_again();
    void wire_data();
    void wire();
    void sign_in_page();
    void auth_settings();
    void cors_data();
    void cors();
    void request_limits_data();
    void request_limits();
    void sign_in_rate_limit();
    void sign_up_rate_limit();
    void pooled_connection_claims();

private:
    StackEnv env;
    StackUser a, b;
    StackUser revoked; // signed out through /auth/v1/logout
    StackUser canary;  // rows no request of the wire table may touch
    StackUser lister;  // rows of known contents and client ids for the in filter
    QStringList lister_ids;
    QString a_session_id;

    httplib::Headers headers(const StackUser& user) const {
        return {{"apikey", env.anon_key.toStdString()},
                {"Authorization", "Bearer " + user.access_token.toStdString()}};
    }
    httplib::Headers anon() const { return {{"apikey", env.anon_key.toStdString()}}; }
    int rows_of(const StackUser& user) {
        const auto r = stack_db_query(
            env, QStringLiteral("select count(*) from public.clipboard_history where user_id = $1"),
            {user.id});
        return r.ok() ? r.rows[0][0].toInt() : -1;
    }
    void insert(const StackUser& user, const QString& content) {
        const StackReply r =
            stack_request(env, "POST", "/rest/v1/clipboard_history", headers(user),
                          QJsonDocument(QJsonObject{{QStringLiteral("user_id"), user.id},
                                                    {QStringLiteral("content"), content}})
                              .toJson());
        QCOMPARE(r.status, 201);
    }
};

static QJsonObject claims_of(const QString& token) {
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding))
        .object();
}

void GatewayTest::initTestCase() {
    // The gateway closes a connection whose body is too large while the client still writes it:
    // the write must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    env = load_stack_env();
    QVERIFY2(env.ok(), qPrintable(env.error));
    for (StackUser* user : {&a, &b, &revoked, &canary}) {
        *user = create_stack_user(env);
        QVERIFY2(user->ok(), qPrintable(user->error));
    }
    a_session_id = claims_of(a.access_token).value(QStringLiteral("session_id")).toString();
    const StackReply out = stack_request(env, "POST", "/auth/v1/logout", headers(revoked), "{}");
    QCOMPARE(out.status, 204);
    insert(canary, QStringLiteral("canary 1"));
    insert(canary, QStringLiteral("canary 2"));

    lister = create_stack_user(env);
    QVERIFY2(lister.ok(), qPrintable(lister.error));
    QJsonArray rows;
    for (const char* content : {"plain", "a,b", R"(say "hi")", "(paren)"}) {
        lister_ids << QUuid::createUuid().toString(QUuid::WithoutBraces);
        rows.append(QJsonObject{{QStringLiteral("content"), QLatin1String(content)},
                                {QStringLiteral("client_id"), lister_ids.last()}});
    }
    const StackReply listed = stack_request(env, "POST", "/rest/v1/clipboard_history",
                                            headers(lister), QJsonDocument(rows).toJson());
    QCOMPARE(listed.status, 201);
}

void GatewayTest::access_token_claims() {
    const QJsonObject claims = claims_of(a.access_token);
    QCOMPARE(claims.value(QStringLiteral("sub")).toString(), a.id);
    QCOMPARE(claims.value(QStringLiteral("role")).toString(), QStringLiteral("authenticated"));
    QCOMPARE(claims.value(QStringLiteral("aud")).toString(), QStringLiteral("authenticated"));
    QCOMPARE(claims.value(QStringLiteral("email")).toString(), a.email);
    QVERIFY(!a_session_id.isEmpty());
    const qint64 iat = claims.value(QStringLiteral("iat")).toInteger();
    QVERIFY(qAbs(iat - QDateTime::currentSecsSinceEpoch()) < 300);
    QCOMPARE(claims.value(QStringLiteral("exp")).toInteger(), iat + 3600);
    QCOMPARE(claims_of(env.anon_key).value(QStringLiteral("role")).toString(),
             QStringLiteral("anon"));

    // The same user signs in again with the password: a second session, both valid.
    const StackReply r =
        stack_request(env, "POST", "/auth/v1/token?grant_type=password", anon(),
                      QJsonDocument(QJsonObject{{QStringLiteral("email"), a.email},
                                                {QStringLiteral("password"), a.password}})
                          .toJson());
    QCOMPARE(r.status, 200);
    const QString second = r.json().object().value(QStringLiteral("access_token")).toString();
    QVERIFY(claims_of(second).value(QStringLiteral("session_id")).toString() != a_session_id);
    StackUser again = a;
    again.access_token = second;
    const StackReply user = stack_request(env, "GET", "/auth/v1/user", headers(again));
    QCOMPARE(user.status, 200);
    QCOMPARE(user.json().object().value(QStringLiteral("id")).toString(), a.id);
    QCOMPARE(user.json().object().value(QStringLiteral("email")).toString(), a.email);
    // Passwords are stored as bcrypt hashes only.
    const auto stored = stack_db_query(
        env, QStringLiteral("select encrypted_password from auth.users where id = $1"), {a.id});
    QVERIFY(stored.ok());
    QVERIFY(stored.rows[0][0].startsWith(QStringLiteral("$2a$10$"))); // bcrypt, cost 10
    QVERIFY(!stored.rows[0][0].contains(a.password));
}

// What each API role may do with the table and the function, as the database itself says.
void GatewayTest::migration_rights_data() {
    QTest::addColumn<QString>("check");
    QTest::addColumn<bool>("expected");
    const auto table = [](const char* role, const char* right) {
        return QStringLiteral("select has_table_privilege('%1', 'public.clipboard_history', '%2')")
            .arg(QLatin1String(role), QLatin1String(right));
    };
    for (const char* right : {"select", "insert", "delete"}) {
        // Insert is granted on two columns only, not on the whole table.
        QTest::addRow("authenticated %s", right)
            << table("authenticated", right) << (QByteArray(right) != "insert");
        QTest::addRow("anon %s", right) << table("anon", right) << false;
    }
    for (const char* right : {"update", "truncate", "references", "trigger"})
        QTest::addRow("authenticated %s", right) << table("authenticated", right) << false;
    const auto column = [](const char* role, const char* name) {
        return QStringLiteral("select has_column_privilege('%1', 'public.clipboard_history', '%2', "
                              "'insert')")
            .arg(QLatin1String(role), QLatin1String(name));
    };
    for (const char* name : {"user_id", "content", "client_id", "sealed"}) {
        QTest::addRow("authenticated insert %s", name) << column("authenticated", name) << true;
        QTest::addRow("anon insert %s", name) << column("anon", name) << false;
    }
    for (const char* name : {"id", "created_at"})
        QTest::addRow("authenticated insert %s", name) << column("authenticated", name) << false;
    // Sealing a clip in place changes its text and sealed clip, nothing else of it.
    const auto update = [](const char* role, const char* name) {
        return QStringLiteral("select has_column_privilege('%1', 'public.clipboard_history', '%2', "
                              "'update')")
            .arg(QLatin1String(role), QLatin1String(name));
    };
    for (const char* name : {"content", "sealed"}) {
        QTest::addRow("authenticated update %s", name) << update("authenticated", name) << true;
        QTest::addRow("anon update %s", name) << update("anon", name) << false;
    }
    for (const char* name : {"id", "user_id", "created_at", "client_id"})
        QTest::addRow("authenticated update %s", name) << update("authenticated", name) << false;
    // The key row's time is the server's.
    for (const char* right : {"insert", "update"})
        QTest::addRow("authenticated %s of a key row's updated_at", right)
            << QStringLiteral("select has_column_privilege('authenticated', "
                              "'public.clipboard_keys', 'updated_at', '%1')")
                   .arg(QLatin1String(right))
            << false;
    for (const char* role : {"anon", "authenticated"})
        for (const char* right : {"usage", "select", "update"})
            QTest::addRow("%s %s on the id sequence", role, right)
                << QStringLiteral("select has_sequence_privilege('%1', "
                                  "pg_get_serial_sequence('public.clipboard_history', 'id'), '%2')")
                       .arg(QLatin1String(role), QLatin1String(right))
                << false;
    const QString function = QStringLiteral(
        "select has_function_privilege('%1', 'public.delete_authenticated_user()', 'execute')");
    QTest::newRow("authenticated execute") << function.arg(QLatin1String("authenticated")) << true;
    QTest::newRow("anon execute") << function.arg(QLatin1String("anon")) << false;
    QTest::newRow("client_id: one unique index, on the column alone, not partial")
        << QStringLiteral("select count(*) = 1 and bool_and(indisunique and indpred is null and "
                          "indkey::text = (select attnum::text from pg_attribute where attrelid "
                          "= 'public.clipboard_history'::regclass and attname = 'client_id')) "
                          "from pg_index where indrelid = 'public.clipboard_history'::regclass "
                          "and 'client_id' = any(select attname from pg_attribute "
                          "where attrelid = indrelid and attnum = any(indkey))")
        << true;
    QTest::newRow("row level security")
        << QStringLiteral("select relrowsecurity from pg_class "
                          "where oid = 'public.clipboard_history'::regclass")
        << true;
    QTest::newRow("one policy per command, all for authenticated")
        << QStringLiteral("select array_agg(cmd::text order by cmd) = '{a,d,r,w}' and "
                          "bool_and(roles = array['authenticated'::regrole]::oid[]) "
                          "from pg_policy where polrelid = 'public.clipboard_history'::regclass")
               .replace(QStringLiteral("cmd"), QStringLiteral("polcmd"))
               .replace(QStringLiteral("roles"), QStringLiteral("polroles"))
        << true;
    QTest::newRow("function: security definer, empty search_path, volatile")
        << QStringLiteral("select prosecdef and proconfig = array['search_path=\"\"'] and "
                          "provolatile = 'v' from pg_proc "
                          "where oid = 'public.delete_authenticated_user()'::regprocedure")
        << true;
}

void GatewayTest::migration_rights() {
    QFETCH(QString, check);
    QFETCH(bool, expected);
    const auto r = stack_db_query(env, check);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.rows[0][0], expected ? QStringLiteral("t") : QStringLiteral("f"));
}

void GatewayTest::isolation_between_users() {
    insert(a, QStringLiteral("first of A"));
    insert(a, QStringLiteral("second of A"));
    insert(b, QStringLiteral("only of B"));

    // A sees its own rows, newest first; user_id defaults to the caller when left out.
    const StackReply added = stack_request(
        env, "POST", "/rest/v1/clipboard_history",
        [&] {
            auto h = headers(a);
            h.emplace("Prefer", "return=representation");
            return h;
        }(),
        R"({"content":"third of A"})");
    QCOMPARE(added.status, 201);
    QCOMPARE(added.json().array().at(0).toObject().value(QStringLiteral("user_id")).toString(),
             a.id);
    const StackReply mine = stack_request(
        env, "GET", "/rest/v1/clipboard_history?select=content,created_at&order=created_at.desc",
        headers(a));
    QCOMPARE(mine.status, 200);
    QStringList contents;
    for (const QJsonValue& row : mine.json().array())
        contents << row.toObject().value(QStringLiteral("content")).toString();
    QCOMPARE(contents, (QStringList{"third of A", "second of A", "first of A"}));

    // B reads none of A's rows, even when asking for them by A's id.
    const StackReply theirs =
        stack_request(env, "GET", "/rest/v1/clipboard_history?select=content,user_id", headers(b));
    QCOMPARE(theirs.status, 200);
    QCOMPARE(theirs.json().array().size(), 1);
    QCOMPARE(theirs.json().array().at(0).toObject().value(QStringLiteral("user_id")).toString(),
             b.id);
    const StackReply asked = stack_request(
        env, "GET", ("/rest/v1/clipboard_history?user_id=eq." + a.id).toStdString(), headers(b));
    QCOMPARE(asked.status, 200);
    QCOMPARE(asked.json().array().size(), 0);

    // B cannot write a row under A's id: the policy refuses it.
    const StackReply forged = stack_request(
        env, "POST", "/rest/v1/clipboard_history", headers(b),
        QJsonDocument(QJsonObject{{QStringLiteral("user_id"), a.id},
                                  {QStringLiteral("content"), QStringLiteral("forged")}})
            .toJson());
    QCOMPARE(forged.status, 403);
    QCOMPARE(forged.json().object().value(QStringLiteral("code")).toString(),
             QStringLiteral("42501"));
    QCOMPARE(rows_of(a), 3);

    // B's delete of A's rows deletes nothing; A's own delete removes exactly A's rows.
    const std::string delete_a = ("/rest/v1/clipboard_history?user_id=eq." + a.id).toStdString();
    QCOMPARE(stack_request(env, "DELETE", delete_a, headers(b)).status, 204);
    QCOMPARE(rows_of(a), 3);
    QCOMPARE(stack_request(env, "DELETE", delete_a, headers(a)).status, 204);
    QCOMPARE(rows_of(a), 0);
    QCOMPARE(rows_of(b), 1);
}

void GatewayTest::anon_reads_and_calls_nothing() {
    insert(a, QStringLiteral("not for anon"));
    const struct {
        const char* method;
        std::string target;
        QByteArray body;
    } requests[] = {
        {"GET", "/rest/v1/clipboard_history?select=content", {}},
        {"POST", "/rest/v1/clipboard_history",
         QJsonDocument(QJsonObject{{QStringLiteral("user_id"), a.id},
                                   {QStringLiteral("content"), QStringLiteral("x")}})
             .toJson()},
        {"DELETE", ("/rest/v1/clipboard_history?user_id=eq." + a.id).toStdString(), {}},
        {"POST", "/rest/v1/rpc/delete_authenticated_user", "{}"},
    };
    for (const auto& r : requests) {
        const StackReply reply = stack_request(env, r.method, r.target, anon(), r.body);
        QCOMPARE(reply.status, 401);
        QCOMPARE(reply.json().object().value(QStringLiteral("code")).toString(),
                 QStringLiteral("42501"));
    }
    QCOMPARE(rows_of(a), 1);
    const auto user =
        stack_db_query(env, QStringLiteral("select 1 from auth.users where id = $1"), {a.id});
    QCOMPARE(user.rows.size(), 1);

    // A token of the service role has no user: the function refuses it too.
    const QString service = mint_stack_token(env, {{QStringLiteral("role"), "service_role"}});
    const StackReply reply = stack_request(env, "POST", "/rest/v1/rpc/delete_authenticated_user",
                                           {{"apikey", env.anon_key.toStdString()},
                                            {"Authorization", "Bearer " + service.toStdString()}},
                                           "{}");
    QCOMPARE(reply.status, 403);
    QCOMPARE(reply.json().object().value(QStringLiteral("code")).toString(),
             QStringLiteral("28000"));
}

void GatewayTest::account_deletion() {
    StackUser gone = create_stack_user(env);
    StackUser stays = create_stack_user(env);
    QVERIFY(gone.ok() && stays.ok());
    insert(gone, QStringLiteral("a"));
    insert(gone, QStringLiteral("b"));
    insert(stays, QStringLiteral("c"));

    const StackReply reply =
        stack_request(env, "POST", "/rest/v1/rpc/delete_authenticated_user", headers(gone), "{}");
    QCOMPARE(reply.status, 204);
    QVERIFY(reply.body.isEmpty());
    QCOMPARE(rows_of(gone), 0);
    QCOMPARE(rows_of(stays), 1);
    for (const char* table : {"auth.users where id", "auth.sessions where user_id"}) {
        const auto left = stack_db_query(
            env, QStringLiteral("select count(*) from %1 = $1").arg(QLatin1String(table)),
            {gone.id});
        QCOMPARE(left.rows[0][0], QStringLiteral("0"));
    }
    const StackReply after = stack_request(env, "GET", "/auth/v1/user", headers(gone));
    QCOMPARE(after.status, 403);
    QCOMPARE(after.json().object().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("user_not_found"));
    QCOMPARE(stack_request(env, "GET", "/auth/v1/user", headers(stays)).status, 200);
}

// A clip sent again with the same client id is stored once, and the answer holds only the rows
// stored by this request: the insert the program sends, on_conflict=client_id with
// resolution=ignore-duplicates.
void GatewayTest::client_ids_store_each_clip_once() {
    const StackUser me = create_stack_user(env), other = create_stack_user(env);
    QVERIFY(me.ok() && other.ok());
    QStringList ids;
    for (int i = 0; i < 5; ++i)
        ids << QUuid::createUuid().toString(QUuid::WithoutBraces);
    const std::string upsert = "/rest/v1/clipboard_history?on_conflict=client_id"
                               "&select=id,content,created_at,client_id";
    // Sends clips (client id index, content) and gives the answer's rows as "index:content".
    const auto send = [&](const StackUser& user, const QList<std::pair<int, QString>>& clips,
                          const std::vector<std::string>& prefer) {
        QJsonArray body;
        for (const auto& [i, content] : clips)
            body.append(QJsonObject{{QStringLiteral("user_id"), user.id},
                                    {QStringLiteral("content"), content},
                                    {QStringLiteral("client_id"), ids[i]}});
        httplib::Headers h = headers(user);
        for (const std::string& p : prefer)
            h.emplace("Prefer", p);
        const StackReply r = stack_request(env, "POST", upsert, h, QJsonDocument(body).toJson());
        QStringList out;
        if (r.status != 201 || !r.json().isArray()) {
            out << QStringLiteral("status %1: %2").arg(r.status).arg(QString::fromUtf8(r.body));
            return out;
        }
        for (const QJsonValue& v : r.json().array()) {
            const QJsonObject row = v.toObject();
            // Exactly the selected columns, the server's id and time filled in.
            if (row.keys() != QStringList{"client_id", "content", "created_at", "id"} ||
                !row.value(QStringLiteral("id")).isDouble() ||
                row.value(QStringLiteral("created_at")).toString().isEmpty())
                out << QStringLiteral("bad row ") + QString::fromUtf8(QJsonDocument(row).toJson());
            out << QStringLiteral("%1:%2")
                       .arg(ids.indexOf(row.value(QStringLiteral("client_id")).toString()))
                       .arg(row.value(QStringLiteral("content")).toString());
        }
        return out;
    };
    const std::vector<std::string> one_header{"return=representation,resolution=ignore-duplicates"};
    const std::vector<std::string> two_headers{"resolution=ignore-duplicates",
                                               "return=representation"};

    QCOMPARE(send(me, {{0, "zero"}, {1, "one"}}, one_header), (QStringList{"0:zero", "1:one"}));
    QCOMPARE(rows_of(me), 2);
    // Sent again (the answer was lost): nothing stored, nothing returned.
    QCOMPARE(send(me, {{0, "zero"}, {1, "one"}}, one_header), QStringList());
    QCOMPARE(rows_of(me), 2);
    // A mix: only the new ones, in the body's order; the Prefer values in two headers, reversed.
    QCOMPARE(send(me, {{3, "three"}, {0, "zero again"}, {2, "two"}}, two_headers),
             (QStringList{"3:three", "2:two"}));
    QCOMPARE(rows_of(me), 4);
    const auto stored = stack_db_query(
        env, QStringLiteral("select content from public.clipboard_history where client_id = $1"),
        {ids[0]});
    QCOMPARE(stored.rows, QList<QStringList>{QStringList{"zero"}});
    // One client id twice in one body: stored once.
    QCOMPARE(send(me, {{4, "four"}, {4, "four"}}, one_header), (QStringList{"4:four"}));
    QCOMPARE(rows_of(me), 5);

    // Another user's clip with a client id that exists: neither stored nor answered with the
    // stored row, and that row stays out of reach of the other user's reads.
    QCOMPARE(send(other, {{1, "not yours"}}, one_header), QStringList());
    QCOMPARE(rows_of(other), 0);
    const StackReply peek = stack_request(
        env, "GET",
        ("/rest/v1/clipboard_history?select=content&client_id=in.(" + ids[1] + ")").toStdString(),
        headers(other));
    QCOMPARE(peek.status, 200);
    QCOMPARE(peek.json().array().size(), 0);

    // Without return=representation: 201, no body, still stored once.
    httplib::Headers minimal = headers(me);
    minimal.emplace("Prefer", "resolution=ignore-duplicates");
    const StackReply quiet = stack_request(
        env, "POST", "/rest/v1/clipboard_history?on_conflict=client_id", minimal,
        QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("content"), QStringLiteral("zero")},
                                             {QStringLiteral("client_id"), ids[0]}}})
            .toJson());
    QCOMPARE(quiet.status, 201);
    QVERIFY(quiet.body.isEmpty());
    QCOMPARE(rows_of(me), 5);

    // The program reads its clips back by client id.
    const StackReply back =
        stack_request(env, "GET",
                      ("/rest/v1/clipboard_history?select=content&order=content&client_id=in.(" +
                       ids[2] + "," + ids[3] + ")")
                          .toStdString(),
                      headers(me));
    QCOMPARE(back.status, 200);
    QCOMPARE(back.json().array(),
             (QJsonArray{QJsonObject{{QStringLiteral("content"), QStringLiteral("three")}},
                         QJsonObject{{QStringLiteral("content"), QStringLiteral("two")}}}));
}

// The in filter with PostgREST's quoting, on the lister's rows (read in the order of content).
void GatewayTest::in_filter_data() {
    QTest::addColumn<QString>("query"); // {0}..{3}: the lister's client ids; values get encoded
    QTest::addColumn<QStringList>("contents");
    QTest::newRow("client ids") << "client_id=in.({0},{3})" << QStringList{"(paren)", "plain"};
    QTest::newRow("client ids in quotes")
        << R"q(client_id=in.("{0}","{1}"))q" << QStringList{"a,b", "plain"};
    QTest::newRow("a comma in quotes")
        << R"q(content=in.("a,b",plain))q" << QStringList{"a,b", "plain"};
    QTest::newRow("an escaped quote")
        << R"q(content=in.("say \"hi\""))q" << QStringList{R"q(say "hi")q"};
    QTest::newRow("parentheses in quotes")
        << R"q(content=in.("(paren)"))q" << QStringList{"(paren)"};
    QTest::newRow("a quote inside an element is text")
        << R"q(content=in.(say "hi"))q" << QStringList{R"q(say "hi")q"};
    QTest::newRow("empty list") << "content=in.()" << QStringList{};
    QTest::newRow("spaces around the parentheses")
        << "content=in. (plain) " << QStringList{"plain"};
    QTest::newRow("in a logic tree") << R"q(or=(content.in.("a,b",plain),client_id.in.({3})))q"
                                     << QStringList{"(paren)", "a,b", "plain"};
    QTest::newRow("nested, with another condition after the list")
        << R"q(and=(or(client_id.in.({0},{1}),content.eq.x),content.in.(plain,"(paren)")))q"
        << QStringList{"plain"};
}

void GatewayTest::in_filter() {
    QFETCH(QString, query);
    QFETCH(QStringList, contents);
    for (int i = 0; i < lister_ids.size(); ++i)
        query.replace(QStringLiteral("{%1}").arg(i), lister_ids[i]);
    const qsizetype eq = query.indexOf(QLatin1Char('='));
    const QByteArray target = "/rest/v1/clipboard_history?select=content&order=content&" +
                              query.left(eq).toUtf8() + '=' +
                              QUrl::toPercentEncoding(query.mid(eq + 1));
    const StackReply r = stack_request(env, "GET", target.toStdString(), headers(lister));
    QVERIFY2(r.status == 200, r.body.constData());
    QStringList got;
    for (const QJsonValue& row : r.json().array())
        got << row.toObject().value(QStringLiteral("content")).toString();
    QCOMPARE(got, contents);
}

// The migration that adds client_id runs again without an error and changes nothing, as it
// must on a hosted project where it may be pasted twice.
void GatewayTest::client_id_migration_runs_again() {
    QFile file(
        QStringLiteral(VANTREL_MIGRATIONS_DIR "/20261220010000_clipboard_history_client_id.sql"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QString sql = QString::fromUtf8(file.readAll());
    const QString shape = QStringLiteral(
        "select (select string_agg(attname || ' ' || format_type(atttypid, atttypmod) || ' ' || "
        "attnotnull, ', ' order by attnum) from pg_attribute where attrelid = "
        "'public.clipboard_history'::regclass and attnum > 0 and not attisdropped), "
        "(select string_agg(indexrelid::regclass::text, ', ' order by indexrelid::regclass::text) "
        "from pg_index where indrelid = 'public.clipboard_history'::regclass), "
        "(select string_agg(grantee || ' ' || privilege_type || ' ' || column_name, ', ' "
        "order by grantee, privilege_type, column_name) from information_schema.column_privileges "
        "where table_schema = 'public' and table_name = 'clipboard_history' "
        "and grantee in ('anon', 'authenticated'))");
    const auto before = stack_db_query(env, shape);
    QVERIFY2(before.ok(), qPrintable(before.error));
    for (int run = 0; run < 2; ++run) {
        const QString error = stack_db_script(env, sql);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    const auto after = stack_db_query(env, shape);
    QVERIFY2(after.ok(), qPrintable(after.error));
    QCOMPARE(after.rows, before.rows);
    QVERIFY(before.rows[0][0].contains(QStringLiteral("client_id uuid false")));
}

// One request per row. `shape`: "object", "array", "[]" (an empty array), "none" (no body),
// "pgrst" (PostgREST's error object), "auth" (Supabase Auth's error object), "gateway" (the
// gateway's {"message"}); `field` = `value` is then checked in the body.
void GatewayTest::wire_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target"); // {A} stands for A's id, {A_EMAIL} for A's e-mail
    QTest::addColumn<Key>("key");
    QTest::addColumn<Bearer>("bearer");
    QTest::addColumn<QByteArray>("prefer");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");

    const QByteArray none;
    const QString nobody;
    const QString history = QStringLiteral("/rest/v1/clipboard_history");
    const QString read =
        history + QStringLiteral("?select=content,created_at&order=created_at.desc");
    const auto row = [&](const char* name, const char* method, const QString& target, Key key,
                         Bearer bearer, const QString& body, int status, const char* shape,
                         const char* field = "", const char* value = "",
                         const QByteArray& prefer = {}) {
        QTest::newRow(name) << QByteArray(method) << target << key << bearer << prefer << body
                            << status << QString::fromLatin1(shape) << QString::fromLatin1(field)
                            << QString::fromUtf8(value);
    };
    const QString user = QStringLiteral("/auth/v1/user");
    const QString signup = QStringLiteral("/auth/v1/signup");
    const QString password = QStringLiteral("/auth/v1/token?grant_type=password");
    const QString logout = QStringLiteral("/auth/v1/logout");
    const QString rpc = QStringLiteral("/rest/v1/rpc/delete_authenticated_user");

    // The API key, in front of everything.
    row("no apikey: auth", "GET", user, Key::None, Bearer::A, nobody, 401, "gateway", "message",
        "No API key found in request");
    row("no apikey: rest", "GET", read, Key::None, Bearer::A, nobody, 401, "gateway", "message",
        "No API key found in request");
    row("garbage apikey", "GET", read, Key::Garbage, Bearer::A, nobody, 401, "gateway", "message",
        "Invalid API key");
    row("user token as apikey", "GET", read, Key::UserToken, Bearer::A, nobody, 401, "gateway",
        "message", "Invalid API key");
    row("no apikey: auth settings", "GET", QStringLiteral("/auth/v1/settings"), Key::None,
        Bearer::None, nobody, 401, "gateway", "message", "No API key found in request");
    row("garbage apikey: auth settings", "GET", QStringLiteral("/auth/v1/settings"), Key::Garbage,
        Bearer::None, nobody, 401, "gateway", "message", "Invalid API key");
    row("unknown route", "GET", QStringLiteral("/storage/v1/bucket"), Key::Anon, Bearer::A, nobody,
        404, "gateway", "message", "no Route matched with those values");

    // Auth.
    row("user", "GET", user, Key::Anon, Bearer::A, nobody, 200, "object", "id", "{A}");
    row("user: no bearer", "GET", user, Key::Anon, Bearer::None, nobody, 401, "auth", "error_code",
        "no_authorization");
    row("user: malformed token", "GET", user, Key::Anon, Bearer::Malformed, nobody, 403, "auth",
        "error_code", "bad_jwt");
    row("user: wrong signature", "GET", user, Key::Anon, Bearer::BadSignature, nobody, 403, "auth",
        "error_code", "bad_jwt");
    row("user: alg none", "GET", user, Key::Anon, Bearer::AlgNone, nobody, 403, "auth",
        "error_code", "bad_jwt");
    row("user: expired token", "GET", user, Key::Anon, Bearer::Expired, nobody, 403, "auth",
        "error_code", "bad_jwt");
    row("user: anon key as bearer", "GET", user, Key::Anon, Bearer::AnonKey, nobody, 403, "auth",
        "error_code", "bad_jwt");
    row("user: session revoked by logout", "GET", user, Key::Anon, Bearer::Revoked, nobody, 403,
        "auth", "error_code", "session_not_found");
    row("user: no such user", "GET", user, Key::Anon, Bearer::NoUser, nobody, 403, "auth",
        "error_code", "user_not_found");
    row("signup: e-mail taken", "POST", signup, Key::Anon, Bearer::None,
        QStringLiteral(R"({"email":"{A_EMAIL}","password":"whatever1"})"), 422, "auth",
        "error_code", "user_already_exists");
    row("signup: short password", "POST", signup, Key::Anon, Bearer::None,
        QStringLiteral(R"({"email":"short@example.com","password":"12345"})"), 422, "auth",
        "error_code", "weak_password");
    row("signup: not json", "POST", signup, Key::Anon, Bearer::None, QStringLiteral("{email"), 400,
        "auth", "error_code", "bad_json");
    row("sign-in: wrong password", "POST", password, Key::Anon, Bearer::None,
        QStringLiteral(R"({"email":"{A_EMAIL}","password":"not the password"})"), 400, "auth",
        "msg", "Invalid login credentials");
    row("sign-in: unknown e-mail", "POST", password, Key::Anon, Bearer::None,
        QStringLiteral(R"({"email":"nobody@example.com","password":"whatever1"})"), 400, "auth",
        "error_code", "invalid_credentials");
    row("logout: no bearer", "POST", logout, Key::Anon, Bearer::None, QStringLiteral("{}"), 401,
        "auth", "error_code", "no_authorization");
    row("logout: expired token", "POST", logout, Key::Anon, Bearer::Expired, QStringLiteral("{}"),
        403, "auth", "error_code", "bad_jwt");
    row("user: token without exp", "GET", user, Key::Anon, Bearer::NoExp, nobody, 403, "auth",
        "error_code", "bad_jwt");
    row("apikey without exp", "GET", QStringLiteral("/auth/v1/health"), Key::NoExp, Bearer::None,
        nobody, 401, "gateway", "message", "Invalid API key");

    // REST: the requests the program makes.
    row("select", "GET", read, Key::Anon, Bearer::A, nobody, 200, "array");
    row("select with eq filter", "GET", read + QStringLiteral("&user_id=eq.{A}"), Key::Anon,
        Bearer::A, nobody, 200, "array");
    row("insert, minimal", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"({"user_id":"{A}","content":"minimal"})"), 201, "none");
    row("insert, representation", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"({"user_id":"{A}","content":"shown"})"), 201, "array", "", "",
        "return=representation");
    row("insert an array", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"([{"content":"one"},{"content":"two"}])"), 201, "array", "", "",
        "return=representation");
    row("delete with eq filter", "DELETE", history + QStringLiteral("?content=eq.one"), Key::Anon,
        Bearer::A, nobody, 204, "none");
    row("rpc: unknown function", "POST", QStringLiteral("/rest/v1/rpc/no_such_function"), Key::Anon,
        Bearer::A, QStringLiteral("{}"), 404, "pgrst", "code", "PGRST202");

    // REST: tokens.
    row("select: malformed token", "GET", read, Key::Anon, Bearer::Malformed, nobody, 401, "pgrst",
        "code", "PGRST301");
    row("select: wrong signature", "GET", read, Key::Anon, Bearer::BadSignature, nobody, 401,
        "pgrst", "code", "PGRST301");
    row("select: alg none", "GET", read, Key::Anon, Bearer::AlgNone, nobody, 401, "pgrst", "code",
        "PGRST301");
    row("select: expired token", "GET", read, Key::Anon, Bearer::Expired, nobody, 401, "pgrst",
        "code", "PGRST303");
    row("select: token without exp", "GET", read, Key::Anon, Bearer::NoExp, nobody, 401, "pgrst",
        "code", "PGRST301");

    // REST: the server's columns and the length of a clip.
    row("insert: client-sent created_at", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"({"content":"backdated","created_at":"2000-01-01T00:00:00Z"})"), 403,
        "pgrst", "code", "42501");
    row("insert: client-sent id", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"({"id":1,"content":"numbered"})"), 400, "pgrst", "code", "428C9");
    row("insert: the longest clip", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"({"content":"%1"})").arg(QString(50015, QLatin1Char('x'))), 201, "none");
    row("insert: 61,000 characters", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"({"content":"%1"})").arg(QString(61000, QLatin1Char('x'))), 400, "pgrst",
        "code", "23514");

    // REST: inserts by client id, and the in filter.
    const QString upsert = history + QStringLiteral("?on_conflict=client_id&select=id,client_id");
    const QString clip = QStringLiteral(R"([{"content":"once","client_id":"%1"}])")
                             .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    row("upsert: ignore duplicates", "POST", upsert, Key::Anon, Bearer::A, clip, 201, "array", "",
        "", "return=representation, resolution=ignore-duplicates");
    row("upsert: ignore duplicates, sent again", "POST", upsert, Key::Anon, Bearer::A, clip, 201,
        "[]", "", "", "resolution=ignore-duplicates, return=representation");
    row("upsert: merge duplicates without the update right", "POST", upsert, Key::Anon, Bearer::A,
        clip, 403, "pgrst", "code", "42501", "return=representation,resolution=merge-duplicates");
    row("upsert: on_conflict on a column without a unique index", "POST",
        history + QStringLiteral("?on_conflict=content"), Key::Anon, Bearer::A, clip, 400, "pgrst",
        "code", "42P10", "resolution=ignore-duplicates");
    row("upsert: on_conflict on an unknown column", "POST",
        history + QStringLiteral("?on_conflict=nope"), Key::Anon, Bearer::A, clip, 400, "pgrst",
        "code", "42703", "resolution=ignore-duplicates");
    row("upsert: empty on_conflict", "POST", history + QStringLiteral("?on_conflict="), Key::Anon,
        Bearer::A, clip, 400, "pgrst", "code", "PGRST100", "resolution=ignore-duplicates");
    row("upsert: smuggled on_conflict", "POST",
        history + QStringLiteral("?on_conflict=client_id)%20do%20nothing%3B--"), Key::Anon,
        Bearer::A, clip, 400, "pgrst", "code", "42703", "resolution=ignore-duplicates");
    row("in: not a list", "GET", history + QStringLiteral("?content=in.x"), Key::Anon, Bearer::A,
        nobody, 400, "pgrst", "code", "PGRST100");
    row("in: unclosed list", "GET", history + QStringLiteral("?content=in.(x"), Key::Anon,
        Bearer::A, nobody, 400, "pgrst", "code", "PGRST100");
    row("in: text after the list", "GET", history + QStringLiteral("?content=in.(x)y"), Key::Anon,
        Bearer::A, nobody, 400, "pgrst", "code", "PGRST100");
    row("in: a value of the wrong type", "GET",
        history + QStringLiteral("?client_id=in.(not-a-uuid)"), Key::Anon, Bearer::A, nobody, 400,
        "pgrst", "code", "22P02");
    row("in: delete", "DELETE", history + QStringLiteral("?content=in.(nothing,like,this)"),
        Key::Anon, Bearer::A, nobody, 204, "none");
    row("smuggle: in value", "GET",
        history + QStringLiteral("?select=content&content=in.(x'%20or%20'1'%3D'1)"), Key::Anon,
        Bearer::B, nobody, 200, "[]");

    // REST: names and malformed queries.
    row("unknown table", "GET", QStringLiteral("/rest/v1/no_such_table"), Key::Anon, Bearer::A,
        nobody, 404, "pgrst", "code", "PGRST205");
    row("table outside public", "GET", QStringLiteral("/rest/v1/auth.users"), Key::Anon, Bearer::A,
        nobody, 404, "pgrst", "code", "PGRST205");
    row("unknown column in select", "GET", history + QStringLiteral("?select=nope"), Key::Anon,
        Bearer::A, nobody, 400, "pgrst", "code", "42703");
    row("unknown column in filter", "GET", history + QStringLiteral("?nope=eq.1"), Key::Anon,
        Bearer::A, nobody, 400, "pgrst", "code", "42703");
    row("unknown column in insert", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"({"nope":1})"), 400, "pgrst", "code", "PGRST204");
    row("unknown operator", "GET", history + QStringLiteral("?content=almost.x"), Key::Anon,
        Bearer::A, nobody, 400, "pgrst", "code", "PGRST100");
    row("bad order direction", "GET", history + QStringLiteral("?order=created_at.sideways"),
        Key::Anon, Bearer::A, nobody, 400, "pgrst", "code", "PGRST100");
    row("limit not a number", "GET", history + QStringLiteral("?limit=ten"), Key::Anon, Bearer::A,
        nobody, 400, "pgrst", "code", "PGRST100");
    row("value of the wrong type", "GET", history + QStringLiteral("?user_id=eq.not-a-uuid"),
        Key::Anon, Bearer::A, nobody, 400, "pgrst", "code", "22P02");
    row("insert: not json", "POST", history, Key::Anon, Bearer::A, QStringLiteral("{content"), 400,
        "pgrst", "code", "PGRST102");
    row("insert: keys differ", "POST", history, Key::Anon, Bearer::A,
        QStringLiteral(R"([{"content":"a"},{"user_id":"{A}"}])"), 400, "pgrst", "code", "PGRST102");
    row("delete without filter", "DELETE", history, Key::Anon, Bearer::A, nobody, 400, "pgrst",
        "code", "21000");
    row("rpc with an unknown argument", "POST", rpc, Key::Anon, Bearer::A,
        QStringLiteral(R"({"x":1})"), 404, "pgrst", "code", "PGRST202");

    // SQL smuggled through names, clauses and values: refused, or taken literally.
    row("smuggle: column name", "GET",
        history + QStringLiteral("?select=content%22%20from%20auth.users%3B--"), Key::Anon,
        Bearer::B, nobody, 400, "pgrst", "code", "42703");
    row("smuggle: sub-select in select", "GET",
        history + QStringLiteral("?select=content,(select%20email%20from%20auth.users)"), Key::Anon,
        Bearer::B, nobody, 400, "pgrst", "code", "PGRST100");
    row("smuggle: filter column", "GET",
        history + QStringLiteral("?user_id%3Bdelete%20from%20public.clipboard_history--=eq.x"),
        Key::Anon, Bearer::B, nobody, 400, "pgrst", "code", "42703");
    row("smuggle: order clause", "GET",
        history +
            QStringLiteral("?order=created_at.desc%3Bdrop%20table%20public.clipboard_history"),
        Key::Anon, Bearer::B, nobody, 400, "pgrst", "code", "PGRST100");
    row("smuggle: order expression", "GET", history + QStringLiteral("?order=(select%201)"),
        Key::Anon, Bearer::B, nobody, 400, "pgrst", "code", "42703");
    row("smuggle: filter value", "GET",
        history + QStringLiteral("?select=content&content=eq.x'%20or%20'1'%3D'1"), Key::Anon,
        Bearer::B, nobody, 200, "[]");
    row("smuggle: like value", "GET",
        history + QStringLiteral("?select=content&content=like.*'%3Bdelete%20from%20"
                                 "public.clipboard_history%3B--"),
        Key::Anon, Bearer::B, nobody, 200, "[]");
    row("smuggle: delete value", "DELETE",
        history + QStringLiteral("?user_id=eq.{A}'%20or%20'1'%3D'1"), Key::Anon, Bearer::B, nobody,
        400, "pgrst", "code", "22P02");
    row("smuggle: table name", "GET",
        QStringLiteral("/rest/v1/clipboard_history%3Bdrop%20table%20public.clipboard_history"),
        Key::Anon, Bearer::B, nobody, 404, "pgrst", "code", "PGRST205");
    row("smuggle: function name", "POST",
        QStringLiteral("/rest/v1/rpc/delete_authenticated_user()%3Bselect%20pg_sleep(5)--"),
        Key::Anon, Bearer::B, QStringLiteral("{}"), 404, "pgrst", "code", "PGRST202");
    row("smuggle: insert key", "POST", history, Key::Anon, Bearer::B,
        QStringLiteral(R"({"content\") select 'x', now(); --":"y"})"), 400, "pgrst", "code",
        "PGRST204");
    row("smuggle: superuser role claim", "GET", read, Key::Anon, Bearer::Superuser, nobody, 403,
        "pgrst", "code", "42501");
}

void GatewayTest::wire() {
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(Key, key);
    QFETCH(Bearer, bearer);
    QFETCH(QByteArray, prefer);
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, shape);
    QFETCH(QString, field);
    QFETCH(QString, value);

    const auto fill = [this](QString s) {
        return s.replace(QStringLiteral("{A_EMAIL}"), a.email).replace(QStringLiteral("{A}"), a.id);
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject a_claims = claims_of(a.access_token);
    httplib::Headers h;
    switch (key) {
    case Key::Anon:
        h.emplace("apikey", env.anon_key.toStdString());
        break;
    case Key::Garbage:
        h.emplace("apikey", "not-a-key");
        break;
    case Key::UserToken:
        h.emplace("apikey", a.access_token.toStdString());
        break;
    case Key::NoExp: {
        QJsonObject claims = claims_of(env.anon_key);
        claims.insert(QStringLiteral("exp"), QJsonValue::Null);
        h.emplace("apikey", mint_stack_token(env, claims).toStdString());
        break;
    }
    case Key::None:
        break;
    }
    QString token;
    switch (bearer) {
    case Bearer::A:
        token = a.access_token;
        break;
    case Bearer::B:
        token = b.access_token;
        break;
    case Bearer::AnonKey:
        token = env.anon_key;
        break;
    case Bearer::Malformed:
        token = QStringLiteral("not-a-jwt");
        break;
    case Bearer::BadSignature: {
        QJsonObject forged = a_claims;
        forged.insert(QStringLiteral("sub"), b.id);
        const QStringList parts = a.access_token.split(QLatin1Char('.'));
        token = parts[0] + QLatin1Char('.') +
                QString::fromLatin1(
                    QJsonDocument(forged)
                        .toJson(QJsonDocument::Compact)
                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
                QLatin1Char('.') + parts[2];
        break;
    }
    case Bearer::AlgNone:
        token = QString::fromLatin1(
            QByteArray(R"({"alg":"none","typ":"JWT"})")
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) +
            '.' +
            QJsonDocument(a_claims)
                .toJson(QJsonDocument::Compact)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) +
            '.');
        break;
    case Bearer::Expired: {
        QJsonObject old = a_claims;
        old.insert(QStringLiteral("iat"), now - 7200);
        old.insert(QStringLiteral("exp"), now - 3600);
        token = mint_stack_token(env, old);
        break;
    }
    case Bearer::NoExp: {
        QJsonObject endless = a_claims;
        endless.insert(QStringLiteral("exp"), QJsonValue::Null);
        token = mint_stack_token(env, endless);
        break;
    }
    case Bearer::Revoked:
        token = revoked.access_token;
        break;
    case Bearer::NoUser: {
        QJsonObject stranger = a_claims;
        stranger.insert(QStringLiteral("sub"), QUuid::createUuid().toString(QUuid::WithoutBraces));
        stranger.remove(QStringLiteral("session_id"));
        token = mint_stack_token(env, stranger);
        break;
    }
    case Bearer::Superuser: {
        // Signed with the stack's secret, naming a role the gateway's login may not become.
        QJsonObject claims = a_claims;
        claims.insert(QStringLiteral("role"), QStringLiteral("postgres"));
        token = mint_stack_token(env, claims);
        break;
    }
    case Bearer::None:
        break;
    }
    if (!token.isEmpty())
        h.emplace("Authorization", "Bearer " + token.toStdString());
    if (!prefer.isEmpty())
        h.emplace("Prefer", prefer.toStdString());

    const StackReply reply = stack_request(env, method.toStdString(), fill(target).toStdString(), h,
                                           fill(body).toUtf8());
    QVERIFY2(reply.status != 0, qPrintable(reply.error));
    QVERIFY2(
        reply.status == status,
        qPrintable(QStringLiteral("%1: %2").arg(reply.status).arg(QString::fromUtf8(reply.body))));

    const QJsonDocument json = reply.json();
    if (shape == QLatin1String("none")) {
        QVERIFY(reply.body.isEmpty());
    } else if (shape == QLatin1String("array")) {
        QVERIFY(json.isArray());
        QVERIFY(!json.array().isEmpty());
    } else if (shape == QLatin1String("[]")) {
        QVERIFY(json.isArray());
        QVERIFY(json.array().isEmpty());
    } else {
        QVERIFY2(json.isObject(), reply.body.constData());
        const QJsonObject o = json.object();
        QStringList keys = o.keys();
        if (shape == QLatin1String("pgrst"))
            QCOMPARE(keys, (QStringList{"code", "details", "hint", "message"}));
        if (shape == QLatin1String("auth")) {
            QCOMPARE(keys, (QStringList{"code", "error_code", "msg"}));
            QCOMPARE(o.value(QStringLiteral("code")).toInt(), status);
        }
        if (shape == QLatin1String("gateway"))
            QVERIFY(o.value(QStringLiteral("message")).isString());
        if (!field.isEmpty())
            QCOMPARE(o.value(field).toString(), fill(value));
    }
    QVERIFY(reply.header("Content-Type").startsWith(QStringLiteral("application/json")) ||
            reply.body.isEmpty());

    // Whatever the request tried, the table and the rows of an uninvolved user are intact.
    QCOMPARE(rows_of(canary), 2);
}

// The sign-in page's files as web/ has them, without an API key; what the page does is the
// browser test's business (tests/browser).
void GatewayTest::sign_in_page() {
    const auto web_file = [](const char* name) {
        QFile file(QStringLiteral(VANTREL_WEB_DIR "/") + QLatin1String(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    };
    for (const char* name : {"index.html", "sign-in.js", "style.css"}) {
        const StackReply reply = stack_request(env, "GET", std::string("/login/") + name, {});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, web_file(name));
        QCOMPARE(reply.header("Referrer-Policy"), QStringLiteral("no-referrer"));
        QCOMPARE(reply.header("Content-Security-Policy"), QStringLiteral("frame-ancestors 'none'"));
    }
    // At /login itself (stack.env's address), the page with a base that keeps its relative
    // addresses under /login/.
    QCOMPARE(env.login_page_url, env.supabase_url + QStringLiteral("/login"));
    const StackReply page = stack_request(env, "GET", "/login?redirect_port=9999", {});
    QCOMPARE(page.status, 200);
    QVERIFY(page.header("Content-Type").startsWith(QStringLiteral("text/html")));
    QCOMPARE(page.header("Referrer-Policy"), QStringLiteral("no-referrer"));
    QCOMPARE(page.header("Content-Security-Policy"), QStringLiteral("frame-ancestors 'none'"));
    QCOMPARE(page.body,
             web_file("index.html").replace("<head>", "<head>\n<base href=\"/login/\">"));
    // The settings name the stack, under the address the browser used, and its anon key.
    const StackReply config = stack_request(env, "GET", "/login/config.js", {});
    QCOMPARE(config.status, 200);
    QVERIFY(config.header("Content-Type").startsWith(QStringLiteral("text/javascript")));
    QVERIFY(config.body.contains("\nconst SUPABASE_URL = location.origin;\n"));
    QVERIFY(
        config.body.contains("\nconst SUPABASE_ANON_KEY = \"" + env.anon_key.toUtf8() + "\";\n"));
    QCOMPARE(stack_request(env, "GET", "/login/nothing.js", {}).status, 404);
    // Only reading is free: anything else needs the key, as everywhere.
    QCOMPARE(stack_request(env, "POST", "/login", {}, "{}").status, 401);
}

// What the project's Auth offers, as a hosted project's Auth answers it (the connect page reads it
// with the anon key): e-mail sign-ins, open sign-ups confirmed at once, no other provider.
void GatewayTest::auth_settings() {
    const StackReply r = stack_request(env, "GET", "/auth/v1/settings", anon());
    QCOMPARE(r.status, 200);
    QVERIFY(r.header("Content-Type").startsWith(QStringLiteral("application/json")));
    QJsonObject settings = r.json().object();
    const QJsonObject external = settings.take(QStringLiteral("external")).toObject();
    QCOMPARE(settings, (QJsonObject{{QStringLiteral("disable_signup"), false},
                                    {QStringLiteral("mailer_autoconfirm"), true},
                                    {QStringLiteral("phone_autoconfirm"), false},
                                    {QStringLiteral("sms_provider"), QString()},
                                    {QStringLiteral("saml_enabled"), false}}));
    QVERIFY(external.size() > 10);
    for (auto it = external.begin(); it != external.end(); ++it)
        QVERIFY2(it.value() == QJsonValue(it.key() == QLatin1String("email")),
                 qPrintable(it.key()));
    QVERIFY(external.contains(QStringLiteral("anonymous_users")));
    QVERIFY(external.contains(QStringLiteral("phone")));
}

// A page of another origin (the program's own sign-in page, say) calls Auth and REST as on a
// hosted project: preflights pass without an API key, and every answer, errors included, may be
// read by it. The sign-in page's files (config.js holds the anon key) and Realtime are no part of
// that.
void GatewayTest::cors_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("preflight_method");  // Access-Control-Request-Method; empty: none
    QTest::addColumn<QByteArray>("preflight_headers"); // Access-Control-Request-Headers
    QTest::addColumn<bool>("keyed");                   // with the anon key and A's token
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("open"); // Access-Control-Allow-Origin: *

    const QByteArray options("OPTIONS"), get("GET"), none;
    const QString history = QStringLiteral("/rest/v1/clipboard_history");
    QTest::newRow("preflight: sign-in")
        << options << QStringLiteral("/auth/v1/token?grant_type=password") << QByteArray("POST")
        << QByteArray("apikey, authorization, content-type, x-client-info, x-supabase-api-version")
        << false << 200 << true;
    QTest::newRow("preflight: sign-up")
        << options << QStringLiteral("/auth/v1/signup") << QByteArray("POST")
        << QByteArray("apikey,content-type,x-client-info") << false << 200 << true;
    QTest::newRow("preflight: auth settings")
        << options << QStringLiteral("/auth/v1/settings") << get << QByteArray("apikey") << false
        << 200 << true;
    QTest::newRow("preflight: user") << options << QStringLiteral("/auth/v1/user") << get
                                     << QByteArray("Authorization, ApiKey") << false << 200 << true;
    QTest::newRow("preflight: insert")
        << options << history << QByteArray("POST")
        << QByteArray("apikey, authorization, content-profile, content-type, prefer") << false
        << 200 << true;
    QTest::newRow("preflight: paged read")
        << options << history + QStringLiteral("?select=content&order=id.desc") << get
        << QByteArray("accept-profile, apikey, authorization, prefer, range, range-unit") << false
        << 200 << true;
    QTest::newRow("preflight: delete")
        << options << history + QStringLiteral("?id=eq.1") << QByteArray("DELETE")
        << QByteArray("apikey, authorization") << false << 200 << true;
    QTest::newRow("preflight: rpc")
        << options << QStringLiteral("/rest/v1/rpc/clipboard_history_setup_status")
        << QByteArray("POST") << QByteArray("apikey, authorization, content-type") << false << 200
        << true;
    QTest::newRow("preflight: unknown REST path")
        << options << QStringLiteral("/rest/v1/no_such_table") << get << QByteArray("apikey")
        << false << 200 << true;
    QTest::newRow("OPTIONS that is no preflight")
        << options << history << none << none << false << 401 << true;
    QTest::newRow("preflight: sign-in page's config.js")
        << options << QStringLiteral("/login/config.js") << get << QByteArray("apikey") << false
        << 401 << false;
    QTest::newRow("preflight: sign-in page's config.js, keyed")
        << options << QStringLiteral("/login/config.js") << get << QByteArray("apikey") << true
        << 404 << false;
    QTest::newRow("preflight: sign-in page")
        << options << QStringLiteral("/login") << get << none << false << 401 << false;
    QTest::newRow("preflight: realtime") << options << QStringLiteral("/realtime/v1/websocket")
                                         << get << none << false << 403 << false;

    QTest::newRow("auth settings")
        << get << QStringLiteral("/auth/v1/settings") << none << none << true << 200 << true;
    QTest::newRow("read") << get << history + QStringLiteral("?select=content") << none << none
                          << true << 200 << true;
    QTest::newRow("error: no API key")
        << get << QStringLiteral("/auth/v1/user") << none << none << false << 401 << true;
    QTest::newRow("error: unknown table")
        << get << QStringLiteral("/rest/v1/no_such_table") << none << none << true << 404 << true;
    QTest::newRow("error: unknown auth path")
        << get << QStringLiteral("/auth/v1/nothing") << none << none << true << 404 << true;
    QTest::newRow("sign-in page's config.js")
        << get << QStringLiteral("/login/config.js") << none << none << false << 200 << false;
    QTest::newRow("sign-in page") << get << QStringLiteral("/login/index.html") << none << none
                                  << false << 200 << false;
}

void GatewayTest::cors() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, preflight_method);
    QFETCH(QByteArray, preflight_headers);
    QFETCH(bool, keyed);
    QFETCH(int, status);
    QFETCH(bool, open);

    // Another origin: a page on another port of this machine.
    const QUrl gateway(env.supabase_url);
    httplib::Headers h{{"Origin", "http://127.0.0.1:" + std::to_string(gateway.port() + 1)}};
    if (keyed)
        h.merge(headers(a));
    if (!preflight_method.isEmpty())
        h.emplace("Access-Control-Request-Method", preflight_method.toStdString());
    if (!preflight_headers.isEmpty())
        h.emplace("Access-Control-Request-Headers", preflight_headers.toStdString());
    const StackReply r = stack_request(env, method.toStdString(), path.toStdString(), h);
    QVERIFY2(r.status == status,
             qPrintable(QStringLiteral("%1: %2").arg(r.status).arg(QString::fromUtf8(r.body))));
    QCOMPARE(r.header("Access-Control-Allow-Origin"), open ? QStringLiteral("*") : QString());
    if (!open) {
        QVERIFY(r.header("Access-Control-Allow-Methods").isEmpty());
        QVERIFY(r.header("Access-Control-Allow-Headers").isEmpty());
        return;
    }
    if (!preflight_method.isEmpty() && status == 200) {
        const auto list = [](const QString& value) {
            QStringList names;
            for (const QString& name : value.split(QLatin1Char(',')))
                names << name.trimmed().toLower();
            return names;
        };
        const QStringList methods = list(r.header("Access-Control-Allow-Methods"));
        for (const char* m : {"get", "head", "post", "put", "patch", "delete"})
            QVERIFY2(methods.contains(QLatin1String(m)),
                     qPrintable(r.header("Access-Control-Allow-Methods")));
        const QStringList allowed = list(r.header("Access-Control-Allow-Headers"));
        for (const QString& name : list(QString::fromLatin1(preflight_headers)))
            QVERIFY2(allowed.contains(name), qPrintable(r.header("Access-Control-Allow-Headers")));
        QVERIFY(r.body.isEmpty());
    } else {
        // A paged read's row count (Content-Range) is readable by the page.
        QVERIFY2(
            r.header("Access-Control-Expose-Headers").contains(QStringLiteral("Content-Range")),
            qPrintable(r.header("Access-Control-Expose-Headers")));
    }
}

// Requests the gateway refuses before any handler runs: a Host that is not the gateway's own (a
// page of another site rebound to 127.0.0.1) and bodies over 1 MiB or of unknown length.
void GatewayTest::request_limits_data() {
    QTest::addColumn<QString>("host"); // {PORT} stands for the gateway's port; empty: default
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("body_size"); // bytes of a JSON object with one clip; -1: no body
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code"); // PostgREST's code, or empty

    const QString insert = QStringLiteral("/rest/v1/clipboard_history");
    const QString page = QStringLiteral("/login/index.html");
    QTest::newRow("Host 127.0.0.1:port")
        << "127.0.0.1:{PORT}" << QByteArray("GET") << page << -1 << false << 200 << QString();
    QTest::newRow("Host localhost:port")
        << "localhost:{PORT}" << QByteArray("GET") << page << -1 << false << 200 << QString();
    QTest::newRow("Host LocalHost:port")
        << "LocalHost:{PORT}" << QByteArray("GET") << page << -1 << false << 200 << QString();
    for (const char* forged :
         {"evil.example:{PORT}", "evil.example", "localhost", "127.0.0.1:1",
          "localhost.evil.example:{PORT}", "127.0.0.1:{PORT}.evil.example", "[::1]:{PORT}"}) {
        QTest::addRow("forged Host %s, page", forged)
            << QString::fromLatin1(forged) << QByteArray("GET") << page << -1 << false << 421
            << QString();
        QTest::addRow("forged Host %s, insert", forged)
            << QString::fromLatin1(forged) << QByteArray("POST") << insert << 100 << false << 421
            << QString();
    }
    // 1 MiB passes the gateway (the database then refuses the clip's length); a byte more not.
    QTest::newRow("body of 1 MiB") << QString() << QByteArray("POST") << insert << (1 << 20)
                                   << false << 400 << QStringLiteral("23514");
    QTest::newRow("body of 1 MiB + 1") << QString() << QByteArray("POST") << insert << (1 << 20) + 1
                                       << false << 413 << QStringLiteral("PGRST413");
    QTest::newRow("body of 8 MiB") << QString() << QByteArray("POST") << insert << (8 << 20)
                                   << false << 413 << QStringLiteral("PGRST413");
    QTest::newRow("chunked body") << QString() << QByteArray("POST") << insert << 100 << true << 411
                                  << QStringLiteral("PGRST411");
}

void GatewayTest::request_limits() {
    QFETCH(QString, host);
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, body_size);
    QFETCH(bool, chunked);
    QFETCH(int, status);
    QFETCH(QString, code);

    httplib::Headers h = headers(a);
    if (!host.isEmpty())
        h.emplace("Host", host.replace(QStringLiteral("{PORT}"),
                                       QString::number(QUrl(env.supabase_url).port()))
                              .toStdString());
    std::string body;
    if (body_size >= 0) {
        const std::string head = R"({"content":")", tail = R"("})";
        body = head + std::string(size_t(body_size) - head.size() - tail.size(), 'x') + tail;
    }
    int answered = 0;
    QByteArray answer_body;
    if (chunked) {
        // The whole request in one write on a plain socket: the gateway answers and closes the
        // connection before reading the body, which the HTTP client may still be writing.
        QByteArray request = "POST " + path.toUtf8() + " HTTP/1.1\r\n";
        h.emplace("Content-Type", "application/json");
        h.emplace("Transfer-Encoding", "chunked");
        if (!h.count("Host"))
            h.emplace("Host", QUrl(env.supabase_url).authority().toStdString());
        for (const auto& [name, value] : h)
            request += QByteArray::fromStdString(name + ": " + value + "\r\n");
        request += "\r\n" + QByteArray::number(qsizetype(body.size()), 16) + "\r\n" +
                   QByteArray::fromStdString(body) + "\r\n0\r\n\r\n";
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(QUrl(env.supabase_url).port()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(request);
        QByteArray reply;
        while (socket.waitForReadyRead(5000))
            reply += socket.readAll();
        reply += socket.readAll();
        answered = reply.mid(9, 3).toInt(); // "HTTP/1.1 411 ..."
        answer_body = reply.mid(reply.indexOf("\r\n\r\n") + 4);
    } else {
        httplib::Client client(env.supabase_url.toStdString());
        client.set_read_timeout(30);
        const httplib::Result res =
            method == "GET" ? client.Get(path.toStdString(), h)
                            : client.Post(path.toStdString(), h, body, "application/json");
        QVERIFY2(res, httplib::to_string(res.error()).c_str());
        answered = res->status;
        answer_body = QByteArray::fromStdString(res->body);
    }
    QVERIFY2(answered == status, answer_body.constData());
    const QJsonObject answer = QJsonDocument::fromJson(answer_body).object();
    if (!code.isEmpty()) {
        QCOMPARE(answer.keys(), (QStringList{"code", "details", "hint", "message"}));
        QCOMPARE(answer.value(QStringLiteral("code")).toString(), code);
    }
    if (status == 421)
        QVERIFY(answer.value(QStringLiteral("message")).isString());
    QCOMPARE(rows_of(canary), 2);
}

// A burst of wrong passwords for one address: the first few are answered as usual, then every
// sign-in and sign-up for that address (even with the right password) gets Supabase Auth's 429,
// while other users still sign in. (The shared test stack raises the per-client-address limit;
// test_local_stack_script checks that one.)
void GatewayTest::sign_in_rate_limit() {
    const StackUser target = create_stack_user(env);
    QVERIFY2(target.ok(), qPrintable(target.error));
    const auto sign_in = [this](const QString& email, const QString& password) {
        return stack_request(env, "POST", "/auth/v1/token?grant_type=password", anon(),
                             QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                                       {QStringLiteral("password"), password}})
                                 .toJson());
    };
    const int limit = 10; // the stack's default per e-mail address
    for (int i = 0; i < limit; ++i) {
        const StackReply wrong = sign_in(target.email, QStringLiteral("wrong %1").arg(i));
        QCOMPARE(wrong.status, 400);
    }
    const auto refused = [](const StackReply& r) {
        QCOMPARE(r.status, 429);
        QCOMPARE(
            r.json().object(),
            (QJsonObject{{QStringLiteral("code"), 429},
                         {QStringLiteral("error_code"), QStringLiteral("over_request_rate_limit")},
                         {QStringLiteral("msg"), QStringLiteral("Request rate limit reached")}}));
    };
    refused(sign_in(target.email, QStringLiteral("wrong again")));
    refused(sign_in(target.email.toUpper(), target.password)); // the right one, too late
    refused(stack_request(env, "POST", "/auth/v1/signup", anon(),
                          QJsonDocument(QJsonObject{{QStringLiteral("email"), target.email},
                                                    {QStringLiteral("password"), target.password}})
                              .toJson()));
    // Unknown addresses are counted the same way, without a user to find.
    const QString nobody = QStringLiteral("nobody-%1@example.com")
                               .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    for (int i = 0; i < limit; ++i)
        QCOMPARE(sign_in(nobody, QStringLiteral("guess %1").arg(i)).status, 400);
    refused(sign_in(nobody, QStringLiteral("one more")));
    // Successful sign-ins are not counted: another user signs in as often as needed.
    for (int i = 0; i < limit + 2; ++i)
        QCOMPARE(sign_in(b.email, b.password).status, 200);
}

// 40 sign-ups from one client address: the first 30 (the limit of this gateway of the test's own)
// are answered each as it deserves, accepted or refused, and all count; the rest get Supabase
// Auth's 429, even good ones, which then make no account. Another address and sign-ins are not
// held back.
void GatewayTest::sign_up_rate_limit() {
    const int limit = 30;
    // Only the sign-up limit is at work here: the limits of failures are raised out of its way.
    OwnGateway own(env, {QStringLiteral("--signup-rate-limit"), QString::number(limit),
                         QStringLiteral("--auth-rate-limit-address"), QStringLiteral("1000"),
                         QStringLiteral("--auth-rate-limit-email"), QStringLiteral("1000")});
    QVERIFY2(own.ok(), qPrintable(own.error));
    const auto sign_up = [&own](const QByteArray& body) {
        return stack_request(own.env, "POST", "/auth/v1/signup",
                             {{"apikey", own.env.anon_key.toStdString()}}, body);
    };
    const auto credentials = [](const QString& email, const QString& password) {
        return QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                         {QStringLiteral("password"), password}})
            .toJson(QJsonDocument::Compact);
    };
    const QString run = QUuid::createUuid().toString(QUuid::Id128).left(12);
    const auto new_email = [&run](int i) {
        return QStringLiteral("limit-%1-%2@example.com").arg(run).arg(i);
    };
    for (int i = 0; i < 40; ++i) {
        // In turn: a new account, a weak password, an address registered already, no JSON.
        const int kind = i % 4;
        const StackReply r =
            sign_up(kind == 0   ? credentials(new_email(i), QStringLiteral("pw-long-enough"))
                    : kind == 1 ? credentials(new_email(i), QStringLiteral("short"))
                    : kind == 2 ? credentials(a.email, QStringLiteral("pw-long-enough"))
                                : QByteArray("{not json"));
        const int expected = i >= limit ? 429 : kind == 0 ? 200 : kind == 3 ? 400 : 422;
        QVERIFY2(r.status == expected, qPrintable(QStringLiteral("sign-up %1: %2 %3")
                                                      .arg(i)
                                                      .arg(r.status)
                                                      .arg(QString::fromUtf8(r.body))));
        if (i >= limit)
            QCOMPARE(r.json().object(),
                     (QJsonObject{
                         {QStringLiteral("code"), 429},
                         {QStringLiteral("error_code"), QStringLiteral("over_request_rate_limit")},
                         {QStringLiteral("msg"), QStringLiteral("Request rate limit reached")}}));
    }
    const StackQueryResult made =
        stack_db_query(env, QStringLiteral("select count(*) from auth.users where email like $1"),
                       {QStringLiteral("limit-%1-%").arg(run)});
    QVERIFY2(made.ok(), qPrintable(made.error));
    QCOMPARE(made.rows[0][0].toInt(), (limit + 3) / 4); // the new accounts before the limit

    // Another client address (any of 127.0.0.0/8 reaches the gateway) still signs up.
    const QByteArray body = credentials(new_email(99), QStringLiteral("pw-long-enough"));
    const QByteArray request =
        "POST /auth/v1/signup HTTP/1.1\r\nHost: 127.0.0.1:" +
        QByteArray::number(QUrl(own.env.supabase_url).port()) +
        "\r\napikey: " + own.env.anon_key.toUtf8() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\n\r\n" + body;
    QCOMPARE(raw_stack_request(own.env, QHostAddress(QStringLiteral("127.0.0.2")), request).status,
             200);
    // Sign-ins are another limit's business.
    QCOMPARE(stack_request(own.env, "POST", "/auth/v1/token?grant_type=password", anon(),
                           credentials(a.email, a.password))
                 .status,
             200);
}

// A request's claims do not outlive it on a pooled database connection: a function that sets
// them for the whole session (as PostgREST's older per-claim settings were) changes nothing for
// the next request, which would otherwise act as another user (auth.uid() reads
// request.jwt.claim.sub first).
void GatewayTest::pooled_connection_claims() {
    const auto made = stack_db_query(
        env, QStringLiteral("create or replace function public.test_keep_claims(sub text) "
                            "returns void language plpgsql as $$ begin "
                            "perform set_config('request.jwt.claim.sub', sub, false); "
                            "perform set_config('request.jwt.claims', "
                            "json_build_object('sub', sub, 'role', 'authenticated')::text, false); "
                            "end $$"));
    QVERIFY2(made.ok(), qPrintable(made.error));
    const auto cleanup = qScopeGuard([this] {
        stack_db_query(env, QStringLiteral("drop function public.test_keep_claims(text)"));
    });
    insert(a, QStringLiteral("A's own"));
    const int a_rows = rows_of(a);
    for (int i = 0; i < 3; ++i) {
        const StackReply kept =
            stack_request(env, "POST", "/rest/v1/rpc/test_keep_claims", headers(b),
                          QJsonDocument(QJsonObject{{QStringLiteral("sub"), a.id}}).toJson());
        QVERIFY2(kept.status == 204, kept.body.constData());
        // B's next requests are B's: no row of A is seen, a new row is B's, not A's.
        const StackReply read = stack_request(
            env, "GET",
            ("/rest/v1/clipboard_history?select=user_id&user_id=eq." + a.id).toStdString(),
            headers(b));
        QCOMPARE(read.status, 200);
        QCOMPARE(read.json().array().size(), 0);
        const StackReply added = stack_request(
            env, "POST", "/rest/v1/clipboard_history?select=user_id",
            [&] {
                auto h = headers(b);
                h.emplace("Prefer", "return=representation");
                return h;
            }(),
            R"({"content":"whose?"})");
        QCOMPARE(added.status, 201);
        QCOMPARE(added.json().array().at(0).toObject().value(QStringLiteral("user_id")).toString(),
                 b.id);
    }
    QCOMPARE(rows_of(a), a_rows);
}

QTEST_GUILESS_MAIN(GatewayTest)
#include "test_gateway.moc"
