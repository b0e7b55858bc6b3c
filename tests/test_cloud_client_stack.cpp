// The cloud client against the local stack over real HTTP: every operation, clips stored once by
// their client ids, two users whose rows must stay apart, and tokens the backend rejects.

#include "cloud_backend.h"
#include "stack_env.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QUuid>
#include <algorithm>

namespace {

QStringList contents(const QList<HistoryRecord>& records) {
    QStringList texts;
    for (const HistoryRecord& record : records)
        texts << record.content;
    return texts;
}

QList<qint64> ids_of(const QList<HistoryRecord>& records) {
    QList<qint64> ids;
    for (const HistoryRecord& record : records)
        ids << record.id;
    return ids;
}

// Clips as the program sends them: each with a new client id.
QList<NewClip> new_clips(const QStringList& texts) {
    QList<NewClip> clips;
    for (const QString& text : texts)
        clips.append({text, QUuid::createUuid().toString(QUuid::WithoutBraces)});
    return clips;
}

// A sealed form of `size` bytes, every byte value among them; the stack stores what it is given and
// opens nothing, so any bytes within the table's bounds will do.
QByteArray sealed_form(qsizetype size, int salt) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + salt) & 0xff);
    return bytes;
}

QList<QByteArray> sealed_of(const QList<HistoryRecord>& records) {
    QList<QByteArray> out;
    for (const HistoryRecord& record : records)
        out << record.sealed;
    return out;
}

vault::KeyRow key_row(const QUuid& key_id, char fill) {
    vault::KeyRow row;
    row.key_id = key_id;
    row.wrapped_key = QByteArray(vault::KeyRow::wrapped_key_size, fill);
    row.salt = QByteArray(vault::KeyRow::salt_size, char(fill + 1));
    row.ops_limit = 3;
    row.mem_limit = 268435456;
    return row;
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

    // The user's rows in the database, oldest first: "<id> <content> <client id>".
    QStringList stored_rows(const QString& user_id) {
        const StackQueryResult result = stack_db_query(
            env,
            "select id, content, coalesce(client_id::text, '-') from public.clipboard_history "
            "where user_id = $1 order by id",
            {user_id});
        QStringList rows;
        for (const QStringList& row : result.rows)
            rows << row.join(' ');
        return rows;
    }

private slots:
    void initTestCase();
    void operations_round_trip();
    void batch_insert_keeps_order();
    void clips_sent_twice_are_stored_once();
    void a_batch_of_new_clips_and_clips_stored_before();
    void users_stay_apart();
    void sign_out_ends_the_session();
    void remove_account_deletes_user_and_rows();
    void delete_clip_removes_one_row_of_ones_own();
    void sealed_clips_travel_and_rest_as_they_are();
    void keeps_one_key_row_per_user();
    void reseal_turns_rows_sealed_and_back();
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
    QList<qint64> ids;
    for (const QString& clip : clips) {
        const QList<HistoryRecord> stored = client->insert_clip(user.id, clip);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].content, clip);
        QVERIFY(stored[0].id > 0);
        QVERIFY(!stored[0].created_at.isEmpty());
        QVERIFY(stored[0].client_id.isEmpty());
        ids << stored[0].id;
    }
    // Stored as this user's, under the ids the answers gave.
    QCOMPARE(stored_contents(user.id), clips);
    const StackQueryResult stored_ids = stack_db_query(
        env, "select id from public.clipboard_history where user_id = $1 order by id", {user.id});
    QCOMPARE(stored_ids.rows.size(), ids.size());
    for (qsizetype i = 0; i < ids.size(); ++i)
        QCOMPARE(stored_ids.rows[i].value(0).toLongLong(), ids[i]);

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
    const QList<NewClip> batch = new_clips(clips);
    const QList<HistoryRecord> stored = client->insert_clips(user.id, batch);
    QCOMPARE(stored.size(), 100);
    for (int i = 0; i < 100; ++i) {
        QCOMPARE(stored[i].content, clips[i]);
        QCOMPARE(stored[i].client_id, batch[i].client_id);
    }

    QStringList newest_first = QStringList{"before"} + clips;
    std::reverse(newest_first.begin(), newest_first.end());
    QCOMPARE(contents(client->select_history()), newest_first);

    // Without client ids, as from a backend that predates them: one array all the same.
    const QList<HistoryRecord> plain =
        client->insert_clips(user.id, {{"plain 1", {}}, {"plain 2", {}}});
    QCOMPARE(contents(plain), QStringList({"plain 1", "plain 2"}));
    QCOMPARE(contents(client->select_history()).mid(0, 2), QStringList({"plain 2", "plain 1"}));

    for (const bool with_ids : {true, false}) {
        const QString forged = failure([&] {
            auto b = signed_in(other);
            b->insert_clips(user.id, with_ids ? new_clips({"forged 1", "forged 2"})
                                              : QList<NewClip>{{"forged 1", {}}, {"forged 2", {}}});
        });
        QVERIFY2(forged.contains("row-level security"), qPrintable(forged));
    }
    QCOMPARE(stored_contents(user.id).size(), 103);
}

