#include <stop_token>

#include "common/kept_block.hpp"
#include "sqlaccess/state.hpp"

namespace vellamar::sqlaccess {

namespace {

Error connDone() { return Error::fromText(std::string(kErrConnDone)); }
Error dbClosed() { return Error::fromText(std::string(kErrDBClosed)); }

// Gives the pool's connection slot back after the driver connection was closed.
void releaseSlot(DBState& db) {
    std::lock_guard g(db.mu);
    db.hasConn = false;
    db.cv.notify_all();
}

}  // namespace

void closeIfContextEnded(RowsState& r) {
    if (r.closed.load(std::memory_order_relaxed) || !r.ctx) return;
    // Every step of a fetch passes here: without a deadline only a cancel can have ended it.
    if (!r.hasDeadline && !r.cancelled.load(std::memory_order_acquire)) return;
    if (std::optional<Error> e = r.ctx->err()) (void)closeRowsLocked(r, true, fail(std::move(*e)));
}

void RowsState::CloseOnCancel::operator()() const noexcept {
    auto r = rows.lock();
    if (!r) return;
    r->cancelled.store(true, std::memory_order_release);
    // Never waits: a running call (perhaps the very one being cancelled, on this thread) holds
    // the lock, and closes the rows itself as it returns (or the next call does).
    ConnLock& mu = r->lock();
    if (!mu.try_lock()) return;
    std::lock_guard g(mu, std::adopt_lock);
    closeIfContextEnded(*r);
}

void closeRowsOfEndedContexts(ConnState& c) {
    auto rows = c.rows;
    for (auto& w : rows) {
        if (auto r = w.lock()) closeIfContextEnded(*r);
        // A bad-connection close has discarded the lease together with its other rows.
        if (c.done) return;
    }
}

DBState::~DBState() {
    // Only reached when neither a DB nor a Conn refers to the pool any more: nobody else can hold
    // the connection lock.
    if (idle && idle->conn) (void)idle->conn->close();
}

void discardLocked(ConnState& c) {
    if (c.done) return;
    c.done = true;
    auto rows = std::move(c.rows);
    c.rows.clear();
    // Their closes can only fail for the same reason; that failure is not theirs to report.
    for (auto& w : rows) {
        if (auto r = w.lock()) (void)closeRowsLocked(*r, false);
    }
    if (c.pc->conn) {
        // The connection is already unusable; its close can only repeat that.
        (void)c.pc->conn->close();
        c.pc->conn.reset();
    }
    releaseSlot(*c.db);
}

// ---- DB ----

Result<DB> openDB(std::string_view driverName, std::string dataSourceText) {
    auto driver = findDriver(driverName);
    if (!driver) return fail(Error::fromText("sql: unknown driver \"" + std::string(driverName) + "\""));
    auto s = std::make_shared<DBState>();
    s->driver = std::move(driver);
    s->dataSourceText = std::move(dataSourceText);
    return DB(std::move(s));
}

DB& DB::operator=(DB&& o) noexcept {
    if (this != &o) {
        if (m_s) (void)close();
        m_s = std::move(o.m_s);
    }
    return *this;
}

DB::~DB() {
    if (m_s) (void)close();
}

Result<Conn> DB::conn(const Context& ctx) {
    auto& db = *m_s;
    std::stop_callback wake(ctx.stopToken(), [&db] {
        std::lock_guard g(db.mu);
        db.cv.notify_all();
    });
    std::unique_lock g(db.mu);
    for (;;) {
        if (db.closed) return fail(dbClosed());
        if (auto e = ctx.err()) return fail(*e);
        if (db.idle) {
            auto c = std::make_shared<ConnState>();
            c->db = m_s;
            c->pc = std::move(db.idle);
            db.idle.reset();
            return Conn(std::move(c));
        }
        if (!db.hasConn) break;
        if (auto deadline = ctx.deadline()) {
            db.cv.wait_until(g, *deadline);
        } else {
            db.cv.wait(g);
        }
    }

    // This lease opens the pool's connection; others wait for it.
    db.hasConn = true;
    g.unlock();
    Result<std::unique_ptr<DriverConn>> opened = fail(dbClosed());
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
        if (attempt > 0) {
            if (auto e = ctx.err()) {
                opened = fail(*e);
                break;
            }
        }
        opened = db.driver->open(db.dataSourceText);
        if (opened || !opened.error().isBadConnection()) break;
    }
    g.lock();
    if (!opened) {
        db.hasConn = false;
        db.cv.notify_all();
        return fail(opened.error());
    }
    if (db.closed) {
        db.hasConn = false;
        db.cv.notify_all();
        g.unlock();
        (void)(*opened)->close();
        return fail(dbClosed());
    }
    auto c = std::make_shared<ConnState>();
    c->db = m_s;
    c->pc = std::make_shared<PooledConn>(std::move(*opened));
    return Conn(std::move(c));
}

