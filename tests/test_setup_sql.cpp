// The database setup script that the program copies for the user (setup_sql()), on the test
// stack's PostgreSQL: it sets up a database that has only what a new Supabase project has, runs
// again on one that has some or all of the setup, and leaves the objects that matter as the stack's
// own migration runner leaves them. clipboard_history_setup_status() reports what is there.

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include "own_gateway.h"
#include "setup_sql.h"
#include "stack_env.h"

#include <memory>
#include <optional>

namespace {

// The columns, constraints, indexes, policies, triggers, rights and functions of the setup's
// tables, and the history's publication, one line each: equal texts mean an equal setup. Every name
// is the setup's own, so that objects other tests make meanwhile do not count.
const char* const shape_query = R"sql(
with tables(oid) as (
  select pg_catalog.to_regclass(t) from unnest(array['public.clipboard_history',
    'public.clipboard_keys']) t)
select concat_ws(E'\n',
  (select string_agg(pg_catalog.format(
      'column %s.%s %s not null %s default %s identity %s rights %s', a.attrelid::regclass,
      a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull,
      pg_catalog.pg_get_expr(d.adbin, d.adrelid), a.attidentity,
      (select string_agg(x::text, ',' order by x::text) from unnest(a.attacl) x)),
      E'\n' order by a.attrelid::regclass::text, a.attname)
   from pg_catalog.pg_attribute a
   left join pg_catalog.pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum
   where a.attrelid in (select oid from tables) and a.attnum > 0 and not a.attisdropped),
  (select string_agg('index ' || pg_catalog.pg_get_indexdef(i.indexrelid), E'\n'
      order by pg_catalog.pg_get_indexdef(i.indexrelid))
   from pg_catalog.pg_index i where i.indrelid in (select oid from tables)),
  (select string_agg(pg_catalog.format('constraint %s %s', conname,
      pg_catalog.pg_get_constraintdef(oid)), E'\n' order by conname)
   from pg_catalog.pg_constraint where conrelid in (select oid from tables)),
  (select string_agg(pg_catalog.format('policy %s %s %s using %s check %s', polname, polcmd,
      polroles::regrole[], pg_catalog.pg_get_expr(polqual, polrelid),
      pg_catalog.pg_get_expr(polwithcheck, polrelid)), E'\n' order by polname)
   from pg_catalog.pg_policy where polrelid in (select oid from tables)),
  (select string_agg(pg_catalog.format('table %s row security %s replica identity %s rights %s',
      oid::regclass, relrowsecurity, relreplident,
      (select string_agg(x::text, ',' order by x::text) from unnest(relacl) x)),
      E'\n' order by oid::regclass::text)
   from pg_catalog.pg_class where oid in (select oid from tables)),
  -- The stack's own Realtime triggers are not the setup's.
  (select string_agg('trigger ' || pg_catalog.pg_get_triggerdef(oid), E'\n' order by tgname)
   from pg_catalog.pg_trigger where tgrelid in (select oid from tables) and not tgisinternal
     and tgname not like 'realtime\_local\_%'),
  (select pg_catalog.format('sequence rights %s',
      (select string_agg(x::text, ',' order by x::text) from unnest(relacl) x))
   from pg_catalog.pg_class where oid = 'public.clipboard_history_id_seq'::regclass),
  (select string_agg(pg_catalog.format('function %s definer %s volatility %s settings %s '
      'returns %s rights %s body %s', p.oid::regprocedure, p.prosecdef, p.provolatile,
      p.proconfig, p.prorettype::regtype,
      (select string_agg(x::text, ',' order by x::text) from unnest(p.proacl) x),
      pg_catalog.md5(p.prosrc)), E'\n' order by p.proname)
   from pg_catalog.pg_proc p where p.pronamespace = 'public'::regnamespace
     and p.proname in ('delete_authenticated_user', 'clipboard_history_setup_status',
       'clipboard_history_reseal', 'clipboard_keys_before_update')),
  (select string_agg('publication ' || pubname, E'\n' order by pubname)
   from pg_catalog.pg_publication_tables
   where schemaname = 'public' and tablename = 'clipboard_history'))
)sql";

const QString status_call = QStringLiteral("/rest/v1/rpc/clipboard_history_setup_status");

// The stack's settings with its database URL naming another database of the same cluster
// (stack.env's URL is postgresql://postgres@<socket directory>:<port>/postgres).
StackEnv in_database(StackEnv env, const QString& name) {
    env.database_url =
        env.database_url.left(env.database_url.lastIndexOf(QLatin1Char('/')) + 1) + name;
    return env;
}

