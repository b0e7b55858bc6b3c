// The part of PostgREST the program uses, under /rest/v1: reading, inserting and deleting rows of
// the tables in schema public, and calling its functions (rpc). Each request runs in one
// transaction as the role its token names, with the token's claims in request.jwt.claims, so the
// database's grants and row level security decide what the caller may see and change.
//
// Nothing from a request is spliced into SQL: table, column and function names are looked up in
// the catalogue and only the catalogue's own names are written, quoted; values are bound
// parameters. Errors have PostgREST's shape {"code", "details", "hint", "message"} and statuses.

#include "gateway.h"
#include "jwt.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace {

struct RestError {
    int status;
    QString code;
    QString message;
    QJsonValue details = QJsonValue::Null;
    QJsonValue hint = QJsonValue::Null;
};

void send_error(httplib::Response& res, const RestError& e) {
    send_json(res, e.status,
              compact_json({{QStringLiteral("code"), e.code},
                            {QStringLiteral("details"), e.details},
                            {QStringLiteral("hint"), e.hint},
                            {QStringLiteral("message"), e.message}}));
}

RestError parse_error(const QString& message, const QString& details = {}) {
    return {400, QStringLiteral("PGRST100"), message,
            details.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(details)};
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// PostgREST's status for a database error.
int status_for(const std::string& state, bool authenticated) {
    const auto starts = [&state](const char* prefix) {
        return state.rfind(prefix, 0) == 0;
    };
    if (state == "42501")
        return authenticated ? 403 : 401;
    if (state == "42883" || state == "42P01")
        return 404;
    if (state == "23503" || state == "23505")
        return 409;
    if (state == "25006")
        return 405;
    if (state == "P0001")
        return 400;
    if (starts("08") || starts("53"))
        return 503;
    if (starts("0L") || starts("0P") || starts("28"))
        return 403;
    for (const char* p :
         {"09", "25", "2D", "38", "39", "3B", "40", "54", "55", "57", "58", "F0", "HV", "P0", "XX"})
        if (starts(p))
            return 500;
    return 400;
}

// The request's role and claims, from "Authorization: Bearer" or else from the API key.
struct Caller {
    std::string role;
    std::string claims;
    bool authenticated; // any role but anon: PostgREST answers a refusal with 403, not 401
};

std::optional<Caller> caller_of(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    QByteArray token;
    if (req.has_header("Authorization")) {
        const auto bearer = bearer_token(req);
        if (!bearer) {
            send_error(res, {401, QStringLiteral("PGRST301"),
                             QStringLiteral("Authorization header is not a Bearer token")});
            return std::nullopt;
        }
        token = *bearer;
    } else {
        token = QByteArray::fromStdString(req.get_header_value("apikey"));
    }
    const JwtCheck check = verify_jwt(token, gw.jwt_secret, QDateTime::currentSecsSinceEpoch());
    if (!check.ok()) {
        const bool expired = check.failure == JwtFailure::Expired;
        res.set_header("WWW-Authenticate",
                       expired ? R"(Bearer error="invalid_token", error_description="JWT expired")"
                               : R"(Bearer error="invalid_token")");
        send_error(
            res, {401, expired ? QStringLiteral("PGRST303") : QStringLiteral("PGRST301"),
                  expired ? QStringLiteral("JWT expired") : QStringLiteral("JWT ") + check.reason});
        return std::nullopt;
    }
    const QJsonValue role = check.claims.value(QStringLiteral("role"));
    if (!role.isUndefined() && !role.isString()) {
        send_error(res, {401, QStringLiteral("PGRST301"),
                         QStringLiteral("JWT claim role is not a string")});
        return std::nullopt;
    }
    Caller caller;
    caller.role = role.isString() ? role.toString().toStdString() : std::string("anon");
    caller.claims = compact_json(check.claims).toStdString();
    caller.authenticated = caller.role != "anon";
    return caller;
}

// Opens the request's transaction as the caller's role. set_config('role') is SET LOCAL ROLE with
// the name as a value; the database refuses a role the gateway's login may not become.
std::unique_ptr<DbConnection> open_as(Gateway& gw, const Caller& caller,
                                      const httplib::Request& req) {
    auto db = gw.rest_db.acquire();
    // Also the single claims PostgREST once set (auth.uid() reads request.jwt.claim.sub first), so
    // that none of another request's survives on this pooled connection. One round trip: the
    // values go in as quoted literals.
    const std::string role = db->literal(caller.role), claims = db->literal(caller.claims);
    db->run("begin; select pg_catalog.set_config('role', " + role +
            ", true), pg_catalog.set_config('request.jwt.claims', " + claims +
            ", true), pg_catalog.set_config('request.jwt.claim.sub', coalesce(" + claims +
            "::pg_catalog.json ->> 'sub', ''), true), "
            "pg_catalog.set_config('request.jwt.claim.role', " +
            role +
            ", true), pg_catalog.set_config('request.jwt.claim', '', true), "
            "pg_catalog.set_config('request.method', " +
            db->literal(req.method) + ", true), pg_catalog.set_config('request.path', " +
            db->literal(req.path) + ", true)");
    return db;
}

// The columns of table `name` in schema public, in their order; empty when there is no such
// table or view.
QStringList table_columns(DbConnection& db, const std::string& name) {
    const DbResult r = db.exec(
        "select a.attname::text from pg_catalog.pg_attribute a "
        "join pg_catalog.pg_class c on c.oid = a.attrelid "
        "join pg_catalog.pg_namespace n on n.oid = c.relnamespace "
        "where n.nspname = 'public' and c.relname = $1 and c.relkind in ('r', 'v', 'm', 'f', 'p') "
        "and a.attnum > 0 and not a.attisdropped order by a.attnum",
        {name});
    QStringList columns;
    for (int i = 0; i < r.rows(); ++i)
        columns << qs(r.text(i, 0));
    return columns;
}

RestError no_table(const QString& table) {
    return {404, QStringLiteral("PGRST205"),
            QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(table)};
}

RestError no_column(const QString& table, const QString& column) {
    return {400, QStringLiteral("42703"),
            QStringLiteral("column %1.%2 does not exist").arg(table, column)};
}

// A query being built: SQL text made only of fixed words and quoted catalogue names, and the
// values bound to its $n placeholders.
struct Query {
    QString sql;
    DbParams params;

    QString bind(const std::optional<QString>& value) { // nullopt binds NULL
        params.push_back(value ? std::optional(value->toStdString()) : std::nullopt);
        return QStringLiteral("$%1").arg(params.size());
    }
};

struct ReadShape {
    QString select_list; // "*" or quoted columns
    QStringList conditions;
    QString order_by;
    QString limit;
};

// ?select=a,b: plain column names only (no renaming, casts or embedded tables).
QString select_list(const httplib::Request& req, const QString& table, const QStringList& columns) {
    if (!req.has_param("select"))
        return QStringLiteral("*");
    QStringList out;
    for (const QString& raw : qs(req.get_param_value("select")).split(QLatin1Char(','))) {
        const QString item = raw.trimmed();
        if (item == QLatin1String("*")) {
            out << QStringLiteral("*");
        } else if (columns.contains(item)) {
            out << quote_ident(item);
        } else if (item.isEmpty() || item.contains(QRegularExpression(QStringLiteral("[():!]")))) {
            throw parse_error(QStringLiteral("failed to parse select parameter (%1)")
                                  .arg(qs(req.get_param_value("select"))),
                              QStringLiteral("only plain column names are supported"));
        } else {
            throw no_column(table, item);
        }
    }
    return out.join(QStringLiteral(", "));
}

// The list of an `in` filter at `pos` in `text`, as PostgREST reads it: "(a,b)", spaces and tabs
// around the parentheses skipped. An element in double quotes may hold "," and ")" (a backslash
// takes the next character as it is); any other element runs to the next "," or ")". Moves `pos`
// past the list; nullopt when there is none.
std::optional<QStringList> in_list(const QString& text, qsizetype& pos) {
    const auto skip_spaces = [&] {
        while (pos < text.size() &&
               (text[pos] == QLatin1Char(' ') || text[pos] == QLatin1Char('\t')))
            ++pos;
    };
    const auto ends_element = [&](qsizetype at) {
        return at >= text.size() || text[at] == QLatin1Char(',') || text[at] == QLatin1Char(')');
    };
    skip_spaces();
    if (pos >= text.size() || text[pos] != QLatin1Char('('))
        return std::nullopt;
    ++pos;
    QStringList items;
    for (;;) {
        QString item;
        bool quoted = false;
        if (pos < text.size() && text[pos] == QLatin1Char('"')) {
            qsizetype at = pos + 1;
            while (at < text.size() && text[at] != QLatin1Char('"')) {
                if (text[at] == QLatin1Char('\\') && ++at == text.size())
                    break;
                item += text[at++];
            }
            // Quotes count only around a whole element; otherwise they are part of its text.
            quoted = at < text.size() && ends_element(at + 1);
            if (quoted)
                pos = at + 1;
            else
                item.clear();
        }
        if (!quoted)
            while (!ends_element(pos))
                item += text[pos++];
        items << item;
        if (pos >= text.size() || text[pos] != QLatin1Char(','))
            break;
        ++pos;
    }
    if (pos >= text.size() || text[pos] != QLatin1Char(')'))
        return std::nullopt;
    ++pos;
    skip_spaces();
    return items;
}

// "<column> in (...)" with every value bound. A list of one empty element, "()", matches nothing,
// as in PostgREST.
QString in_condition(const QString& column, const QStringList& items, Query& q) {
    if (items == QStringList{QString()})
        return QStringLiteral("false");
    QStringList placeholders;
    for (const QString& item : items)
        placeholders << q.bind(item);
    return quote_ident(column) + QStringLiteral(" in (") + placeholders.join(QStringLiteral(", ")) +
           QLatin1Char(')');
}

// One condition "<operator>.<value>" on a column, as SQL with its value bound.
QString condition(const QString& column, const QString& filter, Query& q) {
    static const std::map<QString, QString> comparisons{
        {QStringLiteral("eq"), QStringLiteral("=")},
        {QStringLiteral("neq"), QStringLiteral("<>")},
        {QStringLiteral("gt"), QStringLiteral(">")},
        {QStringLiteral("gte"), QStringLiteral(">=")},
        {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("lte"), QStringLiteral("<=")},
        {QStringLiteral("like"), QStringLiteral("like")},
        {QStringLiteral("ilike"), QStringLiteral("ilike")}};
    static const std::map<QString, QString> is_values{
        {QStringLiteral("null"), QStringLiteral("null")},
        {QStringLiteral("true"), QStringLiteral("true")},
        {QStringLiteral("false"), QStringLiteral("false")},
        {QStringLiteral("unknown"), QStringLiteral("unknown")}};
    const qsizetype dot = filter.indexOf(QLatin1Char('.'));
    if (dot < 0)
        throw parse_error(QStringLiteral("failed to parse filter (%1)").arg(filter));
    const QString op = filter.left(dot);
    const QString operand = filter.mid(dot + 1);
    if (op == QLatin1String("in")) {
        qsizetype pos = 0;
        const std::optional<QStringList> items = in_list(operand, pos);
        if (!items || pos != operand.size())
            throw parse_error(QStringLiteral("failed to parse filter (%1)").arg(filter),
                              QStringLiteral("expected a list in parentheses: in.(a,b)"));
        return in_condition(column, *items, q);
    }
    if (const auto it = comparisons.find(op); it != comparisons.end()) {
        QString bound = operand;
        if (op.endsWith(QLatin1String("like")))
            bound.replace(QLatin1Char('*'), QLatin1Char('%'));
        return quote_ident(column) + QLatin1Char(' ') + it->second + QLatin1Char(' ') +
               q.bind(bound);
    }
    if (const auto is = is_values.find(operand.toLower());
        op == QLatin1String("is") && is != is_values.end())
        return quote_ident(column) + QStringLiteral(" is ") + is->second;
    throw parse_error(QStringLiteral("failed to parse filter (%1)").arg(filter),
                      QStringLiteral("unknown operator or operand"));
}

// A logic tree's list, as in or=(a.eq.1,and(b.gt.2,c.lt."x,y")): conditions
// "<column>.<operator>.<value>" and nested and(...)/or(...), separated by commas. A value that
// holds a reserved character (",", ".", ":", "(", ")") comes in double quotes; inside them a
// backslash takes the next character as it is.
class LogicTree {
public:
    LogicTree(const QString& text, const QString& table, const QStringList& columns, Query& q)
        : text(text), table(table), columns(columns), q(q) {}

    // The whole parameter value, "(...)", joined with `joiner` (" and " or " or ").
    QString parse(const QString& joiner) {
        QString sql = list(joiner, 0);
        if (pos != text.size())
            fail();
        return sql;
    }

private:
    // Deep enough for any real query; keeps a hostile one from exhausting the stack.
    static constexpr int max_depth = 16;

    QString list(const QString& joiner, int depth) {
        if (depth > max_depth || !take(QLatin1Char('(')))
            fail();
        QStringList items;
        do
            items << item(depth);
        while (take(QLatin1Char(',')));
        if (!take(QLatin1Char(')')))
            fail();
        return QLatin1Char('(') + items.join(joiner) + QLatin1Char(')');
    }

    QString item(int depth) {
        for (const auto& [word, joiner] :
             {std::pair{QStringLiteral("and("), QStringLiteral(" and ")},
              std::pair{QStringLiteral("or("), QStringLiteral(" or ")}}) {
            if (text.mid(pos, word.size()) == word) {
                pos += word.size() - 1; // the list starts at its parenthesis
                return list(joiner, depth + 1);
            }
        }
        const qsizetype dot = text.indexOf(QLatin1Char('.'), pos);
        if (dot < 0)
            fail();
        const QString column = text.mid(pos, dot - pos);
        if (!columns.contains(column))
            throw no_column(table, column);
        pos = dot + 1;
        const qsizetype op_end = text.indexOf(QLatin1Char('.'), pos);
        if (op_end < 0)
            fail();
        const QString op = text.mid(pos, op_end - pos);
        pos = op_end + 1;
        if (op == QLatin1String("in")) {
            const std::optional<QStringList> items = in_list(text, pos);
            if (!items)
                fail();
            return in_condition(column, *items, q);
        }
        return condition(column, op + QLatin1Char('.') + value(), q);
    }

    QString value() {
        QString out;
        if (!take(QLatin1Char('"'))) {
            while (pos < text.size() && text[pos] != QLatin1Char(',') &&
                   text[pos] != QLatin1Char(')') && text[pos] != QLatin1Char('('))
                out += text[pos++];
            return out;
        }
        while (pos < text.size() && text[pos] != QLatin1Char('"')) {
            if (text[pos] == QLatin1Char('\\') && pos + 1 < text.size())
                ++pos;
            out += text[pos++];
        }
        if (!take(QLatin1Char('"')))
            fail();
        return out;
    }

    bool take(QChar c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }

    [[noreturn]] void fail() const {
        throw parse_error(QStringLiteral("failed to parse logic tree (%1)").arg(text),
                          QStringLiteral("unexpected input at position %1").arg(pos));
    }

    const QString& text;
    const QString& table;
    const QStringList& columns;
    Query& q;
    qsizetype pos = 0;
};

// Every parameter that is not a keyword is a filter "<column>=<operator>.<value>", or a logic
// tree or=(...) / and=(...).
void add_filters(const httplib::Request& req, const QString& table, const QStringList& columns,
                 Query& q, QStringList& conditions) {
    static const QSet<QString> keywords{QStringLiteral("select"),      QStringLiteral("order"),
                                        QStringLiteral("limit"),       QStringLiteral("offset"),
                                        QStringLiteral("on_conflict"), QStringLiteral("columns")};
    for (const auto& [key, value] : req.params) {
        const QString column = qs(key);
        if (keywords.contains(column))
            continue;
        if (column == QLatin1String("or") || column == QLatin1String("and")) {
            const QString joiner = QLatin1Char(' ') + column + QLatin1Char(' ');
            conditions << LogicTree(qs(value), table, columns, q).parse(joiner);
            continue;
        }
        if (!columns.contains(column))
            throw no_column(table, column);
        conditions << condition(column, qs(value), q);
    }
}

// ?order=a.desc,b.asc.nullslast
QString order_by(const httplib::Request& req, const QString& table, const QStringList& columns) {
    if (!req.has_param("order"))
        return {};
    const QString order = qs(req.get_param_value("order"));
    QStringList terms;
    for (const QString& item : order.split(QLatin1Char(','))) {
        QStringList parts = item.trimmed().split(QLatin1Char('.'));
        const QString column = parts.takeFirst();
        if (column.isEmpty() || parts.size() > 2)
            throw parse_error(QStringLiteral("failed to parse order (%1)").arg(order));
        if (!columns.contains(column))
            throw no_column(table, column);
        QString term = quote_ident(column);
        for (const QString& modifier : parts) {
            if (modifier == QLatin1String("asc") || modifier == QLatin1String("desc"))
                term += QLatin1Char(' ') + modifier;
            else if (modifier == QLatin1String("nullsfirst"))
                term += QStringLiteral(" nulls first");
            else if (modifier == QLatin1String("nullslast"))
                term += QStringLiteral(" nulls last");
            else
                throw parse_error(QStringLiteral("failed to parse order (%1)").arg(order));
        }
        terms << term;
    }
    return QStringLiteral(" order by ") + terms.join(QStringLiteral(", "));
}

// A non-negative integer parameter, or nullopt when absent.
std::optional<long long> count_param(const httplib::Request& req, const char* key) {
    if (!req.has_param(key))
        return std::nullopt;
    const QString value = qs(req.get_param_value(key));
    bool ok = false;
    const long long n = value.toLongLong(&ok);
    if (!ok || value.startsWith(QLatin1Char('-')) || value.startsWith(QLatin1Char('+')))
        throw parse_error(QStringLiteral("failed to parse %1 (%2)").arg(QLatin1String(key), value));
    return n;
}

// Like a hosted project, an answer holds at most max_rows rows, whatever limit is asked for.
QString limit_offset(long long limit, long long offset, Query& q) {
    return QStringLiteral(" limit %1::bigint offset %2::bigint")
        .arg(q.bind(QString::number(limit)), q.bind(QString::number(offset)));
}

// The request's preferences: one Prefer header or several, each a comma-separated list.
QStringList preferences(const httplib::Request& req) {
    static const QRegularExpression separator(QStringLiteral("[,;]"));
    QStringList out;
    for (size_t i = 0, n = req.get_header_value_count("Prefer"); i < n; ++i)
        for (const QString& pref : qs(req.get_header_value("Prefer", i)).split(separator))
            out << pref.trimmed();
    return out;
}

bool prefers(const httplib::Request& req, QLatin1String preference) {
    return preferences(req).contains(preference);
}

bool prefers_representation(const httplib::Request& req) {
    return prefers(req, QLatin1String("return=representation"));
}

QString target(const QString& table) {
    return QStringLiteral("\"public\".") + quote_ident(table);
}

// Runs a handler in the caller's transaction and turns failures into PostgREST's answers.
template <typename F>
void in_transaction(Gateway& gw, const httplib::Request& req, httplib::Response& res, F body) {
    const auto caller = caller_of(gw, req, res);
    if (!caller)
        return;
    try {
        auto db = open_as(gw, *caller, req);
        body(*db);
        db->commit();
    } catch (const RestError& e) {
        send_error(res, e);
    } catch (const DbError& e) {
        const auto opt = [](const std::string& s) {
            return s.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(qs(s));
        };
        if (e.sqlstate.rfind("08", 0) == 0)
            fprintf(stderr, "rest: database unreachable: %s\n", e.what());
        send_error(res, {status_for(e.sqlstate, caller->authenticated), qs(e.sqlstate),
                         QString::fromUtf8(e.what()).trimmed(), opt(e.detail), opt(e.hint)});
    }
}

// The answer's range, as PostgREST gives it: "<first>-<last>/<total>", the total "*" unless the
// request asked for it with "Prefer: count=exact"; 206 when a counted answer is not all rows.
void read_rows(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    const QString table = qs(req.matches[1]);
    in_transaction(gw, req, res, [&](DbConnection& db) {
        const QStringList columns = table_columns(db, table.toStdString());
        if (columns.isEmpty())
            throw no_table(table);
        Query q;
        QStringList conditions;
        const QString select = select_list(req, table, columns);
        add_filters(req, table, columns, q, conditions);
        const QString where = conditions.isEmpty() ? QString()
                                                   : QStringLiteral(" where ") +
                                                         conditions.join(QStringLiteral(" and "));
        const long long offset = count_param(req, "offset").value_or(0);
        const long long limit =
            std::min(count_param(req, "limit").value_or(gw.max_rows), gw.max_rows);
        const bool count = prefers(req, QLatin1String("count=exact"));
        const DbParams filters = q.params;
        q.sql = QStringLiteral("select coalesce(pg_catalog.json_agg(_r), '[]')::text, "
                               "pg_catalog.count(*) from (select %1 from %2")
                    .arg(select, target(table)) +
                where + order_by(req, table, columns) + limit_offset(limit, offset, q) +
                QStringLiteral(") _r");
        // A HEAD that asks for the count needs no rows: it is how a client counts cheaply.
        const bool rows_needed = !(req.method == "HEAD" && count);
        long long n = 0;
        std::string body = "[]";
        if (rows_needed) {
            const DbResult r = db.exec(q.sql.toStdString(), q.params);
            n = std::stoll(r.text(0, 1));
            body = r.text(0, 0);
        }
        std::string total = "*";
        bool partial = false;
        if (count) {
            const DbResult c = db.exec(QStringLiteral("select pg_catalog.count(*) from %1")
                                               .arg(target(table))
                                               .toStdString() +
                                           where.toStdString(),
                                       filters);
            const long long all = std::stoll(c.text(0, 0));
            if (!rows_needed)
                n = std::clamp(all - offset, 0LL, limit);
            total = std::to_string(all);
            partial = offset > 0 || n < all;
        }
        res.set_header("Content-Range", n == 0 ? "*/" + total
                                               : std::to_string(offset) + "-" +
                                                     std::to_string(offset + n - 1) + "/" + total);
        send_json(res, partial ? 206 : 200, QByteArray::fromStdString(body));
    });
}

// How an insert treats rows that conflict with stored ones: "Prefer: resolution=...".
enum class Resolution { None, IgnoreDuplicates, MergeDuplicates };

Resolution resolution_of(const httplib::Request& req) {
    for (const QString& pref : preferences(req)) {
        if (pref == QLatin1String("resolution=ignore-duplicates"))
            return Resolution::IgnoreDuplicates;
        if (pref == QLatin1String("resolution=merge-duplicates"))
            return Resolution::MergeDuplicates;
    }
    return Resolution::None;
}

// The conflict target of an upsert, quoted: the columns of ?on_conflict=a,b (names as PostgREST
// takes them, optionally in double quotes), or else the table's primary key.
QStringList conflict_target(DbConnection& db, const httplib::Request& req, const QString& table,
                            const QStringList& columns) {
    QStringList out;
    if (!req.has_param("on_conflict")) {
        const DbResult r = db.exec(
            "select a.attname::text from pg_catalog.pg_index i "
            "join pg_catalog.pg_class c on c.oid = i.indrelid "
            "join pg_catalog.pg_namespace n on n.oid = c.relnamespace "
            "join pg_catalog.pg_attribute a on a.attrelid = c.oid and a.attnum = any(i.indkey) "
            "where n.nspname = 'public' and c.relname = $1 and i.indisprimary "
            "order by pg_catalog.array_position(i.indkey::int2[], a.attnum)",
            {table.toStdString()});
        for (int i = 0; i < r.rows(); ++i)
            out << quote_ident(qs(r.text(i, 0)));
        return out;
    }
    const QString value = qs(req.get_param_value("on_conflict"));
    for (QString name : value.split(QLatin1Char(','))) {
        name = name.trimmed();
        if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) &&
            name.endsWith(QLatin1Char('"')))
            name = name.mid(1).chopped(1);
        if (name.isEmpty())
            throw parse_error(
                QStringLiteral("failed to parse on_conflict parameter (%1)").arg(value));
        // PostgreSQL's own answer to a target column that does not exist.
        if (!columns.contains(name))
            throw RestError{400, QStringLiteral("42703"),
                            QStringLiteral("column \"%1\" does not exist").arg(name)};
        out << quote_ident(name);
    }
    return out;
}

