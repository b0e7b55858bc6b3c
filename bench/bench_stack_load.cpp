// Many clients inserting into the local stack at once: each client is a user of its own that
// inserts clips through the gateway's REST side, all starting together. Prints the latency of the
// inserts (p50, p99, max) and how many failed.
//
//   scripts/local-stack.sh start && build/bin/bench_stack_load [clients] [inserts per client]
//                                                              [--keep-alive] [--pause MS]
//
// Without --keep-alive every insert opens a connection of its own (the worst case for the
// gateway's accept queue); with it each client keeps one connection. Without --pause each client
// inserts again as soon as it has its answer, so the stack is saturated and the latency is mostly
// the wait behind the other clients; with it each client pauses between its inserts.

#include "stack_env.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int clients = 64, inserts = 25;
    bool keep_alive = false;
    int pause_ms = 0;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--keep-alive")
            keep_alive = true;
        else if (QByteArray(argv[i]) == "--pause" && i + 1 < argc)
            pause_ms = atoi(argv[++i]);
        else
            numbers.push_back(atoi(argv[i]));
    }
    if (numbers.size() > 0)
        clients = numbers[0];
    if (numbers.size() > 1)
        inserts = numbers[1];
    if (clients < 1 || inserts < 1) {
        fprintf(stderr, "usage: bench_stack_load [clients] [inserts per client] [--keep-alive] "
                        "[--pause MS]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("VANTREL_STACK_DIR"))
        qputenv("VANTREL_STACK_DIR", VANTREL_SOURCE_DIR "/.local-stack");
    const StackEnv env = load_stack_env();
    if (!env.ok()) {
        fprintf(stderr, "bench_stack_load: %s (scripts/local-stack.sh start)\n",
                qPrintable(env.error));
        return 1;
    }
    std::vector<StackUser> users;
    for (int i = 0; i < clients; ++i) {
        users.push_back(create_stack_user(env));
        if (!users.back().ok()) {
            fprintf(stderr, "bench_stack_load: %s\n", qPrintable(users.back().error));
            return 1;
        }
    }

    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<double> latencies; // ms
    std::atomic<int> errors{0};
    std::vector<std::string> first_errors;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const StackUser& user = users[size_t(c)];
            const httplib::Headers headers{
                {"apikey", env.anon_key.toStdString()},
                {"Authorization", "Bearer " + user.access_token.toStdString()}};
            httplib::Client client(env.supabase_url.toStdString());
            client.set_keep_alive(keep_alive);
            client.set_connection_timeout(10);
            client.set_read_timeout(30);
            std::vector<double> mine;
            {
                std::unique_lock lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            for (int i = 0; i < inserts; ++i) {
                if (i > 0 && pause_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                const std::string body = QStringLiteral(R"({"user_id":"%1","content":"clip %2"})")
                                             .arg(user.id)
                                             .arg(i)
                                             .toStdString();
                const auto t0 = std::chrono::steady_clock::now();
                const auto res =
                    client.Post("/rest/v1/clipboard_history", headers, body, "application/json");
                const auto t1 = std::chrono::steady_clock::now();
                mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                if (!res || res->status != 201) {
                    ++errors;
                    std::lock_guard lock(mutex);
                    if (first_errors.size() < 5)
                        first_errors.push_back(res ? "status " + std::to_string(res->status)
                                                   : httplib::to_string(res.error()));
                }
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        started = true;
    }
    go.notify_all();
    for (std::thread& t : threads)
        t.join();
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))];
    };
    printf("bench_stack_load: %d clients x %d inserts (%s, %d ms between a client's inserts), "
           "%zu inserts in %.2f s (%.0f/s)\n",
           clients, inserts, keep_alive ? "kept-alive connections" : "a connection per insert",
           pause_ms, latencies.size(), total, double(latencies.size()) / total);
    printf("  latency p50 %.1f ms  p99 %.1f ms  max %.1f ms\n", at(0.50), at(0.99),
           latencies.back());
    printf("  errors %d of %zu\n", errors.load(), latencies.size());
    for (const std::string& e : first_errors)
        printf("    %s\n", e.c_str());
    // The users' rows stay: the next run adds users of its own.
    return errors.load() == 0 ? 0 : 1;
}
