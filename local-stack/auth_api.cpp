// The part of Supabase Auth the program and the sign-in page use, under /auth/v1: sign-up
// (confirmed at once), password and refresh-token sign-in, the token's user, log-out, and the
// settings that say what sign-ins the project offers. Its answers and errors have Supabase Auth's
// shapes: {"code", "error_code", "msg"}.

#include "gateway.h"
#include "jwt.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

#include <openssl/rand.h>

namespace {

void auth_error(httplib::Response& res, int status, const char* error_code, const QString& msg) {
    send_json(res, status,
              compact_json({{QStringLiteral("code"), status},
                            {QStringLiteral("error_code"), QString::fromLatin1(error_code)},
                            {QStringLiteral("msg"), msg}}));
}

bool is_uuid(const QString& s) {
    static const QRegularExpression re(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re.match(s).hasMatch();
}

std::optional<QJsonObject> json_body(const httplib::Request& req, httplib::Response& res) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        auth_error(res, 400, "bad_json",
                   QStringLiteral("Could not parse request body as JSON: ") +
                       (error.error != QJsonParseError::NoError ? error.errorString()
                                                                : QStringLiteral("not an object")));
        return std::nullopt;
    }
    return doc.object();
}

// bcrypt's cost for new passwords, as Supabase Auth's.
constexpr int bcrypt_cost = 10;

// A bcrypt salt of the same cost: a sign-in for an unknown e-mail hashes the password with it, so
// that it takes as long as a wrong password and does not tell who has an account.
const char* const unknown_user_salt = "$2a$10$CwTycUXWue0Thq9StjUM0u";

// The attempt limits (AttemptCounter): too many failed sign-ins or sign-ups from one client
// address, or for one e-mail address, are refused as Supabase Auth refuses them.
bool over_rate_limit(Gateway& gw, const httplib::Request& req, const QString& email,
                     httplib::Response& res) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (gw.failed_by_address.count(req.remote_addr, now) < gw.auth_attempts_per_address &&
        (email.isEmpty() ||
         gw.failed_by_email.count(email.toStdString(), now) < gw.auth_attempts_per_email))
        return false;
    auth_error(res, 429, "over_request_rate_limit", QStringLiteral("Request rate limit reached"));
    return true;
}

void count_failure(Gateway& gw, const httplib::Request& req, const QString& email) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    gw.failed_by_address.add(req.remote_addr, now);
    if (!email.isEmpty())
        gw.failed_by_email.add(email.toStdString(), now);
}

std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw DbError("58000", "no random bytes");
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// The user as Supabase Auth shows it, made by the database.
const char* const user_json_sql = R"(
    select pg_catalog.json_build_object(
        'id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email,
        'email_confirmed_at', u.email_confirmed_at, 'phone', '',
        'confirmed_at', u.email_confirmed_at, 'last_sign_in_at', u.last_sign_in_at,
        'app_metadata', coalesce(u.raw_app_meta_data, '{}'),
        'user_metadata', coalesce(u.raw_user_meta_data, '{}'),
        'identities', '[]'::json, 'created_at', u.created_at, 'updated_at', u.updated_at,
        'is_anonymous', u.is_anonymous)::text
    from auth.users u where u.id = $1::uuid)";

QJsonObject user_object(DbConnection& db, const std::string& user_id) {
    const DbResult r = db.exec(user_json_sql, {user_id});
    if (r.rows() != 1)
        throw DbError("P0002", "user vanished");
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.text(0, 0))).object();
}