// The ON CONFLICT clause of an insert of the `quoted` columns, as PostgREST writes it: only with a
// resolution preference. Merging updates the inserted columns, which needs the update right on
// them; the database refuses it to a caller without (42501), as it does behind PostgREST.
QString on_conflict_clause(DbConnection& db, const httplib::Request& req, const QString& table,
                           const QStringList& columns, const QStringList& quoted) {
    const Resolution resolution = resolution_of(req);
    if (resolution == Resolution::None)
        return {};
    const QStringList target = conflict_target(db, req, table, columns);
    if (target.isEmpty())
        return {};
    QString clause = QStringLiteral(" on conflict (%1) ").arg(target.join(QStringLiteral(", ")));
    if (resolution == Resolution::IgnoreDuplicates || quoted.isEmpty())
        return clause + QStringLiteral("do nothing");
    QStringList sets;
    for (const QString& column : quoted)
        sets << column + QStringLiteral(" = excluded.") + column;
    return clause + QStringLiteral("do update set ") + sets.join(QStringLiteral(", "));
}

// POST: one object or an array of objects with the same keys, as PostgREST takes them. With
// "Prefer: resolution=ignore-duplicates" (and ?on_conflict=<unique columns>), rows that conflict
// with stored ones are skipped and only the rows stored are returned, in the body's order.
void insert_rows(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    const QString table = qs(req.matches[1]);
    in_transaction(gw, req, res, [&](DbConnection& db) {
        const QStringList columns = table_columns(db, table.toStdString());
        if (columns.isEmpty())
            throw no_table(table);
        QJsonParseError parse;
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parse);
        if (parse.error != QJsonParseError::NoError || (!doc.isObject() && !doc.isArray()))
            throw RestError{400, QStringLiteral("PGRST102"),
                            QStringLiteral("Empty or invalid json")};
        const QJsonArray rows = doc.isArray() ? doc.array() : QJsonArray{doc.object()};
        QStringList keys;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (!rows[i].isObject())
                throw RestError{400, QStringLiteral("PGRST102"),
                                QStringLiteral("Empty or invalid json")};
            QStringList these = rows[i].toObject().keys();
            if (i == 0)
                keys = these;
            else if (these != keys)
                throw RestError{400, QStringLiteral("PGRST102"),
                                QStringLiteral("All object keys must match")};
        }
        QStringList quoted;
        for (const QString& key : keys) {
            if (!columns.contains(key))
                throw RestError{400, QStringLiteral("PGRST204"),
                                QStringLiteral("Could not find the '%1' column of '%2' in the "
                                               "schema cache")
                                    .arg(key, table)};
            quoted << quote_ident(key);
        }
        const QString on_conflict = on_conflict_clause(db, req, table, columns, quoted);
        const bool representation = prefers_representation(req);
        if (rows.isEmpty()) {
            if (representation)
                send_json(res, 201, "[]");
            else
                res.status = 201;
            return;
        }
        Query q;
        const QString rows_param =
            q.bind(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        const QString list = quoted.join(QStringLiteral(", "));
        QString insert = QStringLiteral("insert into %1 (%2) select %2 from "
                                        "pg_catalog.json_populate_recordset(null::%1, %3::json) _")
                             .arg(target(table), list, rows_param) +
                         on_conflict;
        if (!representation) {
            db.exec(insert.toStdString(), q.params);
            res.status = 201;
            return;
        }
        q.sql = QStringLiteral("with _ins as (%1 returning %2) "
                               "select coalesce(pg_catalog.json_agg(_ins), '[]')::text from _ins")
                    .arg(insert, select_list(req, table, columns));
        const DbResult r = db.exec(q.sql.toStdString(), q.params);
        send_json(res, 201, QByteArray::fromStdString(r.text(0, 0)));
    });
}

