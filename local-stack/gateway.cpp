// vantrel_gateway: the HTTP side of the local Supabase-compatible stack (scripts/local-stack.sh), a
// development and test tool that the program never links. It speaks the part of Supabase's
// interface the program and the sign-in page use: Auth under /auth/v1, PostgREST under /rest/v1,
// Realtime's postgres_changes at /realtime/v1/websocket (realtime.cpp), and serves the sign-in
// page (web/) at /login. It listens on 127.0.0.1 only. Auth and REST answer pages of any origin
// (CORS), as a hosted project does.
//
//   vantrel_gateway serve --port N --ready-file F --jwt-secret-file S --anon-key-file K
//                         --db-host SOCKET_DIR --db-port P [--db-name NAME] [--max-rows N]
//                         [--token-seconds N] [--auth-rate-limit-address N]
//                         [--auth-rate-limit-email N] [--signup-rate-limit N]
//   vantrel_gateway mint-anon-key --jwt-secret-file S
//
// --db-name: the database (default postgres, the stack's; tests give a database of their own).
// --max-rows: rows per REST answer at most (default 1000), as a hosted project's "Max rows".
// --token-seconds: lifetime of an access token (default 3600, as Supabase's).
// --auth-rate-limit-address, --auth-rate-limit-email: failed sign-ins and sign-ups per 5 minutes
//   from one client address (default 30) and for one e-mail address (default 10); more are
//   answered 429.
// --signup-rate-limit: sign-ups per 5 minutes from one client address, accepted or refused
//   (default 30, as Supabase Auth's); more are answered 429.

#include "gateway.h"
#include "jwt.h"
#include "realtime.h"
#include "web_files.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QUrlQuery>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "usage: vantrel_gateway serve --port N --ready-file F --jwt-secret-file S "
                    "--anon-key-file K --db-host DIR --db-port P [--db-name NAME]\n"
                    "             [--max-rows N] [--token-seconds N]\n"
                    "             [--auth-rate-limit-address N] [--auth-rate-limit-email N]\n"
                    "             [--signup-rate-limit N]\n"
                    "       vantrel_gateway mint-anon-key --jwt-secret-file S\n");
    return 2;
}

bool read_file(const std::string& path, QByteArray& out) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    out = file.readAll().trimmed();
    return true;
}

bool write_file_atomically(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    const bool ok = fputs(content.c_str(), f) >= 0;
    return fclose(f) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
}

bool is_api_key(const Gateway& gw, const QByteArray& key) {
    const JwtCheck check = verify_jwt(key, gw.jwt_secret, QDateTime::currentSecsSinceEpoch());
    const QString role = check.claims.value(QStringLiteral("role")).toString();
    return check.ok() && (role == QLatin1String("anon") || role == QLatin1String("service_role"));
}

// The API key every request but the sign-in page carries, as the Supabase gateway demands it: a
// key signed with the stack's secret for the anon or the service_role role, in the apikey header
// or, as WebSocket clients send it, in the apikey parameter.
bool api_key_accepted(const Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    std::string key = req.get_header_value("apikey");
    if (key.empty())
        key = req.get_param_value("apikey");
    if (key.empty()) {
        send_json(res, 401,
                  R"({"message":"No API key found in request","hint":"No `apikey` request header )"
                  R"(or url param was found."})");
        return false;
    }
    if (!is_api_key(gw, QByteArray::fromStdString(key))) {
        send_json(res, 401,
                  R"({"message":"Invalid API key","hint":"Double check your Supabase `anon` or )"
                  R"(`service_role` API key."})");
        return false;
    }
    return true;
}

void send_web_file(httplib::Response& res, const std::string& body, const char* content_type) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    // No other page may frame the sign-in page (clickjacking).
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(body, content_type);
}

