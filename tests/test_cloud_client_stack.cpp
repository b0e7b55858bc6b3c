// The cloud client against the local stack over real HTTP: every operation, two users whose rows
// must stay apart, and tokens the backend rejects.

#include "cloud_backend.h"
#include "stack_env.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <algorithm>

namespace {

QStringList contents(const QList<HistoryRecord>& records) {
    QStringList texts;
    for (const HistoryRecord& record : records)
        texts << record.content;
    return texts;
}

QString failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const CloudError& error) {
        return error.description();
    }
    return {};
}

} // namespace

class TestCloudClientStack : public QObject {
    Q_OBJECT

    StackEnv env;

    // A signed-in client, prepared the way sign-in prepares it.
    std::unique_ptr<CloudClient> signed_in(const StackUser& user, const QString& url_suffix = {}) {
        auto client = make_client(env.supabase_url + url_suffix, env.anon_key);
        client->authorize_requests(user.access_token);
        return client;
    }

    QStringList stored_contents(const QString& user_id) {
        const StackQueryResult result = stack_db_query(
            env, "select content from public.clipboard_history where user_id = $1 order by id",
            {user_id});
        QStringList texts;
        for (const QStringList& row : result.rows)
            texts << row.value(0);
        return texts;
    }

private slots:
    void initTestCase();
    void operations_round_trip();
    void batch_insert_keeps_order();
    void users_stay_apart();
    void sign_out_ends_the_session();
    void remove_account_deletes_user_and_rows();
    void delete_clip_removes_one_row_of_ones_own();
    void rejected_tokens_data();
    void rejected_tokens();
};

void TestCloudClientStack::initTestCase() {
    env = load_stack_env();
    QVERIFY2(env.ok(), qPrintable(env.error));
}

void TestCloudClientStack::operations_round_trip() {
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));

    auto client = make_client(env.supabase_url, env.anon_key);
    const std::optional<CloudUser> found = client->get_user(user.access_token);
    QVERIFY(found);
    QCOMPARE(found->id, user.id);
    QCOMPARE(found->email, user.email);
    client->authorize_requests(user.access_token);

    QVERIFY(client->select_history().isEmpty());

    // The longest clip the program sends: 50000 code points, some outside the BMP, and the
    // marker; plus text that JSON and SQL would both have to escape.
    QString longest;
    for (int i = 0; i < 25000; ++i)
        longest += i % 2 ? QString("a") : QString::fromUtf8("😀");
    longest += "... (truncated)";
    const QStringList clips = {"first", "line 1\n\tline 2 \"quoted\" 'single'; drop table x; -- é",
                               longest, "first"};
    for (const QString& clip : clips) {
        const QJsonArray stored = client->insert_clip(user.id, clip);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].toObject().value("content").toString(), clip);
        QCOMPARE(stored[0].toObject().value("user_id").toString(), user.id);
    }
    QCOMPARE(stored_contents(user.id), clips);

    const QList<HistoryRecord> records = client->select_history();
    QCOMPARE(contents(records), QStringList({clips[3], clips[2], clips[1], clips[0]}));
    for (const HistoryRecord& record : records)
        QVERIFY(!record.created_at.isEmpty());

    client->delete_user_rows(user.id);
    QVERIFY(client->select_history().isEmpty());
    QVERIFY(stored_contents(user.id).isEmpty());
}

// Clips stored in one insert share their creation time: the history still shows them in the
// order of the array, newest (last) first. A batch the backend refuses stores nothing.
void TestCloudClientStack::batch_insert_keeps_order() {
    const StackUser user = create_stack_user(env);
    const StackUser other = create_stack_user(env);
    QVERIFY2(user.ok() && other.ok(), qPrintable(user.error + other.error));
    auto client = signed_in(user);
    client->insert_clip(user.id, "before");
    QStringList clips;
    for (int i = 1; i <= 100; ++i)
        clips << QStringLiteral("clip %1").arg(i);
    const QJsonArray stored = client->insert_clips(user.id, clips);
    QCOMPARE(stored.size(), 100);
    QCOMPARE(stored[0].toObject().value("content").toString(), clips[0]);
    QCOMPARE(stored[99].toObject().value("content").toString(), clips[99]);

    QStringList newest_first = QStringList{"before"} + clips;
    std::reverse(newest_first.begin(), newest_first.end());
    QCOMPARE(contents(client->select_history()), newest_first);

    const QString forged = failure([&] {
        auto b = signed_in(other);
        b->insert_clips(user.id, {"forged 1", "forged 2"});
    });
    QVERIFY2(forged.contains("row-level security"), qPrintable(forged));
    QCOMPARE(stored_contents(user.id).size(), 101);
}

void TestCloudClientStack::users_stay_apart() {
    const StackUser a = create_stack_user(env);
    const StackUser b = create_stack_user(env);
    QVERIFY2(a.ok() && b.ok(), qPrintable(a.error + b.error));
    auto client_a = signed_in(a);
    auto client_b = signed_in(b, "/"); // a trailing slash on the address changes nothing

    client_a->insert_clip(a.id, "a1");
    client_a->insert_clip(a.id, "a2");
    client_b->insert_clip(b.id, "b1");
    QCOMPARE(contents(client_a->select_history()), QStringList({"a2", "a1"}));
    QCOMPARE(contents(client_b->select_history()), QStringList({"b1"}));

    // B cannot write into A's history: the backend's own reason comes back.
    const QString refused = failure([&] { client_b->insert_clip(a.id, "forged"); });
    QVERIFY2(refused.contains("row-level security"), qPrintable(refused));
    // Deleting with A's id as B removes nothing, and is no failure.
    client_b->delete_user_rows(a.id);
    QCOMPARE(stored_contents(a.id), QStringList({"a1", "a2"}));

    client_b->delete_user_rows(b.id);
    QVERIFY(stored_contents(b.id).isEmpty());
    QCOMPARE(contents(client_a->select_history()), QStringList({"a2", "a1"}));
}

