#include "cloud_backend.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <curl/curl.h>
#include <optional>

// Nothing in this file writes to stdout, stderr or a log: descriptions are the only output, and
// callers print some of them, so they never carry the key, the token or the clip text.

namespace {

CloudClientFactory& factory_slot() {
    static CloudClientFactory factory;
    return factory;
}

// curl_global_init is not thread-safe on every platform; a function-local static runs it once.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

constexpr int max_excerpt = 300;
// Request data shorter than this turns up in answers by chance and reveals nothing.
constexpr int min_private_length = 4;
// A backend that echoes request data may cut it short; this many characters of it in a row are
// withheld like the whole, since that much of a key or token helps to guess the rest.
constexpr int echoed_part_length = 16;

// Control characters as spaces, runs of white space as one: how excerpts show a text.
QString flattened(const QString& text) {
    QString line;
    line.reserve(text.size());
    for (QChar c : text)
        line.append(c.category() == QChar::Other_Control ? QChar(' ') : c);
    return line.simplified();
}

// One line, at most max_excerpt characters: descriptions end up in message boxes and on stdout.
QString one_line(const QString& text) {
    QString line = flattened(text.size() > 4 * max_excerpt ? text.left(4 * max_excerpt) : text);
    if (line.size() > max_excerpt) {
        int cut = max_excerpt;
        if (line.at(cut - 1).isHighSurrogate())
            --cut;
        line = line.left(cut) + "...";
    }
    return line;
}

QString seconds_text(std::chrono::milliseconds ms) {
    return QString::number(double(ms.count()) / 1000.0, 'g', 3) + " s";
}

// Plain http:// stays on this machine only to these hosts (curl resolves localhost itself).
bool is_loopback(const QString& host) {
    if (host.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Keys, tokens and the anon key go into header lines; a line break would split the request.
bool header_safe(const QString& value) {
    for (QChar c : value)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodySink {
    QByteArray* body;
    qint64 limit;
    bool too_large = false;
};

// curl passes the answer decompressed, so the limit also bounds what a small compressed answer
// expands to. Taking less than offered makes curl stop with CURLE_WRITE_ERROR.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t bytes = size * count;
    if (qint64(bytes) > sink->limit - sink->body->size()) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, qsizetype(bytes));
    return bytes;
}

QString size_text(qint64 bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QString::number(bytes / (1024 * 1024)) + " MiB";
    return QString::number(bytes) + " bytes";
}

// Whether text shows the secret as excerpts show it: a short secret whole, a longer one in any
// echoed_part_length characters of it in a row. Text is an excerpt (a few hundred characters),
// the secret may be a clip of many megabytes: the text's windows go into a set, the secret's are
// looked up in it.
bool shows_secret(const QString& text, const QString& raw_secret) {
    if (raw_secret.size() < min_private_length)
        return false;
    const QString secret = flattened(raw_secret);
    if (secret.size() < min_private_length)
        return false;
    if (secret.size() <= echoed_part_length)
        return text.contains(secret);
    if (text.size() < echoed_part_length)
        return false;
    QSet<QStringView> parts;
    for (qsizetype i = 0; i + echoed_part_length <= text.size(); ++i)
        parts.insert(QStringView(text).mid(i, echoed_part_length));
    for (qsizetype i = 0; i + echoed_part_length <= secret.size(); ++i)
        if (parts.contains(QStringView(secret).mid(i, echoed_part_length)))
            return true;
    return false;
}

// Stops a transfer once the client's calls are cancelled; curl calls it at least once a second,
// while it looks up the host and connects too.
int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// An id as the backend sends it: a number, or text for a bigint beyond what JSON numbers hold.
std::optional<qint64> whole_id(const QJsonValue& id) {
    if (id.isDouble()) {
        const double value = id.toDouble();
        // Within the range where a double still holds every whole number exactly.
        if (value != std::floor(value) || std::fabs(value) > 9007199254740992.0)
            return std::nullopt;
        return id.toInteger();
    }
    bool ok = false;
    const qint64 value = id.toString().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Keeps the value of a Content-Range header line; curl passes the header lines one at a time.
size_t collect_content_range(char* data, size_t size, size_t count, void* user) {
    const QByteArray line(data, qsizetype(size * count));
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.first(colon).trimmed().toLower() == "content-range")
        *static_cast<QByteArray*>(user) = line.mid(colon + 1).trimmed();
    return size * count;
}

// The total of a Content-Range value such as "0-999/12345" or "*/0"; nullopt for "*".
std::optional<qint64> range_total(const QByteArray& content_range) {
    const qsizetype slash = content_range.lastIndexOf('/');
    bool ok = false;
    const qint64 total = content_range.mid(slash + 1).toLongLong(&ok);
    if (slash < 0 || !ok || total < 0)
        return std::nullopt;
    return total;
}

// Which failures a status stands for. An expired token: PostgREST answers 401 "JWT expired",
// Supabase Auth 401 or 403 with "token is expired" in its message.
CloudFailure failure_kind(long status, const QByteArray& body) {
    // 429: the server asks to come back later (a rate limit), like a 5xx it passes.
    if (status >= 500 || status == 429)
        return CloudFailure::Server;
    if ((status == 401 || status == 403) && body.toLower().contains("expired"))
        return CloudFailure::SessionExpired;
    return CloudFailure::Other;
}

// The proxy exceptions: the user's own (no_proxy, as curl reads it) and always the loopback
// addresses. A proxy would see the key, the token and the clips of a loopback backend in clear,
// and a loopback backend is never reached through one anyway.
QByteArray no_proxy_hosts() {
    QByteArray hosts = qgetenv("no_proxy");
    if (hosts.isEmpty())
        hosts = qgetenv("NO_PROXY");
    if (hosts.trimmed() == "*")
        return hosts;
    if (!hosts.isEmpty())
        hosts += ',';
    // The addresses themselves as well as the range: curl before 7.86 matches no ranges.
    return hosts + "localhost,127.0.0.1,127.0.0.0/8,::1";
}

} // namespace

Clock system_clock() {
    return [] {
        return QDateTime::currentSecsSinceEpoch();
    };
}

std::optional<HistoryRecord> history_record_from_json(const QJsonValue& row) {
    if (!row.isObject())
        return std::nullopt;
    const QJsonObject object = row.toObject();
    const std::optional<qint64> id = whole_id(object.value(QLatin1String("id")));
    if (!id)
        return std::nullopt;
    return HistoryRecord{object.value(QLatin1String("content")).toString(),
                         object.value(QLatin1String("created_at")).toString(), *id,
                         object.value(QLatin1String("client_id")).toString(),
                         sealed_from_json(object.value(QLatin1String("sealed")))};
}

QByteArray sealed_from_json(const QJsonValue& sealed) {
    if (sealed.isUndefined() || sealed.isNull())
        return {};
    // Not null, so the row is sealed: an empty or malformed value is one that cannot be opened.
    std::optional<QByteArray> bytes =
        sealed.isString() ? vault::from_bytea_text(sealed.toString()) : std::nullopt;
    if (!bytes || bytes->isEmpty())
        return HistoryRecord::unreadable_sealed();
    return std::move(*bytes);
}

QJsonObject token_claims(const QString& access_token) {
    const QStringList parts = access_token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(
        parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (!decoded)
        return {};
    return QJsonDocument::fromJson(*decoded).object();
}

std::optional<qint64> token_expiry(const QString& access_token) {
    const QJsonValue exp = token_claims(access_token).value(QStringLiteral("exp"));
    if (!exp.isDouble())
        return std::nullopt;
    return qint64(exp.toDouble());
}

std::optional<qint64> token_renewal_due(const QString& access_token, std::chrono::seconds margin) {
    const QJsonObject claims = token_claims(access_token);
    const QJsonValue exp = claims.value(QStringLiteral("exp"));
    if (!exp.isDouble())
        return std::nullopt;
    const qint64 expiry = qint64(exp.toDouble());
    qint64 due = expiry - qint64(margin.count());
    if (const QJsonValue iat = claims.value(QStringLiteral("iat")); iat.isDouble()) {
        const qint64 issued = qint64(iat.toDouble());
        if (issued < expiry)
            due = std::max(due, issued + (expiry - issued) / 2);
    }
    return due;
}

struct SupabaseClient::Reply {
    long status = 0;
    QByteArray body;
    QByteArray content_range; // the Content-Range header's value, if the answer had one
};

SupabaseClient::SupabaseClient(const std::optional<QString>& url,
                               const std::optional<QString>& anon_key,
                               SupabaseClientOptions options)
    : options(options) {
    const QString text = url.value_or(QString()).trimmed();
    const QUrl parsed(text, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (text.isEmpty()) {
        setting = Setting::NoUrl;
        config_error = "SUPABASE_URL is not set: put the address of your Supabase project "
                       "(https://<project>.supabase.co) into the .env file.";
    } else if (!parsed.isValid() || (scheme != "http" && scheme != "https") ||
               parsed.host().isEmpty() || parsed.hasQuery() || parsed.hasFragment() ||
               !parsed.userInfo().isEmpty()) {
        setting = Setting::BadUrl;
        config_error = "SUPABASE_URL is not a valid address: expected http:// or https:// "
                       "followed by a host name, such as https://<project>.supabase.co.";
    } else if (scheme == "http" && !is_loopback(parsed.host())) {
        setting = Setting::PlainHttp;
        config_error = "SUPABASE_URL uses plain http:// to " + parsed.host() +
                       ": the anon key, your access token and your clips would travel "
                       "unencrypted. Use https://, or http:// only to this machine (127.0.0.1).";
    } else if (!anon_key || anon_key->trimmed().isEmpty()) {
        setting = Setting::NoKey;
        config_error = "SUPABASE_ANON_KEY is not set: put the anon key of your Supabase project "
                       "into the .env file.";
    } else if (!header_safe(anon_key->trimmed())) {
        setting = Setting::KeyControlChars;
        config_error = "SUPABASE_ANON_KEY contains line breaks or other control characters.";
    } else {
        base_url = parsed.toString(QUrl::FullyEncoded);
        while (base_url.endsWith('/'))
            base_url.chop(1);
        const int port = parsed.port(scheme == "https" ? 443 : 80);
        host = parsed.host(QUrl::FullyEncoded);
        authority = (host.contains(':') ? "[" + host + "]" : host) + ":" + QString::number(port);
        this->anon_key = anon_key->trimmed();
    }
}

SupabaseClient::~SupabaseClient() {
    if (curl)
        curl_easy_cleanup(curl);
}

SupabaseClient::Reply SupabaseClient::send(Service service, const char* method, const QString& path,
                                           const QByteArray* body, const QString& bearer,
                                           const QList<QByteArray>& extra_headers,
                                           const QString& private_text) {
    if (!config_error.isEmpty())
        throw CloudError(config_error);
    if (bearer.isEmpty())
        throw CloudError("Not signed in: no access token is attached to this session.");
    if (!header_safe(bearer))
        throw CloudError("The access token contains line breaks or other control characters.");
    if (!curl_ready())
        throw CloudError("The network library could not be started.");
    if (curl)
        curl_easy_reset(curl); // keeps the open connection for the next request
    else
        curl = curl_easy_init();
    if (!curl)
        throw CloudError("The network library could not be started.");

    const QByteArray url =
        (base_url + (service == Service::Auth ? "/auth/v1" : "/rest/v1") + path).toUtf8();
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&headers](const QByteArray& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.constData());
        if (!grown)
            throw CloudError("Out of memory while preparing a request.");
        (void)headers.release();
        headers.reset(grown);
    };
    add_header("apikey: " + anon_key.toUtf8());
    add_header("Authorization: Bearer " + bearer.toUtf8());
    add_header("Accept: application/json");
    if (body)
        add_header("Content-Type: application/json");
    else if (std::strcmp(method, "POST") == 0)
        add_header("Content-Type:"); // curl would announce a form otherwise
    add_header("Expect:");           // no 100-continue round trip before larger clips
    for (const QByteArray& line : extra_headers)
        add_header(line);

    Reply reply;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const QByteArray no_proxy = no_proxy_hosts();
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.constData());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(options.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, ""); // whatever compression curl supports
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    BodySink sink{&reply.body, std::max<qint64>(0, options.max_answer_bytes)};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // An announced length past the limit fails before the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(sink.limit));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_content_range);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.content_range);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
    if (cancelled)
        throw CloudError("The request was cancelled.", CloudFailure::Network);
    if (std::strcmp(method, "POST") == 0) {
        static const char empty[] = "";
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->constData() : empty);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
    } else if (std::strcmp(method, "HEAD") == 0) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L); // a HEAD answer announces a body it never sends
    } else if (std::strcmp(method, "GET") != 0) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    }

    const CURLcode code = curl_easy_perform(curl);
    // The header list holds the key and token; drop curl's pointer to it before it is freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        throw CloudError("The answer from " + authority + " is larger than " +
                         size_text(sink.limit) + " (after decompression) and was not read.");
    if (code != CURLE_OK)
        throw CloudError(describe_network_failure(code, QString::fromUtf8(error_text)),
                         code == CURLE_COULDNT_RESOLVE_HOST ? CloudFailure::UnknownHost
                                                            : CloudFailure::Network);

    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    if (reply.status < 200 || reply.status > 299)
        throw CloudError(describe_http_failure(service, reply, bearer, private_text),
                         failure_kind(reply.status, reply.body), reply.status);
    return reply;
}

