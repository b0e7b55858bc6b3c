// The program's sign-in listener, serving the sign-in page itself, for the browser test: the
// project comes from VANTREL_PROBE_SUPABASE_URL and VANTREL_PROBE_ANON_KEY. Prints the page's
// address as the program opens it ("address <url>"), then, once the page has called back, the
// tokens it got ("token <access token> <refresh token>"), and ends. Ends with 2 after a minute
// without a callback.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "token_callback_handler.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TokenCallbackListener listener(make_sign_in_state());
    listener.serve_page({qEnvironmentVariable("VANTREL_PROBE_SUPABASE_URL"),
                         qEnvironmentVariable("VANTREL_PROBE_ANON_KEY")});
    if (!listener.listen(0))
        return 1;
    std::printf("address http://127.0.0.1:%u/?state=%s\n", unsigned(listener.port()),
                listener.state().constData());
    std::fflush(stdout);
    QObject::connect(&listener, &TokenCallbackListener::token_received, &app,
                     [](const QString& token, const QString& refresh_token) {
                         std::printf("token %s %s\n",
                                     token.toUtf8().toPercentEncoding().constData(),
                                     refresh_token.toUtf8().toPercentEncoding().constData());
                         std::fflush(stdout);
                         QCoreApplication::quit();
                     });
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(2); });
    return app.exec();
}