// Sends `sql` as one query, as a project's SQL editor sends what is pasted into it, and gives the
// last statement's first value; `error` says what failed, empty on success. Notices ("already
// exists, skipping") are dropped.
QString run_sql(const StackEnv& env, const QString& sql, QString* error = nullptr) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdb(env.database_url.toUtf8().constData()), &PQfinish);
    QString failed, value;
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        failed = QString::fromUtf8(PQerrorMessage(conn.get())).trimmed();
    } else {
        PQsetNoticeProcessor(
            conn.get(), [](void*, const char*) {}, nullptr);
        std::unique_ptr<PGresult, decltype(&PQclear)> res(
            PQexec(conn.get(), sql.toUtf8().constData()), &PQclear);
        const ExecStatusType status = PQresultStatus(res.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            failed = QString::fromUtf8(PQresultErrorMessage(res.get())).trimmed();
        else if (PQntuples(res.get()) > 0 && PQnfields(res.get()) > 0)
            value = QString::fromUtf8(PQgetvalue(res.get(), 0, 0));
    }
    if (error)
        *error = failed;
    else if (!failed.isEmpty())
        qWarning("%s", qPrintable(failed));
    return value;
}

QJsonObject facts(bool table, bool realtime, bool keyset_index, bool client_id, bool encryption) {
    return {{QStringLiteral("table"), table},
            {QStringLiteral("realtime"), realtime},
            {QStringLiteral("keyset_index"), keyset_index},
            {QStringLiteral("client_id"), client_id},
            {QStringLiteral("encryption"), encryption}};
}

// What the anon key learns from the status function, asked in SQL as the anon role.
QJsonObject status_as_anon(const StackEnv& db) {
    QString error;
    const QString json = run_sql(
        db, QStringLiteral("set role anon; select public.clipboard_history_setup_status()::text"),
        &error);
    if (!error.isEmpty())
        return {{QStringLiteral("error"), error}};
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

} // namespace

class SetupSqlTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void script_text();
    void new_project_data();
    void new_project();
    void partial_setups_data();
    void partial_setups();
    void each_migration_again_data();
    void each_migration_again();
    void stack_database_again();

private:
    StackEnv env;
    QString runner_shape;            // the stack's database as its migration runner left it
    QString per_database_part;       // local-stack/bootstrap.sql without its cluster-wide roles
    QStringList databases;           // made by this test, dropped at its end
    std::optional<StackEnv> partial; // the database of partial_setups

    // A new database of the cluster with what a new Supabase project has: the part of the
    // stack's bootstrap that belongs to a database (the roles are the cluster's and exist).
    std::optional<StackEnv> new_database(const QString& name) {
        const auto dropped = stack_db_query(
            env, QStringLiteral("drop database if exists %1 with (force)").arg(name));
        const auto made =
            stack_db_query(env, QStringLiteral("create database %1 template template0").arg(name));
        if (!dropped.ok() || !made.ok()) {
            qWarning("%s%s", qPrintable(dropped.error), qPrintable(made.error));
            return std::nullopt;
        }
        databases << name;
        const StackEnv db = in_database(env, name);
        QString error;
        run_sql(db, QStringLiteral("begin;\n") + per_database_part + QStringLiteral("\ncommit;"),
                &error);
        if (!error.isEmpty()) {
            qWarning("bootstrap of %s: %s", qPrintable(name), qPrintable(error));
            return std::nullopt;
        }
        return db;
    }
};

