#pragma once

#include "pg.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <httplib.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Attempts per key (a client address or an e-mail address) within a sliding window.
class AttemptCounter {
public:
    static constexpr long long window = 300; // seconds, as Supabase Auth's "per 5 minutes"

    // The attempts of `key` within the window that ends at `now`.
    int count(const std::string& key, long long now) {
        std::lock_guard lock(mutex);
        const auto it = attempts.find(key);
        return it == attempts.end() ? 0 : int(expire(it->second, now).size());
    }
    void add(const std::string& key, long long now) {
        std::lock_guard lock(mutex);
        add_locked(key, now);
    }
    // Counts an attempt of `key` unless it has `limit` within the window already: checked and
    // counted under one lock, so that requests arriving together cannot all pass at the limit.
    bool try_add(const std::string& key, long long now, int limit) {
        std::lock_guard lock(mutex);
        const auto it = attempts.find(key);
        if (it != attempts.end() && int(expire(it->second, now).size()) >= limit)
            return false;
        add_locked(key, now);
        return true;
    }

private:
    void add_locked(const std::string& key, long long now) {
        // Keys whose attempts have all expired are dropped now and then, so memory stays bounded
        // by the attempts of one window.
        if (attempts.size() >= 4096)
            for (auto it = attempts.begin(); it != attempts.end();)
                it = expire(it->second, now).empty() ? attempts.erase(it) : std::next(it);
        attempts[key].push_back(now);
    }
    static std::deque<long long>& expire(std::deque<long long>& times, long long now) {
        while (!times.empty() && times.front() <= now - window)
            times.pop_front();
        return times;
    }
    std::mutex mutex;
    std::map<std::string, std::deque<long long>> attempts;
};

// What the gateway's handlers share: the secret that signs every token and one connection pool
// per database login role.
struct Gateway {
    QByteArray jwt_secret;
    std::string anon_key;
    std::string issuer;        // "iss" of the access tokens: <gateway>/auth/v1
    DbPool& rest_db;           // authenticator: no rights of its own, switches to the token's role
    DbPool& auth_db;           // supabase_auth_admin: owns schema auth
    int token_lifetime = 3600; // seconds, as Supabase's default
    long long max_rows = 1000; // rows per answer at most, as a hosted project's "Max rows"
    // Failed sign-ins and sign-ups allowed per window, per client address and per e-mail address.
    int auth_attempts_per_address = 30; // Supabase Auth's default for sign-ups and sign-ins
    int auth_attempts_per_email = 10;
    AttemptCounter failed_by_address{};
    AttemptCounter failed_by_email{};
    // Sign-ups allowed per window from one client address, accepted or refused alike.
    int signups_per_address = 30; // Supabase Auth's default for sign-ups and sign-ins
    AttemptCounter signups_by_address{};
};

inline QByteArray compact_json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A catalogue name as an SQL identifier, quoted.
inline QString quote_ident(const QString& name) {
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A JSON value as PostgreSQL takes it in text form: a string as itself, a number, boolean or
// null as its JSON spelling, an array or object as compact JSON.
inline QString json_value_text(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact))
            .mid(1)
            .chopped(1);
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(compact_json(v.toObject()));
    default:
        return {};
    }
}

inline void send_json(httplib::Response& res, int status, const QByteArray& body) {
    res.status = status;
    res.set_content(body.toStdString(), "application/json; charset=utf-8");
}

// The token of "Authorization: Bearer <token>", if the request has one.
inline std::optional<QByteArray> bearer_token(const httplib::Request& req) {
    if (!req.has_header("Authorization"))
        return std::nullopt;
    const QByteArray value = QByteArray::fromStdString(req.get_header_value("Authorization"));
    if (value.size() < 7 || !value.first(7).toLower().startsWith("bearer "))
        return std::nullopt;
    const QByteArray token = value.mid(7).trimmed();
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

inline std::optional<std::string> text(const QString& s) {
    return s.toStdString();
}

void add_auth_routes(httplib::Server& server, Gateway& gateway);
void add_rest_routes(httplib::Server& server, Gateway& gateway);

// What a read (GET /rest/v1/<table>) makes of its query string, parsed as the server parses a
// request's: the select list, the where clause with its bound values, the order, limit and
// offset; or the 4xx status and message it answers with. Exposed for the parser's fuzz target.
struct RestReadQuery {
    int status = 200; // 200, or the error's status
    QString error;    // the error's message
    QString select;
    QString where;
    QString order_by;
    std::optional<long long> limit;
    std::optional<long long> offset;
    DbParams params;
};
RestReadQuery parse_rest_read_query(const std::string& query_string, const QString& table,
                                    const QStringList& columns);