QString SupabaseClient::describe_network_failure(int code, const QString& curl_text) const {
    const QString detail = one_line(curl_text);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        // The wording of the system's look-up failure, which callers test for.
        return "[Errno -2] Name or service not known: " + host;
    case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno == ECONNREFUSED || os_errno == 0)
            return "Connection refused: nothing accepts connections at " + authority +
                   ". Is the server running?";
        return "Could not connect to " + authority + ": " +
               QString::fromLocal8Bit(std::strerror(int(os_errno)));
    }
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connect_us = 0;
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
        if (connect_us == 0)
            return "Timed out after " + seconds_text(options.connect_timeout) +
                   " trying to connect to " + authority + ".";
        curl_off_t total_us = 0;
        curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total_us);
        return "Timed out after " +
               seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::microseconds(total_us))) +
               " waiting for " + authority + " to answer.";
    }
    case CURLE_PEER_FAILED_VERIFICATION:
        return "The certificate of " + host + " could not be verified: " + detail;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return "The secure (TLS) connection to " + host + " failed: " + detail;
    case CURLE_GOT_NOTHING:
        return "The server at " + authority + " closed the connection without answering.";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return "The connection to " + authority + " broke off: " + detail;
    case CURLE_BAD_CONTENT_ENCODING:
        return "The answer from " + authority + " is compressed in a way that cannot be decoded.";
    case CURLE_ABORTED_BY_CALLBACK:
        return "The request was cancelled.";
    case CURLE_OUT_OF_MEMORY:
        return "Out of memory while talking to " + host + ".";
    default:
        return "The request to " + host +
               " failed: " + QString::fromUtf8(curl_easy_strerror(CURLcode(code)));
    }
}

