// A RushFill load of 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through 1, 2 and 4 RushFill sessions against the emulator on loopback, which acknowledges every
// data message without reading or storing its rows. Each iteration is one whole load: the job's
// control, SQL and RushFill sessions log on, BEGIN LOADING, the rows are dealt and sent, END
// LOADING, and the sessions log off. VELLAMAR_BENCH_ROWS shrinks the load for a smoke run.
//
// The emulator runs in a child process, so that the server's threads neither take the client's
// cores inside this process nor count in its CPU clock. Counters: rows per second and the CPU
// seconds per million rows of the whole client process (the calling thread and every thread the
// library starts for the load).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"
#include "bench/forked_gateway.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

struct Fixture {
    Fixture() : rows(benchRows(1000000)), server(insertEngine, {.logons = true, .statementInfo = true, .keepReceived = false}) {
        batch.reserve(size_t{rows} * 90);
        for (uint32_t i = 0; i < rows; ++i) {
            putBenchRow(batch, i);
            batch.push_back('Z');
        }
        batch.push_back('Z');
    }
    uint32_t rows;
    Bytes batch;
    ForkedGateway server;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Every session count is timed alike: a whole load first that is not timed (the process reads its
// own debug information for the stack lines of its first error, the allocator and the sockets'
// buffers reach their sizes), then the timed loads.
void BM_RushFillLoad(benchmark::State& state) {
    auto& f = fixture();
    const std::string sql = "{fn vellamar_require_rushfill}{fn vellamar_sessions(" + std::to_string(state.range(0)) + ")}" +
                            std::string(kBenchInsert);
    timeRuns(
        state, f.rows,
        [&]() -> uint64_t {
            char* err = nullptr;
            uint64_t handle = 0;
            capi::createRows(0, f.server.con, sql.c_str(), f.batch.size(), f.batch.data(), &err, &handle, false);
            if (err) {
                std::fprintf(stderr, "load failed: %s\n", err);
                capi::freePointer(0, err);
                return 0;
            }
            capi::closeRows(0, handle, nullptr);
            return f.rows;
        },
        [](benchmark::State& st, uint64_t rows, double cpu) {
            st.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
            st.counters["client_cpu_s_per_million_rows"] = rows ? cpu / double(rows) * 1e6 : 0;
        });
}

}  // namespace

BENCHMARK(BM_RushFillLoad)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
