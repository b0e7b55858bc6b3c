#pragma once

#include "pg.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <httplib.h>

#include <optional>
#include <string>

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
};

inline QByteArray compact_json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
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
