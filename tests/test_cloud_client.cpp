// The cloud client against small in-process servers: the requests it sends, how it reads the
// answers, and how every kind of failure is described. No backend needed.

#include "cloud_backend.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QUuid>
#include <httplib.h>

#include "scripted_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QString anon_key = "anon-key-0123456789";
const QString token = "token-abcdefghijklmnop";
// Client ids as the program makes them (UUIDs).
const QStringList client_ids = {"7f1c2a9e-3b4d-4e5f-8a6b-0c1d2e3f4a01",
                                "7f1c2a9e-3b4d-4e5f-8a6b-0c1d2e3f4a02",
                                "7f1c2a9e-3b4d-4e5f-8a6b-0c1d2e3f4a03"};

// A TCP socket on 127.0.0.1 that is bound (so no one else takes the port) and, when listening,
// lets the kernel complete connections that are never accepted or answered.
class RawSocket {
public:
    explicit RawSocket(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        if (listening)
            ::listen(fd, 8);
    }
    ~RawSocket() { ::close(fd); }
    QString url() const { return "http://127.0.0.1:" + QString::number(port); }

private:
    int fd = -1;
    int port = 0;
};

// Sends stdout and stderr into a file for its lifetime, so a test can see whether anything was
// written there.
class CapturedOutput {
public:
    CapturedOutput() {
        file.open();
        fflush(stdout);
        fflush(stderr);
        saved_out = ::dup(1);
        saved_err = ::dup(2);
        ::dup2(file.handle(), 1);
        ::dup2(file.handle(), 2);
    }
    QByteArray finish() {
        fflush(stdout);
        fflush(stderr);
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
        ::close(saved_out);
        ::close(saved_err);
        file.seek(0);
        return file.readAll();
    }

private:
    QTemporaryFile file;
    int saved_out = -1;
    int saved_err = -1;
};

using Operation = std::function<void(CloudClient&)>;

// Every operation, by name, with fixed arguments.
Operation operation(const QString& name) {
    if (name == "get_user")
        return [](CloudClient& c) {
            c.get_user(token);
        };
    if (name == "select_history")
        return [](CloudClient& c) {
            c.select_history();
        };
    if (name == "insert_clip")
        return [](CloudClient& c) {
            c.insert_clip("u-1", "some clip");
        };
    if (name == "insert_clips")
        return [](CloudClient& c) {
            c.insert_clips("u-1", {{"some clip", client_ids[0]}, {"another clip", client_ids[1]}});
        };
    if (name == "delete_user_rows")
        return [](CloudClient& c) {
            c.delete_user_rows("u-1");
        };
    if (name == "delete_clip")
        return [](CloudClient& c) {
            c.delete_clip(42);
        };
    if (name == "remove_account")
        return [](CloudClient& c) {
            c.remove_account();
        };
    if (name == "sign_out")
        return [](CloudClient& c) {
            c.sign_out();
        };
    qFatal("unknown operation");
}

const QStringList all_operations = {"get_user",       "select_history",   "insert_clip",
                                    "insert_clips",   "delete_user_rows", "delete_clip",
                                    "remove_account", "sign_out"};

// Runs the operation on an authorized client and returns its failure.
std::optional<CloudError> error_of(const QString& url, const QString& name,
                                   SupabaseClientOptions options = {}) {
    SupabaseClient client(url, anon_key, options);
    client.authorize_requests(token);
    try {
        operation(name)(client);
    } catch (const CloudError& error) {
        return error;
    }
    return std::nullopt;
}

// The same, as the failure's description.
QString failure_of(const QString& url, const QString& name, SupabaseClientOptions options = {}) {
    const std::optional<CloudError> error = error_of(url, name, std::move(options));
    return error ? error->description() : QString("(no failure)");
}

QString header_of(const Recorded& request, const char* key) {
    const auto found = request.headers.find(key);
    return found == request.headers.end() ? QString() : QString::fromStdString(found->second);
}

// A JWT that states this expiry (none when 0) and time of issue (none when 0); only its claims
// are ever read here.
QString jwt_expiring_at(qint64 exp, qint64 iat = 0) {
    const auto part = [](const QByteArray& json) {
        return json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    QByteArray claims = R"({"sub":"u-1")";
    if (exp)
        claims += R"(,"exp":)" + QByteArray::number(exp);
    if (iat)
        claims += R"(,"iat":)" + QByteArray::number(iat);
    claims += '}';
    return QString::fromLatin1(part(R"({"alg":"HS256","typ":"JWT"})") + '.' + part(claims) +
                               ".c2lnbmF0dXJl");
}

// The read-back of clips stored before: their client ids in PostgREST's in filter, quoted.
QString read_back_target(const QStringList& ids) {
    QStringList quoted;
    for (const QString& id : ids)
        quoted << "%22" + id + "%22";
    return "/rest/v1/clipboard_history?select=id,content,created_at,client_id,sealed&client_id=in."
           "%28" +
           quoted.join("%2C") + "%29";
}

QJsonObject json_object(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// A key row as vault makes one; its bytes are never opened here.
vault::KeyRow key_row() {
    vault::KeyRow row;
    row.key_id = QUuid::fromString(QStringLiteral("0b6f3c1e-5a2d-4e8f-9c7b-1d2e3f4a5b6c"));
    row.wrapped_key = QByteArray(vault::KeyRow::wrapped_key_size, '\x5a');
    row.salt = QByteArray(vault::KeyRow::salt_size, '\x11');
    row.ops_limit = 3;
    row.mem_limit = 268435456;
    return row;
}

} // namespace

class TestCloudClient : public QObject {
    Q_OBJECT

private slots:
    void sends_requests_data();
    void sends_requests();
    void reads_user_data();
    void reads_user();
    void reads_history_and_stored_rows();
    void history_reads_name_the_tokens_user();
    void describes_http_failures_data();
    void describes_http_failures();
    void keeps_request_data_out_of_descriptions_data();
    void keeps_request_data_out_of_descriptions();
    void rejects_bad_settings_data();
    void rejects_bad_settings();
    void refuses_unusable_tokens_data();
    void refuses_unusable_tokens();
    void describes_network_failures_data();
    void describes_network_failures();
    void verifies_certificates();
    void accepts_plain_http_to_localhost();
    void never_sends_loopback_requests_through_a_proxy_data();
    void never_sends_loopback_requests_through_a_proxy();
    void limits_answer_size_data();
    void limits_answer_size();
    void renewal_failures_data();
    void renewal_failures();
    void writes_nothing_to_stdout_or_stderr();
    void reads_rows_from_json_data();
    void reads_rows_from_json();
    void reads_back_clips_stored_before_data();
    void reads_back_clips_stored_before();
    void without_a_client_id_column_sends_clips_without_ids_data();
    void without_a_client_id_column_sends_clips_without_ids();
    void reads_sealed_rows_data();
    void reads_sealed_rows();
    void without_a_sealed_column_reads_and_stores_as_before_data();
    void without_a_sealed_column_reads_and_stores_as_before();
    void sends_key_row_and_reseal_requests_data();
    void sends_key_row_and_reseal_requests();
    void reads_key_row_and_reseal_answers_data();
    void reads_key_row_and_reseal_answers();
    void cancel_ends_a_call_that_waits_for_its_answer();
    void clock_decides_when_the_token_is_renewed_data();
    void clock_decides_when_the_token_is_renewed();
    void renewals_due_come_five_seconds_apart();
    void checks_a_project_data();
    void checks_a_project();
    void checks_no_project_it_must_not_data();
    void checks_no_project_it_must_not();
};

void TestCloudClient::sends_requests_data() {
    QTest::addColumn<QString>("base_suffix");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("body"); // expected JSON, or empty for no body
    QTest::addColumn<QString>("prefer");

    const QString clip_json = R"({"user_id":"3f2a-b","content":"a \"quoted\"\nline & é 😀"})";
    QTest::newRow("get user") << ""
                              << "get_user" << 200 << "GET"
                              << "/auth/v1/user"
                              << ""
                              << "";
    QTest::newRow("get user, trailing slash") << "/"
                                              << "get_user" << 200 << "GET"
                                              << "/auth/v1/user"
                                              << ""
                                              << "";
    QTest::newRow("select history") << ""
                                    << "select_history" << 200 << "GET"
                                    << "/rest/v1/clipboard_history?select=id,content,created_at,"
                                       "sealed&order=created_at.desc,id.desc&limit=1000"
                                    << ""
                                    << "count=exact";
    QTest::newRow("select history, trailing slashes")
        << "//"
        << "select_history" << 200 << "GET"
        << "/rest/v1/clipboard_history?select=id,content,created_at,sealed"
           "&order=created_at.desc,id.desc&limit=1000"
        << ""
        << "count=exact";
    QTest::newRow("insert clip") << ""
                                 << "insert_clip" << 201 << "POST"
                                 << "/rest/v1/clipboard_history" << clip_json
                                 << "return=representation";
    QTest::newRow("insert clips without client ids: one array")
        << ""
        << "insert_clips" << 201 << "POST"
        << "/rest/v1/clipboard_history"
        << R"([{"user_id":"3f2a-b","content":"one"},{"user_id":"3f2a-b","content":"two"}])"
        << "return=representation";
    // A clip sent again (its answer lost, the program killed) is skipped by its client id.
    QTest::newRow("insert clips with client ids")
        << ""
        << "insert_clips with ids" << 201 << "POST"
        << "/rest/v1/clipboard_history?on_conflict=client_id&select=id,content,created_at,"
           "client_id,sealed"
        << QString(R"([{"user_id":"3f2a-b","content":"one","client_id":"%1"},)"
                   R"({"user_id":"3f2a-b","content":"two","client_id":"%2"}])")
               .arg(client_ids[0], client_ids[1])
        << "return=representation,resolution=ignore-duplicates";
    // A sealed clip's text never leaves: the row holds its sealed form alone. Every row of the
    // array names the same columns.
    QTest::newRow("insert clips, one sealed")
        << ""
        << "insert_clips with ids, one sealed" << 201 << "POST"
        << "/rest/v1/clipboard_history?on_conflict=client_id&select=id,content,created_at,"
           "client_id,sealed"
        << QString(R"([{"user_id":"3f2a-b","content":"","client_id":"%1","sealed":"\\x0102ff"},)"
                   R"({"user_id":"3f2a-b","content":"two","client_id":"%2","sealed":null}])")
               .arg(client_ids[0], client_ids[1])
        << "return=representation,resolution=ignore-duplicates";
    QTest::newRow("insert clips, one without a client id: none sent")
        << ""
        << "insert_clips one without id" << 201 << "POST"
        << "/rest/v1/clipboard_history"
        << R"([{"user_id":"3f2a-b","content":"one"},{"user_id":"3f2a-b","content":"two"}])"
        << "return=representation";
    QTest::newRow("delete user rows, id percent-encoded")
        << ""
        << "delete_user_rows" << 204 << "DELETE"
        << "/rest/v1/clipboard_history?user_id=eq.a%20b%26c%3Dd%2Fe%3F%23%C3%A9"
        << ""
        << "";
    QTest::newRow("delete clip") << ""
                                 << "delete_clip" << 204 << "DELETE"
                                 << "/rest/v1/clipboard_history?id=eq.42"
                                 << ""
                                 << "";
    QTest::newRow("remove account") << ""
                                    << "remove_account" << 204 << "POST"
                                    << "/rest/v1/rpc/delete_authenticated_user"
                                    << "{}"
                                    << "";
    QTest::newRow("sign out") << ""
                              << "sign_out" << 204 << "POST"
                              << "/auth/v1/logout"
                              << ""
                              << "";
}

