#include "jwt.h"

#include <QJsonDocument>
#include <QList>
#include <QMessageAuthenticationCode>

#include <openssl/crypto.h>

namespace {

QByteArray b64url(const QByteArray& data) {
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool b64url_decode(const QByteArray& text, QByteArray& out) {
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding |
                                                           QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    out = *result;
    return true;
}

bool json_object(const QByteArray& text, QJsonObject& out) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    out = doc.object();
    return true;
}

QByteArray hs256(const QByteArray& input, const QByteArray& secret) {
    return QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256);
}

JwtCheck failed(JwtFailure failure, const char* reason) {
    JwtCheck check;
    check.failure = failure;
    check.reason = QString::fromLatin1(reason);
    return check;
}

} // namespace

QByteArray sign_jwt(const QJsonObject& claims, const QByteArray& secret) {
    const QByteArray input = b64url(R"({"alg":"HS256","typ":"JWT"})") + '.' +
                             b64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return input + '.' + b64url(hs256(input, secret));
}

JwtCheck verify_jwt(const QByteArray& token, const QByteArray& secret, qint64 now) {
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return failed(JwtFailure::Malformed,
                      "token is malformed: token contains an invalid number of segments");
    QByteArray header_json, payload_json, signature;
    QJsonObject header;
    if (!b64url_decode(parts[0], header_json) || !json_object(header_json, header))
        return failed(JwtFailure::Malformed, "token is malformed: could not decode the header");
    // Only the algorithm the stack signs with: "none" or another algorithm is never accepted.
    if (header.value(QStringLiteral("alg")).toString() != QStringLiteral("HS256"))
        return failed(JwtFailure::BadSignature,
                      "token is unverifiable: signing method (alg) is not HS256");
    if (!b64url_decode(parts[2], signature))
        return failed(JwtFailure::Malformed, "token is malformed: could not decode the signature");
    const QByteArray expected = hs256(parts[0] + '.' + parts[1], secret);
    if (signature.size() != expected.size() ||
        CRYPTO_memcmp(signature.constData(), expected.constData(), size_t(expected.size())) != 0)
        return failed(JwtFailure::BadSignature, "token signature is invalid: signature is invalid");
    JwtCheck check;
    if (!b64url_decode(parts[1], payload_json) || !json_object(payload_json, check.claims))
        return failed(JwtFailure::Malformed, "token is malformed: could not decode the claims");
    // A token without "exp" would be valid for ever: refused, as Supabase Auth refuses it.
    const QJsonValue exp = check.claims.value(QStringLiteral("exp"));
    if (exp.isUndefined())
        return failed(JwtFailure::Malformed, "token has invalid claims: token is missing exp");
    if (!exp.isDouble())
        return failed(JwtFailure::Malformed, "token is malformed: invalid type for claim exp");
    if (double(now) >= exp.toDouble())
        return failed(JwtFailure::Expired, "token has invalid claims: token is expired");
    return check;
}
