#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The backend operations the program uses. Every operation blocks the calling thread until the
// backend answers and throws CloudError on failure; what() is a description a user can act on.
// A failed host-name look-up is described with a text containing "[Errno -2]".

class CloudError : public std::runtime_error {
public:
    explicit CloudError(const QString& description)
        : std::runtime_error(description.toStdString()) {}
    QString description() const { return QString::fromStdString(what()); }
};

struct CloudUser {
    QString id;
    QString email;
};

struct HistoryRecord {
    QString content;
    QString created_at;
};

class CloudClient {
public:
    virtual ~CloudClient() = default;

    // The token's user, or nullopt when the backend names no user.
    virtual std::optional<CloudUser> get_user(const QString& access_token) = 0;
    // Every later database operation of this client acts as the token's user.
    virtual void authorize_requests(const QString& access_token) = 0;
    // The signed-in user's history, newest first.
    virtual QList<HistoryRecord> select_history() = 0;
    // The stored rows; a non-empty array means the clip was stored.
    virtual QJsonArray insert_clip(const QString& user_id, const QString& content) = 0;
    virtual void delete_user_rows(const QString& user_id) = 0;
    virtual void remove_account() = 0;
    virtual void sign_out() = 0;
};

// Bounds on every request of a SupabaseClient; tests shorten them.
struct SupabaseClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
    // Rows asked for per request of Select history: a hosted project answers at most its
    // "Max rows" per request, 1,000 unless its owner changed it.
    int history_page_rows = 1000;
};

// The client for a Supabase project: Auth under <url>/auth/v1, PostgREST under <url>/rest/v1, over
// libcurl's blocking interface. The constructor never fails: a missing or malformed URL or key is
// reported by the first operation instead.
//
// Get user: a 2xx answer whose JSON is an object with a non-empty string `id` gives that user; a
// 2xx answer with any other JSON (`null`, `{}`, an array) names no user and gives nullopt; a 2xx
// answer that is not JSON, and every other status (401/403 for a rejected token), is a failure
// carrying the backend's message. The database operations and Sign out need the token of
// authorize_requests; without one they fail without a request. Descriptions never contain the
// key, the token or the clip text, since callers print some of them.
//
// Select history reads the whole history in pages (limit and offset), newest first with the id
// breaking ties, so that the pages follow one order. The first request also asks for the number
// of rows (count=exact), so that a project whose cap is below the page size is still read to the
// end: reading stops once that many rows have come, at an empty page, or, when the answer gives
// no number, at a page shorter than asked for. A row that comes twice (a clip stored meanwhile
// pushes the rows down by one) is kept once.
class SupabaseClient : public CloudClient {
public:
    SupabaseClient(const std::optional<QString>& url, const std::optional<QString>& anon_key,
                   SupabaseClientOptions options = {});
    ~SupabaseClient() override;
    SupabaseClient(const SupabaseClient&) = delete;
    SupabaseClient& operator=(const SupabaseClient&) = delete;

    std::optional<CloudUser> get_user(const QString& access_token) override;
    void authorize_requests(const QString& access_token) override;
    QList<HistoryRecord> select_history() override;
    QJsonArray insert_clip(const QString& user_id, const QString& content) override;
    void delete_user_rows(const QString& user_id) override;
    void remove_account() override;
    void sign_out() override;

private:
    struct Reply;
    enum class Service { Auth, Rest };
    Reply send(Service service, const char* method, const QString& path, const QByteArray* body,
               const QString& bearer, const QList<QByteArray>& extra_headers,
               const QString& private_text = {});
    QString describe_network_failure(int curl_code, const QString& curl_text) const;
    QString describe_http_failure(Service service, const Reply& reply, const QString& bearer,
                                  const QString& private_text) const;
    QString unexpected_answer(const Reply& reply, const QString& bearer,
                              const QString& private_text = {}) const;
    bool repeats_private_data(const QString& text, const QString& bearer,
                              const QString& private_text) const;

    QString base_url;     // without trailing slash; empty when config_error is set
    QString host;         // for descriptions of network failures
    QString authority;    // host:port, likewise
    QString config_error; // why the settings cannot be used, or empty
    QString anon_key;
    QString access_token; // attached by authorize_requests
    SupabaseClientOptions options;
    void* curl = nullptr; // one easy handle per client keeps the connection alive between calls
};

// Make client. Absent settings are passed as nullopt; the client then fails its first operation.
using CloudClientFactory = std::function<std::unique_ptr<CloudClient>(
    const std::optional<QString>& url, const std::optional<QString>& anon_key)>;

std::unique_ptr<CloudClient> make_client(const std::optional<QString>& url,
                                         const std::optional<QString>& anon_key);

// Test seam: replaces the factory behind make_client; an empty function restores the real one.
void set_cloud_client_factory(CloudClientFactory factory);