void TestCloudClient::sends_requests() {
    QFETCH(QString, base_suffix);
    QFETCH(QString, name);
    QFETCH(int, status);
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QString, body);
    QFETCH(QString, prefer);

    ScriptedServer server;
    // With client ids, an answer that holds both clips: nothing is read back.
    server.answer(status, name == "get_user"         ? R"({"id":"u"})"
                          : name == "select_history" ? "[]"
                          : name.startsWith("insert_clips with ids")
                              ? QString(R"([{"id":1,"client_id":"%1"},)"
                                        R"({"id":2,"client_id":"%2"}])")
                                    .arg(client_ids[0], client_ids[1])
                                    .toStdString()
                          : name.startsWith("insert_clip") ? R"([{"id":1}])"
                                                           : "");
    SupabaseClient client(server.url() + base_suffix, anon_key);
    if (name == "get_user") {
        client.get_user(token);
    } else {
        client.authorize_requests(token);
        if (name == "insert_clip")
            client.insert_clip("3f2a-b", "a \"quoted\"\nline & é 😀");
        else if (name == "insert_clips")
            client.insert_clips("3f2a-b", {{"one", {}}, {"two", {}}});
        else if (name == "insert_clips with ids")
            client.insert_clips("3f2a-b", {{"one", client_ids[0]}, {"two", client_ids[1]}});
        else if (name == "insert_clips with ids, one sealed")
            client.insert_clips("3f2a-b", {{"one", client_ids[0], QByteArray("\x01\x02\xff", 3)},
                                           {"two", client_ids[1]}});
        else if (name == "insert_clips one without id")
            client.insert_clips("3f2a-b", {{"one", client_ids[0]}, {"two", {}}});
        else if (name == "delete_user_rows")
            client.delete_user_rows("a b&c=d/e?#é");
        else
            operation(name)(client);
    }

    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(1));
    const Recorded& request = requests.front();
    QCOMPARE(QString::fromStdString(request.method), method);
    QCOMPARE(QString::fromStdString(request.target), target);
    auto header = [&](const char* key) {
        return header_of(request, key);
    };
    QCOMPARE(header("apikey"), anon_key);
    QCOMPARE(header("Authorization"), "Bearer " + token);
    QCOMPARE(header("Accept"), QString("application/json"));
    QCOMPARE(header("Prefer"), prefer);
    if (body.isEmpty()) {
        QVERIFY(request.body.empty());
        QCOMPARE(header("Content-Type"), QString());
    } else {
        QCOMPARE(header("Content-Type"), QString("application/json"));
        QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(request.body)),
                 QJsonDocument::fromJson(body.toUtf8()));
    }
}

void TestCloudClient::reads_user_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("id"); // empty: no user
    QTest::addColumn<QString>("email");

    QTest::newRow("user") << R"({"id":"u-1","email":"a@example.org","role":"authenticated"})"
                          << "u-1"
                          << "a@example.org";
    QTest::newRow("user without email") << R"({"id":"u-1"})"
                                        << "u-1"
                                        << "";
    QTest::newRow("empty object") << "{}"
                                  << ""
                                  << "";
    QTest::newRow("null") << "null"
                          << ""
                          << "";
    QTest::newRow("id not a string") << R"({"id":42})"
                                     << ""
                                     << "";
    QTest::newRow("empty id") << R"({"id":""})"
                              << ""
                              << "";
}

void TestCloudClient::reads_user() {
    QFETCH(QString, answer);
    QFETCH(QString, id);
    QFETCH(QString, email);

    ScriptedServer server;
    server.answer(200, answer.toStdString());
    SupabaseClient client(server.url(), anon_key);
    const std::optional<CloudUser> user = client.get_user(token);
    QCOMPARE(user.has_value(), !id.isEmpty());
    if (user) {
        QCOMPARE(user->id, id);
        QCOMPARE(user->email, email);
    }
}

void TestCloudClient::reads_history_and_stored_rows() {
    ScriptedServer server;
    SupabaseClient client(server.url(), anon_key);
    client.authorize_requests(token);

    // Ids as numbers and, for a bigint beyond what a JSON number holds, as text.
    server.answer(200, R"([{"id":3,"content":"newest","created_at":"2024-05-02T10:00:00+00:00"},
                           {"id":"9007199254740993","content":"line 1\nline 2 😀",
                            "created_at":"2024-05-01T10:00:00+00:00"},
                           {"id":1,"content":"oldest","created_at":"2024-04-30T10:00:00+00:00"}])");
    const QList<HistoryRecord> records = client.select_history();
    QCOMPARE(records.size(), 3);
    QCOMPARE(records[0].content, QString("newest"));
    QCOMPARE(records[0].id, 3);
    QCOMPARE(records[1].content, QString("line 1\nline 2 😀"));
    QCOMPARE(records[1].id, Q_INT64_C(9007199254740993));
    QCOMPARE(records[2].content, QString("oldest"));
    QCOMPARE(records[2].created_at, QString("2024-04-30T10:00:00+00:00"));

    server.answer(200, "[]");
    QVERIFY(client.select_history().isEmpty());

    server.answer(201, R"([{"id":7,"user_id":"u-1","content":"clip",)"
                       R"("created_at":"2024-05-03T10:00:00.123456+00:00"}])");
    const QList<HistoryRecord> stored = client.insert_clip("u-1", "clip");
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].content, QString("clip"));
    QCOMPARE(stored[0].id, 7);
    QCOMPARE(stored[0].created_at, QString("2024-05-03T10:00:00.123456+00:00"));
    QVERIFY(stored[0].client_id.isEmpty());

    // A stored row whose id the answer leaves out is still stored: it comes without one.
    server.answer(201, R"([{"content":"clip"}])");
    const QList<HistoryRecord> without_id = client.insert_clip("u-1", "clip");
    QCOMPARE(without_id.size(), 1);
    QCOMPARE(without_id[0].id, 0);
    QCOMPARE(without_id[0].content, QString("clip"));

    // A server that ignores return=representation stores the row and sends nothing back.
    server.answer(201, "");
    QVERIFY(client.insert_clip("u-1", "clip").isEmpty());
    server.answer(201, "[]");
    QVERIFY(client.insert_clip("u-1", "clip").isEmpty());
}

void TestCloudClient::describes_http_failures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("content_type");
    QTest::addColumn<QString>("description");

    const QString json = "application/json";
    QTest::newRow("auth msg")
        << "get_user" << 403
        << R"({"code":403,"error_code":"bad_jwt","msg":"invalid JWT: token is expired","message":"no"})"
        << json << "invalid JWT: token is expired";
    QTest::newRow("auth message") << "sign_out" << 401 << R"({"message":"Invalid API key"})" << json
                                  << "Invalid API key";
    QTest::newRow("auth error_description")
        << "get_user" << 400 << R"({"error":"invalid_grant","error_description":"Bad token"})"
        << json << "Bad token";
    QTest::newRow("auth error") << "get_user" << 500 << R"({"error":"server_error","msg":""})"
                                << json << "server_error";
    QTest::newRow("rest message")
        << "select_history" << 401
        << R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})" << json
        << "JWT expired";
    QTest::newRow("rest policy")
        << "insert_clip" << 403
        << R"({"code":"42501","details":null,"hint":null,"message":"new row violates row-level security policy for table \"clipboard_history\""})"
        << json << R"(new row violates row-level security policy for table "clipboard_history")";
    QTest::newRow("rest reads no msg")
        << "delete_user_rows" << 400 << R"({"msg":"x"})" << json << R"(HTTP 400: {"msg":"x"})";
    QTest::newRow("500 with html")
        << "remove_account" << 500 << "<html>\r\n<body>\n  Internal\tServer   Error\n</body></html>"
        << "text/html"
        << "HTTP 500: <html> <body> Internal Server Error </body></html>";
    QTest::newRow("502 without body") << "select_history" << 502 << ""
                                      << "text/plain"
                                      << "HTTP 502";
    QTest::newRow("json array error")
        << "get_user" << 500 << R"(["a"])" << json << R"(HTTP 500: ["a"])";
    QTest::newRow("long body cut to one short line")
        << "select_history" << 500 << QString(3000, 'x') + "\n" + QString(3000, 'y') << "text/plain"
        << "HTTP 500: " + QString(300, 'x') + "...";
    QTest::newRow("redirect not followed") << "select_history" << 301 << "moved"
                                           << "text/plain"
                                           << "HTTP 301: moved";
    QTest::newRow("select answers with no json")
        << "select_history" << 200 << "<html>maintenance</html>"
        << "text/html"
        << "Unexpected answer from 127.0.0.1 (HTTP 200): <html>maintenance</html>";
    QTest::newRow("select answers with an object")
        << "select_history" << 200 << R"({"content":"x"})" << json
        << R"(Unexpected answer from 127.0.0.1 (HTTP 200): {"content":"x"})";
    QTest::newRow("select answers with rows that are not objects")
        << "select_history" << 200 << R"(["x"])" << json
        << R"(Unexpected answer from 127.0.0.1 (HTTP 200): ["x"])";
    QTest::newRow("select answers with a row without an id")
        << "select_history" << 200 << R"([{"content":"x"}])" << json
        << R"(Unexpected answer from 127.0.0.1 (HTTP 200): [{"content":"x"}])";
    QTest::newRow("select answers with a fractional id")
        << "select_history" << 200 << R"([{"id":1.5,"content":"x"}])" << json
        << R"(Unexpected answer from 127.0.0.1 (HTTP 200): [{"id":1.5,"content":"x"}])";
    QTest::newRow("select answers with nothing")
        << "select_history" << 200 << "" << json
        << "Unexpected answer from 127.0.0.1 (HTTP 200): empty body";
    QTest::newRow("get user answers with no json")
        << "get_user" << 200 << "OK"
        << "text/plain"
        << "Unexpected answer from 127.0.0.1 (HTTP 200): OK";
    QTest::newRow("insert answers with no json")
        << "insert_clip" << 201 << "stored"
        << "text/plain"
        << "Unexpected answer from 127.0.0.1 (HTTP 201): stored";
    QTest::newRow("insert answers with rows that are not objects")
        << "insert_clips" << 201 << "[1]" << json
        << "Unexpected answer from 127.0.0.1 (HTTP 201): [1]";
    QTest::newRow("insert with client ids refused")
        << "insert_clips" << 403
        << R"({"code":"42501","details":null,"hint":null,"message":"new row violates row-level security policy for table \"clipboard_history\""})"
        << json << R"(new row violates row-level security policy for table "clipboard_history")";
}