// A batch sent again, as after an answer lost on the way or a program killed before it took the
// clips out of its outbox: the backend keeps the first rows, and the client gives them again.
void TestCloudClientStack::clips_sent_twice_are_stored_once() {
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    auto client = signed_in(user);
    const QList<NewClip> clips = new_clips({"one", "two", "one"}); // the same text twice
    const QList<HistoryRecord> first = client->insert_clips(user.id, clips);
    QCOMPARE(contents(first), QStringList({"one", "two", "one"}));
    const QStringList rows = stored_rows(user.id);
    QCOMPARE(rows.size(), 3);

    for (int again = 0; again < 2; ++again) {
        const QList<HistoryRecord> second = client->insert_clips(user.id, clips);
        QCOMPARE(ids_of(second), ids_of(first));
        QCOMPARE(contents(second), contents(first));
        for (qsizetype i = 0; i < clips.size(); ++i) {
            QCOMPARE(second[i].client_id, clips[i].client_id);
            QCOMPARE(second[i].created_at, first[i].created_at);
        }
    }
    // One at a time, as when a batch was refused: the same.
    const QList<HistoryRecord> single = client->insert_clips(user.id, {clips[1]});
    QCOMPARE(ids_of(single), QList<qint64>{first[1].id});
    QCOMPARE(stored_rows(user.id), rows);
    QCOMPARE(rows[0], QString("%1 one %2").arg(first[0].id).arg(clips[0].client_id));
    QCOMPARE(rows[2], QString("%1 one %2").arg(first[2].id).arg(clips[2].client_id));
}

