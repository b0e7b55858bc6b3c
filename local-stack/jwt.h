#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// HS256 JSON Web Tokens, as Supabase signs its access tokens and API keys.

enum class JwtFailure { None, Malformed, BadSignature, Expired };

struct JwtCheck {
    JwtFailure failure = JwtFailure::None;
    QString reason; // what is wrong, worded for an error message
    QJsonObject claims;

    bool ok() const { return failure == JwtFailure::None; }
};

QByteArray sign_jwt(const QJsonObject& claims, const QByteArray& secret);

// Checks the form, the signature (constant time) and "exp" against `now` (seconds since the epoch);
// a token without "exp" is refused.
JwtCheck verify_jwt(const QByteArray& token, const QByteArray& secret, qint64 now);
