#pragma once

#include <QtGlobal>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Forwards loopback connections to a port and holds each chunk of the answers back by `delay`
// from the moment it arrived, as a backend that far away would: a long answer comes 60 ms late,
// not 60 ms late per chunk.
class DelayProxy {
public:
    DelayProxy(quint16 target, std::chrono::milliseconds delay) : target(target), delay(delay) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 128) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        bound = ntohs(addr.sin_port);
        std::thread([this] { accept_loop(); }).detach();
    }
    quint16 port() const { return bound; }

private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(target);
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            // The backend takes only its own address as Host: the requests name the proxy's.
            const std::string from = "127.0.0.1:" + std::to_string(bound);
            const std::string to = "127.0.0.1:" + std::to_string(target);
            std::thread([client, server, from, to] { pump(client, server, from, to); }).detach();
            std::thread([this, client, server] { pump_delayed(server, client); }).detach();
        }
    }
    static void pump(int from, int to, const std::string& host, const std::string& target_host) {
        char buffer[65536];
        for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) {
            std::string chunk(buffer, size_t(n));
            for (size_t at; (at = chunk.find("Host: " + host + "\r\n")) != std::string::npos;)
                chunk.replace(at + 6, host.size(), target_host);
            if (::send(to, chunk.data(), chunk.size(), MSG_NOSIGNAL) != ssize_t(chunk.size()))
                break;
        }
        ::shutdown(to, SHUT_WR);
    }
    void pump_delayed(int from, int to) const {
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
            std::lock_guard lock(mutex);
            chunks.push_back({std::chrono::steady_clock::now() + delay,
                              n > 0 ? std::string(buffer, size_t(n)) : std::string()});
            ready.notify_one();
            if (n <= 0)
                break;
        }
        writer.join();
        ::close(from);
        ::close(to);
    }

    quint16 target;
    std::chrono::milliseconds delay;
    int listener = -1;
    quint16 bound = 0;
};

