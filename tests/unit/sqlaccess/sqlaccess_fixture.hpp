// The fixture and helpers of the tests of the SQL-access layer against a scriptable fake driver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sqlaccess/sql.hpp"
#include "unit/sqlaccess/fake_driver.hpp"

namespace vellamar::sqlaccess::sqlaccess_testing {

using namespace std::chrono_literals;
using testing::badConn;
using testing::FakeResultSet;
using testing::FakeScript;
using testing::plainErr;
using testing::registerFake;

inline const std::string kConnDone(kErrConnDone);
inline const std::string kRowsClosed(kErrRowsClosed);

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 2000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline std::vector<FakeResultSet> twoResultSets() {
    return {
        {{"id", "name"}, {{int32_t{1}, std::string("one")}, {int32_t{2}, std::string("two")}}},
        {{"n"}, {{int64_t{42}}}},
    };
}

// What a step hands its sink: the rows' values, and the column counts it is told.
class RecordingSink final : public RowSink {
public:
    void value(const Value& v) override {
        row.push_back(v);
        ++values;
    }
    void cell(const CellValue&) override { ADD_FAILURE() << "the layer makes no cells of its own"; }
    void endRow() override { rows.push_back(std::exchange(row, {})); }
    void columns(size_t count) override { told.push_back(count); }
    std::vector<std::vector<Value>> rows;
    std::vector<Value> row;
    std::vector<size_t> told;
    size_t values = 0;
};

// A pool of its own over `script`, given `sets` (the two result sets unless told otherwise), and a
// connection leased from it: for cases that each want a driver of their own.
struct OwnPool {
    explicit OwnPool(FakeScript& script, std::vector<FakeResultSet> sets = twoResultSets())
        : db(open(script, std::move(sets))), con(db->conn(Context::background())) {}
    static Result<DB> open(FakeScript& script, std::vector<FakeResultSet> sets) {
        script.resultSets = std::move(sets);
        return openDB(registerFake(script), "{}");
    }
    Result<DB> db;
    Result<Conn> con;
};

// One column of three rows, of which `script` fails to read the third.
inline std::vector<FakeResultSet> failingAtThirdRow(FakeScript& script) {
    script.failAtRow = 2;
    return {{{"a"}, {{int32_t{1}}, {int32_t{2}}, {int32_t{3}}}}};
}

struct Fixture : ::testing::Test {
    FakeScript script;
    std::string name = registerFake(script);

    DB openPool() {
        auto db = openDB(name, "{}");
        EXPECT_TRUE(db.has_value());
        return std::move(*db);
    }
    Conn lease(DB& db, const Context& ctx = Context::background()) {
        auto c = db.conn(ctx);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
        return std::move(*c);
    }
};

}  // namespace vellamar::sqlaccess::sqlaccess_testing