void TestCloudClient::describes_http_failures() {
    QFETCH(QString, name);
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(QString, content_type);
    QFETCH(QString, description);

    ScriptedServer server;
    server.answer(status, answer.toStdString(), content_type.toStdString());
    QCOMPARE(failure_of(server.url(), name), description);
}

void TestCloudClient::keeps_request_data_out_of_descriptions_data() {
    QTest::addColumn<QString>("clip");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("description");

    const QString withheld = "HTTP 500 (the answer repeats data of the request and is not shown)";
    const QString short_clip = "top secret clip";
    const QString long_clip =
        "the quarterly numbers are 4711 and 0815,\n\n   keep them to yourself";
    QTest::newRow("clip echoed") << short_clip << R"({"message":"bad row: top secret clip"})"
                                 << withheld;
    QTest::newRow("token echoed") << short_clip << "rejected " + token << withheld;
    QTest::newRow("key echoed") << short_clip << "apikey " + anon_key << withheld;
    QTest::newRow("nothing echoed") << short_clip << "database is down"
                                    << "HTTP 500: database is down";
    // A backend may echo request data cut short, or with its line breaks turned into spaces.
    QTest::newRow("16 characters of the token")
        << short_clip << "bad jwt abcdefghijklmnop" << withheld;
    QTest::newRow("16 characters of the key")
        << short_clip << "apikey ?on-key-0123456789?" << withheld;
    QTest::newRow("start of a long clip")
        << long_clip << R"({"message":"value too long: the quarterly numbers are 47..."})"
        << withheld;
    QTest::newRow("long clip, lines joined")
        << long_clip << R"({"message":"bad: and 0815, keep them to"})" << withheld;
    QTest::newRow("15 characters of a long clip") << long_clip << "(quarterly numbe)"
                                                  << "HTTP 500: (quarterly numbe)";
    QTest::newRow("part of a short clip") << short_clip << "top secret"
                                          << "HTTP 500: top secret";
}

void TestCloudClient::keeps_request_data_out_of_descriptions() {
    QFETCH(QString, clip);
    QFETCH(QString, answer);
    QFETCH(QString, description);

    ScriptedServer server;
    server.answer(500, answer.toStdString(), "text/plain");
    SupabaseClient client(server.url(), anon_key);
    client.authorize_requests(token);
    try {
        client.insert_clip("u-1", clip);
        QFAIL("no failure");
    } catch (const CloudError& error) {
        QCOMPARE(error.description(), description);
    }
    // The same clip inside a batch, after another one, is kept out just as well: with client ids
    // and without.
    try {
        client.insert_clips("u-1",
                            {{"another clip in the batch", client_ids[0]}, {clip, client_ids[1]}});
        QFAIL("no failure");
    } catch (const CloudError& error) {
        QCOMPARE(error.description(), description);
    }
    try {
        client.insert_clips("u-1", {{"another clip in the batch", {}}, {clip, {}}});
        QFAIL("no failure");
    } catch (const CloudError& error) {
        QCOMPARE(error.description(), description);
    }
}

void TestCloudClient::rejects_bad_settings_data() {
    QTest::addColumn<std::optional<QString>>("url");
    QTest::addColumn<std::optional<QString>>("key");
    QTest::addColumn<QString>("start");

    const std::optional<QString> none;
    const std::optional<QString> key = anon_key;
    const QString bad_url = "SUPABASE_URL is not a valid address";
    QTest::newRow("url absent") << none << key << "SUPABASE_URL is not set";
    QTest::newRow("url empty") << std::optional<QString>("") << key << "SUPABASE_URL is not set";
    QTest::newRow("url blank") << std::optional<QString>("  ") << key << "SUPABASE_URL is not set";
    QTest::newRow("no scheme") << std::optional<QString>("example.supabase.co") << key << bad_url;
    QTest::newRow("words") << std::optional<QString>("not a url") << key << bad_url;
    QTest::newRow("ftp") << std::optional<QString>("ftp://example.org") << key << bad_url;
    QTest::newRow("file") << std::optional<QString>("file:///etc/passwd") << key << bad_url;
    QTest::newRow("no host") << std::optional<QString>("https://") << key << bad_url;
    QTest::newRow("path only") << std::optional<QString>("http:///rest") << key << bad_url;
    QTest::newRow("query") << std::optional<QString>("https://example.org/?a=1") << key << bad_url;
    QTest::newRow("bad port") << std::optional<QString>("https://example.org:99999") << key
                              << bad_url;
    // Plain http:// only to the loopback address: elsewhere key, tokens and clips go in the clear.
    QTest::newRow("http to a host name")
        << std::optional<QString>("http://example.supabase.co") << key
        << "SUPABASE_URL uses plain http:// to example.supabase.co: the anon key, your access "
           "token and your clips would travel unencrypted.";
    QTest::newRow("http to a LAN address")
        << std::optional<QString>("http://192.168.1.20:54321") << key
        << "SUPABASE_URL uses plain http:// to 192.168.1.20";
    QTest::newRow("http to a name starting like loopback")
        << std::optional<QString>("http://127.0.0.1.example.org") << key
        << "SUPABASE_URL uses plain http:// to 127.0.0.1.example.org";
    QTest::newRow("http to a name ending in localhost")
        << std::optional<QString>("http://evil-localhost") << key
        << "SUPABASE_URL uses plain http:// to evil-localhost";
    QTest::newRow("key absent") << std::optional<QString>("https://example.org") << none
                                << "SUPABASE_ANON_KEY is not set";
    QTest::newRow("key empty") << std::optional<QString>("https://example.org")
                               << std::optional<QString>("") << "SUPABASE_ANON_KEY is not set";
    QTest::newRow("key with line break") << std::optional<QString>("https://example.org")
                                         << std::optional<QString>("abc\r\nX-Injected: 1")
                                         << "SUPABASE_ANON_KEY contains line breaks";
}

void TestCloudClient::rejects_bad_settings() {
    QFETCH(std::optional<QString>, url);
    QFETCH(std::optional<QString>, key);
    QFETCH(QString, start);

    for (const QString& name : all_operations) {
        const std::unique_ptr<CloudClient> client = make_client(url, key);
        client->authorize_requests(token);
        try {
            operation(name)(*client);
            QFAIL(qPrintable(name + " did not fail"));
        } catch (const CloudError& error) {
            QVERIFY2(error.description().startsWith(start), qPrintable(error.description()));
        }
    }
}

void TestCloudClient::refuses_unusable_tokens_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("token"); // passed to get_user, or attached for the others
    QTest::addColumn<QString>("start");

    for (const QString& name : all_operations)
        QTest::newRow(qPrintable(name + ", no token")) << name << ""
                                                       << "Not signed in";
    QTest::newRow("get user, header smuggled") << "get_user"
                                               << "abc\r\nX-Injected: 1"
                                               << "The access token contains line breaks";
    QTest::newRow("select, header smuggled") << "select_history"
                                             << "abc\nX-Injected: 1"
                                             << "The access token contains line breaks";
}

void TestCloudClient::refuses_unusable_tokens() {
    QFETCH(QString, name);
    QFETCH(QString, token);
    QFETCH(QString, start);

    ScriptedServer server;
    server.answer(200, "[]");
    SupabaseClient client(server.url(), anon_key);
    try {
        if (name == "get_user") {
            client.get_user(token);
        } else {
            if (!token.isEmpty())
                client.authorize_requests(token);
            operation(name)(client);
        }
        QFAIL("no failure");
    } catch (const CloudError& error) {
        QVERIFY2(error.description().startsWith(start), qPrintable(error.description()));
    }
    QVERIFY(server.requests().empty());
}

void TestCloudClient::describes_network_failures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("start");

    for (const QString& name : {QString("get_user"), QString("select_history")}) {
        QTest::newRow(qPrintable("unknown host, " + name))
            << "unknown host" << name << "[Errno -2] Name or service not known: nosuch.invalid";
        QTest::newRow(qPrintable("refused, " + name)) << "refused" << name << "Connection refused";
        QTest::newRow(qPrintable("never answers, " + name))
            << "never answers" << name << "Timed out after";
        QTest::newRow(qPrintable("tls to a plain server, " + name))
            << "tls to plain" << name << "The secure (TLS) connection to 127.0.0.1 failed:";
    }
}

