// Reading a history longer than one answer may hold: the local stack's cap on rows per answer,
// and Select history paging past it, on a stack of its own that answers at most 3 rows.

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <thread>

#include "cloud_backend.h"
#include "stack_env.h"

namespace {

constexpr int kCap = 3;

QStringList contents(const QList<HistoryRecord>& records) {
    QStringList out;
    for (const HistoryRecord& record : records)
        out << record.content;
    return out;
}

} // namespace

class HistoryPagingTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void gateway_caps_every_answer_data();
    void gateway_caps_every_answer();
    void select_history_reads_every_row_data();
    void select_history_reads_every_row();
    void pages_shown_as_they_come_start_small();
    void clips_stored_during_the_read_are_not_doubled();
    void without_a_count_a_short_page_ends_the_history();
    void head_counts_without_rows();
    void client_counts_and_reads_every_id_data();
    void client_counts_and_reads_every_id();
    void cleanupTestCase();

private:
    const QString dir = QStringLiteral(VANTREL_PAGING_STACK_DIR);
    StackEnv env;

    int run(const QStringList& args) {
        return run_local_stack_script(
            QStringLiteral(VANTREL_LOCAL_STACK_SCRIPT), dir, QStringLiteral(VANTREL_BUILD_DIR),
            args, {{QStringLiteral("VANTREL_STACK_MAX_ROWS"), QString::number(kCap)}});
    }

    // A new user with `count` clips "clip 1" (newest) to "clip <count>" (oldest); clips share
    // their created_at in pairs, so only the id tells such two apart.
    StackUser user_with_clips(int count) {
        StackUser user = create_stack_user(env);
        if (!user.ok())
            return user;
        const StackQueryResult seeded = stack_db_query(
            env,
            QStringLiteral("insert into public.clipboard_history (user_id, content, created_at) "
                           "select $1::uuid, 'clip ' || g, "
                           "  timestamptz '2026-01-01' - make_interval(secs => g / 2) "
                           "from generate_series($2::int, 1, -1) g"),
            {user.id, QString::number(count)});
        if (!seeded.ok())
            user.error = seeded.error;
        return user;
    }

    // Reads of the history the gateway has logged (one line per request).
    int history_reads() {
        QFile log(dir + QStringLiteral("/gateway.log"));
        if (!log.open(QIODevice::ReadOnly))
            return -1;
        return int(log.readAll().count("GET /rest/v1/clipboard_history "));
    }

    // The user's clips as one query on the database orders them: the order of one request.
    QStringList clips_in_order(const StackUser& user) {
        const StackQueryResult rows = stack_db_query(
            env,
            QStringLiteral("select content from public.clipboard_history where user_id = $1 "
                           "order by created_at desc, id desc"),
            {user.id});
        QStringList out;
        for (const QStringList& row : rows.rows)
            out << row[0];
        return out;
    }
};

void HistoryPagingTest::initTestCase() {
    QCOMPARE(run({QStringLiteral("start"), QStringLiteral("--fresh")}), 0);
    env = load_stack_env(dir);
    QVERIFY2(env.ok(), qPrintable(env.error));
}