void SetupSqlTest::initTestCase() {
    env = load_stack_env();
    QVERIFY2(env.ok(), qPrintable(env.error));
    const auto shape = stack_db_query(env, QString::fromLatin1(shape_query));
    QVERIFY2(shape.ok(), qPrintable(shape.error));
    runner_shape = shape.rows[0][0];
    // The setup as the migrations make it; the comparisons below would pass on emptiness alone.
    for (const char* part :
         {"column clipboard_history.client_id uuid",
          "index CREATE UNIQUE INDEX clipboard_history_client_id_key",
          "clipboard_history_user_id_created_at_id_idx", "policy Users read their own clips",
          "constraint clipboard_history_content_length", "replica identity f",
          "function clipboard_history_setup_status()", "publication supabase_realtime",
          "column clipboard_history.sealed bytea", "constraint clipboard_history_sealed_length",
          "constraint clipboard_history_not_empty", "policy Users reseal their own clips",
          "column clipboard_keys.wrapped_key bytea", "policy Users rewrap their own key",
          "table clipboard_keys row security t",
          "trigger CREATE TRIGGER clipboard_keys_before_update",
          "function clipboard_history_reseal(jsonb)"})
        QVERIFY2(runner_shape.contains(QLatin1String(part)), part);
    QVERIFY(!runner_shape.contains(QStringLiteral("clipboard_history_user_id_created_at_idx")));

    QFile bootstrap(QStringLiteral(VANTREL_BOOTSTRAP_SQL));
    QVERIFY2(bootstrap.open(QIODevice::ReadOnly), qPrintable(bootstrap.errorString()));
    int roles = 0, memberships = 0;
    for (const QString& line : QString::fromUtf8(bootstrap.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("create role ")))
            ++roles;
        else if (line.startsWith(QLatin1String("grant ")) &&
                 line.endsWith(QLatin1String(" to authenticator;")))
            ++memberships;
        else
            per_database_part += line + QLatin1Char('\n');
    }
    QVERIFY2(roles >= 4 && memberships == 1, "local-stack/bootstrap.sql's roles were not found");
    partial = new_database(QStringLiteral("setup_sql_partial"));
    QVERIFY(partial);
}

void SetupSqlTest::cleanupTestCase() {
    for (const QString& name : databases)
        stack_db_query(env, QStringLiteral("drop database if exists %1 with (force)").arg(name));
}

// The script names itself, then holds every migration of supabase/migrations/ as the file has it,
// in the order of the file names, in one transaction; nothing in it is for psql only.
void SetupSqlTest::script_text() {
    const QString script = setup_sql();
    QVERIFY(script.startsWith(
        QStringLiteral("-- Vantrel Cloud: the database setup for your Supabase project.\n")));
    QVERIFY(script.contains(QStringLiteral("SQL Editor \u2192 New query")));
    QVERIFY(script.contains(QStringLiteral("\n-- Running it again changes nothing.\n")));
    QVERIFY(script.endsWith(QStringLiteral("\ncommit;\n")));
    qsizetype at = script.indexOf(QStringLiteral("\nbegin;\n"));
    QVERIFY(at > 0);
    const QDir dir(QStringLiteral(VANTREL_MIGRATIONS_DIR));
    const QStringList files = dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    QVERIFY(files.size() >= 6);
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qsizetype found = script.indexOf(
            QStringLiteral("\n-- %1\n").arg(name) + QString::fromUtf8(file.readAll()), at);
        QVERIFY2(found > at, qPrintable(name + QStringLiteral(" is missing or out of order")));
        at = found;
    }
    static const QRegularExpression meta(QStringLiteral("^\\s*\\\\"),
                                         QRegularExpression::MultilineOption);
    QVERIFY(!script.contains(meta));
}

// A project that has none of the setup yet, with the publication supabase_realtime (a hosted
// project) or without it: one run sets everything up as the stack's migration runner does, a
// second run changes nothing, and the status function, called through a gateway over that
// database with the anon key, reports every fact.
void SetupSqlTest::new_project_data() {
    QTest::addColumn<bool>("publication");
    QTest::newRow("with the publication") << true;
    QTest::newRow("without the publication") << false;
}

void SetupSqlTest::new_project() {
    QFETCH(bool, publication);
    const QString name = QStringLiteral("setup_sql_new_%1").arg(publication ? "pub" : "nopub");
    const auto db = new_database(name);
    QVERIFY(db);
    if (!publication)
        QCOMPARE(run_sql(*db, QStringLiteral("drop publication supabase_realtime")), QString());

    for (int run = 1; run <= 2; ++run) {
        QString error;
        run_sql(*db, setup_sql(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("run %1: %2").arg(run).arg(error)));
        const auto shape = stack_db_query(*db, QString::fromLatin1(shape_query));
        QVERIFY2(shape.ok(), qPrintable(shape.error));
        QCOMPARE(shape.rows[0][0], runner_shape);
    }

    OwnGateway gateway(env, {QStringLiteral("--db-name"), name});
    QVERIFY2(gateway.ok(), qPrintable(gateway.error));
    const std::string key = env.anon_key.toStdString();
    const StackReply reply =
        stack_request(gateway.env, "POST", status_call.toStdString(),
                      {{"apikey", key}, {"Authorization", "Bearer " + key}}, "{}");
    QVERIFY2(reply.status == 200, reply.body.constData());
    QCOMPARE(reply.json().object(), facts(true, true, true, true, true));
}

