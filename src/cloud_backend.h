#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "vault.h"

// The backend operations the program uses. Every operation blocks the calling thread until the
// backend answers and throws CloudError on failure; what() is a description a user can act on.
// A failed host-name look-up is a failure of its own kind, described with a text containing
// "[Errno -2]".

// What kind of failure a CloudError is: the first four may pass (a clip is kept for later), the
// others will not by themselves.
enum class CloudFailure {
    Other,          // refused for good (a 4xx but the ones below), or an answer that makes no sense
    Network,        // no answer: no connection, a broken one, a time-out, a call cancelled
    UnknownHost,    // the backend's host name could not be looked up
    Server,         // a 5xx answer, or 429 (too many requests)
    SessionExpired, // the access token has expired and could not be renewed
    SessionRefused, // the refresh token was refused: the session was revoked or the user deleted
    KeyTaken,       // the user's key row holds another key id: a new key needs the row deleted
};

class CloudError : public std::runtime_error {
public:
    explicit CloudError(const QString& description, CloudFailure kind = CloudFailure::Other,
                        long http_status = 0)
        : std::runtime_error(description.toStdString()), failure(kind), status(http_status) {}
    QString description() const { return QString::fromStdString(what()); }
    CloudFailure kind() const { return failure; }
    // The answer's HTTP status when the backend answered with a failure; 0 otherwise.
    long http_status() const { return status; }
    // Whether the operation may work later without the user doing anything.
    bool is_transient() const {
        return failure == CloudFailure::Network || failure == CloudFailure::UnknownHost ||
               failure == CloudFailure::Server || failure == CloudFailure::SessionExpired;
    }

private:
    CloudFailure failure;
    long status;
};

// The pair of tokens of a session: a new one comes with every renewal.
struct SessionTokens {
    QString access_token;
    QString refresh_token;
};
using SessionRenewed = std::function<void(const SessionTokens& tokens)>;

struct CloudUser {
    QString id;
    QString email;
};

struct HistoryRecord {
    QString content; // empty for a sealed row
    QString created_at;
    qint64 id = 0;     // the row's id at the backend; 0 when the answer named none
    QString client_id; // the id this program gave the clip before sending it; empty when none
    // The clip in vault's sealed form when the row is sealed; empty for a plain row.
    QByteArray sealed{};

    bool is_sealed() const { return !sealed.isEmpty(); }
    // What a row keeps in `sealed` when the backend sent a value there that is no bytea text: one
    // zero byte, shorter than any sealed form. The row then travels and rests as a sealed row that
    // fails to open (vault::ClipSealer finds it Damaged), and shows as a clip that cannot be
    // decrypted instead of vanishing or passing for an empty plain clip.
    static QByteArray unreadable_sealed() { return QByteArray(1, '\0'); }
    bool sealed_unreadable() const { return sealed.size() == 1 && sealed.at(0) == '\0'; }
};

// A row of clipboard_history as the backend sends it (REST or Realtime): nullopt when it is no
// object or its id is not a whole number in range. The id may come as a number or as text.
std::optional<HistoryRecord> history_record_from_json(const QJsonValue& row);
// A row's `sealed` member: empty when it is absent or null (a plain row), the bytes of its
// "\x<hex>" text, or HistoryRecord::unreadable_sealed() for anything else.
QByteArray sealed_from_json(const QJsonValue& sealed);

// A clip to store, with the id that makes a second insert of it a no-op.
struct NewClip {
    QString content;     // ignored when sealed is set: a sealed row stores no text
    QString client_id;   // a UUID made on this computer; empty: stored as often as sent
    QByteArray sealed{}; // the clip in vault's sealed form, or empty to store it as plain text
};

// A row to seal or open in place: its id, and what it holds from then on (either the text, with
// sealed empty, or the sealed form, with content empty).
struct ResealRow {
    qint64 id = 0;
    QString content;
    QByteArray sealed{};
};