void TestCloudClient::describes_network_failures() {
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, start);

    RawSocket refused(false);
    RawSocket silent(true);
    ScriptedServer plain;
    const QString url = kind == "unknown host"    ? "https://nosuch.invalid/"
                        : kind == "refused"       ? refused.url()
                        : kind == "never answers" ? silent.url()
                                                  : plain.url("https");
    // Short bounds: the defaults would keep this test waiting for a minute.
    SupabaseClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(3000);
    options.total_timeout = std::chrono::milliseconds(1000);
    QElapsedTimer timer;
    timer.start();
    const std::optional<CloudError> error = error_of(url, name, options);
    QVERIFY(error);
    const QString description = error->description();
    QVERIFY2(description.startsWith(start), qPrintable(description));
    // Only a failed look-up of the host name is a kind of its own; each may pass.
    QCOMPARE(error->kind(),
             kind == "unknown host" ? CloudFailure::UnknownHost : CloudFailure::Network);
    QVERIFY(error->is_transient());
    QVERIFY(!description.contains('\n'));
    QVERIFY2(timer.elapsed() < 8000, "the timeouts of the options were not applied");
    if (kind == "unknown host")
        QVERIFY(description.contains("[Errno -2]"));
    if (kind == "never answers")
        QVERIFY2(description.contains("waiting for 127.0.0.1:"), qPrintable(description));
}

void TestCloudClient::verifies_certificates() {
    // A server with a self-signed certificate: a client that skipped verification would succeed.
    QTemporaryDir dir;
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                              "-keyout", key, "-out", cert});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);

    ScriptedServer server(
        std::make_unique<httplib::SSLServer>(cert.toUtf8().constData(), key.toUtf8().constData()));
    server.answer(200, R"({"id":"u-1"})");
    const QString description = failure_of(server.url("https"), "get_user");
    QVERIFY2(description.startsWith("The certificate of 127.0.0.1 could not be verified:"),
             qPrintable(description));
    QVERIFY(server.requests().empty());
}

void TestCloudClient::accepts_plain_http_to_localhost() {
    ScriptedServer server;
    server.answer(200, R"({"id":"u-1"})");
    SupabaseClient client(server.url().replace("127.0.0.1", "localhost"), anon_key);
    QCOMPARE(client.get_user(token)->id, QString("u-1"));
}

// Every read names the token's user as well as relying on the table's row policy: a project whose
// policy was switched off still shows nobody else's rows.
void TestCloudClient::history_reads_name_the_tokens_user() {
    ScriptedServer server;
    server.answer(200, "[]", "application/json", {{"Content-Range", "*/0"}});
    SupabaseClient client(server.url(), anon_key);
    client.authorize_requests(jwt_expiring_at(0)); // its sub is u-1
    QVERIFY(client.select_history().isEmpty());
    QCOMPARE(client.count_history(), 0);
    QVERIFY(client.select_history_ids().isEmpty());
    QVERIFY(client.select_history_since(QDateTime::currentDateTimeUtc(), 10)->isEmpty());
    // Stored before: the answer leaves the clip out, which is then read back.
    client.insert_clips("u-1", {{"one", client_ids[0]}});
    QStringList reads;
    for (const Recorded& request : server.requests())
        if (request.method != "POST")
            reads << QString::fromStdString(request.method + " " + request.target);
    QCOMPARE(reads.size(), 5);
    for (const QString& read : reads)
        QVERIFY2((read + "&").contains("&user_id=eq.u-1&"), qPrintable(read));
}

void TestCloudClient::never_sends_loopback_requests_through_a_proxy_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("variable"); // the proxy setting
    QTest::addColumn<QByteArray>("no_proxy"); // the user's own exceptions

    QTest::newRow("127.0.0.1, http_proxy")
        << "127.0.0.1" << QByteArray("http_proxy") << QByteArray();
    QTest::newRow("localhost, http_proxy")
        << "localhost" << QByteArray("http_proxy") << QByteArray();
    QTest::newRow("127.0.0.1, ALL_PROXY") << "127.0.0.1" << QByteArray("ALL_PROXY") << QByteArray();
    QTest::newRow("127.0.0.1, user's no_proxy")
        << "127.0.0.1" << QByteArray("http_proxy") << QByteArray("intranet.example,.corp.example");
}

void TestCloudClient::never_sends_loopback_requests_through_a_proxy() {
    QFETCH(QString, host);
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, no_proxy);

    ScriptedServer backend;
    backend.answer(200, R"({"id":"u-1"})");
    ScriptedServer proxy; // would answer a proxied request, and records it
    proxy.answer(200, R"({"id":"from-the-proxy"})");
    const auto restore = qScopeGuard([&] {
        qunsetenv(variable.constData());
        qunsetenv("no_proxy");
    });
    qputenv(variable.constData(), proxy.url().toUtf8());
    if (!no_proxy.isEmpty())
        qputenv("no_proxy", no_proxy);

    SupabaseClient client(backend.url().replace("127.0.0.1", host), anon_key);
    QCOMPARE(client.get_user(token)->id, QString("u-1"));
    QCOMPARE(backend.requests().size(), std::size_t(1));
    QVERIFY(proxy.requests().empty());
}

// A zlib stream (Content-Encoding: deflate) of the text: qCompress puts a 4-byte length first.
std::string deflated(const QByteArray& text) {
    return qCompress(text).mid(4).toStdString();
}

void TestCloudClient::limits_answer_size_data() {
    QTest::addColumn<std::string>("answer");
    QTest::addColumn<QString>("encoding"); // Content-Encoding, or empty
    QTest::addColumn<bool>("fits");

    // Answers around a limit of 1,000 bytes; the user's JSON is padded to the size wanted.
    auto user_of_size = [](int size) {
        const QByteArray head = R"({"id":"u-1","pad":")";
        return head + QByteArray(size - head.size() - 2, 'x') + "\"}";
    };
    QTest::newRow("plain, at the limit") << user_of_size(1000).toStdString() << "" << true;
    QTest::newRow("plain, one byte past") << user_of_size(1001).toStdString() << "" << false;
    QTest::newRow("compressed, expands to the limit")
        << deflated(user_of_size(1000)) << "deflate" << true;
    QTest::newRow("compressed, expands one byte past")
        << deflated(user_of_size(1001)) << "deflate" << false;
    // 64 MiB that compress to about 64 KiB: reading stops at the limit, not at the end.
    QTest::newRow("compressed, expands far past")
        << deflated(user_of_size(64 << 20)) << "deflate" << false;
}

void TestCloudClient::renewal_failures_data() {
    QTest::addColumn<int>("status"); // 0: no answer at all
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("session_ends");
    const QString busy = R"({"code":429,"error_code":"over_request_rate_limit","msg":"Too many"})";
    QTest::newRow("429 passes") << 429 << busy << false;
    QTest::newRow("500 passes") << 500 << R"({"msg":"Internal"})" << false;
    QTest::newRow("503 passes") << 503 << "" << false;
    QTest::newRow("no answer passes") << 0 << "" << false;
    QTest::newRow("400 invalid grant ends it")
        << 400 << R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})"
        << true;
    QTest::newRow("401 ends it") << 401 << R"({"msg":"Invalid Refresh Token"})" << true;
}

// Only a refusal of the refresh token ends the session. A failure that passes keeps the refresh
// token, and the next try sends it again.
void TestCloudClient::renewal_failures() {
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(bool, session_ends);
    ScriptedServer server;
    server.answer(status, answer.toStdString());
    const RawSocket closed(false);
    SupabaseClient client(status ? server.url() : closed.url(), anon_key);
    client.authorize_requests(token);
    int renewed = 0;
    client.set_refresh_token("refresh-1", [&renewed](const SessionTokens&) { ++renewed; });

    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            client.renew_session();
            QFAIL("the renewal did not fail");
        } catch (const CloudError& error) {
            QCOMPARE(error.kind() == CloudFailure::SessionRefused, session_ends);
            QCOMPARE(error.is_transient(), !session_ends);
        }
    }
    QCOMPARE(renewed, 0);
    if (!status)
        return;
    // Each try sent the same refresh token: it was not given up.
    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(2));
    for (const Recorded& request : requests)
        QCOMPARE(json_object(request.body).value("refresh_token").toString(),
                 QStringLiteral("refresh-1"));
    if (session_ends)
        return;
    server.answer(200, R"({"access_token":"access-2","refresh_token":"refresh-2"})");
    QCOMPARE(client.renew_session().refresh_token, QStringLiteral("refresh-2"));
    QCOMPARE(renewed, 1);
}

void TestCloudClient::limits_answer_size() {
    QFETCH(std::string, answer);
    QFETCH(QString, encoding);
    QFETCH(bool, fits);

    ScriptedServer server;
    httplib::Headers headers;
    if (!encoding.isEmpty())
        headers.emplace("Content-Encoding", encoding.toStdString());
    // Not a type the server compresses itself.
    server.answer(200, answer, "application/octet-stream", headers);
    SupabaseClientOptions options;
    options.max_answer_bytes = 1000;
    SupabaseClient client(server.url(), anon_key, options);
    try {
        const std::optional<CloudUser> user = client.get_user(token);
        QVERIFY2(fits, "an answer past the limit was read");
        QCOMPARE(user->id, QString("u-1"));
    } catch (const CloudError& error) {
        QVERIFY2(!fits, qPrintable(error.description()));
        QCOMPARE(error.description(),
                 server.url().mid(7).prepend("The answer from ") +
                     " is larger than 1000 bytes (after decompression) and was not read.");
    }

    // A broken compressed answer fails with a description as well.
    headers = {{"Content-Encoding", "deflate"}};
    server.answer(200, "not compressed at all", "application/octet-stream", headers);
    QCOMPARE(failure_of(server.url(), "get_user"),
             server.url().mid(7).prepend("The answer from ") +
                 " is compressed in a way that cannot be decoded.");
}

void TestCloudClient::writes_nothing_to_stdout_or_stderr() {
    ScriptedServer echo;
    echo.answer(500, ("echo " + token + " " + anon_key + " some clip").toStdString(), "text/plain");
    RawSocket refused(false);

    CapturedOutput output;
    for (const QString& url : {echo.url(), refused.url(), QString("https://nosuch.invalid")})
        for (const QString& name : all_operations)
            failure_of(url, name);
    SupabaseClient unset(std::nullopt, std::nullopt);
    QVERIFY_THROWS_EXCEPTION(CloudError, unset.get_user(token));
    QCOMPARE(output.finish(), QByteArray());
}