// A project with part of the setup, or with part of it undone: the status function names what is
// missing (in SQL as the anon role: the shared gateway serves another database), and a run of the
// script brings back exactly the whole setup.
void SetupSqlTest::partial_setups_data() {
    QTest::addColumn<QString>("change"); // run as the superuser on a complete setup
    QTest::addColumn<int>("migrations"); // then the first of supabase/migrations/ run one by one
    QTest::addColumn<QJsonObject>("status");

    QTest::newRow("complete") << QString() << 0 << facts(true, true, true, true, true);
    QTest::newRow("table not in the publication")
        << "alter publication supabase_realtime drop table public.clipboard_history" << 0
        << facts(true, false, true, true, true);
    QTest::newRow("no publication")
        << "drop publication supabase_realtime" << 0 << facts(true, false, true, true, true);
    QTest::newRow("replica identity default")
        << "alter table public.clipboard_history replica identity default" << 0
        << facts(true, false, true, true, true);
    QTest::newRow("no keyset index")
        << "drop index public.clipboard_history_user_id_created_at_id_idx" << 0
        << facts(true, true, false, true, true);
    QTest::newRow("client_id without its index")
        << "drop index public.clipboard_history_client_id_key" << 0
        << facts(true, true, true, false, true);
    QTest::newRow("no client_id") << "alter table public.clipboard_history drop column client_id"
                                  << 0 << facts(true, true, true, false, true);
    QTest::newRow("no key table") << "drop table public.clipboard_keys" << 0
                                  << facts(true, true, true, true, false);
    QTest::newRow("no sealed column") << "alter table public.clipboard_history drop column sealed"
                                      << 0 << facts(true, true, true, true, false);
    QTest::newRow("no reseal function") << "drop function public.clipboard_history_reseal" << 0
                                        << facts(true, true, true, true, false);
    // A project set up before encryption has the status function of that time, which knows
    // nothing of it; the script's later migration replaces it.
    QJsonObject before_encryption = facts(true, true, true, true, false);
    before_encryption.remove(QStringLiteral("encryption"));
    QTest::newRow("the first six migrations only")
        << "drop table public.clipboard_history; drop table public.clipboard_keys; "
           "drop function public.clipboard_history_reseal; "
           "drop function public.clipboard_history_setup_status"
        << 6 << before_encryption;
    QTest::newRow("the first two migrations only")
        << "drop table public.clipboard_history" << 2 << facts(true, false, false, false, false);
    QTest::newRow("the first four migrations only")
        << "drop table public.clipboard_history" << 4 << facts(true, true, true, false, false);
    QTest::newRow("no table") << "drop table public.clipboard_history" << 0
                              << facts(false, false, false, false, false);
    QTest::newRow("no table, no publication")
        << "drop table public.clipboard_history; drop publication supabase_realtime" << 0
        << facts(false, false, false, false, false);
}

