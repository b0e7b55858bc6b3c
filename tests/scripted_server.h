#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Recorded {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;
};

// Answers a request itself when it returns true; the scripted answer goes to the others.
using Responder = std::function<bool(const Recorded& request, httplib::Response& response)>;

// An HTTP(S) server on 127.0.0.1 that records each request and gives one scripted answer, or
// the responder's. While held, a request is recorded and then kept waiting for its answer.
class ScriptedServer {
public:
    explicit ScriptedServer(std::unique_ptr<httplib::Server> server = nullptr)
        : server(server ? std::move(server) : std::make_unique<httplib::Server>()) {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            const Recorded seen{request.method, request.target, request.headers, request.body};
            {
                std::lock_guard lock(mutex);
                recorded.push_back(seen);
            }
            // At most half a minute: the server ends only once its handlers have.
            for (int waited = 0; held && waited < 30000; waited += 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex);
            if (responder && responder(seen, response))
                return;
            response.status = status;
            for (const auto& [name, value] : headers)
                response.set_header(name, value);
            if (!body.empty())
                response.set_content(body, content_type);
        };
        this->server->Get(".*", handler);
        this->server->Post(".*", handler);
        this->server->Delete(".*", handler);
        this->server->set_keep_alive_timeout(1);
        port = this->server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { this->server->listen_after_bind(); });
        // stop() does nothing to a server that has not started running yet.
        while (!this->server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedServer() {
        held = false;
        server->stop();
        thread.join();
    }
    void respond(Responder responder) {
        std::lock_guard lock(mutex);
        this->responder = std::move(responder);
    }
    void hold(bool on) { held = on; }
    void answer(int status, const std::string& body,
                const std::string& content_type = "application/json",
                const httplib::Headers& headers = {}) {
        std::lock_guard lock(mutex);
        this->status = status;
        this->body = body;
        this->content_type = content_type;
        this->headers = headers;
    }
    std::vector<Recorded> requests() {
        std::lock_guard lock(mutex);
        return recorded;
    }
    QString url(const QString& scheme = "http") const {
        return scheme + "://127.0.0.1:" + QString::number(port);
    }

private:
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::mutex mutex;
    std::vector<Recorded> recorded;
    Responder responder;
    std::atomic<bool> held{false};
    int status = 200;
    std::string body;
    std::string content_type;
    httplib::Headers headers;
    int port = 0;
};
