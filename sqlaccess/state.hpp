// Internal state behind DB, Conn and Rows; not for callers of the layer.
//
// Locks, outermost first: PooledConn::mu (the per-connection lock, held for every call into the
// driver), then DBState::mu (the pool). Nothing takes PooledConn::mu while holding the other.
//
// Rows whose Context can end on their own start no thread. A cancellation closes them from its
// callback, on the cancelling thread, when no call holds the connection lock; otherwise the call
// that holds it closes them as it returns, after handing over what it already read, and for a
// passed deadline the first call on the rows or on their connection that finds the Context ended
// closes them. A read blocked in the driver is woken by the driver's own cancellation callback on
// the socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "sqlaccess/sql.hpp"

namespace vellamar::sqlaccess {

// The per-connection lock. It knows its holder, so that a cancellation callback that runs on a
// thread already inside a call of the connection never tries to take it a second time.
class ConnLock {
public:
    void lock() {
        m_mu.lock();
        m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() {
        m_holder.store(std::thread::id(), std::memory_order_relaxed);
        m_mu.unlock();
    }
    // False while any thread holds it, this one included.
    bool try_lock() {
        if (m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
        if (!m_mu.try_lock()) return false;
        m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

private:
    std::mutex m_mu;
    std::atomic<std::thread::id> m_holder{};
};

// One driver connection owned by a pool.
struct PooledConn {
    explicit PooledConn(std::unique_ptr<DriverConn> c) : conn(std::move(c)) {}
    ConnLock mu;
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

    // Set once under conn->pc->mu, before the rows are handed out, and never changed, so that
    // what any thread may ask of the driver's rows is read without the lock. Kept after close:
    // the driver may still be asked about it.
    std::shared_ptr<DriverRows> rows;

    // Guarded by conn->pc->mu.
    // Written under the lock, and only ever from false to true: a holder of the rows that sees it
    // set may skip the lock for what a closed result would do anyway (nothing, at its end).
    std::atomic<bool> closed{false};
    bool haveColumns = false;
    std::vector<std::string> columns;
    // The number of columns when it was asked for alone, before the names were.
    std::optional<size_t> columnCount;
    bool hasRow = false;
    std::vector<Value> current;
    Status lastErr;         // the failure that ended the stepping or closed the rows
    Status contextErr;      // set when the Context's end closed the rows

    // The query's Context when it can end (cancellation or deadline); its end closes the rows.
    std::optional<Context> ctx;
    bool hasDeadline = false;  // set with ctx: only then must a call ask the clock
    // Set by the cancellation's callback before it tries the lock: a call that holds the lock
    // then learns of the cancel from one load, on every step it takes.
    std::atomic<bool> cancelled{false};
    // Closes the rows when their Context is cancelled and no call holds the connection lock.
    struct CloseOnCancel {
        std::weak_ptr<RowsState> rows;
        void operator()() const noexcept;
    };
    // Last member: unregistered first, before the fields its callback reads.
    std::optional<std::stop_callback<CloseOnCancel>> onCancel;

    ConnLock& lock() { return conn->pc->mu; }
};

// With the connection lock held.
Status closeRowsLocked(RowsState& r, bool byLayer, Status contextErr = {});
// With the connection lock held: closes open rows whose Context has ended, keeping its error.
void closeIfContextEnded(RowsState& r);
// Whether the rows were closed by the end of their Context (not by a failure or their end).
inline bool closedByContext(const RowsState& r) { return r.closed.load(std::memory_order_relaxed) && !r.contextErr; }
// With the connection lock held: the same for every open rows of the lease.
void closeRowsOfEndedContexts(ConnState& c);
void discardLocked(ConnState& c);

}  // namespace vellamar::sqlaccess
