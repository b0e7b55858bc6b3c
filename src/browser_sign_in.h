#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <optional>

#include "sign_in_page.h"

class TokenCallbackListener;

// The browser route of the sign-in: a callback listener on 127.0.0.1 with a fresh state, and the
// sign-in page opened in the browser with the listener's real port and that state. The tokens the
// page hands back arrive as token_received.
class BrowserSignIn : public QObject {
    Q_OBJECT
public:
    // port: where the listener waits (0: a free port, for tests); login_page: the page's address.
    // Without one, the listener serves the sign-in page itself for `project`, at
    // http://127.0.0.1:<port>/?state=<state>.
    BrowserSignIn(int port, std::optional<QString> login_page,
                  std::optional<SignInProject> project = std::nullopt, QObject* parent = nullptr);

    enum class Outcome {
        Opened,    // the browser was asked to open the page
        Printed,   // no browser could be opened: the address is on a terminal of this user's, or
                   // standard output says how to get it there
        PortInUse, // the port is another program's: no page was opened, its holder would get the
                   // tokens
    };
    // Listens with a fresh state, or keeps the listener that waits already (and its state, which
    // the page opened earlier has), then opens the page.
    Outcome begin();
    // Stops waiting: the listener closes and its state is spent.
    void cancel();
    // The project whose page is served from the next listener on (a page of the user's own, when
    // configured, still wins).
    void set_project(std::optional<SignInProject> project);
    // The listener's port while one waits, else the one asked for.
    int port() const;
    QUrl page_address() const;

signals:
    void token_received(const QString& token, const QString& refresh_token);

private:
    bool listen();

    int wanted_port;
    std::optional<QString> login_page;
    std::optional<SignInProject> project;
    QPointer<TokenCallbackListener> listener;
};
