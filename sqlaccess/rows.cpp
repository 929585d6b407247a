#include <algorithm>

#include "sqlaccess/state.hpp"

namespace vellamar::sqlaccess {

namespace {

Error rowsClosed() { return Error::fromText(std::string(kErrRowsClosed)); }

// What a closed result answers: the failure that ended it, else the closed text.
Error closedAnswer(const RowsState& r) { return r.lastErr ? rowsClosed() : r.lastErr.error(); }

void ensureColumns(RowsState& r) {
    if (r.haveColumns) return;
    r.columns = r.rows->columns();
    r.haveColumns = true;
}

// Reading rows needs only the number of columns: a driver that can tell it quietly is not asked
// for the names.
size_t ensureColumnCount(RowsState& r) {
    if (r.haveColumns) return r.columns.size();
    if (!r.columnCount) r.columnCount = r.rows->quietColumnCount();
    if (r.columnCount) return *r.columnCount;
    ensureColumns(r);
    return r.columns.size();
}

// Closes the rows because the layer decided to (end of data, failed step); a failing close is
// kept as the result's error when nothing failed before.
void closeByLayer(RowsState& r) { (void)closeRowsLocked(r, true); }

}  // namespace

Status closeRowsLocked(RowsState& r, bool byLayer, Status contextErr) {
    if (r.closed.load(std::memory_order_relaxed)) return {};
    r.closed.store(true, std::memory_order_release);
    r.hasRow = false;
    r.current.clear();
    if (!contextErr) r.contextErr = std::move(contextErr);
    auto& siblings = r.conn->rows;
    std::erase_if(siblings, [&r](const std::weak_ptr<RowsState>& w) {
        auto p = w.lock();
        return !p || p.get() == &r;
    });
    auto st = r.rows->close();
    if (!st) {
        if (byLayer && r.lastErr) r.lastErr = st;
        if (st.error().isBadConnection()) discardLocked(*r.conn);
    }
    return st;
}

Rows& Rows::operator=(Rows&& o) noexcept {
    if (this != &o) {
        Rows old(std::move(*this));
        m_s = std::move(o.m_s);
    }
    return *this;
}

Rows::~Rows() {
    if (!m_s) return;
    // Closed already (by close(), the end of its rows, or a close of its connection): the close
    // below would do nothing. A close still running on another thread holds the state itself.
    if (m_s->closed.load(std::memory_order_acquire)) return;
    std::lock_guard g(m_s->lock());
    (void)closeRowsLocked(*m_s, false);
}

namespace {

// The connection lock over one call on the rows. A Context that has ended closes the rows before
// the call does anything, and also as the call returns: a cancel that found the lock held then
// frees the result as soon as the call in flight is done, not at some later call. A current row
// stays for the scan that reads it, which closes the rows in turn.
class Held {
public:
    explicit Held(RowsState& r) : m_r(r), m_g(r.lock()) { closeIfContextEnded(r); }
    ~Held() {
        if (!m_r.hasRow) closeIfContextEnded(m_r);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    RowsState& m_r;
    std::lock_guard<ConnLock> m_g;
};

}  // namespace

bool Rows::next() {
    auto& r = *m_s;
    Held g(r);
    if (r.closed) return false;
    r.current.assign(ensureColumnCount(r), Value(Null{}));
    auto got = r.rows->readRow(r.current);
    if (!got) {
        r.hasRow = false;
        r.lastErr = fail(got.error());
        closeByLayer(r);
        return false;
    }
    r.hasRow = *got;
    if (r.hasRow) return true;
    if (!r.rows->hasMoreResultSets()) closeByLayer(r);
    return false;
}

namespace {

// How many rows a multi-row step reads between two looks at its Context: a cancelled batch of
// every remaining row stops within this many rows of the cancel.
constexpr uint64_t kRowsBetweenLooks = 4096;

// With the connection lock held. A Context that ends during the step closes the rows; the rows
// taken before are the sink's all the same.
Rows::Stepped stepInto(RowsState& r, RowSink& sink, uint64_t maxRows) {
    Rows::Stepped out;
    r.hasRow = false;
    r.current.clear();
    while (out.rows < maxRows) {
        if (out.rows > 0) closeIfContextEnded(r);
        if (r.closed) {
            out.ended = true;
            break;
        }
        uint64_t taken = 0;
        const uint64_t part = std::min(maxRows - out.rows, kRowsBetweenLooks);
        auto ended = r.rows->readRowsInto(sink, ensureColumnCount(r), part, taken);
        out.rows += taken;
        if (!ended) {
            r.lastErr = fail(ended.error());
            closeByLayer(r);
            out.ended = true;
            return out;
        }
        if (*ended) {
            if (!r.rows->hasMoreResultSets()) closeByLayer(r);
            out.ended = true;
            return out;
        }
    }
    // As the step returns, as every call does: its rows are handed over, and the next call on the
    // rows finds them closed.
    if (!out.ended) {
        closeIfContextEnded(r);
        out.ended = r.closed;
    }
    out.contextEnded = closedByContext(r);
    return out;
}

}  // namespace

Rows::Stepped Rows::nextRows(RowSink& sink, uint64_t maxRows) {
    auto& r = *m_s;
    Held g(r);
    return stepInto(r, sink, maxRows);
}

Result<Rows::Stepped> Rows::countAndNextRows(RowSink& sink, uint64_t maxRows) {
    auto& r = *m_s;
    Held g(r);
    if (closedByContext(r)) return Stepped{0, true, true};
    if (r.closed) return fail(closedAnswer(r));
    sink.columns(ensureColumnCount(r));
    return stepInto(r, sink, maxRows);
}

Status Rows::scan(std::vector<Value>& dest) {
    auto& r = *m_s;
    Held g(r);
    if (r.closed) return fail(closedAnswer(r));
    if (!r.hasRow) return fail(Error::fromText(std::string(kErrNoRow)));
    dest = r.current;
    return {};
}

Result<std::vector<std::string>> Rows::columns() {
    auto& r = *m_s;
    Held g(r);
    if (r.closed) return fail(closedAnswer(r));
    ensureColumns(r);
    return r.columns;
}

Result<size_t> Rows::columnCount() {
    auto& r = *m_s;
    Held g(r);
    if (r.closed) return fail(closedAnswer(r));
    return ensureColumnCount(r);
}

Result<std::vector<ColumnType>> Rows::columnTypes() {
    auto& r = *m_s;
    Held g(r);
    if (r.closed) return fail(closedAnswer(r));
    ensureColumns(r);
    std::vector<ColumnType> types(r.columns.size());
    for (size_t i = 0; i < r.columns.size(); ++i) {
        auto& t = types[i];
        auto& d = *r.rows;
        t.name = r.columns[i];
        t.databaseTypeName = d.columnTypeDatabaseTypeName(i);
        const auto len = d.columnTypeLength(i);
        t.length = len.length;
        t.hasLength = len.ok;
        const auto ps = d.columnTypePrecisionScale(i);
        t.precision = ps.precision;
        t.scale = ps.scale;
        t.hasPrecisionScale = ps.ok;
        const auto n = d.columnTypeNullable(i);
        t.nullable = n.nullable;
        t.hasNullable = n.ok;
        t.scanType = d.columnTypeScanType(i);
    }
    return types;
}

bool Rows::nextResultSet() {
    auto& r = *m_s;
    Held g(r);
    if (r.closed) return false;
    r.haveColumns = false;
    r.columns.clear();
    r.columnCount.reset();
    r.hasRow = false;
    r.current.clear();
    auto more = r.rows->advanceResultSet();
    if (!more) {
        r.lastErr = fail(more.error());
        closeByLayer(r);
        return false;
    }
    if (!*more) {
        closeByLayer(r);
        return false;
    }
    return true;
}

Status Rows::err() {
    auto& r = *m_s;
    Held g(r);
    if (!r.lastErr) return r.lastErr;
    return r.contextErr;
}

Status Rows::close() {
    auto& r = *m_s;
    Held g(r);
    return closeRowsLocked(r, false);
}

bool Rows::isClosed() {
    auto& r = *m_s;
    Held g(r);
    return r.closed;
}

const std::shared_ptr<DriverRows>& Rows::driverRows() const { return m_s->rows; }

}  // namespace vellamar::sqlaccess
