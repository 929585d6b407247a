// Results that the host keeps longer than their connection, through the real library against the
// emulator program: results left open on a connection that goes bad and is discarded, then read
// and closed from several threads; a connection closed while other threads make results on it.
// Every call returns with an answer the interface allows, and nothing is read after it was freed
// (run under AddressSanitizer and ThreadSanitizer by the test script).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/concurrency/host_library.hpp"

namespace {

using vellamar::hosttest::GatewayProgram;
using vellamar::hosttest::Library;
using vellamar::hosttest::plainParams;

const std::string kConnDone = "sql: connection is already closed";
const std::string kRowsClosed = "sql: Rows are closed";

std::string unknownRows(uint64_t h) { return std::to_string(h) + " is not a valid rows handle"; }
std::string unknownConn(uint64_t h) { return std::to_string(h) + " is not a valid connection pool handle"; }
std::string missingRows(uint64_t h) { return "Missing VellamarRows for rows handle " + std::to_string(h); }

// An answer outside `allowed` fails the test with the call that gave it.
void expectOneOf(const std::string& answer, std::initializer_list<std::string> allowed, const std::string& call) {
    for (const auto& a : allowed)
        if (answer == a) return;
    ADD_FAILURE() << call << " answered: " << answer;
}

class ResultsOutliveConnection : public ::testing::Test {
protected:
    void SetUp() override {
        const char* libPath = std::getenv("VELLAMAR_LIB");
        const char* gatewayPath = std::getenv("VELLAMAR_GATEWAY");
        if (!libPath || !gatewayPath) GTEST_SKIP() << "needs VELLAMAR_LIB and VELLAMAR_GATEWAY";
        // The delay holds replies only once a test asks for it with "fault delay".
        ASSERT_TRUE(m_gateway.start(gatewayPath, {"--delay-ms", "30"}));
        ASSERT_TRUE(m_lib.load(libPath)) << dlerror();
    }

    uint64_t connect(int log = 0) {
        const std::string params = plainParams(m_gateway.port(), log);
        char* error = nullptr;
        uint64_t handle = 0;
        m_lib.createConnection(0, const_cast<char*>("20.0.13"), const_cast<char*>(params.c_str()), &error, &handle);
        EXPECT_EQ(m_lib.taken(error), "");
        return handle;
    }
    // The rows handle, or 0 with the error text in `error`.
    uint64_t request(uint64_t conn, const char* sql, std::string& error) {
        char* err = nullptr;
        uint64_t rows = 0;
        m_lib.createRows(0, conn, const_cast<char*>(sql), 1, const_cast<char*>("Z"), &err, &rows);
        error = m_lib.taken(err);
        return error.empty() ? rows : 0;
    }
    // The error text; `row` tells whether a row came.
    std::string fetch(uint64_t rows, bool& row) {
        char* error = nullptr;
        int32_t size = 0;
        void* values = nullptr;
        m_lib.fetchRow(0, rows, &error, &size, &values);
        row = values != nullptr;
        if (values) m_lib.freePointer(0, values);
        return m_lib.taken(error);
    }
    struct Meta {
        std::string error;
        uint64_t count = 0;
        uint16_t type = 0;
        std::string name;
    };
    Meta metadata(uint64_t rows) {
        Meta m;
        char* error = nullptr;
        char* name = nullptr;
        int32_t size = 0;
        void* meta = nullptr;
        m_lib.resultMetaData(0, rows, &error, &m.count, &m.type, &name, &size, &meta);
        if (meta) m_lib.freePointer(0, meta);
        m.name = m_lib.taken(name);
        m.error = m_lib.taken(error);
        return m;
    }
    std::string closeRows(uint64_t rows) {
        char* error = nullptr;
        m_lib.closeRows(0, rows, &error);
        return m_lib.taken(error);
    }
    std::string closeConnection(uint64_t conn) {
        char* error = nullptr;
        m_lib.closeConnection(0, conn, &error);
        return m_lib.taken(error);
    }