// The sign-in page's files under /login/ and the page itself at /login; they need no API key.
// Its settings, config.js, name the gateway under whichever address the browser used for it.
void sign_in_page(const Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1].str();
    if (name.empty())
        name = "index.html";
    if (name == "config.js")
        return send_web_file(res,
                             "// Written by the local stack's gateway: sign in to the stack.\n"
                             "const SUPABASE_URL = location.origin;\n"
                             "const SUPABASE_ANON_KEY = \"" +
                                 gw.anon_key + "\";\n",
                             "text/javascript; charset=utf-8");
    for (const WebFile& file : web_files) {
        if (name != file.name)
            continue;
        std::string body = file.content;
        // At /login (no slash) the page's relative addresses would resolve beside it, at /.
        const std::string head = "<head>";
        const size_t at = body.find(head);
        if (req.path == "/login" && at != std::string::npos)
            body.insert(at + head.size(), "\n<base href=\"/login/\">");
        return send_web_file(res, body, file.content_type);
    }
    send_json(res, 404, R"({"message":"no Route matched with those values"})");
}

// A plain socket as the HTTP library's request parser reads it, with a read buffer (the parser
// reads a request's head byte by byte).
class SocketStream : public httplib::Stream {
public:
    SocketStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
        : sock(sock), read_timeout_ms(read_timeout_ms), write_timeout_ms(write_timeout_ms) {}

    bool buffered() const { return pos < filled; }
    bool is_readable() const override { return buffered() || wait(POLLIN, read_timeout_ms); }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_ms); }
    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            if (!wait(POLLIN, read_timeout_ms))
                return -1;
            ssize_t n;
            do
                n = recv(sock, buffer, sizeof buffer, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            pos = 0;
            filled = size_t(n);
        }
        const size_t n = std::min(size, filled - pos);
        memcpy(ptr, buffer + pos, n);
        pos += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        ssize_t n;
        do
            n = send(sock, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(getsockname, ip, port);
    }
    socket_t socket() const override { return sock; }

