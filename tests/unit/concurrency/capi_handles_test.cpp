// The exported layer's handle tables, cancel and close with many host threads on the same
// handles. Run under ThreadSanitizer too: every record is reached from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

#include "capi/operations.hpp"
#include "unit/capi/test_driver.hpp"

namespace vellamar::capi {
namespace {

using testing::script;
using testing::TestColumn;
using testing::TestResultSet;

constexpr int kThreads = 8;

void release(char*& text) {
    freePointer(0, text);
    text = nullptr;
}

uint64_t connect() {
    char* error = nullptr;
    uint64_t handle = 0;
    createConnection(0, "20.0.13", "{}", &error, &handle);
    EXPECT_EQ(error, nullptr);
    release(error);
    return handle;
}

class CapiHandles : public ::testing::Test {
protected:
    void SetUp() override {
        testing::installTestDriver();
        script().reset();
        std::vector<std::vector<sqlaccess::Value>> rows;
        for (int32_t i = 0; i < 20; ++i) rows.push_back({sqlaccess::Value(i)});
        script().resultSets = {TestResultSet{{TestColumn{"X"}}, rows}, TestResultSet{{TestColumn{"Y"}}, rows}};
    }
};

// Requests, fetches, cancels and pings on a few shared connections, then every thread tries to
// close every connection: each closes exactly once.
TEST_F(CapiHandles, RequestsCancelsAndClosesOnSharedConnections) {
    std::vector<uint64_t> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(connect());

    std::atomic<int> closeSuccesses{0};
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 40; ++i) {
                const uint64_t conn = conns[rng() % conns.size()];
                char* error = nullptr;
                switch (rng() % 4) {
                    case 0: {
                        cancelRequest(0, conn, &error);
                        break;
                    }
                    case 1: {
                        int32_t status = 0;
                        pingConnection(0, conn, &status);
                        break;
                    }
                    default: {
                        uint64_t rows = 0;
                        createRows(0, conn, "SELECT X", 1, "Z", &error, &rows, false);
                        if (error) break;
                        void* buffer = nullptr;
                        int64_t count = 0;
                        fetchRowsBigEndian(0, rows, &error, &count, &buffer, 7);
                        release(error);
                        freePointer(0, buffer);
                        buffer = nullptr;
                        char avail = 0;
                        nextResult(0, rows, &error, &avail);
                        release(error);
                        int32_t n = 0;
                        fetchRow(0, rows, &error, &n, &buffer);
                        release(error);
                        freePointer(0, buffer);
                        closeRows(0, rows, &error);
                        break;
                    }
                }
                release(error);
            }
            sync.arrive_and_wait();
            for (uint64_t conn : conns) {
                char* error = nullptr;
                closeConnection(0, conn, &error);
                if (error) {
                    EXPECT_EQ(std::string(error), formatText("%v is not a valid connection pool handle", conn));
                } else {
                    closeSuccesses++;
                }
                release(error);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(closeSuccesses.load(), static_cast<int>(conns.size()));
    EXPECT_EQ(script().connCloses.load(), script().opens.load());
}

// Rows handles closed by their own close and by their connection's close at the same time: each
// result is closed exactly once, and every rows handle is gone afterwards.
TEST_F(CapiHandles, RowsClosedByTwoRoutesAtOnce) {
    for (int round = 0; round < 10; ++round) {
        script().reset();
        const uint64_t conn = connect();
        std::vector<uint64_t> rows(kThreads * 2);
        for (auto& r : rows) {
            char* error = nullptr;
            createRows(0, conn, "SELECT X", 1, "Z", &error, &r, false);
            ASSERT_EQ(error, nullptr);
        }
        std::barrier sync(kThreads + 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                sync.arrive_and_wait();
                for (int k = 0; k < 2; ++k) {
                    char* error = nullptr;
                    closeRows(0, rows[t * 2 + k], &error);
                    release(error);
                }
            });
        }
        std::thread closer([&] {
            sync.arrive_and_wait();
            char* error = nullptr;
            closeConnection(0, conn, &error);
            EXPECT_EQ(error, nullptr);
            release(error);
        });
        for (auto& th : threads) th.join();
        closer.join();
        EXPECT_EQ(script().rowsCloses.load(), static_cast<int>(rows.size()));
        for (uint64_t r : rows) {
            char* error = nullptr;
            closeRows(0, r, &error);
            EXPECT_NE(error, nullptr);
            release(error);
        }
    }
}

// Cancels from many threads while requests run: every swap installs a live context, and a request
// started after the last cancel runs normally.
TEST_F(CapiHandles, CancelStormThenARequest) {
    const uint64_t conn = connect();
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            sync.arrive_and_wait();
            for (int i = 0; i < 50; ++i) {
                char* error = nullptr;
                if ((t + i) % 2) {
                    cancelRequest(0, conn, &error);
                    EXPECT_EQ(error, nullptr);
                } else {
                    uint64_t rows = 0;
                    createRows(0, conn, "SELECT X", 1, "Z", &error, &rows, false);
                    release(error);
                    if (rows) closeRows(0, rows, &error);
                }
                release(error);
            }
        });
    }
    for (auto& th : threads) th.join();

    char* error = nullptr;
    uint64_t rows = 0;
    createRows(0, conn, "SELECT X", 1, "Z", &error, &rows, false);
    ASSERT_EQ(error, nullptr);
    void* buffer = nullptr;
    int32_t n = 0;
    fetchRow(0, rows, &error, &n, &buffer);
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(buffer, nullptr);
    freePointer(0, buffer);
    closeConnection(0, conn, &error);
    EXPECT_EQ(error, nullptr);
    release(error);
}

}  // namespace
}  // namespace vellamar::capi
