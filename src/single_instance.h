#pragma once

#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One running program per user. The first program takes a lock file beside the token file and
// keeps it until it exits; a later start finds it taken, hands the running program a request
// (show its window, or open the popup) over a local socket of the user's and ends. A lock left by a
// program that died is taken over, as is one that names no holder (a crash while it was being
// written) once it is a few seconds old.
//
// A restart after log-out replaces the process image but keeps the process id: the new image
// finds the lock file naming its own id and adopts it. No other live process can have that id,
// so a second start racing the restart still sees the lock as held.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& lock_path, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The lock file that belongs beside the token file at token_file.
    static QString path_beside(const QString& token_file);

    enum class Outcome {
        Acquired,    // this process runs the program
        HeldByOther, // another program of this user runs
        Failed,      // the lock could not be taken at all (no permission, no such directory)
    };
    // Takes the lock, waiting at most wait_ms for a holder to end. Needs no application object.
    Outcome acquire(int wait_ms = 0);
    // What a later start asks of the running program. On the socket each is one line: "show",
    // "popup", or "raise" (what a plain second start sends, as older programs did; it means
    // show). A connection carries one line of at most max_message bytes, newline included;
    // anything else is dropped and its connection closed.
    enum class Request { Raise, Show, Popup };
    static constexpr int max_message = 1024;

    // Once acquired: serves the requests of later starts, as long as the application object
    // lives (it needs one).
    void listen_for_requests();
    // Why acquire() failed, for Outcome::Failed.
    QString error_text() const;
    // Hands the request to the program that holds the lock; false when none took it.
    bool send(Request request, int timeout_ms = 2000) const;
    const QString& lock_path() const { return path; }
    // The local socket the holder listens on.
    QString server_name() const;

signals:
    // A later start asked for the window ("show", or "raise").
    void show_requested();
    // A later start asked for the popup.
    void popup_requested();

private:
    void serve(QLocalSocket* socket);

    QString path;
    QLockFile lock;
    QPointer<QLocalServer> server;
};
