// A scriptable "vellamar" driver for the connection and rows handle tests. It is registered with
// the SQL-access layer once per process, registers its rows under the rows handle that the request
// text carries and finds them by it (as the real driver does), and records what reaches it.
#pragma once

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "sqlaccess/driver.hpp"
#include "sqlaccess/registry.hpp"

namespace vellamar::capi::testing {

using sqlaccess::Value;
using sqlaccess::ValueKind;

// Plays the database behind the SQL-access layer, giving answers that a test puts into one
// process-wide TestScript. An open yields a TestConn, and its queryContext copies the scripted
// sets and activity values into a new TestRows, stored in the registry under the handle that the
// request text names. rowsByHandle finds it there until close removes the entry. Query settings
// must therefore be scripted before the query, while read, advance, ping and close errors are
// looked up when those calls happen. The script outlives each test, so tests reset it before
// relying on its defaults.
struct TestColumn {
    std::string name;
    std::string typeName = "INTEGER";
    int64_t length = 4;
    // While this is false, precision and scale are reported as not available, whatever the two
    // numbers hold.
    bool hasPrecisionScale = false;
    int64_t precision = 0, scale = 0;
    bool nullable = true;
    ValueKind scanType = ValueKind::Int32;
};

struct TestResultSet {
    std::vector<TestColumn> columns;
    // One inner vector for each row, with the values in column order.
    std::vector<std::vector<Value>> rows;
};

// What every query returns, and what the driver saw.
struct TestScript {
    // The driver's methods hold this while they use the fields that are not atomic.
    std::mutex mu;
    // An empty queue opens successfully too, and each open uses up one entry, so one queued
    // failure affects one open.
    std::deque<std::optional<Error>> openOutcomes;  // one per open; empty opens successfully
    std::vector<TestResultSet> resultSets{TestResultSet{{TestColumn{"X"}}, {{Value(int32_t{1})}}}};
    uint64_t activityCount = 0;
    uint16_t activityType = 1;
    bool posixlt = false;
    // Unlike openOutcomes these are not used up: each one fails every matching call until it is
    // cleared.
    std::optional<Error> queryErr, pingErr, connCloseErr, nextErr, nextResultSetErr;
    // The query registers no rows object, as when the driver closed it at once.
    bool skipRegistration = false;
    // The query waits until its context ends and then fails as a cancelled request does.
    bool blockQueryUntilCancelled = false;

    // texts and args grow together, and before queryErr is looked at, so a failing request is
    // recorded as well.
    std::vector<std::string> texts;
    std::vector<std::vector<Value>> args;
    std::string dataSource;  // of the last open

    // Atomic because they are changed without mu. queriesWaiting goes down again when a blocked
    // query wakes, so a test can watch it to learn that a query is waiting before it cancels.
    std::atomic<int> opens{0}, connCloses{0}, rowsCloses{0}, spoolCancels{0}, pings{0}, queriesWaiting{0};