// DELETE needs a filter, as on a hosted project (an unfiltered delete is refused there).
void delete_rows(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    const QString table = qs(req.matches[1]);
    in_transaction(gw, req, res, [&](DbConnection& db) {
        const QStringList columns = table_columns(db, table.toStdString());
        if (columns.isEmpty())
            throw no_table(table);
        Query q;
        QStringList conditions;
        add_filters(req, table, columns, q, conditions);
        if (conditions.isEmpty())
            throw RestError{400, QStringLiteral("21000"),
                            QStringLiteral("DELETE requires a WHERE clause")};
        q.sql = QStringLiteral("delete from %1 where %2")
                    .arg(target(table), conditions.join(QStringLiteral(" and ")));
        if (!prefers_representation(req)) {
            db.exec(q.sql.toStdString(), q.params);
            res.status = 204;
            return;
        }
        q.sql = QStringLiteral("with _del as (%1 returning %2) "
                               "select coalesce(pg_catalog.json_agg(_del), '[]')::text from _del")
                    .arg(q.sql, select_list(req, table, columns));
        const DbResult r = db.exec(q.sql.toStdString(), q.params);
        send_json(res, 200, QByteArray::fromStdString(r.text(0, 0)));
    });
}

// A function of schema public as the catalogue describes it.
struct Function {
    QStringList inputs; // names of the input arguments, in order
    std::vector<Oid> types;
    int defaults = 0; // the last `defaults` inputs may be left out
    bool returns_void = false;
    bool returns_set = false;
};

