#include "browser_sign_in.h"

#include <QDesktopServices>
#include <iostream>

#include "token_callback_handler.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Whether standard output is a terminal of this user's that nobody else can read.
bool stdout_is_private_terminal() {
#ifdef Q_OS_UNIX
    struct stat terminal {};
    return ::isatty(STDOUT_FILENO) == 1 && ::fstat(STDOUT_FILENO, &terminal) == 0 &&
           S_ISCHR(terminal.st_mode) && terminal.st_uid == ::getuid() &&
           (terminal.st_mode & (S_IRGRP | S_IROTH)) == 0;
#else
    return false;
#endif
}

} // namespace

BrowserSignIn::BrowserSignIn(int port, std::optional<QString> login_page,
                             std::optional<SignInProject> project, QObject* parent)
    : QObject(parent), wanted_port(port), login_page(std::move(login_page)) {
    set_project(std::move(project));
}

void BrowserSignIn::set_project(std::optional<SignInProject> served) {
    // A page of the user's own, when configured, is the one used.
    if (login_page && !login_page->isEmpty())
        served.reset();
    project = std::move(served);
}

int BrowserSignIn::port() const {
    return listener ? listener->port() : wanted_port;
}

QUrl BrowserSignIn::page_address() const {
    if (!listener)
        return {};
    if (project)
        return QUrl(QStringLiteral("http://127.0.0.1:%1/?state=").arg(port()) +
                    QString::fromLatin1(listener->state()));
    return QUrl(login_page.value_or(QString()) +
                QStringLiteral("?redirect_port=%1&state=").arg(port()) +
                QString::fromLatin1(listener->state()));
}

bool BrowserSignIn::listen() {
    // A listener that waits serves this route too, with the state the page already has.
    if (listener)
        return true;
    auto* fresh = new TokenCallbackListener(make_sign_in_state(), {}, this);
    if (project)
        fresh->serve_page(*project);
    if (!fresh->listen(quint16(wanted_port))) {
        std::cout << "Sign-in callback listener failed: Could not listen on 127.0.0.1:"
                  << wanted_port << ": " << fresh->error_string().toStdString() << std::endl;
        delete fresh;
        return false;
    }
    connect(fresh, &TokenCallbackListener::token_received, this,
            [this, fresh](const QString& token, const QString& refresh_token) {
                // Done: a later route listens afresh, with a new state.
                listener = nullptr;
                fresh->deleteLater();
                emit token_received(token, refresh_token);
            });
    listener = fresh;
    return true;
}

BrowserSignIn::Outcome BrowserSignIn::begin() {
    if (!listen())
        return Outcome::PortInUse;
    const QUrl page = page_address();
    if (QDesktopServices::openUrl(page))
        return Outcome::Opened;
    // Without a browser to open, the user can still sign in by opening the address by hand. Its
    // state is a secret: it goes only to a terminal that no other user can read, never to a log
    // file or the journal, where another user could read it and call back with their own token.
    if (stdout_is_private_terminal())
        std::cout << "To sign in, open this address in a browser on this computer: "
                  << page.toString(QUrl::FullyEncoded).toStdString() << std::endl;
    else
        std::cout << "To sign in, no browser could be opened. Start Vantrel Cloud from a terminal "
                     "and press \"Open Login Page\" again to see the sign-in address there, or "
                     "paste a token."
                  << std::endl;
    return Outcome::Printed;
}

void BrowserSignIn::cancel() {
    if (listener)
        listener->deleteLater();
    listener = nullptr;
}