    // Restores the defaults declared above, so a changed default has to be changed here too. The
    // registry is left alone, and rows still open keep their entries.
    void reset() {
        std::lock_guard g(mu);
        openOutcomes.clear();
        resultSets = {TestResultSet{{TestColumn{"X"}}, {{Value(int32_t{1})}}}};
        activityCount = 0;
        activityType = 1;
        posixlt = false;
        queryErr = pingErr = connCloseErr = nextErr = nextResultSetErr = std::nullopt;
        skipRegistration = blockQueryUntilCancelled = false;
        texts.clear();
        args.clear();
        dataSource.clear();
        opens = connCloses = rowsCloses = spoolCancels = pings = queriesWaiting = 0;
    }
};

inline TestScript& script() {
    // Allocated and never deleted, so a close that runs while the process is ending still finds
    // it. registry() does the same.
    static auto* s = new TestScript;
    return *s;
}

class TestRows;

// The driver's registry by rows handle: inserts only when free, removes only its own entry.
struct TestRegistry {
    // Lookups share this lock; inserting and erasing take it exclusively.
    std::shared_mutex mu;
    std::map<uint64_t, std::shared_ptr<TestRows>> entries;
};
inline TestRegistry& registry() {
    static auto* r = new TestRegistry;
    return *r;
}

// The fields that the exported layer reads outside the SQL-access layer's lock are atomics.
class TestRows : public sqlaccess::DriverRows {
public:
    TestRows(uint64_t handle, uint64_t count, uint16_t type, bool posixlt, std::vector<TestResultSet> sets)
        : m_handle(handle), m_count(count), m_type(type), m_posixlt(posixlt), m_sets(std::move(sets)) {}
    std::vector<std::string> columns() override {
        std::vector<std::string> out;
        for (auto& c : cur().columns) out.push_back(c.name);
        return out;
    }
    std::string columnTypeDatabaseTypeName(size_t i) override { return cur().columns[i].typeName; }
    Length columnTypeLength(size_t i) override { return {cur().columns[i].length, true}; }
    Nullable columnTypeNullable(size_t i) override { return {cur().columns[i].nullable, true}; }
    PrecisionScale columnTypePrecisionScale(size_t i) override {
        auto& c = cur().columns[i];
        return {c.precision, c.scale, c.hasPrecisionScale};
    }
    ValueKind columnTypeScanType(size_t i) override { return cur().columns[i].scanType; }
    Result<bool> readRow(std::span<Value> dest) override {
        {
            std::lock_guard g(script().mu);
            // The position has not moved yet, so once the error is cleared reading goes on with
            // the same row.
            if (script().nextErr) return fail(*script().nextErr);
        }
        if (m_set >= m_sets.size() || m_row >= cur().rows.size()) return false;
        auto& r = cur().rows[m_row++];
        // Stops at the shorter of the two, so a row with too few values leaves the rest of dest
        // unchanged.
        for (size_t i = 0; i < dest.size() && i < r.size(); ++i) dest[i] = r[i];
        return true;
    }
    // Adding 1 on the left avoids size() - 1, which would wrap round when there are no sets.
    bool hasMoreResultSets() override { return m_set + 1 < m_sets.size(); }
    Result<bool> advanceResultSet() override {
        {
            std::lock_guard g(script().mu);
            if (script().nextResultSetErr) return fail(*script().nextResultSetErr);
        }
        if (m_set + 1 >= m_sets.size()) return false;
        ++m_set;
        // Without this the next set would start at the old row position and lose its first rows.
        m_row = 0;
        return true;
    }
    Status close() override {
        // The exchange lets just one caller through, so repeated or simultaneous closes are
        // counted once and still succeed.
        if (m_closed.exchange(true)) return {};
        script().rowsCloses++;
        if (!m_freedSpool) script().spoolCancels++;
        auto& reg = registry();
        std::unique_lock g(reg.mu);
        auto it = reg.entries.find(m_handle);
        // Another object may hold this handle, since emplace keeps an existing entry. Erasing
        // drops the registry's reference, so whoever calls close needs its own for the object to
        // outlive the call.
        if (it != reg.entries.end() && it->second.get() == this) reg.entries.erase(it);
        return {};
    }