// What a check of a project's address and key found, before anyone signs in to it.
struct ProjectCheck {
    enum class Result {
        Ready,        // the address answers, the key is accepted, the schema is complete
        BadAddress,   // not an address the program may use (detail says why); nothing sent
        BadKey,       // empty, or a secret key that must never leave the dashboard; nothing sent
        NoAnswer,     // no connection, no answer in time, or an answer of a server in trouble
        NotSupabase,  // something answers there, but not Supabase's Auth and REST interfaces
        KeyRefused,   // the project does not accept the key
        TableMissing, // no clipboard_history table: the setup SQL has not been run
        SchemaIncomplete, // the table is there, but parts of the schema are missing
    };
    Result result = Result::Ready;
    QString detail; // the reason or the backend's own words, without the key
    // SchemaIncomplete: what is missing, among the names below, in the order of this list.
    QStringList missing;
    // The database holds what end-to-end encryption needs (the key table, the sealed column and
    // the reseal function). Not needed to connect: a project set up before it still works.
    bool encryption = false;
    static constexpr const char* realtime = "realtime";
    static constexpr const char* keyset_index = "keyset_index";
    static constexpr const char* client_id = "client_id";
    // The database cannot say what it holds: its setup predates the check itself.
    static constexpr const char* setup_status = "setup_status";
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
    // The same, telling on_page each page as it arrives (newest first), so that a caller can
    // show the newest rows before the oldest have come. A client without pages tells it once.
    using HistoryPage = std::function<void(const QList<HistoryRecord>& page)>;
    virtual QList<HistoryRecord> select_history_pages(const HistoryPage& on_page) {
        QList<HistoryRecord> all = select_history();
        on_page(all);
        return all;
    }
    // The user's rows stored at or after the instant, newest first (a catch-up after the live
    // connection was down). nullopt when there are more than `limit`: then read everything.
    virtual std::optional<QList<HistoryRecord>> select_history_since(const QDateTime& since,
                                                                     int limit) = 0;
    // How many rows the user's history holds at the backend (counted, no row read).
    virtual qint64 count_history() = 0;
    // The ids of every row of the user's history, newest first.
    virtual QList<qint64> select_history_ids() = 0;
    // The stored rows; a non-empty list means the clip was stored.
    virtual QList<HistoryRecord> insert_clip(const QString& user_id, const QString& content) = 0;
    // Stores the clips in one request, all or none, in their order (the backend numbers them so,
    // which orders clips stored at one instant). A clip whose client id the backend holds already
    // is not stored again. The rows of the clips, in the clips' order: the stored ones and those
    // stored before; a clip the backend no longer shows (deleted meanwhile) has none.
    virtual QList<HistoryRecord> insert_clips(const QString& user_id,
                                              const QList<NewClip>& clips) = 0;
    virtual void delete_user_rows(const QString& user_id) = 0;
    // Deletes the signed-in user's row with this id; a row that is gone already (or was never
    // the user's) is no failure: the backend's row policy decides, as for every delete.
    virtual void delete_clip(qint64 id) = 0;
    virtual void remove_account() = 0;
    virtual void sign_out() = 0;
    // The signed-in user's key row (clipboard_keys); nullopt when the user has none. A row that
    // cannot be read as one fails.
    virtual std::optional<vault::KeyRow> fetch_key_row() {
        throw CloudError(QStringLiteral("This client keeps no keys."));
    }
    // Stores the user's key row, or replaces the one of the same key id (a new passphrase). A row
    // of another key id is kept and this fails with CloudFailure::KeyTaken: a new key takes
    // delete_key_row() first.
    virtual void put_key_row(const vault::KeyRow& row) {
        (void)row;
        throw CloudError(QStringLiteral("This client keeps no keys."));
    }
    // Deletes the user's key row; no row is no failure.
    virtual void delete_key_row() {
        throw CloudError(QStringLiteral("This client keeps no keys."));
    }
    // Gives each of the user's rows named its new text and sealed form, all in one request, all
    // or none; how many rows changed (a row that is so already, or is not the user's, does not).
    virtual int reseal(const QList<ResealRow>& rows) {
        (void)rows;
        throw CloudError(QStringLiteral("This client cannot reseal rows."));
    }
    // Checks the client's project with its key alone, as the connect page does before anyone
    // signs in: that the address answers as Supabase, the key is accepted and the schema is
    // there. A client that cannot tell finds every project ready.
    virtual ProjectCheck check_project() { return {}; }