void SetupSqlTest::partial_setups() {
    QFETCH(QString, change);
    QFETCH(int, migrations);
    QFETCH(QJsonObject, status);

    const StackEnv& db = *partial;
    QString error;
    run_sql(db, setup_sql(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    if (!change.isEmpty()) {
        run_sql(db, change, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    const QDir dir(QStringLiteral(VANTREL_MIGRATIONS_DIR));
    for (const QString& name :
         dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name).first(migrations)) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        run_sql(db, QString::fromUtf8(file.readAll()), &error);
        QVERIFY2(error.isEmpty(), qPrintable(name + QStringLiteral(": ") + error));
    }
    QCOMPARE(status_as_anon(db), status);

    run_sql(db, setup_sql(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(status_as_anon(db), facts(true, true, true, true, true));
    const auto shape = stack_db_query(db, QString::fromLatin1(shape_query));
    QVERIFY2(shape.ok(), qPrintable(shape.error));
    QCOMPARE(shape.rows[0][0], runner_shape);
}

// A migration pasted again by itself, after all of them ran (the route of running the files one by
// one): it changes nothing, also where a later migration changed what it made.
void SetupSqlTest::each_migration_again_data() {
    QTest::addColumn<QString>("file");
    const QDir dir(QStringLiteral(VANTREL_MIGRATIONS_DIR));
    for (const QString& name : dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name))
        QTest::newRow(qPrintable(name)) << dir.filePath(name);
}

void SetupSqlTest::each_migration_again() {
    QFETCH(QString, file);
    QString error;
    run_sql(*partial, setup_sql(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QFile migration(file);
    QVERIFY(migration.open(QIODevice::ReadOnly));
    run_sql(*partial, QString::fromUtf8(migration.readAll()), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto shape = stack_db_query(*partial, QString::fromLatin1(shape_query));
    QVERIFY2(shape.ok(), qPrintable(shape.error));
    QCOMPARE(shape.rows[0][0], runner_shape);
}

// The stack's own database, where every migration was applied already: the script runs without
// an error and changes nothing that matters; the rows stay, and users go on storing and reading
// clips. The status function answers the anon key and a signed-in user through the gateway.
void SetupSqlTest::stack_database_again() {
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    const httplib::Headers as_user{{"apikey", env.anon_key.toStdString()},
                                   {"Authorization", "Bearer " + user.access_token.toStdString()}};
    const QString client_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // One clip as stored before client ids, one with its id, one sealed; and the user's key.
    const QString sealed = QStringLiteral("\\x01") + QStringLiteral("ab").repeated(60);
    for (const QJsonObject& clip :
         {QJsonObject{{QStringLiteral("content"), QStringLiteral("first")}},
          QJsonObject{{QStringLiteral("content"), QStringLiteral("second")},
                      {QStringLiteral("client_id"), client_id}},
          QJsonObject{{QStringLiteral("content"), QString()},
                      {QStringLiteral("sealed"), sealed}}}) {
        const StackReply stored = stack_request(env, "POST", "/rest/v1/clipboard_history", as_user,
                                                QJsonDocument(clip).toJson());
        QCOMPARE(stored.status, 201);
    }
    const QJsonObject key_row{
        {QStringLiteral("key_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("wrapped_key"), QStringLiteral("\\x") + QStringLiteral("cd").repeated(72)},
        {QStringLiteral("salt"), QStringLiteral("\\x") + QStringLiteral("ef").repeated(16)},
        {QStringLiteral("ops_limit"), 3},
        {QStringLiteral("mem_limit"), 268435456}};
    QCOMPARE(stack_request(env, "POST", "/rest/v1/clipboard_keys", as_user,
                           QJsonDocument(key_row).toJson())
                 .status,
             201);
    const QString rows_query = QStringLiteral(
        "select string_agg(concat_ws(' ', id, content, client_id, sealed, created_at), ', ' "
        "order by id) || (select concat_ws(' ', key_id, wrapped_key, salt, ops_limit, mem_limit, "
        "algorithm, updated_at) from public.clipboard_keys where user_id = $1) "
        "from public.clipboard_history where user_id = $1");
    const auto before = stack_db_query(env, rows_query, {user.id});
    QVERIFY2(before.ok(), qPrintable(before.error));
    QVERIFY(before.rows[0][0].contains(client_id));
    QVERIFY(before.rows[0][0].contains(sealed));
    QVERIFY(before.rows[0][0].contains(key_row.value(QStringLiteral("key_id")).toString()));

    QString error;
    run_sql(env, setup_sql(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(stack_db_query(env, rows_query, {user.id}).rows, before.rows);
    const auto shape = stack_db_query(env, QString::fromLatin1(shape_query));
    QVERIFY2(shape.ok(), qPrintable(shape.error));
    QCOMPARE(shape.rows[0][0], runner_shape);

    // The rights are the same for the user: a clip stored by client id, the history read back.
    const StackReply again = stack_request(
        env, "POST", "/rest/v1/clipboard_history?on_conflict=client_id",
        [&] {
            httplib::Headers h = as_user;
            h.emplace("Prefer", "resolution=ignore-duplicates");
            return h;
        }(),
        QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("content"), QStringLiteral("third")},
                                             {QStringLiteral("client_id"), client_id}}})
            .toJson());
    QCOMPARE(again.status, 201);
    QCOMPARE(stack_clips(env, user.id), (QStringList{"", "second", "first"}));

    const std::string key = env.anon_key.toStdString();
    for (const httplib::Headers& h :
         {httplib::Headers{{"apikey", key}, {"Authorization", "Bearer " + key}}, as_user}) {
        const StackReply reply = stack_request(env, "POST", status_call.toStdString(), h, "{}");
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.json().object(), facts(true, true, true, true, true));
    }
}

QTEST_GUILESS_MAIN(SetupSqlTest)
#include "test_setup_sql.moc"