void HistoryPagingTest::gateway_caps_every_answer_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("count");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("clips");
    QTest::addColumn<QString>("range");

    const QString order = QStringLiteral("select=content&order=created_at.desc,id.desc");
    QTest::newRow("no limit") << order << false << 200 << QStringList{"clip 1", "clip 2", "clip 3"}
                              << "0-2/*";
    QTest::newRow("a limit above the cap") << order + "&limit=10" << false << 200
                                           << QStringList{"clip 1", "clip 2", "clip 3"} << "0-2/*";
    QTest::newRow("a limit below the cap")
        << order + "&limit=2" << false << 200 << QStringList{"clip 1", "clip 2"} << "0-1/*";
    QTest::newRow("offset") << order + "&limit=3&offset=3" << false << 200
                            << QStringList{"clip 4", "clip 5"} << "3-4/*";
    QTest::newRow("counted, first page")
        << order << true << 206 << QStringList{"clip 1", "clip 2", "clip 3"} << "0-2/5";
    QTest::newRow("counted, last page")
        << order + "&offset=3" << true << 206 << QStringList{"clip 4", "clip 5"} << "3-4/5";
    QTest::newRow("counted, all in one answer")
        << order + "&content=eq.clip%201" << true << 200 << QStringList{"clip 1"} << "0-0/1";
    // Logic trees, as keyset paging and searches send them; a value with reserved characters
    // ("," "." ":" "(" ")") in double quotes.
    QTest::newRow("or, quoted and plain values")
        << order + "&or=(content.eq.%22clip%201%22,content.eq.clip%202)" << false << 200
        << QStringList{"clip 1", "clip 2"} << "0-1/*";
    QTest::newRow("and with a nested or")
        << order + "&and=(content.like.clip*,or(content.eq.%22clip%204%22,content.eq.clip%205))"
        << false << 200 << QStringList{"clip 4", "clip 5"} << "0-1/*";
    QTest::newRow("a comma inside quotes is part of the value")
        << order + "&or=(content.eq.%22clip%201,clip%202%22)" << false << 200 << QStringList{}
        << "*/*";
    QTest::newRow("keyset: after a time, or at it with a smaller key")
        << order + "&or=(created_at.lt.%222025-12-31T23:59:59%2B00:00%22,"
                   "and(created_at.eq.%222025-12-31T23:59:59%2B00:00%22,content.lt.clip%203))"
        << false << 200 << QStringList{"clip 2", "clip 4", "clip 5"} << "0-2/*";
    QTest::newRow("tree not closed")
        << order + "&or=(content.eq.a" << false << 400 << QStringList{} << "";
    QTest::newRow("text after the tree")
        << order + "&or=(content.eq.a)x" << false << 400 << QStringList{} << "";
    QTest::newRow("unknown column in a tree")
        << order + "&or=(nope.eq.a,content.eq.b)" << false << 400 << QStringList{} << "";
    QTest::newRow("unknown operator in a tree")
        << order + "&and=(content.xx.a)" << false << 400 << QStringList{} << "";
    QTest::newRow("tree too deep") << order + "&or=(" + QStringLiteral("and(").repeated(20) +
                                          "content.eq.a" + QStringLiteral(")").repeated(21)
                                   << false << 400 << QStringList{} << "";
}

void HistoryPagingTest::gateway_caps_every_answer() {
    QFETCH(QString, query);
    QFETCH(bool, count);
    QFETCH(int, status);
    QFETCH(QStringList, clips);
    QFETCH(QString, range);

    const StackUser user = user_with_clips(5);
    QVERIFY2(user.ok(), qPrintable(user.error));
    httplib::Headers headers{{"apikey", env.anon_key.toStdString()},
                             {"Authorization", "Bearer " + user.access_token.toStdString()}};
    if (count)
        headers.emplace("Prefer", "count=exact");
    const StackReply reply =
        stack_request(env, "GET", "/rest/v1/clipboard_history?" + query.toStdString(), headers);
    QCOMPARE(reply.status, status);
    if (status >= 300)
        return;
    QStringList got;
    for (const QJsonValue& row : reply.json().array())
        got << row.toObject().value(QStringLiteral("content")).toString();
    QCOMPARE(got, clips);
    QCOMPARE(reply.header("Content-Range"), range);
}

void HistoryPagingTest::select_history_reads_every_row_data() {
    QTest::addColumn<int>("clips");
    QTest::addColumn<int>("page_rows");
    QTest::addColumn<int>("requests");

    QTest::newRow("empty") << 0 << 1000 << 1;
    QTest::newRow("exactly the cap") << kCap << 1000 << 1;
    QTest::newRow("the cap and one more") << kCap + 1 << 1000 << 2;
    QTest::newRow("many pages") << 4 * kCap + 2 << 1000 << 5;
    QTest::newRow("pages of the cap, exactly one") << kCap << kCap << 1;
    QTest::newRow("pages of the cap, and one more") << kCap + 1 << kCap << 2;
    QTest::newRow("pages below the cap") << 2 * kCap + 1 << 2 << 4;
}