void TestCloudClient::reads_rows_from_json_data() {
    QTest::addColumn<QString>("json"); // one JSON value
    QTest::addColumn<bool>("read");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("created_at");
    QTest::addColumn<QString>("client_id");

    QTest::newRow("a whole row")
        << QString(R"({"id":42,"content":"a","created_at":"2026-12-17T10:00:00.5+00:00",)"
                   R"("client_id":"%1","user_id":"u-1"})")
               .arg(client_ids[0])
        << true << qint64(42) << "a"
        << "2026-12-17T10:00:00.5+00:00" << client_ids[0];
    QTest::newRow("only an id") << R"({"id":3})" << true << qint64(3) << ""
                                << ""
                                << "";
    QTest::newRow("a whole number written with a fraction")
        << R"({"id":7.0})" << true << qint64(7) << ""
        << ""
        << "";
    QTest::newRow("the largest number a double holds exactly")
        << R"({"id":9007199254740991})" << true << Q_INT64_C(9007199254740991) << ""
        << ""
        << "";
    // 2^54 + 1: as a double, another id.
    QTest::newRow("a number past that") << R"({"id":18014398509481985})" << false << qint64(0) << ""
                                        << ""
                                        << "";
    QTest::newRow("far out of range") << R"({"id":1e20})" << false << qint64(0) << ""
                                      << ""
                                      << "";
    QTest::newRow("a fraction") << R"({"id":1.5})" << false << qint64(0) << ""
                                << ""
                                << "";
    QTest::newRow("text beyond a double") << R"({"id":"9007199254740993","content":"b"})" << true
                                          << Q_INT64_C(9007199254740993) << "b"
                                          << ""
                                          << "";
    QTest::newRow("the largest bigint as text")
        << R"({"id":"9223372036854775807"})" << true << std::numeric_limits<qint64>::max() << ""
        << ""
        << "";
    QTest::newRow("text out of range")
        << R"({"id":"9223372036854775808"})" << false << qint64(0) << ""
        << ""
        << "";
    QTest::newRow("a fraction as text") << R"({"id":"1.5"})" << false << qint64(0) << ""
                                        << ""
                                        << "";
    QTest::newRow("text, not a number") << R"({"id":"12abc"})" << false << qint64(0) << ""
                                        << ""
                                        << "";
    QTest::newRow("no id") << R"({"content":"x"})" << false << qint64(0) << ""
                           << ""
                           << "";
    QTest::newRow("a null id") << R"({"id":null})" << false << qint64(0) << ""
                               << ""
                               << "";
    QTest::newRow("a boolean id") << R"({"id":true})" << false << qint64(0) << ""
                                  << ""
                                  << "";
    QTest::newRow("an array") << R"([{"id":1}])" << false << qint64(0) << ""
                              << ""
                              << "";
    QTest::newRow("a number") << "1" << false << qint64(0) << ""
                              << ""
                              << "";
}

void TestCloudClient::reads_rows_from_json() {
    QFETCH(QString, json);
    QFETCH(bool, read);
    QFETCH(qint64, id);
    QFETCH(QString, content);
    QFETCH(QString, created_at);
    QFETCH(QString, client_id);

    // Wrapped in an array so that any JSON value parses.
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + json + "]").toUtf8());
    QVERIFY(doc.isArray());
    const std::optional<HistoryRecord> record = history_record_from_json(doc.array().at(0));
    QCOMPARE(record.has_value(), read);
    if (!record)
        return;
    QCOMPARE(record->id, id);
    QCOMPARE(record->content, content);
    QCOMPARE(record->created_at, created_at);
    QCOMPARE(record->client_id, client_id);
}

void TestCloudClient::reads_back_clips_stored_before_data() {
    // Of the clips one, two, three (client_ids, in that order): which the insert's answer holds,
    // in the answer's order, and which the read-back finds. Rows stored now get id 100 + i, rows
    // stored before 10 + i.
    QTest::addColumn<QList<int>>("answered");
    QTest::addColumn<QList<int>>("found");
    QTest::addColumn<QList<qint64>>("ids"); // of the rows given, in the clips' order

    using I = QList<int>;
    using L = QList<qint64>;
    QTest::newRow("all stored now") << I{0, 1, 2} << I{} << L{100, 101, 102};
    QTest::newRow("all stored now, answered in another order")
        << I{2, 0, 1} << I{} << L{100, 101, 102};
    QTest::newRow("one stored before") << I{0, 2} << I{1} << L{100, 11, 102};
    QTest::newRow("all stored before") << I{} << I{2, 0, 1} << L{10, 11, 12};
    // Stored before and deleted since (or not the user's to see): no row for it.
    QTest::newRow("one gone meanwhile") << I{0} << I{2} << L{100, 12};
}

// The insert's answer holds only the rows it stored: a clip whose client id the backend holds
// already (an earlier try whose answer was lost) is read back by its id, and every clip gets its
// row in the clips' order.
void TestCloudClient::reads_back_clips_stored_before() {
    QFETCH(QList<int>, answered);
    QFETCH(QList<int>, found);
    QFETCH(QList<qint64>, ids);

    const QStringList texts = {"one", "two", "three"};
    const auto rows_of = [&](const QList<int>& clips, qint64 first_id) {
        QJsonArray rows;
        for (int i : clips)
            rows.append(QJsonObject{{"id", first_id + i},
                                    {"content", texts[i]},
                                    {"created_at", QString("2026-12-17T10:00:0%1+00:00").arg(i)},
                                    {"client_id", client_ids[i]}});
        return QJsonDocument(rows).toJson(QJsonDocument::Compact).toStdString();
    };
    ScriptedServer server;
    server.respond([&](const Recorded& request, httplib::Response& response) {
        response.status = request.method == "POST" ? 201 : 200;
        response.set_content(request.method == "POST" ? rows_of(answered, 100) : rows_of(found, 10),
                             "application/json");
        return true;
    });
    SupabaseClient client(server.url(), anon_key);
    client.authorize_requests(token);
    QList<NewClip> clips;
    for (int i = 0; i < texts.size(); ++i)
        clips.append({texts[i], client_ids[i]});

    const QList<HistoryRecord> records = client.insert_clips("u-1", clips);

    QList<qint64> given;
    for (const HistoryRecord& record : records) {
        given << record.id;
        // Each row is its clip's, whichever answer brought it.
        const int i = client_ids.indexOf(record.client_id);
        QVERIFY2(i >= 0, qPrintable(record.client_id));
        QCOMPARE(record.content, texts[i]);
        QCOMPARE(record.created_at, QString("2026-12-17T10:00:0%1+00:00").arg(i));
    }
    QCOMPARE(given, ids);

    QStringList left_out;
    for (int i = 0; i < texts.size(); ++i)
        if (!answered.contains(i))
            left_out << client_ids[i];
    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(left_out.isEmpty() ? 1 : 2));
    QCOMPARE(QString::fromStdString(requests[0].method), QString("POST"));
    if (left_out.isEmpty())
        return;
    // Only the clips the answer left out, in the clips' order.
    const Recorded& read_back = requests[1];
    QCOMPARE(QString::fromStdString(read_back.method), QString("GET"));
    QCOMPARE(QString::fromStdString(read_back.target), read_back_target(left_out));
    QCOMPARE(header_of(read_back, "Authorization"), "Bearer " + token);
    QCOMPARE(header_of(read_back, "apikey"), anon_key);
    QVERIFY(read_back.body.empty());
}

void TestCloudClient::without_a_client_id_column_sends_clips_without_ids_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer"); // to the insert with client ids
    QTest::addColumn<bool>("falls_back");

    QTest::newRow("PostgREST: no such column in its schema cache")
        << 400
        << R"({"code":"PGRST204","details":null,"hint":null,"message":"Could not find the 'client_id' column of 'clipboard_history' in the schema cache"})"
        << true;
    QTest::newRow("PostgreSQL: undefined column")
        << 400
        << R"({"code":"42703","details":null,"hint":null,"message":"column \"client_id\" of relation \"clipboard_history\" does not exist"})"
        << true;
    // Refusals that are not about the column stay failures, and ids go with the next insert.
    QTest::newRow("a refusal that names no client_id")
        << 403
        << R"({"code":"42501","details":null,"hint":null,"message":"new row violates row-level security policy"})"
        << false;
    QTest::newRow("a server error that names client_id")
        << 500 << R"({"message":"could not index client_id: out of disk space"})" << false;
}

// A project whose schema predates client ids: the clips go as before, without ids, from the
// first refusal on; nothing is lost and nothing fails.
void TestCloudClient::without_a_client_id_column_sends_clips_without_ids() {
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(bool, falls_back);

    ScriptedServer server;
    server.respond([&](const Recorded& request, httplib::Response& response) {
        if (QString::fromStdString(request.target).contains("on_conflict")) {
            response.status = status;
            response.set_content(answer.toStdString(), "application/json");
        } else {
            // The whole rows, as PostgREST gives them without select: no client_id among them.
            const QJsonArray clips =
                QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).array();
            QJsonArray rows;
            for (int i = 0; i < clips.size(); ++i)
                rows.append(QJsonObject{{"id", 5 + i},
                                        {"user_id", "u-1"},
                                        {"content", clips[i].toObject().value("content")},
                                        {"created_at", "2026-12-17T10:00:00+00:00"}});
            response.status = 201;
            response.set_content(QJsonDocument(rows).toJson(QJsonDocument::Compact).toStdString(),
                                 "application/json");
        }
        return true;
    });
    SupabaseClient client(server.url(), anon_key);
    client.authorize_requests(token);
    const QList<NewClip> clips = {{"one", client_ids[0]}, {"two", client_ids[1]}};

    for (int round = 0; round < 2; ++round) {
        try {
            const QList<HistoryRecord> records = client.insert_clips("u-1", clips);
            QVERIFY2(falls_back, "the insert did not fail");
            QCOMPARE(records.size(), 2);
            QCOMPARE(records[0].id, 5);
            QCOMPARE(records[0].content, QString("one"));
            QCOMPARE(records[1].id, 6);
            QCOMPARE(records[1].content, QString("two"));
        } catch (const CloudError& error) {
            QVERIFY2(!falls_back, qPrintable(error.description()));
            QCOMPARE(error.description(),
                     json_object(answer.toStdString()).value("message").toString());
        }
    }

    const auto requests = server.requests();
    QStringList targets;
    for (const Recorded& request : requests)
        targets << QString::fromStdString(request.target);
    const QString with_ids = "/rest/v1/clipboard_history?on_conflict=client_id&select=id,content,"
                             "created_at,client_id,sealed";
    const QString without_ids = "/rest/v1/clipboard_history";
    // Once the backend has said it has no such column, the client stops asking.
    QCOMPARE(targets, falls_back ? QStringList({with_ids, without_ids, without_ids})
                                 : QStringList({with_ids, with_ids}));
    for (const Recorded& request : requests) {
        const QJsonArray rows =
            QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).array();
        QCOMPARE(rows.size(), 2);
        const bool ids_sent = request.target.find("on_conflict") != std::string::npos;
        QCOMPARE(rows[0].toObject().contains("client_id"), ids_sent);
        QCOMPARE(header_of(request, "Prefer"),
                 ids_sent ? QString("return=representation,resolution=ignore-duplicates")
                          : QString("return=representation"));
    }
}

