#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A small pool of libpq connections for one login role, and statements with bound parameters.

// A failed statement or connection, with PostgreSQL's fields.
struct DbError : std::runtime_error {
    std::string sqlstate;
    std::string detail;
    std::string hint;
    DbError(std::string sqlstate, const std::string& message, std::string detail = {},
            std::string hint = {})
        : std::runtime_error(message), sqlstate(std::move(sqlstate)), detail(std::move(detail)),
          hint(std::move(hint)) {}
};

using DbParams = std::vector<std::optional<std::string>>; // nullopt binds NULL

class DbResult {
public:
    explicit DbResult(PGresult* result) : result(result, &PQclear) {}
    int rows() const { return PQntuples(result.get()); }
    bool is_null(int row, int col) const { return PQgetisnull(result.get(), row, col); }
    std::string text(int row, int col) const { return PQgetvalue(result.get(), row, col); }

private:
    std::unique_ptr<PGresult, decltype(&PQclear)> result;
};

class DbPool;

// A connection borrowed from the pool; an open transaction is rolled back and every setting reset
// when it goes back.
class DbConnection {
public:
    DbConnection(DbPool& pool, PGconn* conn) : pool(pool), conn(conn) {}
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    DbResult exec(const std::string& sql, const DbParams& params = {},
                  const std::vector<Oid>& types = {});
    // Several statements in one round trip, without parameters: values go in as literal().
    void run(const std::string& statements);
    std::string literal(const std::string& value);
    // Commits, and resets every setting in the same round trip.
    void commit();

private:
    DbPool& pool;
    PGconn* conn;
    bool reset = false; // settings reset after the last transaction
};

class DbPool {
public:
    // libpq connection keywords and values (host, port, dbname, user, ...). At most
    // `max_connections` are open at once; a request beyond waits for one to come back.
    explicit DbPool(std::vector<std::pair<std::string, std::string>> settings,
                    size_t max_connections = 16);
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    std::unique_ptr<DbConnection> acquire();

private:
    friend class DbConnection;
    void release(PGconn* conn, bool reset);
    void forget();    // a connection was closed
    void wake_next(); // with the mutex held

    std::vector<std::pair<std::string, std::string>> settings;
    size_t max_connections;
    size_t open = 0; // idle and borrowed
    std::mutex mutex;
    std::deque<std::condition_variable*> waiters; // in order of arrival
    std::vector<PGconn*> idle;
};