// The backend's own message when it sent one, else the status and the start of the body.
QString SupabaseClient::describe_http_failure(Service service, const Reply& reply,
                                              const QString& bearer,
                                              const QString& private_text) const {
    QString text;
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
    if (doc.isObject()) {
        const QJsonObject object = doc.object();
        const QStringList keys = service == Service::Auth
                                     ? QStringList{"msg", "message", "error_description", "error"}
                                     : QStringList{"message"};
        for (const QString& key : keys) {
            const QJsonValue value = object.value(key);
            if (value.isString() && !value.toString().trimmed().isEmpty()) {
                text = one_line(value.toString());
                break;
            }
        }
    }
    const QString status = "HTTP " + QString::number(reply.status);
    if (text.isEmpty()) {
        const QString excerpt = one_line(QString::fromUtf8(reply.body));
        text = excerpt.isEmpty() ? status : status + ": " + excerpt;
    }
    if (repeats_private_data(text, bearer, private_text))
        return status + " (the answer repeats data of the request and is not shown)";
    return text;
}

QString SupabaseClient::unexpected_answer(const Reply& reply, const QString& bearer,
                                          const QString& private_text) const {
    const QString head =
        "Unexpected answer from " + host + " (HTTP " + QString::number(reply.status) + ")";
    const QString excerpt = one_line(QString::fromUtf8(reply.body));
    if (excerpt.isEmpty())
        return head + ": empty body";
    if (repeats_private_data(excerpt, bearer, private_text))
        return head;
    return head + ": " + excerpt;
}