    // After its connection is closed nothing of it answers but as an unknown handle.
    void expectAllGone(uint64_t conn, const std::vector<uint64_t>& rows) {
        for (uint64_t h : rows) {
            bool row = false;
            EXPECT_EQ(fetch(h, row), unknownRows(h));
            EXPECT_FALSE(row);
            EXPECT_EQ(metadata(h).error, unknownRows(h));
            EXPECT_EQ(closeRows(h), unknownRows(h));
        }
        std::string error;
        EXPECT_EQ(request(conn, "SELECT * FROM demo", error), 0u);
        EXPECT_EQ(error, unknownConn(conn));
        int32_t status = 7;
        m_lib.pingConnection(0, conn, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(closeConnection(conn), unknownConn(conn));
    }

    GatewayProgram m_gateway;
    Library m_lib;
};

// Results kept open while the next request's reply is cut off: the connection is discarded with
// them, and threads then read, count, step and close those results and close the connection.
TEST_F(ResultsOutliveConnection, KeptResultsOfAConnectionThatWentBad) {
    constexpr int kConnections = 3;
    constexpr int kKept = 3;
    constexpr int kWorkers = 4;
    constexpr int kPasses = 3;

    struct Kept {
        uint64_t conn = 0;
        std::vector<uint64_t> rows;
        Meta before;
        std::atomic<int> closedConnectionAnswers{0};
    };
    std::vector<Kept> kept(kConnections);
    for (auto& k : kept) {
        // One connection writes TRACE lines: the results' own lines name it after it is gone.
        k.conn = connect(&k == &kept[0] ? 1 : 0);
        ASSERT_NE(k.conn, 0u);
        for (int i = 0; i < kKept; ++i) {
            std::string error;
            const uint64_t rows = request(k.conn, "SELECT * FROM demo", error);
            ASSERT_NE(rows, 0u) << error;
            k.rows.push_back(rows);
        }
        // One result part read, the others not at all: each still has its spool on the server.
        bool row = false;
        EXPECT_EQ(fetch(k.rows[0], row), "");
        EXPECT_TRUE(row);
        k.before = metadata(k.rows[0]);
        ASSERT_EQ(k.before.error, "");
    }

    ASSERT_EQ(m_gateway.command("fault reset kinds=5"), "ok");
    for (auto& k : kept) {
        std::string error;
        EXPECT_EQ(request(k.conn, "SELECT 1", error), 0u);
        EXPECT_TRUE(error.ends_with("driver: bad connection")) << error;
    }
    ASSERT_EQ(m_gateway.command("fault none"), "ok");

    std::barrier start(kConnections * kWorkers);
    std::vector<std::thread> threads;
    for (auto& k : kept) {
        for (int w = 0; w < kWorkers; ++w) {
            threads.emplace_back([&, w] {
                start.arrive_and_wait();
                for (int pass = 0; pass < kPasses; ++pass) {
                    for (uint64_t h : k.rows) {
                        switch ((w + pass) % kWorkers) {
                            case 0: {
                                bool row = false;
                                expectOneOf(fetch(h, row), {"", unknownRows(h)}, "libFetchRow");
                                EXPECT_FALSE(row);
                                char* error = nullptr;
                                int64_t size = 0;
                                void* values = nullptr;
                                m_lib.jsFetchRow(0, h, &error, &size, &values, 2);
                                EXPECT_EQ(values, nullptr);
                                expectOneOf(m_lib.taken(error), {"", unknownRows(h)}, "jslibFetchRow");
                                break;
                            }
                            case 1: {
                                Meta m = metadata(h);
                                expectOneOf(m.error, {kRowsClosed, unknownRows(h)}, "libResultMetaData");
                                if (m.error == kRowsClosed && h == k.rows[0]) {
                                    EXPECT_EQ(m.count, k.before.count);
                                    EXPECT_EQ(m.type, k.before.type);
                                    EXPECT_EQ(m.name, k.before.name);
                                }
                                char* error = nullptr;
                                int32_t posixlt = 7;
                                m_lib.resultPOSIXlt(0, h, &error, &posixlt);
                                const std::string answer = m_lib.taken(error);
                                expectOneOf(answer, {"", unknownRows(h)}, "libResultPOSIXlt");
                                if (answer.empty()) {
                                    EXPECT_EQ(posixlt, 0);
                                }
                                break;
                            }
                            case 2: {
                                char* error = nullptr;
                                char avail = 0;
                                m_lib.nextResult(0, h, &error, &avail);
                                const std::string answer = m_lib.taken(error);
                                expectOneOf(answer, {"", unknownRows(h)}, "libNextResult");
                                if (answer.empty()) {
                                    EXPECT_EQ(avail, 'N');
                                }
                                // Closed twice, perhaps by two threads at once.
                                expectOneOf(closeRows(h), {"", unknownRows(h)}, "libCloseRows");
                                EXPECT_EQ(closeRows(h), unknownRows(h));
                                break;
                            }
                            default: {
                                std::string error;
                                EXPECT_EQ(request(k.conn, "SELECT * FROM demo", error), 0u);
                                expectOneOf(error, {kConnDone, unknownConn(k.conn)}, "libCreateRows");
                                int32_t status = 7;
                                m_lib.pingConnection(0, k.conn, &status);
                                EXPECT_EQ(status, 0);
                                char* cancelError = nullptr;
                                m_lib.cancelRequest(0, k.conn, &cancelError);
                                expectOneOf(m_lib.taken(cancelError), {"", unknownConn(k.conn)}, "libCancelRequest");
                            }
                        }
                    }
                    // On the last pass every thread closes the connection: one close takes it,
                    // and reports the discarded connection; the rest find no such handle.
                    if (pass == kPasses - 1) {
                        const std::string answer = closeConnection(k.conn);
                        expectOneOf(answer, {kConnDone, unknownConn(k.conn)}, "libCloseConnection");
                        if (answer == kConnDone) k.closedConnectionAnswers.fetch_add(1);
                    }
                }
            });
        }
    }
    for (auto& t : threads) t.join();
    for (auto& k : kept) {
        EXPECT_EQ(k.closedConnectionAnswers.load(), 1);
        expectAllGone(k.conn, k.rows);
    }

    // The emulator serves new connections as before.
    const uint64_t conn = connect();
    std::string error;
    const uint64_t rows = request(conn, "SELECT * FROM demo", error);
    ASSERT_NE(rows, 0u) << error;
    EXPECT_EQ(closeRows(rows), "");
    EXPECT_EQ(closeConnection(conn), "");
}

// Threads make, read and close results on a connection whose replies come late, while another
// thread closes the connection: a result whose request was still running when the close came is
// closed with it and reported missing, never handed out as a rows handle that outlives it.
TEST_F(ResultsOutliveConnection, ConnectionClosedWhileResultsAreMadeOnIt) {
    constexpr int kRounds = 12;
    constexpr int kMakers = 3;
    constexpr int kMostRequests = 6;

    ASSERT_EQ(m_gateway.command("fault delay kinds=5"), "ok");
    for (int round = 0; round < kRounds; ++round) {
        const uint64_t conn = connect();
        ASSERT_NE(conn, 0u);
        std::mutex mu;
        std::vector<uint64_t> made;
        std::barrier start(kMakers + 1);
        std::vector<std::thread> threads;
        for (int m = 0; m < kMakers; ++m) {
            threads.emplace_back([&, m] {
                start.arrive_and_wait();
                for (int i = 0; i < kMostRequests; ++i) {
                    std::string error;
                    char* err = nullptr;
                    uint64_t h = 0;
                    m_lib.createRows(0, conn, const_cast<char*>("SELECT * FROM demo"), 1, const_cast<char*>("Z"), &err, &h);
                    error = m_lib.taken(err);
                    if (!error.empty()) {
                        expectOneOf(error, {missingRows(h), kConnDone, unknownConn(conn)}, "libCreateRows");
                        if (error == unknownConn(conn)) return;
                        continue;
                    }
                    {
                        std::lock_guard g(mu);
                        made.push_back(h);
                    }
                    bool row = false;
                    expectOneOf(fetch(h, row), {"", kRowsClosed, unknownRows(h)}, "libFetchRow");
                    expectOneOf(metadata(h).error, {"", kRowsClosed, unknownRows(h)}, "libResultMetaData");
                    if ((m + i) % 2 == 0) expectOneOf(closeRows(h), {"", unknownRows(h)}, "libCloseRows");
                }
            });
        }
        start.arrive_and_wait();
        // Into the second or third request: one is waiting for its reply, the others for the
        // connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(45 + 5 * (round % 4)));
        EXPECT_EQ(closeConnection(conn), "");
        EXPECT_EQ(closeConnection(conn), unknownConn(conn));
        for (auto& t : threads) t.join();
        expectAllGone(conn, made);
    }
    ASSERT_EQ(m_gateway.command("fault none"), "ok");
}

}  // namespace