std::vector<Function> functions_named(DbConnection& db, const std::string& name) {
    const DbResult r = db.exec(
        "select pg_catalog.to_json(coalesce(p.proargnames, '{}'))::text, "
        "pg_catalog.to_json(coalesce(p.proargmodes::text[], '{}'))::text, "
        "pg_catalog.to_json(p.proargtypes::oid[])::text, p.pronargdefaults, "
        "p.prorettype = 'pg_catalog.void'::pg_catalog.regtype, p.proretset "
        "from pg_catalog.pg_proc p join pg_catalog.pg_namespace n on n.oid = p.pronamespace "
        "where n.nspname = 'public' and p.proname = $1 and p.prokind = 'f'",
        {name});
    std::vector<Function> out;
    for (int i = 0; i < r.rows(); ++i) {
        const auto array = [&](int col) {
            return QJsonDocument::fromJson(QByteArray::fromStdString(r.text(i, col))).array();
        };
        const QJsonArray names = array(0), modes = array(1), types = array(2);
        Function f;
        // proargnames also names OUT arguments; proargtypes holds the inputs only.
        for (qsizetype a = 0; a < names.size(); ++a) {
            const QString mode = modes.isEmpty() ? QStringLiteral("i") : modes[a].toString();
            if (mode == QLatin1String("i") || mode == QLatin1String("b") ||
                mode == QLatin1String("v"))
                f.inputs << names[a].toString();
        }
        for (const QJsonValue& t : types)
            f.types.push_back(Oid(t.toDouble()));
        if (f.inputs.size() != qsizetype(f.types.size()))
            continue; // unnamed arguments cannot be passed by name
        f.defaults = std::stoi(r.text(i, 3));
        f.returns_void = r.text(i, 4) == "t";
        f.returns_set = r.text(i, 5) == "t";
        out.push_back(f);
    }
    return out;
}

