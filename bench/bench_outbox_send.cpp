// Sending a long outbox to the local stack: the window's send (inserts of up to 100 clips, one
// rewrite of the file per insert) beside one clip per insert with a rewrite per clip.
//
//   scripts/local-stack.sh start
//   QT_QPA_PLATFORM=offscreen build/bin/bench_outbox_send [clips...]   (default 1000 10000)
//
// VANTREL_STACK_DIR picks the stack (default: .local-stack in the checkout). Each case signs up a
// fresh user, writes its outbox and times the send until the outbox is empty; one clip per insert
// runs only up to 2,000 clips, since it grows with the square of the outbox.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdio>

#include "Vantrel.h"
#include "cloud_backend.h"
#include "history_list.h"
#include "main_window.h"
#include "outbox.h"
#include "stack_env.h"

namespace {

double ms(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

// The outbox as the program writes it, at once rather than one fsync per clip.
bool fill_outbox(const QString& path, const QString& user_id, int count) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (int i = 1; i <= count; ++i)
        file.write(QJsonDocument(QJsonObject{{"user_id", user_id},
                                             {"content", QStringLiteral("Copied text number %1\n"
                                                                        "second line")
                                                             .arg(i)}})
                       .toJson(QJsonDocument::Compact) +
                   '\n');
    return true;
}

// The window's send, signed in as a fresh user; false when something went wrong.
bool bench_window(const StackEnv& env, int count, double& elapsed) {
    const StackUser user = create_stack_user(env);
    if (!user.ok())
        return false;
    MainWindow window;
    window.supabase = make_client(env.supabase_url, env.anon_key);
    window.user_id = user.id;
    window.access_token = user.access_token;
    window.supabase->authorize_requests(user.access_token);
    const Outbox box = window.outbox();
    if (!fill_outbox(box.path(), user.id, count))
        return false;
    QElapsedTimer t;
    t.start();
    const bool sent = !window.send_outbox();
    elapsed = ms(t);
    return sent && !box.holds(user.id) && window.history_list->count() == count;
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
    QApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("VANTREL_STACK_DIR"))
        qputenv("VANTREL_STACK_DIR", VANTREL_SOURCE_DIR "/.local-stack");
    const StackEnv env = load_stack_env();
    if (!env.ok()) {
        std::fprintf(stderr, "%s\nStart the stack first: scripts/local-stack.sh start\n",
                     qPrintable(env.error));
        return 2;
    }
    load_settings();
    // The window starts signed out and waits for a sign-in: not on the real port.
    MainWindow::initial_port = 0;
    QList<int> counts;
    for (int i = 1; i < argc; ++i)
        counts << QByteArray(argv[i]).toInt();
    if (counts.isEmpty())
        counts = {1000, 10000};

    std::printf("%8s %14s %8s %18s\n", "clips", "batches (ms)", "ms/clip", "one by one (ms)");
    for (const int count : counts) {
        double batched = 0, single = -1;
        if (!bench_window(env, count, batched)) {
            std::fprintf(stderr, "the window's send of %d clips failed\n", count);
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
