// A scriptable driver for the SQL-access layer's tests. It records what the layer asks of it and
// flags any call that overlaps another call on the same connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sqlaccess/driver.hpp"
#include "sqlaccess/registry.hpp"

namespace vellamar::sqlaccess::testing {

struct FakeResultSet {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

inline Error badConn(std::string text) { return Error::fromText(std::move(text), true); }
inline Error plainErr(std::string text) { return Error::fromText(std::move(text)); }

// Everything a test scripts and observes; shared by the driver and all its connections.
struct FakeScript {
    std::mutex mu;
    // Open outcomes, one per open, in order; an empty queue opens successfully.
    std::deque<std::optional<Error>> openOutcomes;
    std::vector<FakeResultSet> resultSets;  // what every query returns
    std::optional<Error> queryErr, pingErr, rowsCloseErr, connCloseErr, nextErr, nextResultSetErr;
    // The read of this row of a result set (from 0) fails with `nextErr` or, without it, a plain failure.
    std::optional<size_t> failAtRow;
    bool blockQueryUntilContextEnds = false;
    // Called inside the read of this row (from 0 over the whole query), on the reading thread,
    // which holds the connection lock: what lands there meets a busy result.
    std::optional<size_t> duringReadAt;
    std::function<void()> duringRead;
    // The rows tell their number of columns without being asked for the names.
    bool quietColumnCount = false;
    std::vector<Value> lastArgs;
    std::vector<size_t> checkedOrdinals;
    std::string lastText;

    std::atomic<int> opens{0}, connCloses{0}, rowsCloses{0}, pings{0}, queries{0}, queriesWaiting{0};
    std::atomic<int> columnLists{0};  // calls of columns()
    std::atomic<int> overlaps{0};

    void set(auto fn) {
        std::lock_guard g(mu);
        fn(*this);
    }
    template <typename T>
    T get(T FakeScript::*field) {
        std::lock_guard g(mu);
        return this->*field;
    }
};

// Marks one call into a connection; a second call that enters meanwhile counts as an overlap.
class CallGuard {
public:
    CallGuard(std::atomic<int>& active, FakeScript& s) : m_active(active) {
        if (m_active.fetch_add(1) != 0) s.overlaps.fetch_add(1);
    }
    ~CallGuard() { m_active.fetch_sub(1); }

private:
    std::atomic<int>& m_active;
};

class FakeRows : public DriverRows {
public:
    FakeRows(FakeScript& s, std::shared_ptr<std::atomic<int>> active, std::vector<FakeResultSet> sets)
        : m_s(s), m_activeOwner(std::move(active)), m_active(*m_activeOwner), m_sets(std::move(sets)) {}

    std::vector<std::string> columns() override {
        CallGuard g(m_active, m_s);
        m_s.columnLists.fetch_add(1);
        return set() ? set()->columns : std::vector<std::string>{};
    }
    std::optional<size_t> quietColumnCount() override {
        CallGuard g(m_active, m_s);
        if (!m_s.get(&FakeScript::quietColumnCount)) return std::nullopt;
        return set() ? set()->columns.size() : 0;
    }
    std::string columnTypeDatabaseTypeName(size_t i) override {
        CallGuard g(m_active, m_s);
        return "TYPE" + std::to_string(i);
    }
    Length columnTypeLength(size_t i) override {
        CallGuard g(m_active, m_s);
        return {static_cast<int64_t>(10 + i), i % 2 == 0};
    }
    Nullable columnTypeNullable(size_t i) override {
        CallGuard g(m_active, m_s);
        return {i % 2 == 1, true};
    }
    PrecisionScale columnTypePrecisionScale(size_t i) override {
        CallGuard g(m_active, m_s);
        return {static_cast<int64_t>(i + 5), 2, i == 0};
    }
    ValueKind columnTypeScanType(size_t i) override {
        CallGuard g(m_active, m_s);
        return i == 0 ? ValueKind::Int32 : ValueKind::Text;
    }
    Result<bool> readRow(std::span<Value> dest) override {
        CallGuard g(m_active, m_s);
        if (auto e = m_s.get(&FakeScript::nextErr)) return fail(*e);
        if (auto at = m_s.get(&FakeScript::failAtRow); at && *at == m_row) return fail(plainErr("fake: row failed"));
        if (auto at = m_s.get(&FakeScript::duringReadAt); at && *at == m_read) m_s.duringRead();
        ++m_read;
        if (!set() || m_row >= set()->rows.size()) return false;
        const auto& r = set()->rows[m_row++];
        if (r.size() != dest.size()) return fail(plainErr("fake: destination size"));
        std::copy(r.begin(), r.end(), dest.begin());
        return true;
    }
    bool hasMoreResultSets() override {
        CallGuard g(m_active, m_s);
        return m_index + 1 < m_sets.size();
    }
    Result<bool> advanceResultSet() override {
        CallGuard g(m_active, m_s);
        if (auto e = m_s.get(&FakeScript::nextResultSetErr)) return fail(*e);
        if (m_index + 1 >= m_sets.size()) return false;
        ++m_index;
        m_row = 0;
        return true;
    }
    Status close() override {
        CallGuard g(m_active, m_s);
        m_s.rowsCloses.fetch_add(1);
        if (auto e = m_s.get(&FakeScript::rowsCloseErr)) return fail(*e);
        return {};
    }

private:
    const FakeResultSet* set() const { return m_index < m_sets.size() ? &m_sets[m_index] : nullptr; }
    FakeScript& m_s;
    std::shared_ptr<std::atomic<int>> m_activeOwner;
    std::atomic<int>& m_active;
    std::vector<FakeResultSet> m_sets;
    size_t m_index = 0;
    size_t m_row = 0;
    size_t m_read = 0;
};

class FakeConn : public DriverConn {
public:
    explicit FakeConn(FakeScript& s) : m_s(s) {}

