#pragma once

#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;

// One running program per user. The first program takes a lock file beside the token file and
// keeps it until it exits; a later start finds it taken, asks the running program to raise its
// window and ends. A lock left by a program that died is taken over, as is one that names no
// holder (a crash while it was being written) once it is a few seconds old.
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
    // Once acquired: serves raise requests of later starts, as long as the application object
    // lives (it needs one).
    void listen_for_raise();
    // Why acquire() failed, for Outcome::Failed.
    QString error_text() const;
    // Asks the program that holds the lock to raise its window; false when none answered.
    bool ask_to_raise(int timeout_ms = 2000) const;
    const QString& lock_path() const { return path; }

signals:
    // A later start asked for the window.
    void raise_requested();

private:
    QString server_name() const;

    QString path;
    QLockFile lock;
    QPointer<QLocalServer> server;
};
