#pragma once

#include <QtGlobal>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Forwards loopback connections to a port and holds each chunk of the answers back by a delay
// from the moment it arrived, as a backend that far away would: a long answer comes 60 ms late,
// not 60 ms late per chunk.
//
// The delay is every answer's, or one a rule picks for each request from its first line ("POST
// /rest/v1/clipboard_history?select=id HTTP/1.1"): a stalled backend for some requests only. The
// requests of a kept-alive connection are told apart by their heads and Content-Length; the
// answers on a connection are those of its latest request, as a client that sends one request at
// a time (libcurl's easy interface) sees them.
class DelayProxy {
public:
    using Delay = std::chrono::milliseconds;
    // The delay of the answer to the request with this first line.
    using Rule = std::function<Delay(const std::string& request_line)>;

    DelayProxy(quint16 target, Delay delay)
        : DelayProxy(target, [delay](const std::string&) { return delay; }) {}
    DelayProxy(quint16 target, Rule rule) : shared(std::make_shared<Shared>()) {
        shared->target = target;
        shared->rule = std::move(rule);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 128) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener);
            return;
        }
        shared->listener = listener;
        shared->bound = ntohs(addr.sin_port);
        std::thread([shared = shared] { accept_loop(shared); }).detach();
    }
    // No new connection is taken; those open run on until either side ends them.
    ~DelayProxy() {
        if (shared->listener >= 0)
            ::shutdown(shared->listener, SHUT_RDWR);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    quint16 port() const { return shared->bound; }

    // The rule for the requests that start from now on.
    void set_rule(Rule rule) {
        const std::lock_guard lock(shared->mutex);
        shared->rule = std::move(rule);
    }
    // Holds back by `delay` the answers to requests whose first line starts with one of
    // `prefixes` ("DELETE", "GET /auth/v1/user"); every other answer passes at once.
    static Rule holding(std::vector<std::string> prefixes, Delay delay) {
        return [prefixes = std::move(prefixes), delay](const std::string& line) {
            for (const std::string& prefix : prefixes)
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return delay;
            return Delay::zero();
        };
    }
    static Rule passing() {
        return [](const std::string&) {
            return Delay::zero();
        };
    }
    // The first line of every request so far, in the order they came.
    std::vector<std::string> requests() const {
        const std::lock_guard lock(shared->mutex);
        return shared->lines;
    }
    // How many of them start with `prefix`.
    int count_requests(const std::string& prefix) const {
        int n = 0;
        for (const std::string& line : requests())
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

private:
    struct Shared {
        quint16 target = 0;
        quint16 bound = 0;
        int listener = -1;
        mutable std::mutex mutex;
        Rule rule;
        std::vector<std::string> lines;
    };
    // One client's connection and the proxy's to the target; both are closed once neither
    // direction uses them, so that no descriptor is closed while the other direction may still
    // use its number.
    struct Connection {
        int client = -1;
        int server = -1;
        // The delay of the answers that come now: the latest request's.
        std::atomic<long long> delay_ms{0};
        ~Connection() {
            ::close(client);
            ::close(server);
        }
    };

    // Finds the requests in what a client sends, across chunks.
    class RequestReader {
    public:
        // Calls seen(first line) for every request whose head is complete in `chunk`.
        template <typename Seen> void feed(const std::string& chunk, Seen seen) {
            if (raw)
                return;
            buffer += chunk;
            for (;;) {
                if (body_left > 0) {
                    const size_t take = std::min(body_left, buffer.size());
                    buffer.erase(0, take);
                    body_left -= take;
                    if (body_left > 0)
                        return;
                }
                const size_t end = buffer.find("\r\n\r\n");
                if (end == std::string::npos)
                    return;
                const std::string head = buffer.substr(0, end + 2);
                buffer.erase(0, end + 4);
                seen(head.substr(0, head.find("\r\n")));
                if (!header(head, "Upgrade").empty() ||
                    !header(head, "Transfer-Encoding").empty()) {
                    // A WebSocket, or a body whose end only its chunks tell: every later answer
                    // on this connection is this request's.
                    raw = true;
                    buffer.clear();
                    return;
                }
                body_left = std::strtoull(header(head, "Content-Length").c_str(), nullptr, 10);
            }
        }

    private:
        static std::string header(const std::string& head, const char* name) {
            const std::string key = std::string(name) + ":";
            for (size_t at = head.find("\r\n"); at != std::string::npos;
                 at = head.find("\r\n", at + 2)) {
                if (::strncasecmp(head.c_str() + at + 2, key.c_str(), key.size()) != 0)
                    continue;
                const size_t from = head.find_first_not_of(' ', at + 2 + key.size());
                const size_t to = head.find("\r\n", at + 2);
                return from < to ? head.substr(from, to - from) : std::string();
            }
            return {};
        }

        std::string buffer;
        size_t body_left = 0;
        bool raw = false;
    };

    static void accept_loop(const std::shared_ptr<Shared>& shared) {
        for (;;) {
            const int client = ::accept4(shared->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                ::close(shared->listener);
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(shared->target);
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            auto connection = std::make_shared<Connection>();
            connection->client = client;
            connection->server = server;
            std::thread([shared, connection] {
                pump(*shared, *connection, connection->client, connection->server);
            }).detach();
            std::thread([connection] {
                pump_delayed(*connection, connection->server, connection->client);
            }).detach();
        }
    }
    static void pump(Shared& shared, Connection& connection, int from, int to) {
        // The backend takes only its own address as Host: the requests name the proxy's.
        const std::string host = "127.0.0.1:" + std::to_string(shared.bound);
        const std::string target_host = "127.0.0.1:" + std::to_string(shared.target);
        RequestReader reader;
        char buffer[65536];
        for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) {
            std::string chunk(buffer, size_t(n));
            // Before the request goes on: its answer cannot come earlier than that.
            reader.feed(chunk, [&](const std::string& line) {
                const std::lock_guard lock(shared.mutex);
                shared.lines.push_back(line);
                connection.delay_ms = shared.rule(line).count();
            });
            for (size_t at; (at = chunk.find("Host: " + host + "\r\n")) != std::string::npos;)
                chunk.replace(at + 6, host.size(), target_host);
            if (::send(to, chunk.data(), chunk.size(), MSG_NOSIGNAL) != ssize_t(chunk.size()))
                break;
        }
        ::shutdown(to, SHUT_WR);
    }
    static void pump_delayed(Connection& connection, int from, int to) {
        struct Chunk {
            std::chrono::steady_clock::time_point due;
            std::string bytes; // empty: the end
        };
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Chunk> chunks;
        std::thread writer([&] {
            for (;;) {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !chunks.empty(); });
                Chunk chunk = std::move(chunks.front());
                chunks.pop_front();
                lock.unlock();
                std::this_thread::sleep_until(chunk.due);
                if (chunk.bytes.empty() || ::send(to, chunk.bytes.data(), chunk.bytes.size(),
                                                  MSG_NOSIGNAL) != ssize_t(chunk.bytes.size()))
                    break;
            }
            ::shutdown(to, SHUT_WR);
        });
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            const Delay delay(connection.delay_ms.load());
            std::lock_guard lock(mutex);
            chunks.push_back({std::chrono::steady_clock::now() + delay,
                              n > 0 ? std::string(buffer, size_t(n)) : std::string()});
            ready.notify_one();
            if (n <= 0)
                break;
        }
        writer.join();
    }

    std::shared_ptr<Shared> shared;
};