    Result<std::unique_ptr<DriverStmt>> prepareContext(const Context&, std::string_view) override {
        return fail(plainErr("fake: prepare is not used by the layer"));
    }
    Result<std::unique_ptr<DriverResult>> execContext(const Context&, std::string_view, std::span<const Value>) override {
        return fail(plainErr("fake: exec is not used by the layer"));
    }
    Result<std::shared_ptr<DriverRows>> queryContext(const Context& ctx, std::string_view text,
                                                     std::span<const Value> args) override {
        CallGuard g(*m_active, m_s);
        m_s.queries.fetch_add(1);
        m_s.set([&](FakeScript& s) {
            s.lastText = std::string(text);
            s.lastArgs.assign(args.begin(), args.end());
        });
        if (m_s.get(&FakeScript::blockQueryUntilContextEnds)) {
            // Woken the way the real driver is: through the Context's cancellation or deadline.
            std::mutex m;
            std::condition_variable cv;
            std::stop_callback wake(ctx.stopToken(), [&] {
                std::lock_guard l(m);
                cv.notify_all();
            });
            std::unique_lock l(m);
            m_s.queriesWaiting.fetch_add(1);
            while (!ctx.done()) {
                if (auto d = ctx.deadline()) {
                    cv.wait_until(l, *d);
                } else {
                    cv.wait(l);
                }
            }
            m_s.queriesWaiting.fetch_sub(1);
            return fail(*ctx.err());
        }
        if (auto e = m_s.get(&FakeScript::queryErr)) return fail(*e);
        return std::make_unique<FakeRows>(m_s, m_active, m_s.get(&FakeScript::resultSets));
    }
    Status ping(const Context&) override {
        CallGuard g(*m_active, m_s);
        m_s.pings.fetch_add(1);
        if (auto e = m_s.get(&FakeScript::pingErr)) return fail(*e);
        return {};
    }
    Status checkNamedValue(size_t ordinal, const Value&) override {
        CallGuard g(*m_active, m_s);
        m_s.set([&](FakeScript& s) { s.checkedOrdinals.push_back(ordinal); });
        return {};
    }
    Status close() override {
        CallGuard g(*m_active, m_s);
        m_s.connCloses.fetch_add(1);
        if (auto e = m_s.get(&FakeScript::connCloseErr)) return fail(*e);
        return {};
    }

private:
    FakeScript& m_s;
    // Shared with the rows: they belong to the same connection and must not overlap it either.
    std::shared_ptr<std::atomic<int>> m_active = std::make_shared<std::atomic<int>>(0);
};

class FakeDriver : public Driver {
public:
    explicit FakeDriver(FakeScript& s) : m_s(s) {}
    Result<std::unique_ptr<DriverConn>> open(std::string_view) override {
        m_s.opens.fetch_add(1);
        std::optional<Error> outcome;
        m_s.set([&](FakeScript& s) {
            if (!s.openOutcomes.empty()) {
                outcome = s.openOutcomes.front();
                s.openOutcomes.pop_front();
            }
        });
        if (outcome) return fail(*outcome);
        return std::make_unique<FakeConn>(m_s);
    }

private:
    FakeScript& m_s;
};

// Registers a fresh fake driver under a name of its own and returns that name.
inline std::string registerFake(FakeScript& s) {
    static std::atomic<int> counter{0};
    std::string name = "fake-" + std::to_string(counter.fetch_add(1));
    (void)registerDriver(name, std::make_shared<FakeDriver>(s));
    return name;
}

}  // namespace vellamar::sqlaccess::testing