void TestCloudClientStack::sign_out_ends_the_session() {
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    auto client = signed_in(user);
    QVERIFY(client->get_user(user.access_token));

    client->sign_out();

    auto later = make_client(env.supabase_url, env.anon_key);
    const QString description = failure([&] {
        if (!later->get_user(user.access_token))
            throw CloudError("no user");
    });
    QVERIFY2(!description.isEmpty(), "the token still names a user after sign-out");
}

void TestCloudClientStack::remove_account_deletes_user_and_rows() {
    const StackUser gone = create_stack_user(env);
    const StackUser stays = create_stack_user(env);
    QVERIFY2(gone.ok() && stays.ok(), qPrintable(gone.error + stays.error));
    auto client = signed_in(gone);
    auto other = signed_in(stays);
    client->insert_clip(gone.id, "mine");
    other->insert_clip(stays.id, "theirs");

    // As the account deletion runs it: the rows first, then the account.
    client->delete_user_rows(gone.id);
    client->remove_account();

    const StackQueryResult users =
        stack_db_query(env, "select id from auth.users where id = $1", {gone.id});
    QVERIFY2(users.ok(), qPrintable(users.error));
    QVERIFY(users.rows.isEmpty());
    QVERIFY(stored_contents(gone.id).isEmpty());
    QCOMPARE(stored_contents(stays.id), QStringList({"theirs"}));
    QVERIFY(other->get_user(stays.access_token));
}

void TestCloudClientStack::delete_clip_removes_one_row_of_ones_own() {
    const StackUser a = create_stack_user(env);
    const StackUser b = create_stack_user(env);
    QVERIFY2(a.ok() && b.ok(), qPrintable(a.error + b.error));
    auto client_a = signed_in(a);
    auto client_b = signed_in(b);
    client_a->insert_clips(a.id, {"a1", "a2", "a3"});
    client_b->insert_clip(b.id, "b1");
    const QList<HistoryRecord> mine = client_a->select_history(); // a3, a2, a1
    const QList<HistoryRecord> theirs = client_b->select_history();
    QCOMPARE(contents(mine), QStringList({"a3", "a2", "a1"}));

    client_a->delete_clip(mine[1].id);
    QCOMPARE(contents(client_a->select_history()), QStringList({"a3", "a1"}));
    // Gone already: no failure, nothing else goes.
    client_a->delete_clip(mine[1].id);
    QCOMPARE(stored_contents(a.id), QStringList({"a1", "a3"}));

    // Another user's row stays, whoever asks: the row policy decides.
    client_a->delete_clip(theirs[0].id);
    client_b->delete_clip(mine[0].id);
    QCOMPARE(stored_contents(b.id), QStringList({"b1"}));
    QCOMPARE(stored_contents(a.id), QStringList({"a1", "a3"}));
}

void TestCloudClientStack::rejected_tokens_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // a part of the backend's message

    for (const QString& name : {QString("get_user"), QString("select_history"),
                                QString("insert_clip"), QString("delete_user_rows")}) {
        const QString auth = name == "get_user" ? "invalid JWT" : "JWT";
        QTest::newRow(qPrintable("malformed, " + name)) << "malformed" << name << auth;
        QTest::newRow(qPrintable("forged signature, " + name)) << "forged" << name << auth;
        QTest::newRow(qPrintable("expired, " + name)) << "expired" << name << "expired";
        QTest::newRow(qPrintable("wrong anon key, " + name))
            << "wrong key" << name << "Invalid API key";
    }
}

void TestCloudClientStack::rejected_tokens() {
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QString token = user.access_token;
    QString key = env.anon_key;
    if (kind == "malformed") {
        token = "not-a-token";
    } else if (kind == "forged") {
        // Same claims, another signature.
        token = token.left(token.lastIndexOf('.') + 1) + "c2lnbmVkIGJ5IHNvbWVvbmUgZWxzZQ";
    } else if (kind == "expired") {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        token = mint_stack_token(env, {{"sub", user.id},
                                       {"role", "authenticated"},
                                       {"aud", "authenticated"},
                                       {"email", user.email},
                                       {"iat", now - 7200},
                                       {"exp", now - 3600}});
        QVERIFY(!token.isEmpty());
    } else {
        key = mint_stack_token(env, {{"role", "anon"}}) + "x";
    }

    auto client = make_client(env.supabase_url, key);
    client->authorize_requests(token);
    const QString description = failure([&] {
        if (name == "get_user") {
            if (client->get_user(token))
                return;
            throw CloudError("no user");
        }
        if (name == "select_history")
            client->select_history();
        else if (name == "insert_clip")
            client->insert_clip(user.id, "clip");
        else
            client->delete_user_rows(user.id);
    });
    QVERIFY2(description.contains(expected), qPrintable(description));
    QVERIFY(!description.contains(token));
    QVERIFY(stored_contents(user.id).isEmpty());
}

QTEST_GUILESS_MAIN(TestCloudClientStack)
#include "test_cloud_client_stack.moc"