void HistoryPagingTest::select_history_reads_every_row() {
    QFETCH(int, clips);
    QFETCH(int, page_rows);
    QFETCH(int, requests);

    const StackUser user = user_with_clips(clips);
    QVERIFY2(user.ok(), qPrintable(user.error));
    const StackUser other = user_with_clips(2); // rows of another user stay out
    QVERIFY2(other.ok(), qPrintable(other.error));
    SupabaseClientOptions options;
    options.history_page_rows = page_rows;
    SupabaseClient client(env.supabase_url, env.anon_key, options);
    client.authorize_requests(user.access_token);

    const int reads_before = history_reads();
    const QList<HistoryRecord> records = client.select_history();
    // The gateway logs a request once it has answered it.
    QTRY_COMPARE(history_reads() - reads_before, requests);
    QTest::qWait(50);
    QCOMPARE(history_reads() - reads_before, requests);
    const QStringList expected = clips_in_order(user);
    QCOMPARE(expected.size(), clips);
    QCOMPARE(contents(records), expected);
    for (int i = 0; i < clips; ++i) // newest first, pairs of equal times broken by the id
        QCOMPARE(records[i].content, QStringLiteral("clip %1").arg(i + 1));
}

// Shown as they come, the first page is a small one: the newest rows show sooner.
void HistoryPagingTest::pages_shown_as_they_come_start_small() {
    const StackUser user = user_with_clips(8);
    QVERIFY2(user.ok(), qPrintable(user.error));
    SupabaseClientOptions options;
    options.history_page_rows = kCap;
    options.first_history_page_rows = 1;
    SupabaseClient client(env.supabase_url, env.anon_key, options);
    client.authorize_requests(user.access_token);

    QList<int> sizes;
    QStringList shown;
    const QList<HistoryRecord> records =
        client.select_history_pages([&](const QList<HistoryRecord>& page) {
            sizes << int(page.size());
            shown << contents(page);
        });
    QCOMPARE(sizes, (QList<int>{1, 3, 3, 1}));
    QCOMPARE(shown, clips_in_order(user));
    QCOMPARE(contents(records), shown);
}

void HistoryPagingTest::clips_stored_during_the_read_are_not_doubled() {
    const StackUser user = user_with_clips(200);
    QVERIFY2(user.ok(), qPrintable(user.error));
    const QStringList history = clips_in_order(user);
    // Another computer stores clips (newer than all) while the history is read in pages of two.
    std::atomic<bool> reading{true};
    std::atomic<int> stored{0};
    std::thread other([&] {
        while (reading) {
            if (stack_db_query(env,
                               QStringLiteral("insert into public.clipboard_history "
                                              "(user_id, content) values ($1::uuid, $2)"),
                               {user.id, QStringLiteral("new %1").arg(stored.load())})
                    .ok())
                ++stored;
        }
    });
    QTRY_VERIFY(stored > 0);
    SupabaseClientOptions options;
    options.history_page_rows = 2;
    SupabaseClient client(env.supabase_url, env.anon_key, options);
    client.authorize_requests(user.access_token);
    const int stored_before = stored;
    const QList<HistoryRecord> records = client.select_history();
    const int stored_during = stored - stored_before;
    reading = false;
    other.join();

    QStringList old_clips;
    QSet<qint64> ids;
    for (const HistoryRecord& record : records) {
        QVERIFY2(!ids.contains(record.id), qPrintable(record.content + " came twice"));
        ids.insert(record.id);
        if (!record.content.startsWith(QLatin1String("new ")))
            old_clips << record.content;
        else // the new ones can only come on the first page, on top
            QVERIFY(old_clips.isEmpty());
    }
    QCOMPARE(old_clips, history);
    qInfo("%d clips stored before the read, %d during it (one page after another), %lld new "
          "ones read",
          stored_before, stored_during, qlonglong(records.size() - history.size()));
    QVERIFY(stored_during > 0);
}

