// A RushFill load of 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through 1, 2 and 4 RushFill sessions against the emulator on loopback, which acknowledges every
// data message without reading or storing its rows. Each iteration is one whole load: the job's
// control, SQL and RushFill sessions log on, BEGIN LOADING, the rows are dealt and sent, END
// LOADING, and the sessions log off. VELLAMAR_BENCH_ROWS shrinks the load for a smoke run.
//
// The emulator runs in a child process, so that the server's threads neither take the client's
// cores inside this process nor count in its CPU clock. Counters: rows per second and the CPU
// seconds per million rows of the whole client process (the calling thread and every thread the
// library starts for the load); apart from that, what a load of one row costs (every session's
// logon and logoff, BEGIN and END LOADING: what a load pays whatever its size), the rest of the
// whole load's cost per million rows, and the page faults a load takes once the process is warm.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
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
        putBenchRow(oneRow, 0);
        oneRow.push_back('Z');
        oneRow.push_back('Z');
    }
    uint32_t rows;
    Bytes batch;
    Bytes oneRow;
    ForkedGateway server;
};

// One whole load of the rows in `batch`, `rows` of them: the rows loaded, 0 when it failed.
uint64_t load(Fixture& f, const std::string& sql, const Bytes& batch, uint64_t rows) {
    char* err = nullptr;
    uint64_t handle = 0;
    createRows(f.server.con, sql.c_str(), batch.size(), batch.data(), &err, &handle);
    if (err) {
        std::fprintf(stderr, "load failed: %s\n", err);
        freePointer(err);
        return 0;
    }
    closeRows(handle);
    return rows;
}

long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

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
    // Faults of the timed loads; the first, untimed load warms the process and is not counted.
    long faults = 0;
    uint64_t loads = 0;
    timeRuns(
        state, f.rows,
        [&]() -> uint64_t {
            const long before = minorFaults();
            const uint64_t loaded = load(f, sql, f.batch, f.rows);
            if (loads++ > 0) faults += minorFaults() - before;
            return loaded;
        },
        [&](benchmark::State& st, uint64_t rows, double cpu) {
            const double timedLoads = double(rows) / double(f.rows);
            // Loads of one row, after the timed ones, tell what every load pays for its sessions.
            constexpr int kOneRowLoads = 5;
            double oneRowCpu = 0;
            for (int i = 0; i < kOneRowLoads; ++i) {
                const double start = processCpuSeconds();
                if (load(f, sql, f.oneRow, 1) != 1) {
                    st.SkipWithError("a load of one row failed");
                    return;
                }
                oneRowCpu += processCpuSeconds() - start;
            }
            const double perLoad = oneRowCpu / kOneRowLoads;
            st.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
            st.counters["client_cpu_s_per_million_rows"] = rows ? cpu / double(rows) * 1e6 : 0;
            st.counters["one_row_load_client_cpu_ms"] = perLoad * 1e3;
            st.counters["past_one_row_client_cpu_s_per_million_rows"] =
                rows ? std::max(0.0, cpu - perLoad * timedLoads) / double(rows) * 1e6 : 0;
            st.counters["page_faults_per_load"] =
                loads > 1 ? double(faults) / double(loads - 1) : 0;
        });
}

}  // namespace

BENCHMARK(BM_RushFillLoad)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
