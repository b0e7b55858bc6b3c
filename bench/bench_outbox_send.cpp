// Sending a long outbox to the local stack: the session's send at sign-in (inserts of up to 100
// clips on its worker thread, one rewrite of the file per insert) beside one clip per insert with
// a rewrite per clip.
//
//   scripts/local-stack.sh start
//   QT_QPA_PLATFORM=offscreen build/bin/bench_outbox_send [clips...]   (default 1000 10000)
//
// VANTREL_STACK_DIR picks the stack (default: .local-stack in the checkout). Each case signs up a
// fresh user, writes its outbox as the program does (a client id per clip) and saves its token;
// a window with a session of its own then starts, shows the clips as waiting and sends them. The
// time runs from the sign-in's answer until the outbox is empty and every clip's row holds the
// backend's id. One clip per insert runs only up to 2,000 clips, since it grows with the square
// of the outbox.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdio>

#include "Vantrel.h"
#include "bench_stack.h"
#include "cloud_backend.h"
#include "history_cache.h"
#include "history_list.h"
#include "history_store.h"
#include "main_window.h"
#include "outbox.h"
#include "token_file.h"

namespace {

// The outbox as the program writes it, at once rather than one fsync per clip.
bool fill_outbox(const QString& path, const QString& user_id, int count) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (int i = 1; i <= count; ++i)
        file.write(QJsonDocument(
                       QJsonObject{
                           {"user_id", user_id},
                           {"content", QStringLiteral("Copied text number %1\nsecond line").arg(i)},
                           {"client_id", QUuid::createUuid().toString(QUuid::WithoutBraces)}})
                       .toJson(QJsonDocument::Compact) +
                   '\n');
    return true;
}

// The session's send at sign-in, as a fresh user; false when something went wrong.
bool bench_session(const StackEnv& env, int count, double& elapsed) {
    const StackUser user = create_stack_user(env);
    if (!user.ok())
        return false;
    const QString token_file = app_settings().TOKEN_FILE;
    const Outbox box(Outbox::path_beside(token_file));
    if (!fill_outbox(box.path(), user.id, count))
        return false;
    write_token_file(token_file, user.access_token);
    bool sent = false;
    bool all_in_list = false;
    {
        auto* session = new Session(stack_session_options(env.supabase_url, env.anon_key, false));
        QElapsedTimer t;
        int stored = 0;
        QObject::connect(session, &Session::state_changed, [&t](Session::State state) {
            if (state == Session::State::SignedIn)
                t.start();
        });
        QObject::connect(session->history(), &HistoryStore::pending_stored,
                         [&stored] { ++stored; });
        MainWindow window(session);
        NumberedListWidget* list = window.history_list;
        sent = wait_until(
            [&] {
                if (stored < count)
                    return false;
                elapsed = ms(t);
                return true;
            },
            600000);
        all_in_list = list->count() == count && list->id_at(0) > 0 && list->id_at(count - 1) > 0;
    }
    // The next case is another user: this one's copy goes.
    HistoryCache::remove_file(HistoryCache::path_for(token_file, user.id));
    return sent && all_in_list && !box.holds(user.id);
}

// One clip per insert, each followed by a rewrite of the file.
bool bench_one_by_one(const StackEnv& env, const QString& path, int count, double& elapsed) {
    const StackUser user = create_stack_user(env);
    if (!user.ok())
        return false;
    const std::unique_ptr<CloudClient> client = make_client(env.supabase_url, env.anon_key);
    client->authorize_requests(user.access_token);
    Outbox box(path);
    if (!fill_outbox(path, user.id, count))
        return false;
    QElapsedTimer t;
    t.start();
    for (;;) {
        const QList<OutboxEntry> waiting = box.entries(user.id);
        if (waiting.isEmpty())
            break;
        client->insert_clip(user.id, waiting.first().content);
        box.remove_sent(user.id, {waiting.first()});
    }
    elapsed = ms(t);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("LOGIN_PAGE_URL");
    const StackEnv env = bench_stack_env();
    if (!env.ok())
        return 2;
    load_settings();
    quiet_platform_notes();
    QApplication app(argc, argv);
    QList<int> counts;
    for (int i = 1; i < argc; ++i)
        counts << QByteArray(argv[i]).toInt();
    if (counts.isEmpty())
        counts = {1000, 10000};

    std::printf("%8s %14s %8s %18s\n", "clips", "batches (ms)", "ms/clip", "one by one (ms)");
    for (const int count : counts) {
        double batched = 0, single = -1;
        if (!bench_session(env, count, batched)) {
            std::fprintf(stderr, "the session's send of %d clips failed\n", count);
            return 1;
        }
        if (count <= 2000 &&
            !bench_one_by_one(env, home.filePath(QStringLiteral("single.jsonl")), count, single)) {
            std::fprintf(stderr, "one by one, %d clips failed\n", count);
            return 1;
        }
        std::printf("%8d %14.0f %8.2f %18s\n", count, batched, batched / count,
                    single < 0 ? "-" : qPrintable(QString::number(single, 'f', 0)));
        std::fflush(stdout);
    }
    return 0;
}