    bool IsClosed() const override { return m_closed.load(); }
    uint64_t ActivityCount() const override { return m_count; }
    uint16_t ActivityType() const override { return m_type; }
    std::string_view ActivityName(uint16_t type) const override {
        static const std::map<uint16_t, std::string_view> names{{1, "Select"}, {2, "Insert"}, {5, "Delete"}};
        auto it = names.find(type);
        // Types outside the table, such as 0, get "unknown". The views refer to string literals
        // and so stay valid after the rows are gone.
        return it == names.end() ? "unknown" : it->second;
    }
    bool ResultPOSIXlt() const override { return m_posixlt; }
    // Has an effect only before the first close, which reads the flag once to decide whether to
    // count a spool cancel.
    void AvoidFreeingSpool() override { m_freedSpool = true; }
    std::string String() const override { return "TestRows#" + std::to_string(m_handle); }

private:
    const TestResultSet& cur() {
        // Stands in when the script has no sets, so columns() returns an empty list instead of
        // indexing past the end.
        static const TestResultSet empty;
        return m_set < m_sets.size() ? m_sets[m_set] : empty;
    }
    uint64_t m_handle;
    uint64_t m_count;
    uint16_t m_type;
    bool m_posixlt;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_freedSpool{false};
    std::vector<TestResultSet> m_sets;
    size_t m_set = 0, m_row = 0;
};

// The rows handle that "{fn vellamar_rows_handle(N)}" at the start of the text names, else 0.
inline uint64_t rowsHandleOf(std::string_view text) {
    constexpr std::string_view prefix = "{fn vellamar_rows_handle(";
    if (!text.starts_with(prefix)) return 0;
    text.remove_prefix(prefix.size());
    uint64_t n = 0;
    // Parsing stops at the first character that is not a digit: "{fn
    // vellamar_rows_handle(42)}SELECT 1" gives 42. Without digits n stays 0.
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

class TestConn : public sqlaccess::DriverConn {
public:
    Result<std::unique_ptr<sqlaccess::DriverStmt>> prepareContext(const Context&, std::string_view) override {
        // Preparing and executing are refused, so a request has to come through queryContext.
        return fail(Error::fromText("not used"));
    }
    Result<std::unique_ptr<sqlaccess::DriverResult>> execContext(const Context&, std::string_view,
                                                                 std::span<const Value>) override {
        return fail(Error::fromText("not used"));
    }
    Result<std::shared_ptr<sqlaccess::DriverRows>> queryContext(const Context& ctx, std::string_view text,
                                                                std::span<const Value> args) override {
        auto& s = script();
        std::vector<TestResultSet> sets;
        uint64_t count;
        uint16_t type;
        bool posixlt, block, skip;
        {
            std::lock_guard g(s.mu);
            s.texts.emplace_back(text);
            s.args.emplace_back(args.begin(), args.end());
            if (s.queryErr) return fail(*s.queryErr);
            // The settings are copied under the lock and used after it is released; a blocked
            // query would otherwise hold up each call that needs the script.
            sets = s.resultSets;
            count = s.activityCount;
            type = s.activityType;
            posixlt = s.posixlt;
            block = s.blockQueryUntilCancelled;
            skip = s.skipRegistration;
        }
        if (block) {
            std::mutex m;
            std::condition_variable cv;
            // If the context has already ended, this callback runs at once in the constructor,
            // which is why m is locked only afterwards. Taking m before notifying prevents a
            // wake-up from being lost between the check of done() and the sleep.
            std::stop_callback wake(ctx.stopToken(), [&] {
                std::lock_guard g(m);
                cv.notify_all();
            });
            s.queriesWaiting++;
            // Declared after wake, so m is released before wake's destructor waits for a callback
            // that may still need it.
            std::unique_lock g(m);
            cv.wait(g, [&] { return ctx.done(); });
            s.queriesWaiting--;
            return fail(Error::fromText("request interrupted: " + ctx.err()->text()));
        }
        const uint64_t handle = rowsHandleOf(text);
        auto rows = std::make_shared<TestRows>(handle, count, type, posixlt, std::move(sets));
        // Handle 0 means that the text named none; such rows are returned but cannot be found by
        // handle.
        if (handle && !skip) {
            auto& reg = registry();
            std::unique_lock g(reg.mu);
            reg.entries.emplace(handle, rows);
        }
        return rows;
    }
    Status ping(const Context&) override {
        // Counted before the scripted error is looked at, so failed pings count too; closing a
        // connection works the same way.
        script().pings++;
        std::lock_guard g(script().mu);
        if (script().pingErr) return fail(*script().pingErr);
        return {};
    }
    Status checkNamedValue(size_t, const Value&) override { return {}; }
    Status close() override {
        script().connCloses++;
        std::lock_guard g(script().mu);
        if (script().connCloseErr) return fail(*script().connCloseErr);
        return {};
    }
};

class TestDriver : public sqlaccess::Driver {
public:
    Result<std::unique_ptr<sqlaccess::DriverConn>> open(std::string_view dataSource) override {
        auto& s = script();
        s.opens++;
        std::lock_guard g(s.mu);
        s.dataSource = dataSource;
        if (!s.openOutcomes.empty()) {
            // The error is taken out before the entry goes; copying the optional whole makes
            // GCC 12 at -O1 warn of an uninitialised member that is not.
            std::optional<Error> outcome;
            if (s.openOutcomes.front()) outcome.emplace(*s.openOutcomes.front());
            s.openOutcomes.pop_front();
            if (outcome) return fail(Error(*outcome));
        }
        return std::make_unique<TestConn>();
    }
    std::shared_ptr<sqlaccess::DriverRows> rowsByHandle(uint64_t, uint64_t handle) override {
        auto& reg = registry();
        std::shared_lock g(reg.mu);
        auto it = reg.entries.find(handle);
        // An unknown or already closed handle gives null.
        return it == reg.entries.end() ? nullptr : it->second;
    }
};

// Registers the driver once per process.
inline void installTestDriver() {
    // The initialiser of a function static runs once even when threads arrive together, so each
    // test can call this.
    static const bool done = [] {
        (void)sqlaccess::registerDriver("vellamar", std::make_shared<TestDriver>());
        return true;
    }();
    (void)done;
}

}  // namespace vellamar::capi::testing
