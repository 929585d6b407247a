// Internal state behind DB, Conn and Rows; not for callers of the layer.
//
// Locks, outermost first: PooledConn::mu (the per-connection lock, held for every call into the
// driver), then DBState::mu (the pool) or RowsState::watchMu (the watcher's wake-up). Nothing takes
// PooledConn::mu while holding one of the others.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sqlaccess/sql.hpp"

namespace vellamar::sqlaccess {

// One driver connection owned by a pool.
struct PooledConn {
    explicit PooledConn(std::unique_ptr<DriverConn> c) : conn(std::move(c)) {}
    std::mutex mu;
    std::unique_ptr<DriverConn> conn;  // none once closed
};

struct DBState {
    std::shared_ptr<Driver> driver;
    std::string dataSourceText;

    std::mutex mu;
    std::condition_variable cv;  // the pool's one connection became free, or the pool closed
    bool closed = false;
    bool hasConn = false;  // a driver connection exists (idle, leased or being opened)
    std::shared_ptr<PooledConn> idle;

    ~DBState();
};

// One lease. All fields below `pc` are guarded by pc->mu.
struct ConnState {
    std::shared_ptr<DBState> db;
    std::shared_ptr<PooledConn> pc;
    bool done = false;
    std::vector<std::weak_ptr<RowsState>> rows;  // open rows of this lease
};

struct RowsState {
    std::shared_ptr<ConnState> conn;

    // Guarded by conn->pc->mu.
    std::unique_ptr<DriverRows> rows;  // kept after close: the driver may still be asked about it
    bool closed = false;
    bool haveColumns = false;
    std::vector<std::string> columns;
    bool hasRow = false;
    std::vector<Value> current;
    MaybeError lastErr;     // the failure that ended the stepping or closed the rows
    MaybeError contextErr;  // set when the Context's end closed the rows

    // The watcher: woken by the Context's cancellation, its deadline, or the rows' close.
    std::mutex watchMu;
    std::condition_variable watchCv;
    bool stopWatching = false;
    std::thread watcher;

    std::mutex& lock() { return conn->pc->mu; }
};

// With the connection lock held.
Status closeRowsLocked(RowsState& r, bool byLayer, MaybeError contextErr = std::nullopt);
void discardLocked(ConnState& c);

}  // namespace vellamar::sqlaccess