// POST /rest/v1/rpc/<function> with its arguments as a JSON object ({} for none).
void call_function(Gateway& gw, const httplib::Request& req, httplib::Response& res) {
    const QString name = qs(req.matches[1]);
    in_transaction(gw, req, res, [&](DbConnection& db) {
        QJsonObject args;
        if (!QByteArray::fromStdString(req.body).trimmed().isEmpty()) {
            QJsonParseError parse;
            const QJsonDocument doc =
                QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parse);
            if (parse.error != QJsonParseError::NoError || !doc.isObject())
                throw RestError{400, QStringLiteral("PGRST102"),
                                QStringLiteral("Empty or invalid json")};
            args = doc.object();
        }
        const QStringList keys = args.keys();
        const Function* match = nullptr;
        const std::vector<Function> candidates = functions_named(db, name.toStdString());
        for (const Function& f : candidates) {
            bool fits = true;
            for (const QString& key : keys)
                fits = fits && f.inputs.contains(key);
            for (qsizetype a = 0; a < f.inputs.size() - f.defaults; ++a)
                fits = fits && keys.contains(f.inputs[a]);
            if (fits) {
                match = &f;
                break;
            }
        }
        if (!match)
            throw RestError{
                404, QStringLiteral("PGRST202"),
                keys.isEmpty()
                    ? QStringLiteral("Could not find the function public.%1 without parameters "
                                     "in the schema cache")
                          .arg(name)
                    : QStringLiteral("Could not find the function public.%1(%2) in the schema "
                                     "cache")
                          .arg(name, keys.join(QStringLiteral(", ")))};
        Query q;
        QStringList named;
        std::vector<Oid> types;
        for (qsizetype a = 0; a < match->inputs.size(); ++a) {
            const QString& arg = match->inputs[a];
            if (!args.contains(arg))
                continue;
            const QJsonValue v = args.value(arg);
            named << quote_ident(arg) + QStringLiteral(" => ") +
                         q.bind(v.isNull() ? std::nullopt : std::optional(json_value_text(v)));
            types.push_back(match->types[size_t(a)]);
        }
        const QString call = QStringLiteral("\"public\".%1(%2)")
                                 .arg(quote_ident(name), named.join(QStringLiteral(", ")));
        if (match->returns_void) {
            db.exec(QStringLiteral("select %1").arg(call).toStdString(), q.params, types);
            res.status = 204;
        } else if (match->returns_set) {
            const DbResult r = db.exec(
                QStringLiteral("select coalesce(pg_catalog.json_agg(_r), '[]')::text from %1 _r")
                    .arg(call)
                    .toStdString(),
                q.params, types);
            send_json(res, 200, QByteArray::fromStdString(r.text(0, 0)));
        } else {
            const DbResult r = db.exec(
                QStringLiteral("select pg_catalog.to_json(%1)::text").arg(call).toStdString(),
                q.params, types);
            send_json(res, 200, QByteArray::fromStdString(r.is_null(0, 0) ? "null" : r.text(0, 0)));
        }
    });
}

} // namespace

