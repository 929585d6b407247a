// A scriptable driver for the SQL-access layer's tests. It records what the layer asks of it and
// flags any call that overlaps another call on the same connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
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
    std::vector<Value> lastArgs;
    std::vector<size_t> checkedOrdinals;
    std::string lastText;

    std::atomic<int> opens{0}, connCloses{0}, rowsCloses{0}, pings{0}, queries{0}, queriesWaiting{0};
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
    CallGuard(std::atomic<int>& active, FakeScript& s) : active_(active) {
        if (active_.fetch_add(1) != 0) s.overlaps.fetch_add(1);
    }
    ~CallGuard() { active_.fetch_sub(1); }

private:
    std::atomic<int>& active_;
};

class FakeRows : public DriverRows {
public:
    FakeRows(FakeScript& s, std::shared_ptr<std::atomic<int>> active, std::vector<FakeResultSet> sets)
        : s_(s), activeOwner_(std::move(active)), active_(*activeOwner_), sets_(std::move(sets)) {}

    std::vector<std::string> columns() override {
        CallGuard g(active_, s_);
        return set() ? set()->columns : std::vector<std::string>{};
    }
    std::string columnTypeDatabaseTypeName(size_t i) override {
        CallGuard g(active_, s_);
        return "TYPE" + std::to_string(i);
    }
    Length columnTypeLength(size_t i) override {
        CallGuard g(active_, s_);
        return {static_cast<int64_t>(10 + i), i % 2 == 0};
    }
    Nullable columnTypeNullable(size_t i) override {
        CallGuard g(active_, s_);
        return {i % 2 == 1, true};
    }
    PrecisionScale columnTypePrecisionScale(size_t i) override {
        CallGuard g(active_, s_);
        return {static_cast<int64_t>(i + 5), 2, i == 0};
    }
    ValueKind columnTypeScanType(size_t i) override {
        CallGuard g(active_, s_);
        return i == 0 ? ValueKind::Int32 : ValueKind::Text;
    }
    Result<bool> readRow(std::span<Value> dest) override {
        CallGuard g(active_, s_);
        if (auto e = s_.get(&FakeScript::nextErr)) return fail(*e);
        if (auto at = s_.get(&FakeScript::failAtRow); at && *at == row_) return fail(plainErr("fake: row failed"));
        if (!set() || row_ >= set()->rows.size()) return false;
        const auto& r = set()->rows[row_++];
        if (r.size() != dest.size()) return fail(plainErr("fake: destination size"));
        std::copy(r.begin(), r.end(), dest.begin());
        return true;
    }
    bool hasMoreResultSets() override {
        CallGuard g(active_, s_);
        return index_ + 1 < sets_.size();
    }
    Result<bool> advanceResultSet() override {
        CallGuard g(active_, s_);
        if (auto e = s_.get(&FakeScript::nextResultSetErr)) return fail(*e);
        if (index_ + 1 >= sets_.size()) return false;
        ++index_;
        row_ = 0;
        return true;
    }
    Status close() override {
        CallGuard g(active_, s_);
        s_.rowsCloses.fetch_add(1);
        if (auto e = s_.get(&FakeScript::rowsCloseErr)) return fail(*e);
        return {};
    }

private:
    const FakeResultSet* set() const { return index_ < sets_.size() ? &sets_[index_] : nullptr; }
    FakeScript& s_;
    std::shared_ptr<std::atomic<int>> activeOwner_;
    std::atomic<int>& active_;
    std::vector<FakeResultSet> sets_;
    size_t index_ = 0;
    size_t row_ = 0;
};

class FakeConn : public DriverConn {
public:
    explicit FakeConn(FakeScript& s) : s_(s) {}

    Result<std::unique_ptr<DriverStmt>> prepareContext(const Context&, std::string_view) override {
        return fail(plainErr("fake: prepare is not used by the layer"));
    }
    Result<std::unique_ptr<DriverResult>> execContext(const Context&, std::string_view, std::span<const Value>) override {
        return fail(plainErr("fake: exec is not used by the layer"));
    }
    Result<std::unique_ptr<DriverRows>> queryContext(const Context& ctx, std::string_view text,
                                                     std::span<const Value> args) override {
        CallGuard g(*active_, s_);
        s_.queries.fetch_add(1);
        s_.set([&](FakeScript& s) {
            s.lastText = std::string(text);
            s.lastArgs.assign(args.begin(), args.end());
        });
        if (s_.get(&FakeScript::blockQueryUntilContextEnds)) {
            // Woken the way the real driver is: through the Context's cancellation or deadline.
            std::mutex m;
            std::condition_variable cv;
            std::stop_callback wake(ctx.stopToken(), [&] {
                std::lock_guard l(m);
                cv.notify_all();
            });
            std::unique_lock l(m);
            s_.queriesWaiting.fetch_add(1);
            while (!ctx.done()) {
                if (auto d = ctx.deadline()) {
                    cv.wait_until(l, *d);
                } else {
                    cv.wait(l);
                }
            }
            s_.queriesWaiting.fetch_sub(1);
            return fail(*ctx.err());
        }
        if (auto e = s_.get(&FakeScript::queryErr)) return fail(*e);
        return std::make_unique<FakeRows>(s_, active_, s_.get(&FakeScript::resultSets));
    }
    Status ping(const Context&) override {
        CallGuard g(*active_, s_);
        s_.pings.fetch_add(1);
        if (auto e = s_.get(&FakeScript::pingErr)) return fail(*e);
        return {};
    }
    Status checkNamedValue(size_t ordinal, const Value&) override {
        CallGuard g(*active_, s_);
        s_.set([&](FakeScript& s) { s.checkedOrdinals.push_back(ordinal); });
        return {};
    }
    Status close() override {
        CallGuard g(*active_, s_);
        s_.connCloses.fetch_add(1);
        if (auto e = s_.get(&FakeScript::connCloseErr)) return fail(*e);
        return {};
    }

private:
    FakeScript& s_;
    // Shared with the rows: they belong to the same connection and must not overlap it either.
    std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
};

class FakeDriver : public Driver {
public:
    explicit FakeDriver(FakeScript& s) : s_(s) {}
    Result<std::unique_ptr<DriverConn>> open(std::string_view) override {
        s_.opens.fetch_add(1);
        std::optional<Error> outcome;
        s_.set([&](FakeScript& s) {
            if (!s.openOutcomes.empty()) {
                outcome = s.openOutcomes.front();
                s.openOutcomes.pop_front();
            }
        });
        if (outcome) return fail(*outcome);
        return std::make_unique<FakeConn>(s_);
    }

private:
    FakeScript& s_;
};

// Registers a fresh fake driver under a name of its own and returns that name.
inline std::string registerFake(FakeScript& s) {
    static std::atomic<int> counter{0};
    std::string name = "fake-" + std::to_string(counter.fetch_add(1));
    (void)registerDriver(name, std::make_shared<FakeDriver>(s));
    return name;
}

}  // namespace vellamar::sqlaccess::testing
