// A backend whose access tokens live 10 seconds: the session renews about twice per token life,
// whatever else it does (clips stored, live sync), and never in a loop.
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "Vantrel.h"
#include "browser_stub.h"
#include "cloud_backend.h"
#include "history_list.h"
#include "main_window.h"
#include "modal_driver.h"
#include "session_fixture.h"
#include "stack_env.h"
#include "token_file.h"

namespace {

constexpr int kTokenSeconds = 10;

} // namespace

class RenewalPaceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void renews_twice_per_token_life();
    void cleanupTestCase();

private:
    const QString dir = QStringLiteral(VANTREL_PACE_STACK_DIR);
    StackEnv env;
    QTemporaryDir home;
    BrowserStub browser;

    int run(const QStringList& args) {
        return run_local_stack_script(
            QStringLiteral(VANTREL_LOCAL_STACK_SCRIPT), dir, QStringLiteral(VANTREL_BUILD_DIR),
            args,
            {{QStringLiteral("VANTREL_STACK_TOKEN_SECONDS"), QString::number(kTokenSeconds)}});
    }
    // Renewals the gateway has answered.
    int renewals() {
        QFile log(dir + QStringLiteral("/gateway.log"));
        return log.open(QIODevice::ReadOnly) ? int(log.readAll().count("POST /auth/v1/token 200"))
                                             : -1;
    }
};

void RenewalPaceTest::initTestCase() {
    QVERIFY(home.isValid());
    QCOMPARE(run({QStringLiteral("start"), QStringLiteral("--fresh")}), 0);
    env = load_stack_env(dir);
    QVERIFY2(env.ok(), qPrintable(env.error));
    set_program_environment(env.supabase_url, env.anon_key, home.path());
    load_settings();
}

void RenewalPaceTest::renews_twice_per_token_life() {
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    const StackReply reply = stack_request(
        env, "POST", "/auth/v1/token?grant_type=password", {{"apikey", env.anon_key.toStdString()}},
        QJsonDocument(QJsonObject{{"email", user.email}, {"password", user.password}})
            .toJson(QJsonDocument::Compact));
    const QJsonObject session = reply.json().object();
    write_token_file(app_settings().TOKEN_FILE, session.value("access_token").toString(),
                     session.value("refresh_token").toString());

    SessionFixture fixture;
    fixture.options.make_client = [](const std::optional<QString>& url,
                                     const std::optional<QString>& anon_key) {
        return std::make_unique<SupabaseClient>(url, anon_key);
    };
    fixture.options.live_sync = true;
    ModalDriver boxes({});
    std::unique_ptr<MainWindow> window(fixture.window());
    QVERIFY(reaches(window->session(), Session::State::SignedIn));
    int live_changes = 0;
    QObject watch;
    connect(window->session(), &Session::live_changed, &watch, [&] { ++live_changes; });

    // 30 s of a session at work: a clip every 3 s, live sync listening throughout.
    const int before = renewals();
    QElapsedTimer clock;
    clock.start();
    int clips = 0;
    while (clock.elapsed() < 30000) {
        if (clock.elapsed() >= clips * 3000)
            window->upload_clip(QStringLiteral("clip %1").arg(++clips));
        QTest::qWait(100);
    }
    const int renewed = renewals() - before;
    qInfo("%d renewals in %lld ms with %d s tokens, %d clips stored, live sync changed %d times",
          renewed, clock.elapsed(), kTokenSeconds, clips, live_changes);
    // Due once half of each token's life has passed: about 6; a renewal per call or per event
    // would be tens to hundreds.
    QVERIFY2(renewed >= 4 && renewed <= 8, qPrintable(QString::number(renewed)));
    QTRY_COMPARE(window->history_list->count(), clips);
    QVERIFY(boxes.seen.isEmpty());
}

void RenewalPaceTest::cleanupTestCase() {
    QCOMPARE(run({QStringLiteral("stop")}), 0);
}

QTEST_MAIN(RenewalPaceTest)
#include "test_renewal_pace.moc"