bool SupabaseClient::repeats_private_data(const QString& text, const QString& bearer,
                                          const QString& private_text) const {
    for (const QString* secret : {&anon_key, &bearer, &private_text})
        if (shows_secret(text, *secret))
            return true;
    return std::any_of(batch_contents.begin(), batch_contents.end(),
                       [&text](const QString& content) { return shows_secret(text, content); });
}

std::optional<CloudUser> SupabaseClient::get_user(const QString& access_token) {
    const Reply reply = send(Service::Auth, "GET", "/user", nullptr, access_token, {});
    // Wrapped in an array so that any JSON value parses, `null` included.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson("[" + reply.body + "]", &error);
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1)
        throw CloudError(unexpected_answer(reply, access_token));
    const QJsonObject user = doc.array().first().toObject();
    const QJsonValue id = user.value("id");
    if (!id.isString() || id.toString().isEmpty())
        return std::nullopt;
    return CloudUser{id.toString(), user.value("email").toString()};
}

void SupabaseClient::authorize_requests(const QString& access_token) {
    this->access_token = access_token;
    const QString sub = token_claims(access_token).value(QStringLiteral("sub")).toString();
    own_rows = sub.isEmpty() ? QString()
                             : QStringLiteral("&user_id=eq.") +
                                   QString::fromLatin1(QUrl::toPercentEncoding(sub));
}

void SupabaseClient::set_refresh_token(const QString& refresh_token, SessionRenewed on_renewed) {
    this->refresh_token = refresh_token;
    this->on_renewed = std::move(on_renewed);
}

SessionTokens SupabaseClient::renew_session() {
    if (refresh_token.isEmpty())
        throw CloudError("The session cannot be renewed: there is no refresh token.",
                         CloudFailure::SessionRefused);
    const QByteArray body =
        QJsonDocument(QJsonObject{{"refresh_token", refresh_token}}).toJson(QJsonDocument::Compact);
    last_renewal = options.clock();
    Reply reply;
    try {
        // Supabase Auth takes the anon key as the bearer of this grant.
        reply = send(Service::Auth, "POST", "/token?grant_type=refresh_token", &body, anon_key, {},
                     refresh_token);
    } catch (const CloudError& error) {
        // No answer, a 5xx or a 429 passes: the refresh token stays and the next call tries it
        // again. Only a refusal of the token itself (a 4xx: invalid grant, revoked) ends it.
        if (error.kind() != CloudFailure::Other && error.kind() != CloudFailure::SessionExpired)
            throw;
        throw CloudError("The session has ended, sign in again: " + error.description(),
                         CloudFailure::SessionRefused);
    }
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    const QString access = answer.value("access_token").toString();
    const QString refresh = answer.value("refresh_token").toString();
    if (access.isEmpty() || refresh.isEmpty())
        throw CloudError(unexpected_answer(reply, anon_key, refresh_token));
    access_token = access;
    refresh_token = refresh;
    if (on_renewed)
        on_renewed({access, refresh});
    return {access, refresh};
}

bool SupabaseClient::renew_session_when_due() {
    if (refresh_token.isEmpty())
        return false;
    const std::optional<qint64> due = token_renewal_due(access_token, options.renew_margin);
    const qint64 now = options.clock();
    if (!due || *due > now)
        return false;
    // A clock set back does not hold renewals up.
    if (last_renewal && now >= *last_renewal &&
        now - *last_renewal < qint64(min_renewal_interval.count()))
        return false;
    renew_session();
    return true;
}

template <typename Call> auto SupabaseClient::in_session(Call call) {
    renew_session_when_due();
    try {
        return call();
    } catch (const CloudError& error) {
        if (error.kind() != CloudFailure::SessionExpired || refresh_token.isEmpty())
            throw;
    }
    renew_session();
    return call();
}

namespace {

// Whether a refusal says that the table has no such column: PostgreSQL's 42703 ("column
// clipboard_history.sealed does not exist") for a select, PostgREST's PGRST204 ("Could not find
// the 'sealed' column of 'clipboard_history' in the schema cache") for a row sent.
bool lacks_column(const CloudError& error, QLatin1StringView column) {
    const QString text = error.description();
    return error.kind() == CloudFailure::Other && text.contains(column) &&
           (text.contains(QLatin1String("does not exist")) ||
            text.contains(QLatin1String("could not find"), Qt::CaseInsensitive));
}

} // namespace

QString SupabaseClient::row_columns(bool with_client_id) const {
    QString columns = QStringLiteral("id,content,created_at");
    if (with_client_id)
        columns += QStringLiteral(",client_id");
    if (!without_sealed)
        columns += QStringLiteral(",sealed");
    return columns;
}

