// What the programs that time requests against the emulator share: the client thread's CPU clock,
// the bench table's rows as big-endian tagged bind values, the emulator with one connection to it,
// and one request run and closed inside a timed loop.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bench/exported_calls.hpp"
#include "bench/settled_startup.hpp"
#include "common/bytes.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar::bench {

inline constexpr const char* kBenchTable =
    "CREATE TABLE bench (i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20), d DATE, m DECIMAL(12,2))";
inline constexpr const char* kBenchInsert = "INSERT INTO bench (i, b, f, v, d, m) VALUES (?, ?, ?, ?, ?, ?)";

inline double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline void putBE(Bytes& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}

inline void putText(Bytes& out, char tag, const std::string& s) {
    out.push_back(static_cast<uint8_t>(tag));
    putBE(out, s.size(), 8);
    out.insert(out.end(), s.begin(), s.end());
}

inline std::string dateText(uint32_t i) { return "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10); }
inline std::string decimalText(uint32_t i) {
    return std::to_string(i % 1000000) + "." + std::to_string(10 + i % 90);
}

// Row i of the bench table as bind values, without the "Z" that ends the row: an INTEGER, a
// BIGINT, a double, a text, a DATE and a DECIMAL given as a number text.
inline void putBenchRow(Bytes& b, uint32_t i) {
    b.push_back('I');
    putBE(b, i, 4);
    b.push_back('L');
    putBE(b, uint64_t{i} * 1000003, 8);
    double f = 0.25 * i;
    uint64_t fb;
    std::memcpy(&fb, &f, 8);
    b.push_back('D');
    putBE(b, fb, 8);
    putText(b, 'S', "customer-" + std::to_string(100000000 + i));
    putText(b, 'U', dateText(i));
    putText(b, 'M', decimalText(i));
}

// A request engine with the bench table that acknowledges inserted rows without storing them.
inline std::shared_ptr<gateway::RequestEngine> insertEngine() {
    auto engine = std::make_shared<gateway::RequestEngine>();
    engine->execute(kBenchTable);
    engine->setStoring(false);
    return engine;
}

// The emulator on loopback serving `engine`, and one connection to it without a logon mechanism or
// TLS; a program that cannot have either stops at once.
struct BenchServer {
    explicit BenchServer(std::shared_ptr<gateway::RequestEngine> requestEngine) : engine(std::move(requestEngine)) {
        settleStartup();
        std::string error;
        gw = gateway::Gateway::start({}, error);
        if (!gw) {
            std::fprintf(stderr, "emulator failed: %s\n", error.c_str());
            std::abort();
        }
        gateway::ConfigScript cfg;
        cfg.offersHTTPSPort = false;
        gw->setConfig(cfg);
        gateway::installRequestEngine(*gw, engine);
        std::string params = R"({"host":"127.0.0.1","logmech":"NONE","cop":"false","sslmode":"DISABLE","dbs_port":")" +
                             std::to_string(gw->port()) + "\"}";
        char* err = nullptr;
        createConnection(params, &err, &con);
        if (err) {
            std::fprintf(stderr, "connection failed: %s\n", err);
            std::abort();
        }
    }
    ~BenchServer() {
        closeConnection(con);
        gw->stop();
    }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    std::unique_ptr<gateway::Gateway> gw;
    std::shared_ptr<gateway::RequestEngine> engine;
    uint64_t con = 0;
};

// Runs one request with its bind values and closes it; on an error the benchmark is skipped with
// the error's text and false comes back.
inline bool runRequest(benchmark::State& state, uint64_t con, const char* sql, const Bytes& data) {
    char* err = nullptr;
    uint64_t handle = 0;
    createRows(con, sql, data.size(), data.data(), &err, &handle);
    if (err) {
        state.SkipWithError(err);
        freePointer(err);
        return false;
    }
    closeRows(handle);
    return true;
}

}  // namespace vellamar::bench