private:
    bool wait(short events, int timeout_ms) const {
        pollfd p{sock, events, 0};
        int n;
        do
            n = poll(&p, 1, timeout_ms);
        while (n < 0 && errno == EINTR);
        return n > 0 && !(p.revents & POLLNVAL);
    }
    void address_of(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        char host[INET6_ADDRSTRLEN] = "";
        port = 0;
        if (get(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        if (addr.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            port = ntohs(a->sin6_port);
        }
        ip = host;
    }

    socket_t sock;
    int read_timeout_ms;
    int write_timeout_ms;
    char buffer[4096];
    size_t pos = 0;
    size_t filled = 0;
};

// The HTTP server, with Realtime's WebSocket at /realtime/v1/websocket on the same port: a
// connection whose first request is that upgrade is handed to `take_over` before the HTTP library
// reads it. The library is Debian's compiled one, so its connection loop (keep-alive) is done here,
// around its request processing.
class GatewayServer : public httplib::Server {
public:
    // Given the head of a connection's first request (read without consuming it); true when it
    // took the socket.
    std::function<bool(socket_t, const std::string& head)> take_over;

    // The library listens with a backlog of 5: more connections arriving at once would wait for
    // SYN retries (about 1 s) or be reset. listen() again on a listening socket sets a new one.
    bool raise_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

    // Also notes an answer with "Connection: close" (a refused request whose body was not read):
    // the library writes that header but leaves ending the connection to the connection loop.
    void set_logger(httplib::Logger logger) {
        httplib::Server::set_logger([logger = std::move(logger)](const httplib::Request& req,
                                                                 const httplib::Response& res) {
            if (res.get_header_value("Connection") == "close")
                closing = true;
            if (logger)
                logger(req, res);
        });
    }

private:
    static inline thread_local bool closing = false; // the last answer said "Connection: close"

    bool process_and_close_socket(socket_t sock) override {
        if (take_over) {
            const std::string head = realtime_head(sock);
            if (!head.empty() && take_over(sock, head))
                return true;
        }
        SocketStream strm(sock, int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                          int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
        bool ok = false;
        for (size_t count = keep_alive_max_count_; count > 0; --count) {
            if (!strm.buffered() && !next_request(sock))
                break;
            bool connection_closed = false;
            closing = false;
            ok = process_request(strm, count == 1, connection_closed, nullptr);
            if (!ok || connection_closed || closing)
                break;
        }
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return ok;
    }

    // Waits for a kept-alive connection's next request, or the end of the keep-alive time.
    bool next_request(socket_t sock) const {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < end) {
            pollfd p{sock, POLLIN, 0};
            const int n = poll(&p, 1, 100);
            if (n > 0)
                return !(p.revents & POLLNVAL);
            if (n < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    // The head of the first request when it is for /realtime/, peeked; empty otherwise (the
    // bytes stay for the HTTP library).
    std::string realtime_head(socket_t sock) const {
        static const std::string_view prefix = "GET /realtime/";
        std::string head(16384, '\0');
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < end) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = recv(sock, head.data(), head.size(), MSG_PEEK);
            if (n <= 0)
                return {};
            const std::string_view got(head.data(), size_t(n));
            const size_t compared = std::min(got.size(), prefix.size());
            if (got.substr(0, compared) != prefix.substr(0, compared))
                return {};
            if (const size_t at = got.find("\r\n\r\n"); at != std::string_view::npos)
                return std::string(got.substr(0, at + 2));
            if (size_t(n) == head.size())
                return {};
            // The rest of the head is on its way.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    }
};

// The API paths that pages of any origin may call, as on a hosted project: Auth and REST. The
// sign-in page's files are left out (its config.js holds the anon key, which another site must not
// read), and so is Realtime, which checks the Origin of its own.
bool cors_path(const std::string& path) {
    return path.rfind("/auth/v1/", 0) == 0 || path.rfind("/rest/v1/", 0) == 0;
}

// A browser's preflight: OPTIONS asking whether a request of another origin may follow.
bool is_preflight(const httplib::Request& req) {
    return req.method == "OPTIONS" && req.has_header("Origin") &&
           req.has_header("Access-Control-Request-Method");
}

// The answer to a preflight on a CORS path: every method of the API, and the request headers it
// asks for, echoed as a hosted project's gateway does when they are a plain list of header names
// (otherwise those Supabase's clients send). No API key is needed: a browser never sends one here.
void answer_preflight(const httplib::Request& req, httplib::Response& res) {
    const std::string asked = req.get_header_value("Access-Control-Request-Headers");
    const bool plain =
        !asked.empty() && std::all_of(asked.begin(), asked.end(), [](unsigned char c) {
            return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+.^_`|~-, \t", c));
        });
    res.status = 200;
    res.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE");
    res.set_header("Access-Control-Allow-Headers",
                   plain ? asked
                         : "apikey, authorization, content-type, x-client-info, "
                           "x-supabase-api-version, prefer, range, range-unit, accept-profile, "
                           "content-profile");
}

// The origins of the pages this gateway serves (the sign-in page's among them), one per Host name
// of its own. A browser names the page that opens a WebSocket in Origin; other clients send none.
bool own_origin(const std::vector<std::string>& own_hosts, const std::string& origin) {
    return std::any_of(own_hosts.begin(), own_hosts.end(),
                       [&origin](const std::string& host) { return origin == "http://" + host; });
}

// The client address of an accepted connection.
std::string peer_address(socket_t sock) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char host[INET6_ADDRSTRLEN] = "";
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host,
                  sizeof host);
    else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, host,
                  sizeof host);
    return host;
}

// Answers a connection's first request, whose head (`head`, peeked) is read first so that the
// connection ends cleanly rather than with a reset, and closes it.
void answer_and_close(socket_t sock, const std::string& head, const char* status,
                      const std::string& body) {
    std::string request(head.size() + 2, '\0'); // the head and its blank line
    for (size_t got = 0; got < request.size();) {
        const ssize_t n = recv(sock, request.data() + got, request.size() - got, 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
        got += size_t(std::max<ssize_t>(n, 0));
    }
    const std::string answer = std::string("HTTP/1.1 ") + status +
                               "\r\nContent-Type: application/json; charset=utf-8\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = send(sock, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
        sent += size_t(std::max<ssize_t>(n, 0));
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

// Whether a request head (peeked by GatewayServer) is a WebSocket upgrade to Realtime that this
// gateway accepts: its path, a Host of its own, no Origin or one of its own, an API key, and the
// upgrade itself. Anything else is left to the HTTP routes, which answer it as any other request.
bool accepts_realtime_upgrade(const Gateway& gw, const std::vector<std::string>& own_hosts,
                              const std::string& head) {
    const QList<QByteArray> lines = QByteArray::fromStdString(head).split('\n');
    const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
    if (request_line.size() != 3)
        return false;
    const QUrl target(QString::fromLatin1(request_line[1]));
    if (target.path() != QLatin1String("/realtime/v1/websocket"))
        return false;
    QByteArray host, upgrade, origin;
    bool has_origin = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (colon <= 0)
            continue;
        if (name == "host")
            host = value.toLower();
        else if (name == "upgrade")
            upgrade = value.toLower();
        else if (name == "origin") {
            has_origin = true;
            origin = value.toLower();
        }
    }
    const QByteArray key =
        QUrlQuery(target).queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8();
    return std::find(own_hosts.begin(), own_hosts.end(), host.toStdString()) != own_hosts.end() &&
           (!has_origin || own_origin(own_hosts, origin.toStdString())) && upgrade == "websocket" &&
           is_api_key(gw, key);
}

int serve(std::map<std::string, std::string>& opt) {
    for (const char* required : {"--port", "--ready-file", "--jwt-secret-file", "--anon-key-file",
                                 "--db-host", "--db-port"})
        if (opt[required].empty())
            return usage();
    QByteArray secret, anon_key;
    if (!read_file(opt["--jwt-secret-file"], secret) || secret.size() < 32) {
        fprintf(stderr,
                "vantrel_gateway: the JWT secret must be a file of 32 characters or more\n");
        return 1;
    }
    if (!read_file(opt["--anon-key-file"], anon_key) || !anon_key.contains('.') ||
        anon_key.contains('"') || anon_key.contains('<')) {
        fprintf(stderr, "vantrel_gateway: cannot read the anon key\n");
        return 1;
    }
    const auto db_settings = [&opt](const char* user) {
        return std::vector<std::pair<std::string, std::string>>{
            {"host", opt["--db-host"]},
            {"port", opt["--db-port"]},
            {"dbname", opt["--db-name"].empty() ? std::string("postgres") : opt["--db-name"]},
            {"user", user},
            {"application_name", "vantrel_gateway"}};
    };
    // A few connections keep PostgreSQL busy on a small machine; more only contend for its
    // cores (PostgreSQL's 100 are also shared with the tests' own and the Realtime listener).
    DbPool rest_db(db_settings("authenticator"), 16);
    DbPool auth_db(db_settings("supabase_auth_admin"), 8);
    try {
        rest_db.acquire()->exec("select 1");
        auth_db.acquire()->exec("select 1");
    } catch (const DbError& e) {
        fprintf(stderr, "vantrel_gateway: cannot reach the database: %s\n", e.what());
        return 1;
    }
    Gateway gw{secret, anon_key.toStdString(), {}, rest_db, auth_db};
    if (!opt["--max-rows"].empty()) {
        const QByteArray max_rows = QByteArray::fromStdString(opt["--max-rows"]);
        bool ok = false;
        gw.max_rows = max_rows.toLongLong(&ok);
        if (!ok || gw.max_rows < 1 || max_rows.startsWith('+')) {
            fprintf(stderr, "vantrel_gateway: --max-rows must be a whole number of 1 or more\n");
            return 2;
        }
    }
    if (!opt["--token-seconds"].empty()) {
        const QByteArray seconds = QByteArray::fromStdString(opt["--token-seconds"]);
        bool ok = false;
        gw.token_lifetime = seconds.toInt(&ok);
        if (!ok || gw.token_lifetime < 1 || seconds.startsWith('+')) {
            fprintf(stderr,
                    "vantrel_gateway: --token-seconds must be a whole number of 1 or more\n");
            return 2;
        }
    }
    for (const auto& [name, limit] :
         {std::pair{"--auth-rate-limit-address", &gw.auth_attempts_per_address},
          std::pair{"--auth-rate-limit-email", &gw.auth_attempts_per_email},
          std::pair{"--signup-rate-limit", &gw.signups_per_address}}) {
        if (opt[name].empty())
            continue;
        const QByteArray value = QByteArray::fromStdString(opt[name]);
        bool ok = false;
        *limit = value.toInt(&ok);
        if (!ok || *limit < 1 || value.startsWith('+')) {
            fprintf(stderr, "vantrel_gateway: %s must be a whole number of 1 or more\n", name);
            return 2;
        }
    }

    int qt_argc = 1;
    char qt_name[] = "vantrel_gateway";
    char* qt_argv[] = {qt_name, nullptr};
    QCoreApplication app(qt_argc, qt_argv);
    RealtimeHub realtime(gw, db_settings("authenticator"));
    if (!realtime.start())
        return 1;

    GatewayServer server;
    // A thread per connection (kept alive up to 5 s): enough for many clients at once; each
    // request still waits for one of the pool's database connections.
    server.new_task_queue = [] {
        return new httplib::ThreadPool(128);
    };
    server.set_keep_alive_max_count(100);
    // Small answers on a kept-alive connection would otherwise wait for the client's delayed ACK
    // (about 40 ms each); accepted connections inherit the option from the listening socket.
    server.set_tcp_nodelay(true);
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second gateway share the
    // port with a running one instead of failing.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Request bodies up to 1 MiB: a clip is at most 50,015 characters.
    server.set_payload_max_length(1 << 20);
    // The Host names that reach this gateway; filled in once its port is known.
    std::vector<std::string> own_hosts;
    server.set_pre_routing_handler(
        [&gw, &own_hosts](const httplib::Request& req, httplib::Response& res) {
            // A page of another site whose name was rebound to 127.0.0.1 (DNS rebinding) sends its
            // own name as Host: only the loopback address and localhost with this port are
            // answered.
            const std::string host = QByteArray::fromStdString(req.get_header_value("Host"))
                                         .trimmed()
                                         .toLower()
                                         .toStdString();
            // A refused request's body is not read: the connection ends with the answer.
            if (std::find(own_hosts.begin(), own_hosts.end(), host) == own_hosts.end()) {
                res.set_header("Connection", "close");
                send_json(res, 421, R"({"message":"Misdirected request: unknown Host"})");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Pages of any origin may read the API's answers, errors included: no credentials
            // travel in cookies, the key and the token are headers the page sets itself.
            const bool cors = cors_path(req.path);
            if (cors) {
                res.set_header("Access-Control-Allow-Origin", "*");
                res.set_header("Access-Control-Expose-Headers", "Content-Range, Range");
            }
            // The HTTP library enforces the body limit on a declared length only: a body of
            // unknown length (chunked) is refused before it is read.
            if (req.has_header("Transfer-Encoding")) {
                res.set_header("Connection", "close");
                send_json(res, 411,
                          R"({"code":"PGRST411","details":"A request body needs a )"
                          R"(Content-Length.","hint":null,"message":"Length Required"})");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Realtime answers only its own pages in a browser: another site's page could
            // otherwise open a socket with a key it read from this gateway's sign-in page.
            if (req.path.rfind("/realtime/", 0) == 0 && req.has_header("Origin") &&
                !own_origin(own_hosts, QByteArray::fromStdString(req.get_header_value("Origin"))
                                           .trimmed()
                                           .toLower()
                                           .toStdString())) {
                res.set_header("Connection", "close");
                send_json(res, 403, R"({"message":"Origin not allowed"})");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (cors && is_preflight(req)) {
                answer_preflight(req, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            if ((req.method == "GET" || req.method == "HEAD") &&
                (req.path == "/login" || req.path.rfind("/login/", 0) == 0))
                return httplib::Server::HandlerResponse::Unhandled;
            return api_key_accepted(gw, req, res) ? httplib::Server::HandlerResponse::Unhandled
                                                  : httplib::Server::HandlerResponse::Handled;
        });
    server.Get(
        R"(/login(?:/([^/]*))?)",
        [&gw](const httplib::Request& req, httplib::Response& res) { sign_in_page(gw, req, res); });
    server.Get("/realtime/v1/websocket", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 426, R"({"message":"Expected a WebSocket upgrade"})");
    });
    add_auth_routes(server, gw);
    add_rest_routes(server, gw);
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // Only answers without a body of their own: no route, or a request the HTTP
            // library itself refused.
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            if (res.status == 413) {
                send_json(res, 413,
                          R"({"code":"PGRST413","details":"The request body is larger than )"
                          R"(1048576 bytes.","hint":null,"message":"Payload Too Large"})");
                return httplib::Server::HandlerResponse::Handled;
            }
            send_json(res, res.status,
                      res.status == 404   ? R"({"message":"no Route matched with those values"})"
                      : res.status >= 500 ? R"({"message":"An unexpected error occurred"})"
                                          : R"({"message":"Bad request"})");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                fprintf(stderr, "%s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
            } catch (...) {
                fprintf(stderr, "%s %s: unknown exception\n", req.method.c_str(), req.path.c_str());
            }
            send_json(res, 500, R"({"message":"An unexpected error occurred"})");
        });
    // One line per request; the query string (filter values) and headers (tokens) stay out.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });

    const int wanted = std::stoi(opt["--port"]);
    const int port = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                                 : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
    if (port <= 0) {
        fprintf(stderr, "vantrel_gateway: cannot listen on 127.0.0.1:%d\n", wanted);
        return 3;
    }
    gw.issuer = "http://127.0.0.1:" + std::to_string(port) + "/auth/v1";
    own_hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
    if (!server.raise_backlog(1024))
        fprintf(stderr, "vantrel_gateway: cannot raise the listen backlog\n");
    server.take_over = [&gw, &own_hosts, &realtime](socket_t sock, const std::string& head) {
        if (!accepts_realtime_upgrade(gw, own_hosts, head))
            return false;
        const std::string address = peer_address(sock);
        if (!realtime.admit(address)) {
            fprintf(stderr, "GET /realtime/v1/websocket 429\n");
            answer_and_close(sock, head, "429 Too Many Requests",
                             R"({"message":"Too many connections from this address"})");
            return true;
        }
        realtime.adopt(sock, address);
        return true;
    };
    if (!write_file_atomically(opt["--ready-file"], std::to_string(port) + "\n")) {
        fprintf(stderr, "vantrel_gateway: cannot write %s\n", opt["--ready-file"].c_str());
        return 1;
    }
    fprintf(stderr, "vantrel_gateway: listening on http://127.0.0.1:%d\n", port);
    // HTTP in threads of its own; this thread runs the Realtime side's event loop.
    std::thread http([&server, &app] {
        const bool ok = server.listen_after_bind();
        QMetaObject::invokeMethod(
            &app, [&app, ok] { app.exit(ok ? 0 : 1); }, Qt::QueuedConnection);
    });
    const int rc = app.exec();
    server.stop();
    http.join();
    return rc;
}

int mint_anon_key(std::map<std::string, std::string>& opt) {
    QByteArray secret;
    if (!read_file(opt["--jwt-secret-file"], secret) || secret.size() < 32) {
        fprintf(stderr,
                "vantrel_gateway: the JWT secret must be a file of 32 characters or more\n");
        return 1;
    }
    // Like Supabase's local keys: long-lived, for the anon role, signed with the stack's secret.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject claims{{QStringLiteral("iss"), QStringLiteral("supabase")},
                             {QStringLiteral("role"), QStringLiteral("anon")},
                             {QStringLiteral("iat"), now},
                             {QStringLiteral("exp"), now + 10LL * 365 * 24 * 3600}};
    printf("%s\n", sign_jwt(claims, secret).constData());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc - 2) % 2 != 0)
        return usage();
    std::map<std::string, std::string> opt;
    for (int i = 2; i + 1 < argc; i += 2)
        opt[argv[i]] = argv[i + 1];
    const std::string command = argv[1];
    if (command == "serve")
        return serve(opt);
    if (command == "mint-anon-key")
        return mint_anon_key(opt);
    return usage();
}