void HistoryPagingTest::without_a_count_a_short_page_ends_the_history() {
    // A server that does not count: pages of two from a history of six, and a clip stored after
    // the first page. Each later page asks for the rows after the last one read, so the new clip
    // (newer than all) neither pushes a row into the next page nor comes in itself.
    const QStringList rows = {"new", "a", "b", "c", "d", "e", "f"};
    std::vector<std::string> targets;
    httplib::Server server;
    server.Get(
        "/rest/v1/clipboard_history", [&](const httplib::Request& req, httplib::Response& res) {
            targets.push_back(req.target);
            const int limit = std::stoi(req.get_param_value("limit"));
            // Row i has id 100 - i and a time of its own; "new" is there after the first page.
            int first = targets.size() == 1 ? 1 : 0;
            if (req.has_param("or")) {
                const QRegularExpressionMatch after =
                    QRegularExpression(QStringLiteral(R"(id\.lt\.(\d+)\)\)$)"))
                        .match(QString::fromStdString(req.get_param_value("or")));
                if (!after.hasMatch()) {
                    res.status = 400;
                    return;
                }
                first = 100 - after.captured(1).toInt() + 1;
            }
            QJsonArray page;
            for (int i = first; i < std::min<int>(first + limit, int(rows.size())); ++i)
                page.append(
                    QJsonObject{{"id", 100 - i},
                                {"content", rows[i]},
                                {"created_at", QStringLiteral("2026-01-01T00:00:%1.123456+00:00")
                                                   .arg(59 - i, 2, 10, QLatin1Char('0'))}});
            res.set_content(QJsonDocument(page).toJson().toStdString(), "application/json");
        });
    const int port = server.bind_to_any_port("127.0.0.1");
    // Bound and listening already: a request that comes first waits in the backlog.
    std::thread thread([&server] { server.listen_after_bind(); });

    SupabaseClientOptions options;
    options.history_page_rows = 2;
    SupabaseClient client(QStringLiteral("http://127.0.0.1:%1").arg(port),
                          QStringLiteral("anon-key"), options);
    client.authorize_requests(QStringLiteral("token"));
    const QList<HistoryRecord> records = client.select_history();
    server.stop();
    thread.join();

    QCOMPARE(contents(records), (QStringList{"a", "b", "c", "d", "e", "f"}));
    QCOMPARE(targets.size(), size_t(4));
    QVERIFY(targets[0].find("offset") == std::string::npos);
    // After "b": its exact time (microseconds, quoted, '+' encoded) and its id.
    QCOMPARE(QUrl::fromPercentEncoding(QByteArray::fromStdString(targets[1]))
                 .section(QLatin1Char('&'), -1),
             QStringLiteral("or=(created_at.lt.\"2026-01-01T00:00:57.123456+00:00\","
                            "and(created_at.eq.\"2026-01-01T00:00:57.123456+00:00\",id.lt.98))"));
    QVERIFY(targets[1].find("created_at=lte.2026-01-01T00%3A00%3A57.123456%2B00%3A00&or=") !=
            std::string::npos);
}

void HistoryPagingTest::head_counts_without_rows() {
    const StackUser user = user_with_clips(5);
    QVERIFY2(user.ok(), qPrintable(user.error));
    const httplib::Headers headers{{"apikey", env.anon_key.toStdString()},
                                   {"Authorization", "Bearer " + user.access_token.toStdString()},
                                   {"Prefer", "count=exact"}};
    const StackReply reply =
        stack_request(env, "HEAD", "/rest/v1/clipboard_history?select=id", headers);
    QCOMPARE(reply.status, 206);
    QVERIFY(reply.body.isEmpty());
    QCOMPARE(reply.header("Content-Range"), QStringLiteral("0-2/5"));
}

void HistoryPagingTest::client_counts_and_reads_every_id_data() {
    QTest::addColumn<int>("clips");
    QTest::addColumn<int>("page_rows");
    QTest::newRow("none") << 0 << 2;
    QTest::newRow("pages below the cap, ties split") << 7 << 2;
    QTest::newRow("pages above the cap") << 2 * kCap + 1 << 1000;
}

void HistoryPagingTest::client_counts_and_reads_every_id() {
    QFETCH(int, clips);
    QFETCH(int, page_rows);
    const StackUser user = user_with_clips(clips);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QVERIFY(user_with_clips(2).ok()); // another user's rows stay out
    SupabaseClientOptions options;
    options.history_page_rows = page_rows;
    SupabaseClient client(env.supabase_url, env.anon_key, options);
    client.authorize_requests(user.access_token);

    QCOMPARE(client.count_history(), clips);
    const StackQueryResult rows =
        stack_db_query(env,
                       QStringLiteral("select id from public.clipboard_history where user_id = $1 "
                                      "order by created_at desc, id desc"),
                       {user.id});
    QList<qint64> expected;
    for (const QStringList& row : rows.rows)
        expected << row[0].toLongLong();
    QCOMPARE(client.select_history_ids(), expected);
}

void HistoryPagingTest::cleanupTestCase() {
    QCOMPARE(run({QStringLiteral("stop")}), 0);
}

QTEST_GUILESS_MAIN(HistoryPagingTest)
#include "test_history_paging.moc"