// The session's tokens and user, in Supabase Auth's session shape.
QJsonObject session_answer(Gateway& gw, DbConnection& db, const std::string& user_id,
                           const std::string& session_id, const std::string& refresh_token,
                           const char* method) {
    db.exec("update auth.users set last_sign_in_at = now(), updated_at = now() "
            "where id = $1::uuid",
            {user_id});
    const QJsonObject user = user_object(db, user_id);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject claims{
        {QStringLiteral("iss"), QString::fromStdString(gw.issuer)},
        {QStringLiteral("sub"), QString::fromStdString(user_id)},
        {QStringLiteral("aud"), QStringLiteral("authenticated")},
        {QStringLiteral("exp"), now + gw.token_lifetime},
        {QStringLiteral("iat"), now},
        {QStringLiteral("email"), user.value(QStringLiteral("email"))},
        {QStringLiteral("phone"), QString()},
        {QStringLiteral("app_metadata"), user.value(QStringLiteral("app_metadata"))},
        {QStringLiteral("user_metadata"), user.value(QStringLiteral("user_metadata"))},
        {QStringLiteral("role"), QStringLiteral("authenticated")},
        {QStringLiteral("aal"), QStringLiteral("aal1")},
        {QStringLiteral("amr"),
         QJsonArray{QJsonObject{{QStringLiteral("method"), QString::fromLatin1(method)},
                                {QStringLiteral("timestamp"), now}}}},
        {QStringLiteral("session_id"), QString::fromStdString(session_id)},
        {QStringLiteral("is_anonymous"), false}};
    return {{QStringLiteral("access_token"), QString::fromLatin1(sign_jwt(claims, gw.jwt_secret))},
            {QStringLiteral("token_type"), QStringLiteral("bearer")},
            {QStringLiteral("expires_in"), gw.token_lifetime},
            {QStringLiteral("expires_at"), now + gw.token_lifetime},
            {QStringLiteral("refresh_token"), QString::fromStdString(refresh_token)},
            {QStringLiteral("user"), user}};
}

// A new session for the user: its id and its refresh token (only the token's hash is stored).
std::pair<std::string, std::string> new_session(DbConnection& db, const std::string& user_id) {
    const std::string refresh_token = random_token();
    const DbResult r = db.exec(
        "insert into auth.sessions (id, user_id, created_at, updated_at, refresh_token_hash) "
        "values (gen_random_uuid(), $1::uuid, now(), now(), "
        "pg_catalog.encode(extensions.digest($2, 'sha256'), 'hex')) returning id::text",
        {user_id, refresh_token});
    return {r.text(0, 0), refresh_token};
}

struct SignedIn {
    std::string user_id;
    std::optional<std::string> session_id; // tokens minted elsewhere may lack one
};

// Who the request's bearer token names, checked as Supabase Auth checks it: a valid signature,
// not expired, an existing user and, when the token names one, a session that was not revoked.
std::optional<SignedIn> require_user(Gateway& gw, DbConnection& db, const httplib::Request& req,
                                     httplib::Response& res) {
    const auto token = bearer_token(req);
    if (!token) {
        auth_error(res, 401, "no_authorization",
                   QStringLiteral("This endpoint requires a valid Bearer token"));
        return std::nullopt;
    }
    const JwtCheck check = verify_jwt(*token, gw.jwt_secret, QDateTime::currentSecsSinceEpoch());
    if (!check.ok()) {
        auth_error(res, 403, "bad_jwt",
                   QStringLiteral("invalid JWT: unable to parse or verify signature, ") +
                       check.reason);
        return std::nullopt;
    }
    const QJsonValue sub = check.claims.value(QStringLiteral("sub"));
    if (!sub.isString() || !is_uuid(sub.toString())) {
        auth_error(res, 403, "bad_jwt",
                   sub.isUndefined() ? QStringLiteral("invalid claim: missing sub claim")
                                     : QStringLiteral("invalid claim: sub claim must be a UUID"));
        return std::nullopt;
    }
    SignedIn who{sub.toString().toStdString(), std::nullopt};
    const QJsonValue sid = check.claims.value(QStringLiteral("session_id"));
    if (!sid.isUndefined() && !sid.isNull()) {
        if (!sid.isString() || !is_uuid(sid.toString())) {
            auth_error(res, 403, "bad_jwt",
                       QStringLiteral("invalid claim: session_id claim must be a UUID"));
            return std::nullopt;
        }
        who.session_id = sid.toString().toStdString();
    }
    const DbResult r =
        db.exec("select exists (select 1 from auth.users where id = $1::uuid), "
                "exists (select 1 from auth.sessions where id = $2::uuid and user_id = $1::uuid)",
                {who.user_id, who.session_id});
    if (r.text(0, 0) != "t") {
        auth_error(res, 403, "user_not_found",
                   QStringLiteral("User from sub claim in JWT does not exist"));
        return std::nullopt;
    }
    if (who.session_id && r.text(0, 1) != "t") {
        auth_error(res, 403, "session_not_found",
                   QStringLiteral("Session from session_id claim in JWT does not exist"));
        return std::nullopt;
    }
    return who;
}