// Log-out and the window's closing cancel a call from the GUI thread while the worker waits in
// it: the call ends soon, not at its time-out, and so does any call until the next one starts.
void TestCloudClient::cancel_ends_a_call_that_waits_for_its_answer() {
    ScriptedServer server;
    server.answer(200, "[]");
    server.hold(true);
    SupabaseClient client(server.url(), anon_key); // a minute's time-out
    client.authorize_requests(token);
    std::optional<CloudError> failure;
    std::thread call([&] {
        try {
            client.select_history();
        } catch (const CloudError& error) {
            failure = error;
        }
    });
    // The request has reached the server, which keeps it waiting.
    QDeadlineTimer arrived(10000);
    while (server.requests().empty() && !arrived.hasExpired())
        QThread::msleep(5);
    QCOMPARE(server.requests().size(), size_t(1));

    QElapsedTimer since_cancel;
    since_cancel.start();
    client.cancel_calls();
    call.join();
    const qint64 took = since_cancel.elapsed();
    qInfo("the call ended %lld ms after cancel_calls()", qlonglong(took));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), CloudFailure::Network);
    QCOMPARE(failure->description(), QString("The request was cancelled."));
    // curl asks whether to go on about once a second while nothing arrives.
    QVERIFY2(took < 3000, qPrintable(QString::number(took)));

    // Until the caller starts its next call, the client sends nothing.
    server.hold(false);
    QVERIFY_THROWS_EXCEPTION(CloudError, client.select_history());
    QCOMPARE(server.requests().size(), size_t(1));
    client.clear_cancel();
    QVERIFY(client.select_history().isEmpty());
    QCOMPARE(server.requests().size(), size_t(2));
}

void TestCloudClient::clock_decides_when_the_token_is_renewed_data() {
    QTest::addColumn<qint64>("exp");   // of the access token; 0: it states none
    QTest::addColumn<qint64>("now");   // what the client's clock says
    QTest::addColumn<bool>("refresh"); // whether the client has a refresh token
    QTest::addColumn<bool>("renewed");
    QTest::addColumn<qint64>("life"); // from iat to exp; 0: the token states no iat

    // Far from the machine's own clock either way: only the client's clock can decide.
    const qint64 ahead = 4102444800; // 2100-01-01
    const qint64 behind = 946684800; // 2000-01-01
    QTest::newRow("61 s left") << ahead << ahead - 61 << true << false << qint64(0);
    QTest::newRow("60 s left: the margin") << ahead << ahead - 60 << true << true << qint64(0);
    QTest::newRow("an hour's token, 61 s left")
        << ahead << ahead - 61 << true << false << qint64(3600);
    QTest::newRow("an hour's token, 60 s left")
        << ahead << ahead - 60 << true << true << qint64(3600);
    // Shorter than the margin: due once half its life has passed, not from the start.
    QTest::newRow("10 s token, 4 s old") << ahead << ahead - 6 << true << false << qint64(10);
    QTest::newRow("10 s token, 5 s old") << ahead << ahead - 5 << true << true << qint64(10);
    QTest::newRow("expired an hour ago") << ahead << ahead + 3600 << true << true << qint64(0);
    QTest::newRow("long past by the machine's clock, an hour left by the client's")
        << behind << behind - 3600 << true << false << qint64(0);
    QTest::newRow("no expiry stated") << qint64(0) << ahead << true << false << qint64(0);
    QTest::newRow("expired, no refresh token")
        << ahead << ahead + 3600 << false << false << qint64(0);
}

// Before a call, the client renews a token that expires within the margin by its own clock.
void TestCloudClient::clock_decides_when_the_token_is_renewed() {
    QFETCH(qint64, exp);
    QFETCH(qint64, now);
    QFETCH(bool, refresh);
    QFETCH(bool, renewed);
    QFETCH(qint64, life);

    ScriptedServer server;
    server.answer(200, "[]");
    server.respond([](const Recorded& request, httplib::Response& response) {
        if (request.target.rfind("/auth/v1/token", 0) != 0)
            return false;
        response.status = 200;
        response.set_content(R"({"access_token":"access-2","refresh_token":"refresh-2"})",
                             "application/json");
        return true;
    });
    SupabaseClientOptions options;
    options.clock = [now] {
        return now;
    };
    SupabaseClient client(server.url(), anon_key, options);
    const QString access = jwt_expiring_at(exp, life ? exp - life : 0);
    client.authorize_requests(access);
    QList<SessionTokens> pairs;
    if (refresh)
        client.set_refresh_token("refresh-1",
                                 [&pairs](const SessionTokens& tokens) { pairs << tokens; });

    QVERIFY(client.select_history().isEmpty());

    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(renewed ? 2 : 1));
    QCOMPARE(pairs.size(), renewed ? 1 : 0);
    const Recorded& select = requests.back();
    QVERIFY(select.target.rfind("/rest/v1/clipboard_history?", 0) == 0);
    QCOMPARE(header_of(select, "Authorization"),
             "Bearer " + (renewed ? QString("access-2") : access));
    if (!renewed)
        return;
    QCOMPARE(QString::fromStdString(requests[0].target),
             QString("/auth/v1/token?grant_type=refresh_token"));
    QCOMPARE(json_object(requests[0].body).value("refresh_token").toString(), QString("refresh-1"));
    QCOMPARE(pairs[0].access_token, QString("access-2"));
}

// A backend that hands out tokens already due (a life of a second or two): the client renews
// before a call at most every 5 s by its clock, but always after a call refused as expired.
void TestCloudClient::renewals_due_come_five_seconds_apart() {
    qint64 now = 4102444800;
    int renewals = 0;
    bool refuse_next_call = false;
    ScriptedServer server;
    server.respond([&](const Recorded& request, httplib::Response& response) {
        if (request.target.rfind("/auth/v1/token", 0) == 0) {
            ++renewals;
            response.status = 200;
            const QJsonObject pair{
                {"access_token", jwt_expiring_at(now + 1, now - 1)},
                {"refresh_token", QStringLiteral("refresh-%1").arg(renewals + 1)}};
            response.set_content(QJsonDocument(pair).toJson().toStdString(), "application/json");
            return true;
        }
        if (std::exchange(refuse_next_call, false)) {
            response.status = 401;
            response.set_content(R"({"code":"PGRST303","message":"JWT expired"})",
                                 "application/json");
            return true;
        }
        response.status = 200;
        response.set_content("[]", "application/json");
        return true;
    });
    SupabaseClientOptions options;
    options.clock = [&now] {
        return now;
    };
    SupabaseClient client(server.url(), anon_key, options);
    client.authorize_requests(jwt_expiring_at(now + 1, now - 1));
    client.set_refresh_token("refresh-1", [](const SessionTokens&) {});

    QList<int> seen; // renewals after each second's call
    for (int second = 0; second < 12; ++second) {
        QVERIFY(client.select_history().isEmpty());
        seen << renewals;
        ++now;
    }
    QCOMPARE(seen, (QList<int>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3}));
    // The idle renewal asks the same.
    QVERIFY(!client.renew_session_when_due());
    now += 4;
    QVERIFY(client.renew_session_when_due());
    QCOMPARE(renewals, 4);
    // A call refused for an expired token renews at once, once, and is sent again.
    refuse_next_call = true;
    QVERIFY(client.select_history().isEmpty());
    QCOMPARE(renewals, 5);
}

void TestCloudClient::checks_a_project_data() {
    QTest::addColumn<int>("settings_status");
    QTest::addColumn<QString>("settings_body");
    QTest::addColumn<int>("status_status"); // of the setup check's RPC; 0: never asked
    QTest::addColumn<QString>("status_body");
    QTest::addColumn<int>("table_status"); // of the table's read; 0: never asked
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QString>("detail"); // a part of it
    QTest::addColumn<bool>("encryption");

    using R = ProjectCheck::Result;
    const QString settings = R"({"external":{"email":true},"disable_signup":false})";
    const QString all = R"({"table":true,"realtime":true,"keyset_index":true,"client_id":true})";
    const QString no_function = R"({"code":"PGRST202","message":"Could not find the function"})";
    QTest::newRow("ready") << 200 << settings << 200 << all << 0 << int(R::Ready) << QStringList()
                           << "" << false;
    QTest::newRow("ready, with encryption")
        << 200 << settings << 200
        << R"({"table":true,"realtime":true,"keyset_index":true,"client_id":true,)"
           R"("encryption":true})"
        << 0 << int(R::Ready) << QStringList() << "" << true;
    QTest::newRow("Realtime missing")
        << 200 << settings << 200
        << R"({"table":true,"realtime":false,"keyset_index":true,"client_id":true})" << 0
        << int(R::SchemaIncomplete) << QStringList{"realtime"} << "" << false;
    QTest::newRow("everything but the table")
        << 200 << settings << 200 << R"({"table":true})" << 0 << int(R::SchemaIncomplete)
        << QStringList{"realtime", "keyset_index", "client_id"} << "" << false;
    QTest::newRow("table gone, check still there")
        << 200 << settings << 200
        << R"({"table":false,"realtime":false,"keyset_index":false,"client_id":false})" << 0
        << int(R::TableMissing) << QStringList() << "" << false;
    QTest::newRow("nothing set up") << 200 << settings << 404 << no_function << 404
                                    << int(R::TableMissing) << QStringList() << "" << false;
    QTest::newRow("set up by an older version")
        << 200 << settings << 404 << no_function << 401 << int(R::SchemaIncomplete)
        << QStringList{"setup_status"} << "" << false;
    QTest::newRow("key refused") << 401 << R"({"message":"Invalid API key"})" << 0 << "" << 0
                                 << int(R::KeyRefused) << QStringList() << "Invalid API key"
                                 << false;
    QTest::newRow("no Auth there") << 404 << "<html>Not Found</html>" << 0 << "" << 0
                                   << int(R::NotSupabase) << QStringList() << "HTTP 404" << false;
    QTest::newRow("settings not JSON")
        << 200 << "<html>a web site</html>" << 0 << "" << 0 << int(R::NotSupabase) << QStringList()
        << "a web site" << false;
    QTest::newRow("server in trouble")
        << 503 << R"({"message":"upstream unavailable"})" << 0 << "" << 0 << int(R::NoAnswer)
        << QStringList() << "upstream unavailable" << false;
    QTest::newRow("check answers no object") << 200 << settings << 200 << "[]" << 0
                                             << int(R::NotSupabase) << QStringList() << "" << false;
}

