// A host thread reads a large result, row by row or in batches of each family, while another thread
// cancels the connection's request: once the cancel has returned, only the fetch call then in
// flight may hand over rows, the later ones yield none without an error, and the connection answers
// its next request. Run under ThreadSanitizer by the test script, where the cancel's callback and
// the reader meet on the rows' state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "unit/concurrency/host_library.hpp"

namespace {

using vellamar::hosttest::GatewayProgram;
using vellamar::hosttest::Library;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 50000;

struct Fetched {
    int64_t rows = 0;
    std::string error;
};

struct Call {
    Clock::time_point started;
    Fetched got;
};

class CancelWhileReading : public ::testing::Test {
protected:
    void SetUp() override {
        const char* libPath = std::getenv("VELLAMAR_LIB");
        const char* gatewayPath = std::getenv("VELLAMAR_GATEWAY");
        if (!libPath || !gatewayPath) GTEST_SKIP() << "needs VELLAMAR_LIB and VELLAMAR_GATEWAY";
        ASSERT_TRUE(gateway.start(gatewayPath));
        ASSERT_TRUE(lib.load(libPath)) << dlerror();
        rlibFetchRows = reinterpret_cast<decltype(&::rlibFetchRows)>(dlsym(lib.handle, "rlibFetchRows"));
        ASSERT_NE(rlibFetchRows, nullptr);
    }

    uint64_t connect() {
        std::string params = vellamar::hosttest::plainParams(gateway.port());
        char* error = nullptr;
        uint64_t handle = 0;
        lib.createConnection(0, const_cast<char*>("20.0.13"), params.data(), &error, &handle);
        EXPECT_EQ(lib.taken(error), "");
        return handle;
    }
    uint64_t query(uint64_t conn, std::string sql) {
        char* error = nullptr;
        uint64_t rows = 0;
        lib.createRows(0, conn, sql.data(), 1, const_cast<char*>("Z"), &error, &rows);
        EXPECT_EQ(lib.taken(error), "") << sql;
        return rows;
    }

    Fetched byValue(uint64_t rows) {
        char* error = nullptr;
        int32_t size = 0;
        void* values = nullptr;
        lib.fetchRow(0, rows, &error, &size, &values);
        Fetched f{values ? 1 : 0, lib.taken(error)};
        if (values) lib.freePointer(0, values);
        return f;
    }
    Fetched javascript(uint64_t rows, int64_t desired) {
        char* error = nullptr;
        int64_t size = 0;
        void* values = nullptr;
        lib.jsFetchRow(0, rows, &error, &size, &values, desired);
        // One INTEGER column: each row is "I", four bytes and "Z"; the batch ends in "Z".
        Fetched f{values ? (size - 1) / 6 : 0, lib.taken(error)};
        if (values) lib.freePointer(0, values);
        return f;
    }
    Fetched byReference(uint64_t rows, int64_t desired) {
        uint64_t log = 0, handle = rows, errorPtr = 0;
        int32_t errorSize = 0;
        int64_t count = 0, size = 0;
        unsigned char wanted[8];
        for (int i = 0; i < 8; ++i) wanted[i] = static_cast<unsigned char>(static_cast<uint64_t>(desired) >> (56 - 8 * i));
        void* values = nullptr;
        rlibFetchRows(&log, &handle, &errorSize, &errorPtr, &count, wanted, &size, &values);
        char* error = reinterpret_cast<char*>(errorPtr);
        Fetched f{values ? count : 0, lib.taken(error)};
        if (values) lib.freePointer(0, values);
        return f;
    }

    // One trial: the reader starts, the cancel comes after `delay`.
    void trial(const std::function<Fetched(uint64_t)>& fetch, std::chrono::milliseconds delay) {
        const uint64_t conn = connect();
        const uint64_t rows = query(conn, "SELECT n FROM series(" + std::to_string(kRows) + ")");
        std::vector<Call> calls;
        std::thread reader([&] {
            for (;;) {
                Call c{Clock::now(), fetch(rows)};
                calls.push_back(c);
                if (c.got.rows == 0 || !c.got.error.empty()) return;
            }
        });
        std::this_thread::sleep_for(delay);
        char* error = nullptr;
        lib.cancelRequest(0, conn, &error);
        const auto cancelled = Clock::now();
        EXPECT_EQ(lib.taken(error), "");
        reader.join();

        for (const Call& c : calls) {
            if (c.started <= cancelled) continue;
            EXPECT_EQ(c.got.rows, 0) << "a fetch that began after the cancel returned rows";
            EXPECT_EQ(c.got.error, "");
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().got.rows, 0);
        EXPECT_EQ(calls.back().got.error, "");
        const Fetched again = fetch(rows);
        EXPECT_EQ(again.rows, 0);
        EXPECT_EQ(again.error, "");
        lib.closeRows(0, rows, &error);
        EXPECT_EQ(lib.taken(error), "");

        // The connection answers the next request.
        const uint64_t next = query(conn, "SELECT n FROM series(3)");
        int got = 0;
        while (byValue(next).rows == 1) ++got;
        EXPECT_EQ(got, 3);
        lib.closeRows(0, next, &error);
        lib.take(error);
        lib.closeConnection(0, conn, &error);
        EXPECT_EQ(lib.taken(error), "");
    }

    GatewayProgram gateway;
    Library lib;
    decltype(&::rlibFetchRows) rlibFetchRows = nullptr;
};

TEST_F(CancelWhileReading, EachFamilyRowByRowAndInBatches) {
    const std::vector<std::pair<const char*, std::function<Fetched(uint64_t)>>> ways = {
        {"libFetchRow", [this](uint64_t r) { return byValue(r); }},
        {"jslibFetchRow 300", [this](uint64_t r) { return javascript(r, 300); }},
        {"jslibFetchRow every row", [this](uint64_t r) { return javascript(r, -1); }},
        {"rlibFetchRows 400", [this](uint64_t r) { return byReference(r, 400); }},
    };
    for (const auto& [name, fetch] : ways) {
        for (int ms : {5, 25, 80}) {
            SCOPED_TRACE(std::string(name) + " after " + std::to_string(ms) + " ms");
            trial(fetch, std::chrono::milliseconds(ms));
        }
    }
}

}  // namespace