// New clips between clips stored before: the answer holds the new rows only, the others are
// read back, and every clip gets its row in the batch's order.
void TestCloudClientStack::a_batch_of_new_clips_and_clips_stored_before() {
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    auto client = signed_in(user);
    const QList<NewClip> earlier = new_clips({"earlier 1", "earlier 2"});
    const QList<HistoryRecord> stored_before = client->insert_clips(user.id, earlier);
    QCOMPARE(stored_before.size(), 2);
    const QList<NewClip> fresh = new_clips({"new 1", "new 2"});

    const QList<NewClip> batch = {earlier[1], fresh[0], earlier[0], fresh[1]};
    const QList<HistoryRecord> rows = client->insert_clips(user.id, batch);

    QCOMPARE(contents(rows), QStringList({"earlier 2", "new 1", "earlier 1", "new 2"}));
    for (qsizetype i = 0; i < batch.size(); ++i)
        QCOMPARE(rows[i].client_id, batch[i].client_id);
    QCOMPARE(rows[0].id, stored_before[1].id);
    QCOMPARE(rows[2].id, stored_before[0].id);
    QCOMPARE(rows[0].created_at, stored_before[1].created_at);
    // The new ones are stored in the batch's order, after the earlier ones.
    QVERIFY(rows[1].id > stored_before[1].id);
    QVERIFY(rows[3].id > rows[1].id);
    QCOMPARE(stored_contents(user.id), QStringList({"earlier 1", "earlier 2", "new 1", "new 2"}));
    QCOMPARE(contents(client->select_history()),
             QStringList({"new 2", "new 1", "earlier 2", "earlier 1"}));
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
    client_a->insert_clips(a.id, new_clips({"a1", "a2", "a3"}));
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

// Sealed clips go in and come back byte for byte, the shortest and the longest the table holds; the
// database holds no text for them, whatever text the clip had here.
void TestCloudClientStack::sealed_clips_travel_and_rest_as_they_are() {
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    auto client = signed_in(user);
    const QByteArray shortest = sealed_form(vault::sealed_overhead, 1);
    const QByteArray longest = sealed_form(vault::max_sealed_size, 2);
    QList<NewClip> clips = new_clips({"secret one", "plain", "secret two"});
    clips[0].sealed = shortest;
    clips[2].sealed = longest;

    const QList<HistoryRecord> stored = client->insert_clips(user.id, clips);
    QCOMPARE(contents(stored), QStringList({"", "plain", ""}));
    QCOMPARE(sealed_of(stored), (QList<QByteArray>{shortest, {}, longest}));
    const QList<HistoryRecord> read = client->select_history();
    QCOMPARE(contents(read), QStringList({"", "plain", ""}));
    QCOMPARE(sealed_of(read), (QList<QByteArray>{longest, {}, shortest}));
    QCOMPARE(sealed_of(
                 *client->select_history_since(QDateTime::currentDateTimeUtc().addSecs(-3600), 10)),
             (QList<QByteArray>{longest, {}, shortest}));
    // Sent again (an answer lost): stored once, and the rows read back are the sealed ones.
    QCOMPARE(sealed_of(client->insert_clips(user.id, clips)),
             (QList<QByteArray>{shortest, {}, longest}));

    const StackQueryResult rows = stack_db_query(
        env,
        "select content, coalesce(encode(sealed, 'hex'), '-') from public.clipboard_history "
        "where user_id = $1 order by id",
        {user.id});
    QCOMPARE(rows.rows.size(), 3);
    QCOMPARE(rows.rows[0], QStringList({"", QString::fromLatin1(shortest.toHex())}));
    QCOMPARE(rows.rows[1], QStringList({"plain", "-"}));
    QCOMPARE(rows.rows[2], QStringList({"", QString::fromLatin1(longest.toHex())}));

    // Beyond the table's bound: refused, nothing stored.
    QList<NewClip> too_long = new_clips({"x"});
    too_long[0].sealed = sealed_form(vault::max_sealed_size + 1, 3);
    QVERIFY(!failure([&] { client->insert_clips(user.id, too_long); }).isEmpty());
    QCOMPARE(stored_contents(user.id).size(), 3);
}

// One key row per user: stored, rewrapped under the same key id, never replaced by another key id
// until it is deleted.
void TestCloudClientStack::keeps_one_key_row_per_user() {
    const StackUser user = create_stack_user(env);
    const StackUser other = create_stack_user(env);
    QVERIFY2(user.ok() && other.ok(), qPrintable(user.error + other.error));
    auto client = signed_in(user);
    QVERIFY(!client->fetch_key_row());

    const QUuid first_key = QUuid::createUuid();
    client->put_key_row(key_row(first_key, 'a'));
    QCOMPARE(client->fetch_key_row(), key_row(first_key, 'a'));
    // A new passphrase: the same key id, wrapped anew.
    client->put_key_row(key_row(first_key, 'b'));
    QCOMPARE(client->fetch_key_row(), key_row(first_key, 'b'));

    const QUuid second_key = QUuid::createUuid();
    try {
        client->put_key_row(key_row(second_key, 'c'));
        QFAIL("another key id replaced the row");
    } catch (const CloudError& error) {
        QCOMPARE(error.kind(), CloudFailure::KeyTaken);
        QVERIFY(!error.is_transient());
    }
    QCOMPARE(client->fetch_key_row(), key_row(first_key, 'b'));
    // Nobody else's.
    QVERIFY(!signed_in(other)->fetch_key_row());
    signed_in(other)->delete_key_row();
    QCOMPARE(client->fetch_key_row(), key_row(first_key, 'b'));

    client->delete_key_row();
    QVERIFY(!client->fetch_key_row());
    client->delete_key_row(); // none left: no failure
    client->put_key_row(key_row(second_key, 'c'));
    QCOMPARE(client->fetch_key_row(), key_row(second_key, 'c'));
}

// Rows sealed in place keep their ids, times and client ids; opened again, they hold their texts.
// Another user's row named in a batch is left alone.
void TestCloudClientStack::reseal_turns_rows_sealed_and_back() {
    const StackUser user = create_stack_user(env);
    const StackUser other = create_stack_user(env);
    QVERIFY2(user.ok() && other.ok(), qPrintable(user.error + other.error));
    auto client = signed_in(user);
    const QList<HistoryRecord> plain = client->insert_clips(user.id, new_clips({"a", "b", "c"}));
    const QList<HistoryRecord> others =
        signed_in(other)->insert_clips(other.id, new_clips({"not yours"}));
    QCOMPARE(plain.size(), 3);
    QCOMPARE(others.size(), 1);

    QList<ResealRow> sealing;
    for (int i = 0; i < plain.size(); ++i)
        sealing.append({plain[i].id, {}, sealed_form(100 + i, i)});
    sealing.append({others[0].id, {}, sealed_form(100, 9)});
    QCOMPARE(client->reseal(sealing), 3);
    const QList<HistoryRecord> sealed = client->select_history();
    QCOMPARE(contents(sealed), QStringList({"", "", ""}));
    QCOMPARE(sealed_of(sealed),
             (QList<QByteArray>{sealing[2].sealed, sealing[1].sealed, sealing[0].sealed}));
    for (int i = 0; i < plain.size(); ++i) {
        QCOMPARE(sealed[2 - i].id, plain[i].id);
        QCOMPARE(sealed[2 - i].created_at, plain[i].created_at);
    }
    // Already so: nothing changes.
    QCOMPARE(client->reseal(sealing.mid(0, 3)), 0);

    QList<ResealRow> opening;
    for (const HistoryRecord& row : plain)
        opening.append({row.id, row.content, {}});
    QCOMPARE(client->reseal(opening), 3);
    const QList<HistoryRecord> opened = client->select_history();
    QCOMPARE(contents(opened), QStringList({"c", "b", "a"}));
    QCOMPARE(sealed_of(opened), QList<QByteArray>(3));
    QCOMPARE(contents(signed_in(other)->select_history()), QStringList({"not yours"}));
    QVERIFY(!signed_in(other)->select_history().first().is_sealed());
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
