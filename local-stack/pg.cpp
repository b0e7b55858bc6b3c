#include "pg.h"

namespace {

DbError error_of(const PGresult* result, PGconn* conn) {
    const auto field = [result](int code) {
        const char* value = result ? PQresultErrorField(result, code) : nullptr;
        return std::string(value ? value : "");
    };
    std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
    if (message.empty())
        message = PQerrorMessage(conn);
    std::string state = field(PG_DIAG_SQLSTATE);
    if (state.empty())
        state = "08006"; // no answer from the server: connection failure
    return DbError(state, message, field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_MESSAGE_HINT));
}

} // namespace

DbPool::DbPool(std::vector<std::pair<std::string, std::string>> settings, size_t max_connections)
    : settings(std::move(settings)), max_connections(max_connections) {}

DbPool::~DbPool() {
    for (PGconn* conn : idle)
        PQfinish(conn);
}

std::unique_ptr<DbConnection> DbPool::acquire() {
    {
        std::unique_lock lock(mutex);
        // First come, first served: under load no request waits behind later ones. Each waiter
        // has a signal of its own, so that a returned connection wakes only the first in line.
        const auto available = [this] {
            return !idle.empty() || open < max_connections;
        };
        if (!waiters.empty() || !available()) {
            std::condition_variable turn;
            waiters.push_back(&turn);
            turn.wait(lock, [&] { return waiters.front() == &turn && available(); });
            waiters.pop_front();
            wake_next();
        }
        if (!idle.empty()) {
            PGconn* conn = idle.back();
            idle.pop_back();
            return std::make_unique<DbConnection>(*this, conn);
        }
        ++open; // taken now, so that waiting requests count it while it connects
    }
    std::vector<const char*> keys, values;
    for (const auto& [key, value] : settings) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (PQstatus(conn) != CONNECTION_OK) {
        DbError error("08006", PQerrorMessage(conn));
        PQfinish(conn);
        forget();
        throw error;
    }
    return std::make_unique<DbConnection>(*this, conn);
}

void DbPool::release(PGconn* conn, bool reset) {
    // Settings a request made for the whole session (set_config(..., false) in a function it
    // called: claims, say) must not reach the next request on this connection.
    if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE)
        PQclear(PQexec(conn, "ROLLBACK; RESET ALL"));
    else if (PQstatus(conn) == CONNECTION_OK && !reset)
        PQclear(PQexec(conn, "RESET ALL"));
    if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) {
        PQfinish(conn);
        forget();
        return;
    }
    std::lock_guard lock(mutex);
    idle.push_back(conn);
    wake_next();
}

void DbPool::forget() {
    std::lock_guard lock(mutex);
    --open;
    wake_next();
}

void DbPool::wake_next() {
    if (!waiters.empty() && (!idle.empty() || open < max_connections))
        waiters.front()->notify_one();
}

DbConnection::~DbConnection() {
    pool.release(conn, reset);
}

void DbConnection::run(const std::string& statements) {
    reset = false;
    PGresult* raw = PQexec(conn, statements.c_str());
    const ExecStatusType status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        DbError error = error_of(raw, conn);
        PQclear(raw);
        throw error;
    }
    PQclear(raw);
}

std::string DbConnection::literal(const std::string& value) {
    char* quoted = PQescapeLiteral(conn, value.data(), value.size());
    if (!quoted)
        throw DbError("22021", PQerrorMessage(conn));
    std::string out(quoted);
    PQfreemem(quoted);
    return out;
}

void DbConnection::commit() {
    run("COMMIT; RESET ALL");
    reset = true;
}

DbResult DbConnection::exec(const std::string& sql, const DbParams& params,
                            const std::vector<Oid>& types) {
    reset = false;
    std::vector<const char*> values;
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    PGresult* raw =
        PQexecParams(conn, sql.c_str(), int(values.size()), types.empty() ? nullptr : types.data(),
                     values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        DbError error = error_of(raw, conn);
        PQclear(raw);
        throw error;
    }
    return DbResult(raw);
}