template <typename Call> auto SupabaseClient::reading_sealed(Call call) {
    if (without_sealed)
        return call();
    try {
        return call();
    } catch (const CloudError& error) {
        if (!lacks_column(error, QLatin1String("sealed")))
            throw;
    }
    // A project set up before encryption: its rows are all plain.
    without_sealed = true;
    return call();
}

QList<HistoryRecord> SupabaseClient::select_history() {
    return in_session([this] { return reading_sealed([this] { return read_history({}); }); });
}

QList<HistoryRecord> SupabaseClient::select_history_pages(const HistoryPage& on_page) {
    return in_session([&] { return reading_sealed([&] { return read_history(on_page); }); });
}

namespace {

// The filter of a keyset page: the rows after (created_at, id), in the order both descending. The
// time goes exactly as the backend wrote it (microseconds), quoted in the tree, where '.' and ':'
// are reserved. The plain bound repeats what the tree says in a form the database can start its
// index walk from.
QString keyset_after(const QString& created_at, qint64 id) {
    const QString tree = QStringLiteral("(created_at.lt.\"%1\",and(created_at.eq.\"%1\",id.lt.%2))")
                             .arg(created_at)
                             .arg(id);
    return QStringLiteral("&created_at=lte.%1&or=%2")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(created_at)),
             QString::fromLatin1(QUrl::toPercentEncoding(tree)));
}

} // namespace

QList<HistoryRecord> SupabaseClient::read_history(const HistoryPage& on_page) {
    const int page_rows = std::max(1, options.history_page_rows);
    QList<HistoryRecord> records;
    std::optional<qint64> total;
    // Keyset pages: each asks for the rows strictly after the last row of the page before, in the
    // order (created_at, id) descending. Clips stored meanwhile are newer than every page, so no
    // row is read twice or skipped, and the database reads each page from its index instead of
    // sorting and skipping all rows before it.
    QString after;
    for (bool first = true;; first = false) {
        const int asked = first && on_page
                              ? std::clamp(options.first_history_page_rows, 1, page_rows)
                              : page_rows;
        // Joined, not arg()'d: the parts hold percent-encoded text.
        const QString path = QStringLiteral("/clipboard_history?select=") + row_columns(false) +
                             own_rows + QStringLiteral("&order=created_at.desc,id.desc&limit=") +
                             QString::number(asked) + after;
        const Reply reply =
            send(Service::Rest, "GET", path, nullptr, access_token,
                 first ? QList<QByteArray>{"Prefer: count=exact"} : QList<QByteArray>{});
        const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
        if (!doc.isArray())
            throw CloudError(unexpected_answer(reply, access_token));
        const QJsonArray rows = doc.array();
        // No reserve per page: growing the list to each page's end moved every row read so far,
        // once per page.
        if (first)
            total = range_total(reply.content_range);
        const qsizetype page_start = records.size();
        for (const QJsonValue& row : rows) {
            std::optional<HistoryRecord> record = history_record_from_json(row);
            if (!record)
                throw CloudError(unexpected_answer(reply, access_token));
            records.append(std::move(*record));
        }
        if (on_page)
            on_page(records.mid(page_start));
        if (rows.isEmpty() || (total ? records.size() >= *total : rows.size() < asked))
            return records;
        after = keyset_after(records.last().created_at, records.last().id);
    }
}

qint64 SupabaseClient::count_history() {
    return in_session([this] {
        const Reply reply =
            send(Service::Rest, "HEAD", QStringLiteral("/clipboard_history?select=id") + own_rows,
                 nullptr, access_token, {"Prefer: count=exact"});
        const std::optional<qint64> total = range_total(reply.content_range);
        if (!total)
            throw CloudError(unexpected_answer(reply, access_token));
        return *total;
    });
}

QList<qint64> SupabaseClient::select_history_ids() {
    return in_session([this] {
        const int page_rows = std::max(1, options.history_page_rows);
        QList<qint64> ids;
        QString after;
        for (;;) {
            const Reply reply =
                send(Service::Rest, "GET",
                     QStringLiteral("/clipboard_history?select=id,created_at") + own_rows +
                         QStringLiteral("&order=created_at.desc,id.desc&limit=") +
                         QString::number(page_rows) + after,
                     nullptr, access_token, {});
            const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
            if (!doc.isArray())
                throw CloudError(unexpected_answer(reply, access_token));
            const QJsonArray rows = doc.array();
            if (rows.isEmpty())
                return ids;
            QString last_created_at;
            for (const QJsonValue& row : rows) {
                const std::optional<HistoryRecord> record = history_record_from_json(row);
                if (!record)
                    throw CloudError(unexpected_answer(reply, access_token));
                ids.append(record->id);
                last_created_at = record->created_at;
            }
            after = keyset_after(last_created_at, ids.last());
        }
    });
}

std::optional<QList<HistoryRecord>> SupabaseClient::select_history_since(const QDateTime& since,
                                                                         int limit) {
    const QString filter =
        own_rows + QStringLiteral("&created_at=gte.") +
        QString::fromLatin1(QUrl::toPercentEncoding(since.toUTC().toString(Qt::ISODateWithMs))) +
        QStringLiteral("&order=created_at.desc,id.desc&limit=") + QString::number(limit + 1);
    return in_session([&] {
        return reading_sealed([&]() -> std::optional<QList<HistoryRecord>> {
            const Reply reply =
                send(Service::Rest, "GET",
                     QStringLiteral("/clipboard_history?select=") + row_columns(false) + filter,
                     nullptr, access_token, {});
            const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
            if (!doc.isArray())
                throw CloudError(unexpected_answer(reply, access_token));
            const QJsonArray rows = doc.array();
            if (rows.size() > limit)
                return std::nullopt;
            QList<HistoryRecord> records;
            for (const QJsonValue& row : rows) {
                std::optional<HistoryRecord> record = history_record_from_json(row);
                if (!record)
                    throw CloudError(unexpected_answer(reply, access_token));
                records.append(std::move(*record));
            }
            return records;
        });
    });
}

