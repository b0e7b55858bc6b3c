// The web browser of the end-to-end test, installed as `xdg-open` first on the program's PATH:
// it opens the address it is given, then does what a user does on the sign-in page (signs a new
// user up, with the apikey the page would send) and follows the page's redirect to the program's
// callback http://127.0.0.1:<redirect_port>/callback?state=<state>&token=<access token>.
//
// Every step is appended to $VANTREL_E2E_BROWSER_LOG, one tab-separated record per line:
//   open <address> <pid>
//   signed-in <email> <user id> <callback status> <access token>
//   failed <reason>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <httplib.h>
#include <unistd.h>

namespace {

void record(const QStringList& fields) {
    QFile log(qEnvironmentVariable("VANTREL_E2E_BROWSER_LOG"));
    if (log.open(QIODevice::Append))
        log.write(fields.join(QLatin1Char('\t')).toUtf8() + '\n');
}

int fail(const QString& reason) {
    record({QStringLiteral("failed"), reason});
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // Whatever happens, the browser does not outlive the test by long.
    alarm(60);
    if (argc < 2)
        return fail(QStringLiteral("no address given"));
    const QUrl page(QString::fromLocal8Bit(argv[1]));
    record({QStringLiteral("open"), page.toString(), QString::number(getpid())});

    // Loading the page, as a browser would.
    httplib::Client site(page.host().toStdString(), page.port(80));
    site.set_connection_timeout(10);
    site.set_read_timeout(10);
    const auto loaded =
        site.Get(page.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)
                     .toStdString());
    if (!loaded || loaded->status != 200)
        return fail(QStringLiteral("the sign-in page did not load"));

    // "Sign up" on the page.
    const QString email = QStringLiteral("e2e-%1@example.com")
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    const QJsonObject credentials{{QStringLiteral("email"), email},
                                  {QStringLiteral("password"), QStringLiteral("e2e-password-1")}};
    const auto signed_up = site.Post(
        "/auth/v1/signup", {{"apikey", qEnvironmentVariable("SUPABASE_ANON_KEY").toStdString()}},
        QJsonDocument(credentials).toJson(QJsonDocument::Compact).toStdString(),
        "application/json");
    if (!signed_up || signed_up->status != 200)
        return fail(QStringLiteral("sign-up failed"));
    const QJsonObject session =
        QJsonDocument::fromJson(QByteArray::fromStdString(signed_up->body)).object();
    const QString token = session.value(QStringLiteral("access_token")).toString();
    const QString user_id =
        session.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();

    // The page's redirect, with the state it was given first.
    const QUrlQuery query(page);
    const int port = query.queryItemValue(QStringLiteral("redirect_port")).toInt();
    const std::string target =
        "/callback?state=" + query.queryItemValue(QStringLiteral("state")).toStdString() +
        "&token=" + QUrl::toPercentEncoding(token).toStdString();
    const httplib::Headers host{{"Host", "127.0.0.1:" + std::to_string(port)}};
    httplib::Client program("127.0.0.1", port);
    program.set_connection_timeout(2);
    program.set_read_timeout(10);
    // The program listens before it opens the page; a refused connection is still tried again.
    httplib::Result answer = program.Get(target, host);
    for (int attempt = 0; !answer && attempt < 100; ++attempt) {
        QThread::msleep(100);
        answer = program.Get(target, host);
    }
    record({QStringLiteral("signed-in"), email, user_id,
            QString::number(answer ? answer->status : 0), token});
    return 0;
}
