// Fetching 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2)) through
// the exported fetch operations (the JavaScript family's batches of 10,000, the R family's batches,
// each copied out into a vector of the host's as R does, and the by-value family's one row per
// call) from the emulator, which replays responses built before the run and serves them from a
// child process.
// Counters: rows per second, the CPU seconds per million rows of every client thread (the whole
// benchmark process, since the server lives in another), the ratio of that CPU time to a raw
// reader that only walks the same record bytes, and the machine's one-minute load.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"
#include "bench/forked_gateway.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

const uint32_t kRows = benchRows(1000000);
constexpr const char* kQuery = "SELECT i, b, f, v, d, m FROM bench";

gateway::EngineStatement benchStatement() { return sixColumnStatement(kRows); }

// The emulator with the scripted result, and one connection to it, made once for every benchmark.
// The child builds its own rows, so that the parent shares no heap pages with it whose first
// write would be a copy charged to the client.
struct Fixture {
    Fixture()
        : server([] {
              auto engine = std::make_shared<gateway::RequestEngine>();
              engine->script(kQuery, gateway::EngineScript{{benchStatement()}, false, {}});
              return engine;
          }),
          statement(benchStatement()) {}

    uint64_t query() {
        char* err = nullptr;
        uint64_t rows = 0;
        const char bind[] = "Z";
        createRows(server.con, kQuery, 1, bind, &err, &rows);
        if (err) {
            std::fprintf(stderr, "query failed: %s\n", err);
            std::abort();
        }
        return rows;
    }

    ForkedGateway server;
    gateway::EngineStatement statement;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// CPU seconds of the raw reader over the same record bodies: walks every column of every row.
double rawReaderCpuSeconds() {
    static double seconds = [] {
        const auto& rows = fixture().statement.rows;
        double start = threadCpuSeconds();
        uint64_t sum = 0;
        for (const auto& r : rows) {
            ByteReader rd(r);
            rd.skip(1);
            sum += *rd.u32() + *rd.u64() + *rd.u64();
            auto n = *rd.u16();
            sum += rd.bytes(n)->size() + *rd.u32() + *rd.u64();
        }
        benchmark::DoNotOptimize(sum);
        return threadCpuSeconds() - start;
    }();
    return seconds;
}

double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

void report(benchmark::State& state, uint64_t rows, double cpu) {
    const double raw = rawReaderCpuSeconds();
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_1M_rows"] = rows ? cpu / double(state.iterations()) * 1e6 / double(kRows) : 0;
    state.counters["ratio_to_raw"] = raw > 0 ? cpu / double(state.iterations()) / raw : 0;
    state.counters["load1"] = loadAverage();
}

// Times whole queries: run the query, drain its rows with `drain`, close them.
template <typename Drain>
void timeQueries(benchmark::State& state, Drain drain) {
    auto& f = fixture();
    rawReaderCpuSeconds();
    timeRuns(
        state, kRows,
        [&] {
            const uint64_t rows = f.query();
            const uint64_t fetched = drain(rows);
            closeRows(rows);
            return fetched;
        },
        report);
}

void BM_JsBatchFetch(benchmark::State& state) {
    timeQueries(state, [](uint64_t rows) {
        uint64_t fetched = 0;
        for (;;) {
            char* err = nullptr;
            int64_t size = 0;
            void* buf = nullptr;
            jslibFetchRow(0, rows, &err, &size, &buf, 10000);
            if (err || !buf || size <= 1) break;
            // The family returns no row count: every batch but the last is full.
            fetched += 10000 < kRows - fetched ? 10000 : kRows - fetched;
            jslibFreePointer(0, buf);
        }
        return fetched;
    });
}

void BM_RBatchFetch(benchmark::State& state) {
    timeQueries(state, [](uint64_t rows) {
        uint64_t fetched = 0;
        uint8_t desired[8] = {0, 0, 0, 0, 0, 0, 0x27, 0x10};  // 10,000, big-endian
        uint64_t log = 0;
        // The host copies each batch into a vector of its own, which releases the library's.
        std::vector<uint8_t> copy;
        for (;;) {
            int32_t errSize = 0;
            uint64_t errPtr = 0;
            int64_t count = 0;
            int64_t size = 0;
            void* buf = nullptr;
            rlibFetchRows(&log, &rows, &errSize, &errPtr, &count, desired, &size, &buf);
            if (errPtr != 0 || !buf || count == 0) break;
            fetched += uint64_t(count);
            copy.resize(size_t(size));
            int32_t byteCount = int32_t(size);
            uint64_t source = reinterpret_cast<uintptr_t>(buf);
            rlibFreeRawPointer(&log, &byteCount, &source, copy.data());
        }
        return fetched;
    });
}

void BM_RowByRowFetch(benchmark::State& state) {
    timeQueries(state, [](uint64_t rows) {
        uint64_t fetched = 0;
        for (;;) {
            char* err = nullptr;
            int32_t size = 0;
            void* buf = nullptr;
            libFetchRow(0, rows, &err, &size, &buf);
            if (err || !buf) break;
            ++fetched;
            freePointer(buf);
        }
        return fetched;
    });
}

}  // namespace

BENCHMARK(BM_JsBatchFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RBatchFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RowByRowFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