QList<HistoryRecord> SupabaseClient::insert_clip(const QString& user_id, const QString& content) {
    return in_session([&] { return insert_rows(user_id, {NewClip{content, {}}}, false); });
}

QList<HistoryRecord> SupabaseClient::insert_clips(const QString& user_id,
                                                  const QList<NewClip>& clips) {
    if (clips.isEmpty())
        return {};
    return in_session([&] { return insert_rows(user_id, clips, true); });
}

namespace {

// Whether a refusal says that the table has no client_id column (a schema from before it):
// PostgREST's PGRST204 ("could not find the column") and PostgreSQL's 42703 (undefined column)
// both name the column.
bool lacks_client_id_column(const CloudError& error) {
    const QString text = error.description();
    return error.kind() == CloudFailure::Other && text.contains(QLatin1String("client_id"));
}

// A row's sealed form as PostgREST takes a bytea; null for a plain row.
QJsonValue sealed_to_json(const QByteArray& sealed) {
    return sealed.isEmpty() ? QJsonValue(QJsonValue::Null)
                            : QJsonValue(vault::to_bytea_text(sealed));
}

} // namespace

// PostgREST stores an array of rows in one statement, in the array's order. With client ids, a
// row whose id the table holds already is skipped (on_conflict, ignore-duplicates) and left out
// of the answer: a clip sent again after a lost answer or a crash is stored once.
QList<HistoryRecord> SupabaseClient::insert_rows(const QString& user_id,
                                                 const QList<NewClip>& clips, bool as_array) {
    const bool with_ids =
        !without_client_ids && std::all_of(clips.cbegin(), clips.cend(), [](const NewClip& clip) {
            return !clip.client_id.isEmpty();
        });
    const bool any_sealed = std::any_of(clips.cbegin(), clips.cend(),
                                        [](const NewClip& clip) { return !clip.sealed.isEmpty(); });
    QJsonArray rows;
    for (const NewClip& clip : clips) {
        // A sealed clip's text stays here: the row holds only its sealed form.
        QJsonObject row{{"user_id", user_id},
                        {"content", clip.sealed.isEmpty() ? clip.content : QString()}};
        if (with_ids)
            row.insert("client_id", clip.client_id);
        // Every row of an array names the same columns: PostgREST takes the first row's.
        if (any_sealed)
            row.insert("sealed", sealed_to_json(clip.sealed));
        rows.append(row);
    }
    const QByteArray body =
        as_array ? QJsonDocument(rows).toJson(QJsonDocument::Compact)
                 : QJsonDocument(rows.first().toObject()).toJson(QJsonDocument::Compact);
    // Every clip of the batch is withheld from descriptions, as the one of insert_clip is.
    batch_contents.clear();
    for (const NewClip& clip : clips)
        batch_contents.append(clip.content);
    const auto forget = qScopeGuard([this] { batch_contents.clear(); });
    if (!with_ids) {
        const Reply reply = send(Service::Rest, "POST", "/clipboard_history", &body, access_token,
                                 {"Prefer: return=representation"});
        return records_of(reply);
    }
    Reply reply;
    try {
        reply = send(Service::Rest, "POST",
                     "/clipboard_history?on_conflict=client_id&select=" + row_columns(true), &body,
                     access_token, {"Prefer: return=representation,resolution=ignore-duplicates"});
    } catch (const CloudError& error) {
        if (lacks_client_id_column(error)) {
            // Stored as before the column came; the project's owner has a migration to run.
            without_client_ids = true;
        } else if (!any_sealed && !without_sealed && lacks_column(error, QLatin1String("sealed"))) {
            // Plain clips only asked for the column back; nothing was stored.
            without_sealed = true;
        } else {
            throw;
        }
        return insert_rows(user_id, clips, as_array);
    }
    const QList<HistoryRecord> stored = records_of(reply);
    QHash<QString, HistoryRecord> by_client;
    for (const HistoryRecord& record : stored)
        by_client.insert(record.client_id, record);
    QStringList missing;
    for (const NewClip& clip : clips)
        if (!by_client.contains(clip.client_id))
            missing.append(clip.client_id);
    // Clips stored before (the answer to an earlier try was lost): their rows are read back.
    if (!missing.isEmpty())
        for (const HistoryRecord& record : rows_of_clients(missing))
            by_client.insert(record.client_id, record);
    QList<HistoryRecord> result;
    for (const NewClip& clip : clips) {
        const auto found = by_client.constFind(clip.client_id);
        if (found != by_client.constEnd())
            result.append(*found);
    }
    return result;
}

