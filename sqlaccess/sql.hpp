// The SQL-access layer: a pool per data source, connections leased from it, and the generic
// result of a query.
//
// THREADING CONTRACT
// - Every method of DB, Conn and Rows may be called from any thread, also concurrently on the same
//   object, except the destructor (and moving from an object), which no other call may overlap.
// - Each driver connection has one lock, held for every call into the driver's connection and
//   into the rows it returned. Calls on one Conn and on its Rows therefore run one at a time; a
//   second caller waits until the running call returns. This lock is always the outer one: the
//   layer takes its pool lock only inside it, never the other way round, and never holds the pool
//   lock across a call into the driver.
// - Cancelling a Context never waits for a layer lock. A query running under that Context is woken by
//   the driver through the Context; a Rows opened under a cancellable Context (or one with a
//   deadline) is closed with the Context's error: by the cancellation's callback when no call
//   holds the connection lock, else by the call that holds it as that call returns (a call on the
//   Rows hands over the rows it already read first, and a step of many rows stops early). A
//   passed deadline closes it at the first call on it or on its Conn that finds it passed. No
//   thread is started per query.
// - Rows::close and Conn::close may race with next/scan/nextResultSet on another thread: whichever
//   comes second sees closed rows ("sql: Rows are closed") or a closed connection ("sql:
//   connection is already closed"); the driver's rows are closed exactly once.
// - A Conn that met a failure carrying the bad-connection mark (query, ping, rows close) is
//   discarded at once: its open rows are closed, the driver connection is closed and the pool
//   forgets it; every later call on that Conn fails with "sql: connection is already closed".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sqlaccess/driver.hpp"
#include "sqlaccess/registry.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::sqlaccess {

inline constexpr std::string_view kErrConnDone = "sql: connection is already closed";
inline constexpr std::string_view kErrRowsClosed = "sql: Rows are closed";
inline constexpr std::string_view kErrDBClosed = "sql: database is closed";
inline constexpr std::string_view kErrNoRow = "sql: Scan called without calling Next";

// How many times the pool opens a connection whose open fails with the bad-connection mark.
inline constexpr int kMaxOpenAttempts = 3;

// The description of one result column.
struct ColumnType {
    std::string name;
    std::string databaseTypeName;
    int64_t length = 0;
    bool hasLength = false;  // variable length
    int64_t precision = 0;
    int64_t scale = 0;
    bool hasPrecisionScale = false;
    bool nullable = false;
    bool hasNullable = false;
    ValueKind scanType = ValueKind::Null;
};

struct DBState;
struct ConnState;
struct RowsState;
class Conn;

// The generic result of a query.
class Rows {
public:
    Rows(Rows&&) noexcept = default;
    Rows& operator=(Rows&&) noexcept;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    // Closes the rows (errors are dropped).
    ~Rows();

    // Steps to the next row of the current result set. False at its end, on a failure (see err),
    // and once closed. After the last row of the last result set the rows close themselves.
    bool next();
    // A copy of the current row, one value per column.
    Status scan(std::vector<Value>& dest);
    // Steps up to `maxRows` rows of the current result set under one hold of the connection's
    // lock, handing each to `sink`, as `next` and `scan` would one by one. `ended` tells that the
    // rows of the result set ran out or stepping failed (see err); the rows close themselves as
    // `next` closes them. The rows handed over are not the current row of a later scan.
    struct Stepped {
        uint64_t rows = 0;
        bool ended = false;
        // The end of the query's Context closed the rows, during the step or before it: no failure
        // of the step, and the rows taken are the sink's.
        bool contextEnded = false;
    };
    Stepped nextRows(RowSink& sink, uint64_t maxRows);
    // columnCount() and nextRows() under one hold of the lock: `sink` is told the count before
    // the rows. Fails as columnCount() fails, and then steps no row; rows closed by the end of
    // their Context answer no rows, `contextEnded`, instead.
    Result<Stepped> countAndNextRows(RowSink& sink, uint64_t maxRows);
    Result<std::vector<std::string>> columns();
    // The number of columns() without copying their names; fails as columns() does.
    Result<size_t> columnCount();
    Result<std::vector<ColumnType>> columnTypes();
    // Makes the next result set current. False when none remains or on a failure (see err); the
    // rows are closed then.
    bool nextResultSet();
    // The failure that ended the stepping, or the Context's error when its cancellation or
    // deadline closed the rows; none when the rows simply ran out.
    Status err();
    // Ends the result; a second close does nothing.
    Status close();
    bool isClosed();
    // The driver's rows, for what a host interface reads of them from any thread (the last group
    // of DriverRows); stepping and closing go through this object alone.
    const std::shared_ptr<DriverRows>& driverRows() const;

private:
    friend class Conn;
    explicit Rows(std::shared_ptr<RowsState> s) : m_s(std::move(s)) {}
    std::shared_ptr<RowsState> m_s;
};

// One connection leased from a pool, held until closed.
class Conn {
public:
    Conn(Conn&&) noexcept = default;
    Conn& operator=(Conn&&) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // Hands the connection back (errors are dropped).
    ~Conn();

    Status ping(const Context& ctx);
    // Runs a query; the arguments reach the driver unchanged. With `registeredHandle`, the handle
    // the driver tells it registered the rows under is written there (0: none).
    Result<Rows> queryContext(const Context& ctx, std::string_view text, std::vector<Value> args = {},
                              uint64_t* registeredHandle = nullptr);
    // Closes the connection's open rows and hands the driver connection back to the pool.
    Status close();

private:
    friend class DB;
    explicit Conn(std::shared_ptr<ConnState> s) : m_s(std::move(s)) {}
    std::shared_ptr<ConnState> m_s;
};

// A pool for one data source that keeps at most one driver connection: a second lease waits until
// the first is handed back (or its Context ends).
class DB {
public:
    DB(DB&&) noexcept = default;
    DB& operator=(DB&&) noexcept;
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;
    ~DB();

    // Leases the connection, opening it when the pool holds none.
    Result<Conn> conn(const Context& ctx);
    // Closes the idle connection and refuses later leases; a leased connection is closed when it
    // is handed back. The error is the driver's close error of the idle connection.
    Status close();

private:
    friend Result<DB> openDB(std::string_view driverName, std::string dataSourceText);
    explicit DB(std::shared_ptr<DBState> s) : m_s(std::move(s)) {}
    std::shared_ptr<DBState> m_s;
};

// A pool for the driver registered under `driverName`; nothing is opened yet.
Result<DB> openDB(std::string_view driverName, std::string dataSourceText);

}  // namespace vellamar::sqlaccess