Status DB::close() {
    std::shared_ptr<PooledConn> idle;
    {
        std::lock_guard g(m_s->mu);
        if (m_s->closed) return {};
        m_s->closed = true;
        idle = std::move(m_s->idle);
        m_s->idle.reset();
        m_s->cv.notify_all();
    }
    if (!idle) return {};
    Status st;
    {
        std::lock_guard g(idle->mu);
        if (idle->conn) {
            st = idle->conn->close();
            idle->conn.reset();
        }
    }
    releaseSlot(*m_s);
    return st;
}

// ---- Conn ----

Conn& Conn::operator=(Conn&& o) noexcept {
    if (this != &o) {
        if (m_s) (void)close();
        m_s = std::move(o.m_s);
    }
    return *this;
}

Conn::~Conn() {
    if (m_s) (void)close();
}

Status Conn::ping(const Context& ctx) {
    auto& c = *m_s;
    std::lock_guard g(c.pc->mu);
    closeRowsOfEndedContexts(c);
    if (c.done) return fail(connDone());
    auto st = c.pc->conn->ping(ctx);
    if (!st && st.error().isBadConnection()) discardLocked(c);
    return st;
}

Result<Rows> Conn::queryContext(const Context& ctx, std::string_view text, std::vector<Value> args,
                               uint64_t* registeredHandle) {
    auto& c = *m_s;
    auto rs = std::allocate_shared<RowsState>(KeptBlockAllocator<RowsState>());
    rs->conn = m_s;
    if (ctx.canEnd()) {
        rs->ctx = ctx;
        rs->hasDeadline = ctx.deadline().has_value();
    }
    {
        std::lock_guard g(c.pc->mu);
        closeRowsOfEndedContexts(c);
        if (c.done) return fail(connDone());
        for (size_t i = 0; i < args.size(); ++i) {
            auto st = c.pc->conn->checkNamedValue(i + 1, args[i]);
            if (!st) {
                if (st.error().isBadConnection()) discardLocked(c);
                return fail(st.error());
            }
        }
        auto r = c.pc->conn->queryContext(ctx, text, args);
        if (!r) {
            if (r.error().isBadConnection()) discardLocked(c);
            return fail(r.error());
        }
        rs->rows = std::move(*r);
        // Under the lock: a close of the connection on another thread may end the rows as soon as
        // it is let go.
        if (registeredHandle) *registeredHandle = rs->rows->registeredHandle();
        // Forget rows that were closed and dropped, so a long-lived lease does not accumulate them.
        std::erase_if(c.rows, [](const std::weak_ptr<RowsState>& w) { return w.expired(); });
        c.rows.push_back(rs);
    }
    // Outside the lock: on an already cancelled Context the callback runs at once, here.
    if (rs->ctx) rs->onCancel.emplace(ctx.stopToken(), RowsState::CloseOnCancel{rs});
    return Rows(std::move(rs));
}

Status Conn::close() {
    auto& c = *m_s;
    std::lock_guard g(c.pc->mu);
    closeRowsOfEndedContexts(c);
    if (c.done) return fail(connDone());
    Status first;
    auto rows = c.rows;
    for (auto& w : rows) {
        auto r = w.lock();
        if (!r) continue;
        auto st = closeRowsLocked(*r, false);
        if (!st && first) first = st;
        // A bad-connection close has discarded the lease together with its other rows.
        if (c.done) return first;
    }
    c.rows.clear();
    c.done = true;

    auto& db = *c.db;
    std::unique_lock dg(db.mu);
    if (!db.closed) {
        db.idle = c.pc;
        db.cv.notify_all();
    } else {
        // The pool closed while this lease was out: the connection has nowhere to go back to.
        db.hasConn = false;
        db.cv.notify_all();
        dg.unlock();
        auto st = c.pc->conn->close();
        c.pc->conn.reset();
        if (!st && first) first = st;
    }
    return first;
}

}  // namespace vellamar::sqlaccess
