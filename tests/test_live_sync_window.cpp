// The window with live sync on: a scripted cloud client for the REST side and a scripted Realtime
// server on 127.0.0.1 for the pushed changes.

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Vantrel.h"
#include "browser_stub.h"
#include "fake_cloud_client.h"
#include "fake_realtime.h"
#include "history_list.h"
#include "main_window.h"

namespace {

const QString user = QStringLiteral("user-1");

QJsonObject row(qint64 id, const QString& content, const QString& created_at) {
    return {{"id", id}, {"user_id", user}, {"content", content}, {"created_at", created_at}};
}

// An access token whose only claim that matters here is its expiry.
QString token_expiring_in(qint64 seconds) {
    const auto part = [](const QByteArray& json) {
        return QString::fromLatin1(
            json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + seconds;
    return part(R"({"alg":"HS256","typ":"JWT"})") + QLatin1Char('.') +
           part(QStringLiteral(R"({"sub":"user-1","exp":%1})").arg(exp).toUtf8()) +
           QStringLiteral(".c2ln");
}

QStringList rows(NumberedListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << QStringLiteral("%1 %2").arg(list->id_at(i)).arg(list->row_widget(i)->raw_text);
    return out;
}

} // namespace

class LiveSyncWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void shows_each_clip_once_and_never_uploads_it();
    void catches_up_after_the_connection_was_down();
    void indicator_shows_only_while_live_sync_is_off();
    void renews_an_idle_session_before_its_token_expires();
    void sync_replaces_a_row_shown_without_an_id();

private:
    QTemporaryDir home;
    BrowserStub browser;
    std::unique_ptr<FakeRealtime> server;
    MainWindow* window = nullptr;
    FakeCloudClient* client = nullptr;
};

void LiveSyncWindowTest::initTestCase() {
    server = std::make_unique<FakeRealtime>();
    qputenv("HOME", home.path().toUtf8());
    qputenv("SUPABASE_URL", server->base_url().toUtf8());
    qputenv("SUPABASE_ANON_KEY", "anon");
    qputenv("LOGIN_PAGE_URL", "http://127.0.0.1:9/sign-in");
    load_settings();
    MainWindow::initial_port = 0;
}

void LiveSyncWindowTest::init() {
    set_cloud_client_factory([this](const std::optional<QString>&, const std::optional<QString>&) {
        auto fake = std::make_unique<FakeCloudClient>();
        fake->user = CloudUser{user, QStringLiteral("ada@example.com")};
        fake->history = {{"old", "2026-12-17T09:00:00.000+00:00", 1}};
        client = fake.get();
        return fake;
    });
    // Before the monitor starts, which takes it as already seen.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    window = new MainWindow;
    window->init_supabase_with_token(QStringLiteral("token-1"));
    QTRY_VERIFY(!server->received_events("phx_join").isEmpty());
    QTRY_VERIFY(client->calls.contains("select_history_since"));
}

void LiveSyncWindowTest::cleanup() {
    delete window;
    window = nullptr;
    set_cloud_client_factory({});
    server = std::make_unique<FakeRealtime>();
    // The next window connects to the same address.
    qputenv("SUPABASE_URL", server->base_url().toUtf8());
    load_settings();
}

void LiveSyncWindowTest::shows_each_clip_once_and_never_uploads_it() {
    server->push("INSERT", row(2, "from another computer", "2026-12-17T10:00:00.000+00:00"));
    QTRY_COMPARE(rows(window->history_list), (QStringList{"2 from another computer", "1 old"}));
    // The same row again (a second subscription, a replay): still once.
    server->push("INSERT", row(2, "from another computer", "2026-12-17T10:00:00.000+00:00"));

    // This program's own insert comes back over the socket too.
    client->inserted_rows = {row(3, "copied here", "2026-12-17T10:00:01.000+00:00")};
    window->upload_clip(QStringLiteral("copied here"));
    server->push("INSERT", row(3, "copied here", "2026-12-17T10:00:01.000+00:00"));
    server->push("DELETE", {}, QJsonObject{{"id", 1}});
    QTRY_COMPARE(rows(window->history_list),
                 (QStringList{"3 copied here", "2 from another computer"}));
    QTest::qWait(100);
    QCOMPARE(rows(window->history_list), (QStringList{"3 copied here", "2 from another computer"}));

    QCOMPARE(client->calls.filter("insert_clip").size(), 1);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
}

void LiveSyncWindowTest::catches_up_after_the_connection_was_down() {
    // Stored elsewhere while this program's socket is down; the catch-up reads from the newest
    // row shown, so the row at that instant comes again and is not shown twice.
    client->history.prepend({"while away", "2026-12-17T11:00:00.000+00:00", 5});
    const int catch_ups = int(client->calls.filter("select_history_since").size());
    server->last()->close();
    QTRY_VERIFY_WITH_TIMEOUT(server->received_events("phx_join").size() == 2, 5000);
    QTRY_VERIFY(client->calls.filter("select_history_since").size() == catch_ups + 1);
    QCOMPARE(rows(window->history_list), (QStringList{"5 while away", "1 old"}));
}

void LiveSyncWindowTest::indicator_shows_only_while_live_sync_is_off() {
    auto* indicator = window->findChild<QLabel*>(QStringLiteral("live_sync_indicator"));
    QVERIFY(indicator);
    QVERIFY(indicator->isHidden());
    server->on_join = QStringLiteral("refuse");
    server->last()->close();
    QTRY_VERIFY(!indicator->isHidden());
    QVERIFY(!indicator->toolTip().isEmpty());
    QCOMPARE(window->status_label->text(),
             QStringLiteral("Status: Authenticated (ada@example.com)"));
    server->on_join = QStringLiteral("ok");
    QTRY_VERIFY_WITH_TIMEOUT(indicator->isHidden(), 15000);
}

void LiveSyncWindowTest::renews_an_idle_session_before_its_token_expires() {
    // Tokens that expire 62 s after they are made: a minute's margin leaves 2 s each.
    const QString first = token_expiring_in(62);
    window->init_supabase_with_token(first, QStringLiteral("refresh-0"));
    QTRY_VERIFY(server->received_events("phx_join").size() == 2);
    QStringList renewed;
    client->renewed_access_token = [&renewed](int) {
        renewed << token_expiring_in(62);
        return renewed.last();
    };

    // No call of the session runs, yet each token is renewed in time and live sync gets it.
    QTRY_VERIFY_WITH_TIMEOUT(client->renewals == 2, 8000);
    QCOMPARE(client->calls.filter("renew_session").first(),
             QStringLiteral("renew_session refresh-0"));
    QTRY_VERIFY(server->received_events("access_token").size() == 2);
    QCOMPARE(server->received_events("access_token")
                 .last()
                 .value("payload")
                 .toObject()
                 .value("access_token")
                 .toString(),
             renewed.last());

    // Closed: no renewal runs any more.
    window->close();
    QTest::qWait(2500);
    QCOMPARE(client->renewals, 2);
}

void LiveSyncWindowTest::sync_replaces_a_row_shown_without_an_id() {
    // An insert whose answer names no id: the row is shown without one.
    client->inserted_rows = {QJsonObject{{"content", "no id"}}};
    window->upload_clip(QStringLiteral("no id"));
    QCOMPARE(rows(window->history_list), (QStringList{"0 no id", "1 old"}));
    // The backend has it with its id; "Cloud Sync" reads it as new and shows it once, with it.
    client->history.prepend({"no id", "2026-12-17T10:00:00.000+00:00", 7});
    window->handle_sync_action();
    QCOMPARE(rows(window->history_list), (QStringList{"7 no id", "1 old"}));
}

QTEST_MAIN(LiveSyncWindowTest)
#include "test_live_sync_window.moc"