    // Keeps the session alive with its refresh token: the client renews the access token before
    // a call whose token expires within a minute and once after an answer that says it expired,
    // retries that call once and tells on_renewed every new pair. A client that cannot renew
    // ignores it.
    virtual void set_refresh_token(const QString& refresh_token, SessionRenewed on_renewed) {
        (void)refresh_token;
        (void)on_renewed;
    }
    // Exchanges the refresh token for a new pair at once (and tells on_renewed). A refused
    // refresh token fails with CloudFailure::SessionRefused; a failure that may pass (no answer,
    // 5xx, 429) keeps the refresh token for the next try.
    virtual SessionTokens renew_session() {
        throw CloudError(QStringLiteral("This client cannot renew a session."),
                         CloudFailure::SessionRefused);
    }
    // Renews as renew_session() does, but only if the token in use is due and the last renewal
    // is not too recent (the renewal before a call may have come first); false when it did not.
    virtual bool renew_session_when_due() {
        renew_session();
        return true;
    }
    // Called from another thread: the call under way fails soon as cancelled (CloudFailure::
    // Network), and so does any call until the next one starts. A client that cannot cancel
    // ignores it.
    virtual void cancel_calls() {}
    // The caller starts a new call: an earlier cancel_calls() no longer applies.
    virtual void clear_cancel() {}
};

// The whole seconds since the epoch, as a clock says; tests pass one of their own.
using Clock = std::function<qint64()>;
Clock system_clock();

// The claims a JWT states, read without checking the token in any way: only the backend can say
// whether they hold. Empty when the token is no JWT.
QJsonObject token_claims(const QString& access_token);
// The expiry time (`exp`, seconds since the epoch) that a JWT states, read without checking the
// token in any other way; nullopt when the token is no JWT or states none.
std::optional<qint64> token_expiry(const QString& access_token);
// When a JWT is to be renewed: `margin` before it expires, but not before half its life (from
// `iat`) has passed, or a token that lives less than the margin would be due again as soon as it
// came. nullopt when the token states no expiry.
std::optional<qint64> token_renewal_due(const QString& access_token, std::chrono::seconds margin);
// Renewals that fall due come at least this far apart; only a call refused for an expired token
// renews sooner.
constexpr std::chrono::seconds min_renewal_interval{5};

// Bounds on every request of a SupabaseClient; tests shorten them.
struct SupabaseClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
    // Rows asked for per request of Select history: a hosted project answers at most its
    // "Max rows" per request, 1,000 unless its owner changed it.
    int history_page_rows = 1000;
    // Rows of the first page when the pages are shown as they come: a small one shows the newest
    // rows sooner and goes into the list without holding the window up.
    int first_history_page_rows = 100;
    // With a refresh token, an access token that expires within this is renewed before a call,
    // so that the call does not meet the expiry on its way (a short-lived token: once half its
    // life has passed; see token_renewal_due).
    std::chrono::seconds renew_margin{60};
    // The largest answer read, after decompression: an answer beyond it (a broken or hostile
    // server, or a compressed answer that expands without end) fails instead of filling memory.
    // Far above the largest history, whose pages are read one at a time.
    qint64 max_answer_bytes = qint64(256) * 1024 * 1024;
    // What "now" is for the tokens' expiry.
    Clock clock = system_clock();
};

