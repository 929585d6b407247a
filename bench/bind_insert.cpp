// One-row INSERTs with six bound values (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through the by-value family against the emulator on loopback, which acknowledges them without
// storing. Each benchmark iteration runs VELLAMAR_BENCH_INSERTS requests (1,000 by default; a
// smoke run sets a small number). Counters: round trips per second and the client thread's CPU
// microseconds per request (bind buffer decoding, binding, the Start message, the response).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

int64_t insertsPerIteration() {
    const char* n = std::getenv("VELLAMAR_BENCH_INSERTS");
    const long v = n ? std::strtol(n, nullptr, 10) : 1000;
    return v > 0 ? v : 1000;
}

// The big-endian bind buffer of one row.
Bytes bindRow(uint32_t i) {
    Bytes b;
    putBenchRow(b, i);
    b.push_back('Z');
    b.push_back('Z');
    return b;
}

struct Fixture {
    Fixture() : server(insertEngine()) {
        for (uint32_t i = 0; i < kDistinctRows; ++i) rows.push_back(bindRow(i));
    }

    static constexpr uint32_t kDistinctRows = 1024;
    BenchServer server;
    std::vector<Bytes> rows;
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
            if (!runRequest(state, f.server.con, kBenchInsert, row)) return;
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
