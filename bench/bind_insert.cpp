// One-row INSERTs with six bound values (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through the by-value family against the emulator on loopback, which acknowledges them without
// storing. Each benchmark iteration runs VELLAMAR_BENCH_INSERTS requests (1,000 by default; a
// smoke run sets a small number). Counters: round trips per second and the client thread's CPU
// microseconds per request (bind buffer decoding, binding, the Start message, the response).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "common/bytes.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/request_engine.hpp"

using namespace vellamar;

namespace {

constexpr const char* kInsert = "INSERT INTO bench (i, b, f, v, d, m) VALUES (?, ?, ?, ?, ?, ?)";

double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int64_t insertsPerIteration() {
    const char* n = std::getenv("VELLAMAR_BENCH_INSERTS");
    const long v = n ? std::strtol(n, nullptr, 10) : 1000;
    return v > 0 ? v : 1000;
}

void putBE(Bytes& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}

void putText(Bytes& out, char tag, const std::string& s) {
    out.push_back(static_cast<uint8_t>(tag));
    putBE(out, s.size(), 8);
    out.insert(out.end(), s.begin(), s.end());
}

// The big-endian bind buffer of one row: an INTEGER, a BIGINT, a double, a text, a DATE and a
// DECIMAL given as a number text.
Bytes bindRow(uint32_t i) {
    Bytes b;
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
    putText(b, 'U', "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10));
    putText(b, 'M', std::to_string(i % 1000000) + "." + std::to_string(10 + i % 90));
    b.push_back('Z');
    b.push_back('Z');
    return b;
}

struct Fixture {
    Fixture() {
        std::string error;
        gw = gateway::Gateway::start({}, error);
        if (!gw) {
            std::fprintf(stderr, "emulator failed: %s\n", error.c_str());
            std::abort();
        }
        gateway::ConfigScript cfg;
        cfg.offersHTTPSPort = false;
        gw->setConfig(cfg);
        engine = std::make_shared<gateway::RequestEngine>();
        engine->execute("CREATE TABLE bench (i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20), d DATE, m DECIMAL(12,2))");
        engine->setStoring(false);
        gateway::installRequestEngine(*gw, engine);
        capi::launchStartup();
        capi::awaitStartup();
        std::string params = R"({"host":"127.0.0.1","logmech":"NONE","cop":"false","sslmode":"DISABLE","dbs_port":")" +
                             std::to_string(gw->port()) + "\"}";
        char* err = nullptr;
        capi::createConnection(0, "20.0.13", params.c_str(), &err, &con);
        if (err) {
            std::fprintf(stderr, "connection failed: %s\n", err);
            std::abort();
        }
        for (uint32_t i = 0; i < kDistinctRows; ++i) rows.push_back(bindRow(i));
    }
    ~Fixture() {
        capi::closeConnection(0, con, nullptr);
        gw->stop();
    }

    static constexpr uint32_t kDistinctRows = 1024;
    std::unique_ptr<gateway::Gateway> gw;
    std::shared_ptr<gateway::RequestEngine> engine;
    std::vector<Bytes> rows;
    uint64_t con = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BoundInsert(benchmark::State& state) {
    auto& f = fixture();
    const int64_t perIteration = insertsPerIteration();
    uint64_t requests = 0;
    double cpu = 0;
    uint32_t next = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        for (int64_t n = 0; n < perIteration; ++n) {
            const Bytes& row = f.rows[next++ % Fixture::kDistinctRows];
            char* err = nullptr;
            uint64_t handle = 0;
            capi::createRows(0, f.con, kInsert, row.size(), row.data(), &err, &handle, false);
            if (err) {
                state.SkipWithError(err);
                capi::freePointer(0, err);
                return;
            }
            capi::closeRows(0, handle, nullptr);
        }
        cpu += threadCpuSeconds() - start;
        requests += static_cast<uint64_t>(perIteration);
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(double(requests), benchmark::Counter::kIsRate);
    state.counters["client_cpu_us_per_request"] = requests ? cpu / double(requests) * 1e6 : 0;
}

}  // namespace

BENCHMARK(BM_BoundInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