// The client for a Supabase project: Auth under <url>/auth/v1, PostgREST under <url>/rest/v1, over
// libcurl's blocking interface. The constructor never fails: a missing or malformed URL or key is
// reported by the first operation instead. Plain http:// is accepted only to the loopback address
// (127.0.0.0/8, ::1, localhost): elsewhere the key, the tokens and the clips would travel in the
// clear.
//
// Get user: a 2xx answer whose JSON is an object with a non-empty string `id` gives that user; a
// 2xx answer with any other JSON (`null`, `{}`, an array) names no user and gives nullopt; a 2xx
// answer that is not JSON, and every other status (401/403 for a rejected token), is a failure
// carrying the backend's message. The database operations and Sign out need the token of
// authorize_requests; without one they fail without a request. Descriptions never contain the
// key, the token or the clip text, since callers print some of them: a backend message that
// repeats one of them, whole or any 16 characters of it in a row (a short one whole), is withheld.
//
// Select history reads the whole history in pages, newest first with the id breaking ties; each
// page asks for the rows after the last row of the page before (keyset), so a clip stored
// meanwhile neither comes twice nor pushes a row out. The first request also asks for the number
// of rows (count=exact), so that a project whose cap is below the page size is still read to the
// end: reading stops once that many rows have come, at an empty page, or, when the answer gives
// no number, at a page shorter than asked for. The ids are read the same way, to an empty page.
//
// Rows are read with their sealed column (`\x<hex>`, see HistoryRecord::sealed). A project set up
// before encryption has no such column and refuses a read that names it: the client then reads
// without it from there on, one refused request later, as it stores clips without client ids on a
// project without that column; a client whose check_project() read the project's setup knows it
// from there and asks no more. A sealed clip is stored with an empty text; sent to a project
// without the column, it fails.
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
    QList<HistoryRecord> select_history_pages(const HistoryPage& on_page) override;
    std::optional<QList<HistoryRecord>> select_history_since(const QDateTime& since,
                                                             int limit) override;
    qint64 count_history() override;
    QList<qint64> select_history_ids() override;
    QList<HistoryRecord> insert_clip(const QString& user_id, const QString& content) override;
    QList<HistoryRecord> insert_clips(const QString& user_id, const QList<NewClip>& clips) override;
    void delete_user_rows(const QString& user_id) override;
    void delete_clip(qint64 id) override;
    void remove_account() override;
    void sign_out() override;
    ProjectCheck check_project() override;
    std::optional<vault::KeyRow> fetch_key_row() override;
    void put_key_row(const vault::KeyRow& row) override;
    void delete_key_row() override;
    int reseal(const QList<ResealRow>& rows) override;
    void set_refresh_token(const QString& refresh_token, SessionRenewed on_renewed) override;
    SessionTokens renew_session() override;
    bool renew_session_when_due() override;
    void cancel_calls() override { cancelled = true; }
    void clear_cancel() override { cancelled = false; }

private:
    struct Reply;
    // Runs a call of the session, renewing its access token first or once after it expired.
    template <typename Call> auto in_session(Call call);
    QList<HistoryRecord> read_history(const HistoryPage& on_page);
    QList<HistoryRecord> insert_rows(const QString& user_id, const QList<NewClip>& clips,
                                     bool as_array);
    QList<HistoryRecord> records_of(const Reply& reply) const;
    QList<HistoryRecord> rows_of_clients(const QStringList& client_ids);
    // The path of the signed-in user's key row.
    QString own_key_row() const;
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
    // What is wrong with the address or the key, for check_project's own words.
    enum class Setting { Fine, NoUrl, BadUrl, PlainHttp, NoKey, KeyControlChars };
    Setting setting = Setting::Fine;
    QString anon_key;
    QString access_token; // attached by authorize_requests
    // "&user_id=eq.<the token's user>" for every read: the table's row level security decides,
    // and a project whose policy was switched off still shows no one else's rows.
    QString own_rows;
    QString refresh_token;      // set by set_refresh_token; replaced at every renewal
    QStringList batch_contents; // the clips of the insert under way, kept out of descriptions
    SessionRenewed on_renewed;
    std::optional<qint64> last_renewal; // by options.clock, when the last renewal was sent
    SupabaseClientOptions options;
    // The backend lacks the client_id column (its schema predates it): clips go without ids.
    bool without_client_ids = false;
    // The backend lacks the sealed column (its schema predates encryption): rows are read without
    // it. Learnt from the project check, or from the first read that asks for it.
    bool without_sealed = false;
    // The columns a read of rows asks for: the sealed one while the backend may have it.
    QString row_columns(bool with_client_id) const;
    // Runs a read that names the sealed column; once more without it when the backend has none.
    template <typename Call> auto reading_sealed(Call call);
    std::atomic<bool> cancelled{false};
    void* curl = nullptr; // one easy handle per client keeps the connection alive between calls
};

// Make client. Absent settings are passed as nullopt; the client then fails its first operation.
using CloudClientFactory = std::function<std::unique_ptr<CloudClient>(
    const std::optional<QString>& url, const std::optional<QString>& anon_key)>;

std::unique_ptr<CloudClient> make_client(const std::optional<QString>& url,
                                         const std::optional<QString>& anon_key);

// Test seam: replaces the factory behind make_client; an empty function restores the real one.
void set_cloud_client_factory(CloudClientFactory factory);