QList<HistoryRecord> SupabaseClient::rows_of_clients(const QStringList& client_ids) {
    QStringList quoted;
    for (const QString& id : client_ids)
        quoted.append(QLatin1Char('"') + id + QLatin1Char('"'));
    const QString list = QLatin1Char('(') + quoted.join(QLatin1Char(',')) + QLatin1Char(')');
    return reading_sealed([&] {
        const Reply reply =
            send(Service::Rest, "GET",
                 "/clipboard_history?select=" + row_columns(true) + own_rows + "&client_id=in." +
                     QString::fromLatin1(QUrl::toPercentEncoding(list)),
                 nullptr, access_token, {});
        return records_of(reply);
    });
}

QList<HistoryRecord> SupabaseClient::records_of(const Reply& reply) const {
    // A server that ignores return=representation stores the rows but sends none back.
    if (reply.body.trimmed().isEmpty())
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
    if (!doc.isArray())
        throw CloudError(unexpected_answer(reply, access_token));
    QList<HistoryRecord> records;
    for (const QJsonValue& row : doc.array()) {
        if (!row.isObject())
            throw CloudError(unexpected_answer(reply, access_token));
        // A stored row whose id the answer does not give is still stored: it shows without one
        // until the history is read again.
        const QJsonObject object = row.toObject();
        records.append(history_record_from_json(row).value_or(HistoryRecord{
            object.value("content").toString(), object.value("created_at").toString(), 0,
            object.value("client_id").toString(), sealed_from_json(object.value("sealed"))}));
    }
    return records;
}

void SupabaseClient::delete_user_rows(const QString& user_id) {
    const QString path =
        "/clipboard_history?user_id=eq." + QString::fromLatin1(QUrl::toPercentEncoding(user_id));
    in_session([&] { send(Service::Rest, "DELETE", path, nullptr, access_token, {}); });
}

void SupabaseClient::delete_clip(qint64 id) {
    const QString path = QStringLiteral("/clipboard_history?id=eq.%1").arg(id);
    in_session([&] { send(Service::Rest, "DELETE", path, nullptr, access_token, {}); });
}

void SupabaseClient::remove_account() {
    const QByteArray body = QJsonDocument(QJsonObject()).toJson(QJsonDocument::Compact);
    in_session([&] {
        send(Service::Rest, "POST", "/rpc/delete_authenticated_user", &body, access_token, {});
    });
}

namespace {

constexpr char key_columns[] = "key_id,wrapped_key,salt,ops_limit,mem_limit,algorithm";

} // namespace

QString SupabaseClient::own_key_row() const {
    // A token that names no user has no row to read or delete; the filter also keeps PostgREST's
    // guard against an unfiltered DELETE satisfied.
    if (own_rows.isEmpty())
        throw CloudError("Not signed in: the access token names no user.");
    return QStringLiteral("/clipboard_keys?") + own_rows.mid(1);
}

std::optional<vault::KeyRow> SupabaseClient::fetch_key_row() {
    return in_session([this]() -> std::optional<vault::KeyRow> {
        const Reply reply =
            send(Service::Rest, "GET",
                 own_key_row() + QStringLiteral("&select=") + QLatin1String(key_columns), nullptr,
                 access_token, {});
        const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
        if (!doc.isArray() || doc.array().size() > 1)
            throw CloudError(unexpected_answer(reply, access_token));
        if (doc.array().isEmpty())
            return std::nullopt;
        std::optional<vault::KeyRow> row = vault::KeyRow::from_json(doc.array().first().toObject());
        if (!row)
            throw CloudError("The key row at " + host +
                             " cannot be read: " + unexpected_answer(reply, access_token));
        return row;
    });
}

void SupabaseClient::put_key_row(const vault::KeyRow& row) {
    const QByteArray body = QJsonDocument(row.to_json()).toJson(QJsonDocument::Compact);
    in_session([&] {
        try {
            send(Service::Rest, "POST", QStringLiteral("/clipboard_keys?on_conflict=user_id"),
                 &body, access_token, {"Prefer: resolution=merge-duplicates,return=minimal"});
        } catch (const CloudError& error) {
            // The table's trigger keeps the key id of a row: the row holds another key.
            if (error.kind() != CloudFailure::Other ||
                !error.description().contains(QLatin1String("already holds another key")))
                throw;
            throw CloudError(error.description(), CloudFailure::KeyTaken, error.http_status());
        }
    });
}

void SupabaseClient::delete_key_row() {
    in_session([this] { send(Service::Rest, "DELETE", own_key_row(), nullptr, access_token, {}); });
}

int SupabaseClient::reseal(const QList<ResealRow>& rows) {
    if (rows.isEmpty())
        return 0;
    QJsonArray items;
    for (const ResealRow& row : rows)
        items.append(QJsonObject{{"id", row.id},
                                 {"content", row.sealed.isEmpty() ? row.content : QString()},
                                 {"sealed", sealed_to_json(row.sealed)}});
    const QByteArray body =
        QJsonDocument(QJsonObject{{"rows", items}}).toJson(QJsonDocument::Compact);
    // The texts being opened are withheld from descriptions, as clips sent are.
    batch_contents.clear();
    for (const ResealRow& row : rows)
        batch_contents.append(row.content);
    const auto forget = qScopeGuard([this] { batch_contents.clear(); });
    return in_session([&] {
        const Reply reply =
            send(Service::Rest, "POST", "/rpc/clipboard_history_reseal", &body, access_token, {});
        // Wrapped in an array so that any JSON value parses.
        const QJsonArray answer = QJsonDocument::fromJson("[" + reply.body + "]").array();
        const QJsonValue changed = answer.size() == 1 ? answer.at(0) : QJsonValue();
        if (!changed.isDouble() || changed.toDouble() < 0 ||
            changed.toDouble() != double(changed.toInt()))
            throw CloudError(unexpected_answer(reply, access_token));
        return changed.toInt();
    });
}

