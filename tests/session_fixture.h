#pragma once

#include <QFile>
#include <QPointer>
#include <QTest>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "Vantrel.h"
#include "fake_cloud_client.h"
#include "main_window.h"
#include "session.h"
#include "token_file.h"

// Sessions for tests: files in the home the test set up (HOME, then load_settings()), a scripted
// cloud client for every sign-in, the callback listener on a free port, and no live sync unless
// the test turns it on. A window made here gets such a session.
class SessionFixture {
public:
    // The client of the latest sign-in; it lives on the session's worker thread until the next
    // sign-in (or the session) replaces it.
    FakeCloudClient* client = nullptr;
    // Scripts each client as it is made (history, failures, hooks).
    std::function<void(FakeCloudClient&)> prepare;
    // Changed by tests before a session is made.
    Session::Options options;

    SessionFixture() { reset(); }

    // Options from the settings of the moment (the test's HOME), then the test's defaults.
    void reset() {
        options = Session::Options::from_settings();
        // A project to sign in to, unless the test set one: the scripted client never reaches it.
        if (!options.supabase_url || options.supabase_url->isEmpty())
            options.supabase_url = QStringLiteral("http://127.0.0.1:9");
        if (!options.anon_key || options.anon_key->isEmpty())
            options.anon_key = QStringLiteral("test-anon-key");
        options.port = 0;
        options.live_sync = false;
        options.make_client = [this](const std::optional<QString>&, const std::optional<QString>&) {
            auto fake = std::make_unique<FakeCloudClient>();
            if (prepare)
                prepare(*fake);
            // Logged before the test's own hook runs, which may fail the call.
            fake->on_call = [this, theirs = fake->on_call](const QString& call) {
                log(call);
                if (theirs)
                    theirs(call);
            };
            client = fake.get();
            return fake;
        };
        take_calls();
        client = nullptr;
    }

    Session* session(QObject* parent = nullptr) const { return new Session(options, parent); }
    MainWindow* window() const { return new MainWindow(session()); }

    // The token file a start signs in with.
    void save_token(const QString& token, const QString& refresh_token = {}) const {
        write_token_file(options.token_file, token, refresh_token);
    }

    // Every call of every client made here, in order; the log outlives the clients.
    QStringList calls() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return logged;
    }
    // The calls logged so far, taken out of the log.
    QStringList take_calls() {
        const std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(logged, {});
    }

private:
    void log(const QString& call) {
        // Written on the worker thread.
        const std::lock_guard<std::mutex> lock(mutex);
        logged.append(call);
    }

    mutable std::mutex mutex;
    QStringList logged;
};

// Waits until the session is in that state.
inline bool reaches(const Session* session, Session::State state, int timeout_ms = 5000) {
    return QTest::qWaitFor([&] { return session->state() == state; }, timeout_ms);
}