// What the check asks, and what each answer makes of the project. Every request carries the
// key as the API key and the bearer, and no description repeats it.
void TestCloudClient::checks_a_project() {
    QFETCH(int, settings_status);
    QFETCH(QString, settings_body);
    QFETCH(int, status_status);
    QFETCH(QString, status_body);
    QFETCH(int, table_status);
    QFETCH(int, result);
    QFETCH(QStringList, missing);
    QFETCH(QString, detail);
    QFETCH(bool, encryption);

    ScriptedServer server;
    server.respond([&](const Recorded& request, httplib::Response& response) {
        const auto answer = [&response](int status, const QString& body) {
            response.status = status;
            response.set_content(body.toStdString(), "application/json");
            return true;
        };
        if (request.target == "/auth/v1/settings")
            return answer(settings_status, settings_body);
        if (request.target == "/rest/v1/rpc/clipboard_history_setup_status")
            return answer(status_status, status_body);
        if (request.target == "/rest/v1/clipboard_history?select=id&limit=1")
            return answer(table_status, R"({"code":"42501","message":"permission denied"})");
        if (request.target.find("/rest/v1/clipboard_history?select=id,content") == 0)
            return answer(200, "[]");
        return answer(418, "unexpected request");
    });
    SupabaseClient client(server.url(), anon_key);
    const ProjectCheck check = client.check_project();
    QCOMPARE(int(check.result), result);
    QCOMPARE(check.missing, missing);
    QCOMPARE(check.encryption, encryption);
    QVERIFY2(check.detail.contains(detail), qPrintable(check.detail));
    QVERIFY(!check.detail.contains(anon_key));

    QStringList asked;
    for (const Recorded& request : server.requests()) {
        asked << QString::fromStdString(request.method + " " + request.target);
        QCOMPARE(header_of(request, "apikey"), anon_key);
        QCOMPARE(header_of(request, "Authorization"), "Bearer " + anon_key);
    }
    QStringList expected{"GET /auth/v1/settings"};
    if (status_status)
        expected << "POST /rest/v1/rpc/clipboard_history_setup_status";
    if (table_status)
        expected << "GET /rest/v1/clipboard_history?select=id&limit=1";
    QCOMPARE(asked, expected);

    // A project whose setup the check read: the client's reads name the sealed column only
    // where the project has it, and none is refused for it.
    if (result != int(ProjectCheck::Result::Ready))
        return;
    client.authorize_requests(token);
    QVERIFY(client.select_history().isEmpty());
    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(expected.size() + 1));
    QCOMPARE(QString::fromStdString(requests.back().target)
                 .contains("select=id,content,created_at,sealed&"),
             encryption);
}

void TestCloudClient::checks_no_project_it_must_not_data() {
    QTest::addColumn<QString>("url"); // "server": the scripted server's address
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("detail");

    using R = ProjectCheck::Result;
    const auto jwt = [](const QByteArray& claims) {
        const auto part = [](const QByteArray& json) {
            return json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        };
        return QString::fromLatin1(part(R"({"alg":"HS256","typ":"JWT"})") + '.' + part(claims) +
                                   ".c2lnbmF0dXJl");
    };
    QTest::newRow("no address") << "" << anon_key << int(R::BadAddress) << "Paste the project's";
    QTest::newRow("not an address")
        << "project.supabase.co" << anon_key << int(R::BadAddress) << "expected https://";
    QTest::newRow("plain http elsewhere")
        << "http://example.com" << anon_key << int(R::BadAddress) << "only for this computer";
    QTest::newRow("no key") << "server"
                            << "  " << int(R::BadKey) << "anon (public) key";
    QTest::newRow("service key") << "server" << jwt(R"({"role":"service_role","iss":"supabase"})")
                                 << int(R::BadKey) << "service_role";
    QTest::newRow("secret key") << "server"
                                << "sb_secret_0123456789abcdef" << int(R::BadKey) << "service_role";
    QTest::newRow("key with a line break") << "server"
                                           << "anon\nkey" << int(R::BadKey) << "line breaks";
}

// Addresses the program must not use and keys that must not leave the dashboard are refused
// before anything is sent.
void TestCloudClient::checks_no_project_it_must_not() {
    QFETCH(QString, url);
    QFETCH(QString, key);
    QFETCH(int, result);
    QFETCH(QString, detail);

    ScriptedServer server;
    const ProjectCheck check =
        SupabaseClient(url == "server" ? server.url() : url, key.replace("\\n", "\n"))
            .check_project();
    QCOMPARE(int(check.result), result);
    QVERIFY2(check.detail.contains(detail), qPrintable(check.detail));
    QVERIFY(server.requests().empty());
}

// A sealed row keeps its sealed form, byte for byte; a value that is no bytea text still gives the
// row, as one that cannot be opened, rather than losing it or passing it off as plain.
void TestCloudClient::reads_sealed_rows_data() {
    QTest::addColumn<QString>("sealed"); // the member as the row has it; empty: no member
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray unreadable = HistoryRecord::unreadable_sealed();
    QTest::newRow("sealed") << R"("sealed":"\\x01ff00")" << QByteArray("\x01\xff\x00", 3);
    QTest::newRow("upper case hex") << R"("sealed":"\\x01FF")" << QByteArray("\x01\xff", 2);
    QTest::newRow("null: plain") << R"("sealed":null)" << QByteArray();
    QTest::newRow("absent: plain") << "" << QByteArray();
    QTest::newRow("hex without \\x") << R"("sealed":"01ff")" << unreadable;
    QTest::newRow("an odd number of digits") << R"("sealed":"\\x01f")" << unreadable;
    QTest::newRow("not hex") << R"("sealed":"\\xzz")" << unreadable;
    QTest::newRow("no bytes") << R"("sealed":"\\x")" << unreadable;
    QTest::newRow("a number") << R"("sealed":5)" << unreadable;
    QTest::newRow("an object") << R"("sealed":{})" << unreadable;
}

void TestCloudClient::reads_sealed_rows() {
    QFETCH(QString, sealed);
    QFETCH(QByteArray, bytes);

    const QString row =
        R"({"id":4,"content":"","created_at":"2026-12-17T10:00:00+00:00","client_id":")" +
        client_ids[0] + '"' + (sealed.isEmpty() ? QString() : ',' + sealed) + '}';
    ScriptedServer server;
    SupabaseClient client(server.url(), anon_key);
    client.authorize_requests(token);
    // Read, and given back by an insert.
    server.answer(200, ('[' + row + ']').toStdString());
    const QList<HistoryRecord> read = client.select_history();
    server.answer(201, ('[' + row + ']').toStdString());
    const QList<HistoryRecord> stored = client.insert_clips("u-1", {{"x", client_ids[0]}});
    for (const QList<HistoryRecord>& records : {read, stored}) {
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].id, 4);
        QCOMPARE(records[0].content, QString());
        QCOMPARE(records[0].sealed, bytes);
        QCOMPARE(records[0].is_sealed(), !bytes.isEmpty());
        QCOMPARE(records[0].sealed_unreadable(), bytes == HistoryRecord::unreadable_sealed());
    }
}

void TestCloudClient::without_a_sealed_column_reads_and_stores_as_before_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer"); // to a request that names the sealed column
    QTest::addColumn<bool>("falls_back");

    QTest::newRow("PostgreSQL: undefined column")
        << 400
        << R"({"code":"42703","details":null,"hint":null,"message":"column clipboard_history.sealed does not exist"})"
        << true;
    QTest::newRow("PostgREST: not in its schema cache")
        << 400
        << R"({"code":"PGRST204","details":null,"hint":null,"message":"Could not find the 'sealed' column of 'clipboard_history' in the schema cache"})"
        << true;
    // Refusals about something else stay failures, and the column is asked for again.
    QTest::newRow("a check that names the column")
        << 400
        << R"({"code":"23514","details":null,"hint":null,"message":"new row for relation \"clipboard_history\" violates check constraint \"clipboard_history_sealed_length\""})"
        << false;
    QTest::newRow("a server error that names it")
        << 503 << R"({"message":"column clipboard_history.sealed does not exist yet"})" << false;
}