void add_rest_routes(httplib::Server& server, Gateway& gw) {
    const auto bind =
        [&gw](void (*handler)(Gateway&, const httplib::Request&, httplib::Response&)) {
            return [&gw, handler](const httplib::Request& req, httplib::Response& res) {
                handler(gw, req, res);
            };
        };
    server.Post(R"(/rest/v1/rpc/([^/]+))", bind(call_function));
    server.Get(R"(/rest/v1/([^/]+))", bind(read_rows));
    server.Post(R"(/rest/v1/([^/]+))", bind(insert_rows));
    server.Delete(R"(/rest/v1/([^/]+))", bind(delete_rows));
}

RestReadQuery parse_rest_read_query(const std::string& query_string, const QString& table,
                                    const QStringList& columns) {
    httplib::Request req;
    httplib::detail::parse_query_text(query_string, req.params);
    RestReadQuery out;
    try {
        Query q;
        QStringList conditions;
        out.select = select_list(req, table, columns);
        add_filters(req, table, columns, q, conditions);
        out.where = conditions.join(QStringLiteral(" and "));
        out.order_by = order_by(req, table, columns);
        out.offset = count_param(req, "offset");
        out.limit = count_param(req, "limit");
        out.params = q.params;
    } catch (const RestError& e) {
        out.status = e.status;
        out.error = e.message;
    }
    return out;
}