void create_user(Gateway& gw, const QJsonObject& body, const QString& email,
                 httplib::Response& res) {
    static const QRegularExpression email_re(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    const QJsonValue password = body.value(QStringLiteral("password"));
    if (email.size() > 255 || !email_re.match(email).hasMatch())
        return auth_error(res, 400, "validation_failed",
                          QStringLiteral("Unable to validate email address: invalid format"));
    if (!password.isString() || password.toString().isEmpty())
        return auth_error(res, 422, "validation_failed",
                          QStringLiteral("Signup requires a valid password"));
    if (password.toString().size() < 6)
        return auth_error(res, 422, "weak_password",
                          QStringLiteral("Password should be at least 6 characters."));
    QJsonObject metadata = body.value(QStringLiteral("data")).toObject();
    auto db = gw.auth_db.acquire();
    db->exec("begin");
    const DbResult r = db->exec(
        "insert into auth.users (id, aud, role, email, encrypted_password, email_confirmed_at, "
        "raw_app_meta_data, raw_user_meta_data, created_at, updated_at) "
        "values (gen_random_uuid(), 'authenticated', 'authenticated', $1, "
        "extensions.crypt($2, extensions.gen_salt('bf', $4::int)), now(), "
        "'{\"provider\":\"email\",\"providers\":[\"email\"]}', $3::jsonb, now(), now()) "
        "on conflict (email) do nothing returning id::text",
        {text(email), text(password.toString()), compact_json(metadata).toStdString(),
         std::to_string(bcrypt_cost)});
    if (r.rows() == 0)
        return auth_error(res, 422, "user_already_exists",
                          QStringLiteral("User already registered"));
    const auto [session_id, refresh_token] = new_session(*db, r.text(0, 0));
    const QJsonObject session =
        session_answer(gw, *db, r.text(0, 0), session_id, refresh_token, "password");
    db->exec("commit");
    send_json(res, 200, compact_json(session));
}

// Every sign-up from a client address counts against its own limit, accepted or refused: new
// accounts cost the project, whoever makes them. Every refused one counts against the failure
// limits as well: one for an address that is registered already tells who has an account.
void signup(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    if (!gw.signups_by_address.try_add(req.remote_addr, QDateTime::currentSecsSinceEpoch(),
                                       gw.signups_per_address))
        return auth_error(res, 429, "over_request_rate_limit",
                          QStringLiteral("Request rate limit reached"));
    const auto body = json_body(req, res);
    if (!body)
        return count_failure(gw, req, {});
    const QString email = body->value(QStringLiteral("email")).toString().trimmed().toLower();
    if (over_rate_limit(gw, req, email, res))
        return;
    create_user(gw, *body, email, res);
    if (res.status >= 400 && res.status < 500)
        count_failure(gw, req, email);
}

void token(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    const std::string grant = req.get_param_value("grant_type");
    if (grant != "password" && grant != "refresh_token")
        return auth_error(res, 400, "validation_failed", QStringLiteral("unsupported_grant_type"));
    const auto body = json_body(req, res);
    if (!body)
        return;
    auto db = gw.auth_db.acquire();
    db->exec("begin");
    std::string user_id, session_id, refresh_token;
    if (grant == "password") {
        const QString email = body->value(QStringLiteral("email")).toString().trimmed().toLower();
        const QString password = body->value(QStringLiteral("password")).toString();
        if (email.isEmpty())
            return auth_error(res, 400, "validation_failed",
                              QStringLiteral("missing email or phone"));
        if (over_rate_limit(gw, req, email, res))
            return;
        // One bcrypt hash whether or not the e-mail is known: the user's own, or the same cost
        // with unknown_user_salt.
        const DbResult r =
            db->exec("select case when extensions.crypt($2, h.hash) = h.hash then h.id end "
                     "from (select u.id::text as id, coalesce(u.encrypted_password, $3) as hash "
                     "from (select) one left join auth.users u on u.email = $1) h",
                     {text(email), text(password), std::string(unknown_user_salt)});
        if (r.rows() != 1 || r.is_null(0, 0)) {
            // Only failures count: a user who signs in often is no attacker.
            count_failure(gw, req, email);
            return auth_error(res, 400, "invalid_credentials",
                              QStringLiteral("Invalid login credentials"));
        }
        user_id = r.text(0, 0);
        std::tie(session_id, refresh_token) = new_session(*db, user_id);
    } else {
        // A refresh token is used once: the session gets a new one with its new access token.
        refresh_token = random_token();
        const DbResult r = db->exec(
            "update auth.sessions set refresh_token_hash = "
            "pg_catalog.encode(extensions.digest($2, 'sha256'), 'hex'), refreshed_at = now(), "
            "updated_at = now() where refresh_token_hash = "
            "pg_catalog.encode(extensions.digest($1, 'sha256'), 'hex') "
            "returning user_id::text, id::text",
            {text(body->value(QStringLiteral("refresh_token")).toString()), refresh_token});
        if (r.rows() != 1)
            return auth_error(res, 400, "refresh_token_not_found",
                              QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
        user_id = r.text(0, 0);
        session_id = r.text(0, 1);
    }
    const QJsonObject session =
        session_answer(gw, *db, user_id, session_id, refresh_token, grant.c_str());
    db->exec("commit");
    send_json(res, 200, compact_json(session));
}

void user(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    auto db = gw.auth_db.acquire();
    const auto who = require_user(gw, *db, req, res);
    if (!who)
        return;
    send_json(res, 200, compact_json(user_object(*db, who->user_id)));
}

// scope "global" (the default, as in Supabase) ends every session of the user, "local" the
// token's own, "others" all but the token's own.
void logout(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    const std::string scope =
        req.has_param("scope") ? req.get_param_value("scope") : std::string("global");
    if (scope != "global" && scope != "local" && scope != "others")
        return auth_error(res, 400, "validation_failed",
                          QStringLiteral("Unsupported logout scope"));
    auto db = gw.auth_db.acquire();
    const auto who = require_user(gw, *db, req, res);
    if (!who)
        return;
    if (scope == "global")
        db->exec("delete from auth.sessions where user_id = $1::uuid", {who->user_id});
    else if (scope == "local")
        db->exec("delete from auth.sessions where id = $1::uuid", {who->session_id});
    else
        db->exec("delete from auth.sessions where user_id = $1::uuid and id is distinct from "
                 "$2::uuid",
                 {who->user_id, who->session_id});
    res.status = 204;
}

void health(Gateway& gw, const httplib::Request&, httplib::Response& res) {
    gw.auth_db.acquire()->exec("select 1");
    gw.rest_db.acquire()->exec("select 1");
    send_json(res, 200,
              compact_json({{QStringLiteral("name"), QStringLiteral("vantrel_gateway")},
                            {QStringLiteral("description"),
                             QStringLiteral("local Supabase-compatible stack")}}));
}

// What the project's Auth offers, in Supabase Auth's shape: e-mail and password only, sign-ups
// open and confirmed at once (mailer_autoconfirm), no external provider.
void settings(Gateway&, const httplib::Request&, httplib::Response& res) {
    QJsonObject external{{QStringLiteral("email"), true}, {QStringLiteral("phone"), false}};
    for (const char* provider :
         {"anonymous_users", "apple",    "azure",         "bitbucket", "discord", "facebook",
          "figma",           "fly",      "github",        "gitlab",    "google",  "kakao",
          "keycloak",        "linkedin", "linkedin_oidc", "notion",    "slack",   "slack_oidc",
          "spotify",         "twitch",   "twitter",       "workos",    "zoom"})
        external.insert(QLatin1String(provider), false);
    send_json(res, 200,
              compact_json({{QStringLiteral("external"), external},
                            {QStringLiteral("disable_signup"), false},
                            {QStringLiteral("mailer_autoconfirm"), true},
                            {QStringLiteral("phone_autoconfirm"), false},
                            {QStringLiteral("sms_provider"), QString()},
                            {QStringLiteral("saml_enabled"), false}}));
}

// Runs a handler; a database failure becomes Supabase Auth's 500 answer without internals.
template <typename F> httplib::Server::Handler guarded(Gateway& gw, F handler) {
    return [&gw, handler](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(gw, req, res);
        } catch (const DbError& e) {
            fprintf(stderr, "auth: database error %s: %s\n", e.sqlstate.c_str(), e.what());
            auth_error(res, e.sqlstate.rfind("08", 0) == 0 ? 503 : 500, "unexpected_failure",
                       QStringLiteral("Database error"));
        }
    };
}

} // namespace

void add_auth_routes(httplib::Server& server, Gateway& gw) {
    server.Post("/auth/v1/signup", guarded(gw, signup));
    server.Post("/auth/v1/token", guarded(gw, token));
    server.Get("/auth/v1/user", guarded(gw, user));
    server.Post("/auth/v1/logout", guarded(gw, logout));
    server.Get("/auth/v1/health", guarded(gw, health));
    server.Get("/auth/v1/settings", guarded(gw, settings));
}