void SupabaseClient::sign_out() {
    in_session([this] { send(Service::Auth, "POST", "/logout", nullptr, access_token, {}); });
    access_token.clear(); // the session is gone on the server, its refresh token with it
    refresh_token.clear();
}

namespace {

// A key that gets past every access rule of the project: the service_role JWT, or a secret key of
// the newer kind. It belongs in the dashboard and on servers, never in a desktop program, whose
// files and served page other programs of the user can read.
bool is_secret_key(const QString& key) {
    return key.startsWith(QLatin1String("sb_secret_")) ||
           token_claims(key).value(QStringLiteral("role")).toString() ==
               QLatin1String("service_role");
}

ProjectCheck check_found(ProjectCheck::Result result, const QString& detail = {}) {
    return ProjectCheck{result, detail, {}};
}

// What a failed request of the check says about the project.
ProjectCheck check_failed(const CloudError& error) {
    const long status = error.http_status();
    if (status == 401 || status == 403)
        return check_found(ProjectCheck::Result::KeyRefused, error.description());
    if (error.kind() == CloudFailure::Network || error.kind() == CloudFailure::UnknownHost ||
        error.kind() == CloudFailure::Server)
        return check_found(ProjectCheck::Result::NoAnswer, error.description());
    return check_found(ProjectCheck::Result::NotSupabase, error.description());
}

} // namespace

ProjectCheck SupabaseClient::check_project() {
    using Result = ProjectCheck::Result;
    switch (setting) {
    case Setting::NoUrl:
        return check_found(Result::BadAddress,
                           "Paste the project's address, such as https://<project>.supabase.co.");
    case Setting::BadUrl:
        return check_found(Result::BadAddress,
                           "That is not an address of a project: expected https:// and the "
                           "project's host name, such as https://<project>.supabase.co.");
    case Setting::PlainHttp:
        return check_found(Result::BadAddress,
                           "Plain http:// is taken only for this computer (127.0.0.1, ::1, "
                           "localhost): to any other host the key, your sign-in and your clips "
                           "would travel unencrypted. Use https://.");
    case Setting::NoKey:
        return check_found(Result::BadKey, "Paste the project's anon (public) key.");
    case Setting::KeyControlChars:
        return check_found(Result::BadKey, "The key holds line breaks or other control "
                                           "characters: copy it again, in one piece.");
    case Setting::Fine:
        break;
    }
    if (is_secret_key(anon_key))
        return check_found(Result::BadKey,
                           "This is a secret (service_role) key: it gets past every access rule "
                           "of the project and must never leave its dashboard. Paste the anon "
                           "(public) key instead.");
    // Auth answers its public settings to any accepted key; anything else there is no project.
    try {
        const Reply settings = send(Service::Auth, "GET", "/settings", nullptr, anon_key, {});
        if (!QJsonDocument::fromJson(settings.body).isObject())
            return check_found(Result::NotSupabase, unexpected_answer(settings, anon_key));
    } catch (const CloudError& error) {
        return check_failed(error);
    }
    // The database tells what of the setup it holds.
    const QByteArray no_arguments("{}");
    try {
        const Reply status = send(Service::Rest, "POST", "/rpc/clipboard_history_setup_status",
                                  &no_arguments, anon_key, {});
        const QJsonObject facts = QJsonDocument::fromJson(status.body).object();
        if (facts.isEmpty())
            return check_found(Result::NotSupabase, unexpected_answer(status, anon_key));
        if (!facts.value(QLatin1String("table")).toBool())
            return check_found(Result::TableMissing);
        ProjectCheck check;
        for (const char* part :
             {ProjectCheck::realtime, ProjectCheck::keyset_index, ProjectCheck::client_id})
            if (!facts.value(QLatin1String(part)).toBool())
                check.missing << QString::fromLatin1(part);
        check.result = check.missing.isEmpty() ? Result::Ready : Result::SchemaIncomplete;
        check.encryption = facts.value(QLatin1String("encryption")).toBool();
        // This client's reads need not find the sealed column out for themselves.
        without_sealed = !check.encryption;
        return check;
    } catch (const CloudError& error) {
        if (error.http_status() != 404)
            return check_failed(error);
    }
    // A database without the setup check: set up by an older version, or not at all.
    try {
        send(Service::Rest, "GET", "/clipboard_history?select=id&limit=1", nullptr, anon_key, {});
    } catch (const CloudError& error) {
        if (error.http_status() == 404)
            return check_found(Result::TableMissing);
        // The anon key may not read the table: then it is there, with its access rules.
        if (error.http_status() != 401 && error.http_status() != 403)
            return check_failed(error);
    }
    ProjectCheck older = check_found(Result::SchemaIncomplete);
    older.missing << QString::fromLatin1(ProjectCheck::setup_status);
    return older;
}

std::unique_ptr<CloudClient> make_client(const std::optional<QString>& url,
                                         const std::optional<QString>& anon_key) {
    if (factory_slot())
        return factory_slot()(url, anon_key);
    return std::make_unique<SupabaseClient>(url, anon_key);
}

void set_cloud_client_factory(CloudClientFactory factory) {
    factory_slot() = std::move(factory);
}