// A project set up before encryption: reads and plain clips work as they did, one refused request
// later, and a sealed clip fails rather than being stored as plain text.
void TestCloudClient::without_a_sealed_column_reads_and_stores_as_before() {
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(bool, falls_back);

    ScriptedServer server;
    server.respond([&](const Recorded& request, httplib::Response& response) {
        if (request.target.find("sealed") != std::string::npos ||
            request.body.find("sealed") != std::string::npos) {
            response.status = status;
            response.set_content(answer.toStdString(), "application/json");
            return true;
        }
        // The rows it was sent, or one stored row: no sealed member in either.
        QJsonArray rows;
        const QJsonArray sent =
            QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).array();
        for (const QJsonValue& clip : sent)
            rows.append(QJsonObject{{"id", 5 + rows.size()},
                                    {"content", clip.toObject().value("content")},
                                    {"created_at", "2026-12-17T10:00:00+00:00"},
                                    {"client_id", clip.toObject().value("client_id")}});
        if (sent.isEmpty())
            rows.append(QJsonObject{
                {"id", 1}, {"content", "plain"}, {"created_at", "2026-12-17T09:00:00+00:00"}});
        response.status = request.method == "POST" ? 201 : 200;
        response.set_content(QJsonDocument(rows).toJson(QJsonDocument::Compact).toStdString(),
                             "application/json");
        return true;
    });
    // The targets up to their select list.
    const auto targets = [&server](size_t from) {
        QStringList seen;
        const auto requests = server.requests();
        for (size_t i = from; i < requests.size(); ++i) {
            const QString target = QString::fromStdString(requests[i].target);
            seen << target.left(target.indexOf('&', target.indexOf("select=")));
        }
        return seen;
    };
    const QString history = "/rest/v1/clipboard_history";
    const QString insert = history + "?on_conflict=client_id";

    // The first call a client makes may be a read or an insert.
    for (const bool read_first : {true, false}) {
        const size_t before = server.requests().size();
        SupabaseClient client(server.url(), anon_key);
        client.authorize_requests(token);
        for (int round = 0; round < 2; ++round) {
            try {
                if (read_first) {
                    const QList<HistoryRecord> rows = client.select_history();
                    QCOMPARE(rows.size(), 1);
                    QCOMPARE(rows[0].content, QString("plain"));
                    QVERIFY(!rows[0].is_sealed());
                    QVERIFY(client.select_history_since(QDateTime::currentDateTimeUtc(), 10));
                } else {
                    const QList<HistoryRecord> rows =
                        client.insert_clips("u-1", {{"one", client_ids[0]}});
                    QCOMPARE(rows.size(), 1);
                    QCOMPARE(rows[0].content, QString("one"));
                    QCOMPARE(rows[0].client_id, client_ids[0]);
                }
                QVERIFY2(falls_back, "the call did not fail");
            } catch (const CloudError& error) {
                QVERIFY2(!falls_back, qPrintable(error.description()));
                QCOMPARE(error.description(),
                         json_object(answer.toStdString()).value("message").toString());
            }
        }
        const QString with = read_first ? history + "?select=id,content,created_at,sealed"
                                        : insert + "&select=id,content,created_at,client_id,sealed";
        const QString without = read_first ? history + "?select=id,content,created_at"
                                           : insert + "&select=id,content,created_at,client_id";
        // Once told, the client stops asking for the column.
        const QStringList expected = !falls_back ? QStringList{with, with}
                                     : read_first
                                         ? QStringList{with, without, without, without, without}
                                         : QStringList{with, without, without};
        QCOMPARE(targets(before), expected);
        if (!falls_back)
            continue;
        // A sealed clip is never stored as text.
        const size_t sealed_at = server.requests().size();
        const std::optional<CloudError> refused = [&]() -> std::optional<CloudError> {
            try {
                client.insert_clips("u-1", {{"two", client_ids[1], QByteArray(60, '\x01')}});
            } catch (const CloudError& error) {
                return error;
            }
            return std::nullopt;
        }();
        QVERIFY(refused);
        const auto requests = server.requests();
        QCOMPARE(requests.size(), sealed_at + 1);
        QVERIFY(requests.back().body.find("two") == std::string::npos);
    }
}

void TestCloudClient::sends_key_row_and_reseal_requests_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QJsonObject>("body"); // empty: no body
    QTest::addColumn<QString>("prefer");

    QTest::newRow("fetch key row")
        << "fetch_key_row"
        << "GET"
        << "/rest/v1/clipboard_keys?user_id=eq.u-1&select=key_id,wrapped_key,salt,ops_limit,"
           "mem_limit,algorithm"
        << QJsonObject() << "";
    // One row per user: the first write inserts it, a new passphrase rewraps over it.
    QTest::newRow("put key row") << "put_key_row"
                                 << "POST"
                                 << "/rest/v1/clipboard_keys?on_conflict=user_id"
                                 << key_row().to_json()
                                 << "resolution=merge-duplicates,return=minimal";
    QTest::newRow("delete key row")
        << "delete_key_row"
        << "DELETE"
        << "/rest/v1/clipboard_keys?user_id=eq.u-1" << QJsonObject() << "";
    const QJsonArray rows{
        QJsonObject{{"id", 5}, {"content", ""}, {"sealed", "\\x0102ff"}},
        QJsonObject{{"id", 6}, {"content", "opened"}, {"sealed", QJsonValue::Null}}};
    QTest::newRow("reseal") << "reseal"
                            << "POST"
                            << "/rest/v1/rpc/clipboard_history_reseal"
                            << QJsonObject{{"rows", rows}} << "";
}

void TestCloudClient::sends_key_row_and_reseal_requests() {
    QFETCH(QString, name);
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QJsonObject, body);
    QFETCH(QString, prefer);

    ScriptedServer server;
    server.answer(200, name == "fetch_key_row" ? "[]" : name == "reseal" ? "2" : "");
    SupabaseClient client(server.url(), anon_key);
    // The key row is the token's user's.
    const QString jwt = jwt_expiring_at(0);
    client.authorize_requests(jwt);
    if (name == "fetch_key_row")
        QVERIFY(!client.fetch_key_row());
    else if (name == "put_key_row")
        client.put_key_row(key_row());
    else if (name == "delete_key_row")
        client.delete_key_row();
    else
        QCOMPARE(client.reseal({{5, "sealing drops this text", QByteArray("\x01\x02\xff", 3)},
                                {6, "opened", {}}}),
                 2);

    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(1));
    const Recorded& request = requests.front();
    QCOMPARE(QString::fromStdString(request.method), method);
    QCOMPARE(QString::fromStdString(request.target), target);
    QCOMPARE(header_of(request, "Authorization"), "Bearer " + jwt);
    QCOMPARE(header_of(request, "apikey"), anon_key);
    QCOMPARE(header_of(request, "Prefer"), prefer);
    QCOMPARE(json_object(request.body), body);
    QCOMPARE(request.body.empty(), body.isEmpty());
}

void TestCloudClient::reads_key_row_and_reseal_answers_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer");
    // "none", "row", "done", a number of rows, or "fails" and the failure's kind.
    QTest::addColumn<QString>("outcome");

    const QString row =
        QString::fromUtf8(QJsonDocument(key_row().to_json()).toJson(QJsonDocument::Compact));
    QTest::newRow("no key row") << "fetch_key_row" << 200 << "[]"
                                << "none";
    QTest::newRow("a key row, with the server's columns")
        << "fetch_key_row" << 200
        << "[" + row.chopped(1) + R"(,"user_id":"u-1","updated_at":"2026-12-17T10:00:00+00:00"}])"
        << "row";
    QTest::newRow("a key row without its salt")
        << "fetch_key_row" << 200 << R"([{"key_id":"0b6f3c1e-5a2d-4e8f-9c7b-1d2e3f4a5b6c"}])"
        << "fails Other";
    QTest::newRow("two key rows") << "fetch_key_row" << 200 << "[" + row + "," + row + "]"
                                  << "fails Other";
    QTest::newRow("key rows not as rows") << "fetch_key_row" << 200 << row << "fails Other";
    QTest::newRow("key row stored") << "put_key_row" << 201 << ""
                                    << "done";
    // The table keeps the key id of its row: a second computer's new key must not replace it.
    QTest::newRow("another key id held")
        << "put_key_row" << 400
        << R"({"code":"23514","details":null,"hint":"Delete the row before storing a key with another key id.","message":"the key row already holds another key"})"
        << "fails KeyTaken";
    QTest::newRow("key row refused by its policy")
        << "put_key_row" << 403
        << R"({"code":"42501","message":"new row violates row-level security policy for table \"clipboard_keys\""})"
        << "fails Other";
    QTest::newRow("key row, server busy") << "put_key_row" << 503 << ""
                                          << "fails Server";
    QTest::newRow("key row deleted") << "delete_key_row" << 204 << ""
                                     << "done";
    QTest::newRow("rows resealed") << "reseal" << 200 << "3"
                                   << "3";
    QTest::newRow("none resealed") << "reseal" << 200 << "0"
                                   << "0";
    QTest::newRow("reseal answers nothing") << "reseal" << 200 << ""
                                            << "fails Other";
    QTest::newRow("reseal answers text") << "reseal" << 200 << R"("3")"
                                         << "fails Other";
    QTest::newRow("reseal answers a fraction") << "reseal" << 200 << "1.5"
                                               << "fails Other";
    QTest::newRow("reseal answers a negative number") << "reseal" << 200 << "-1"
                                                      << "fails Other";
    QTest::newRow("a reseal refused by a check")
        << "reseal" << 400
        << R"({"code":"23514","message":"new row for relation \"clipboard_history\" violates check constraint \"clipboard_history_sealed_length\""})"
        << "fails Other";
}

void TestCloudClient::reads_key_row_and_reseal_answers() {
    QFETCH(QString, name);
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(QString, outcome);

    ScriptedServer server;
    server.answer(status, answer.toStdString());
    SupabaseClient client(server.url(), anon_key);
    client.authorize_requests(jwt_expiring_at(0));
    QString got;
    try {
        if (name == "fetch_key_row") {
            const std::optional<vault::KeyRow> row = client.fetch_key_row();
            QVERIFY(!row || *row == key_row());
            got = row ? "row" : "none";
        } else if (name == "put_key_row") {
            client.put_key_row(key_row());
            got = "done";
        } else if (name == "delete_key_row") {
            client.delete_key_row();
            got = "done";
        } else {
            got = QString::number(client.reseal({{5, "a clip", {}}}));
        }
    } catch (const CloudError& error) {
        static const QStringList kinds = {"Other",   "Network",        "UnknownHost",
                                          "Server",  "SessionExpired", "SessionRefused",
                                          "KeyTaken"};
        got = "fails " + kinds.value(int(error.kind()));
        // The texts of a reseal stay out of its descriptions, as clips do.
        QVERIFY2(!error.description().contains("a clip"), qPrintable(error.description()));
    }
    QCOMPARE(got, outcome);
}

QTEST_GUILESS_MAIN(TestCloudClient)
#include "test_cloud_client.moc"
