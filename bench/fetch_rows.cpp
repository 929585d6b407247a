// Fetching 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2)) through
// the exported fetch operations (the JavaScript family's batches of 10,000 and the by-value
// family's one row per call) from the emulator, which replays responses built before the run.
// Counters: rows per second, the client thread's CPU seconds per million rows, and the ratio of
// that CPU time to a raw reader that only walks the same record bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

const uint32_t kRows = benchRows(1000000);
constexpr const char* kQuery = "SELECT i, b, f, v, d, m FROM bench";

gateway::EngineStatement benchStatement() {
    gateway::EngineStatement s;
    s.columns = {{"i", 497, 4}, {"b", 601, 8}, {"f", 481, 8}, {"v", 449, 20}, {"d", 753, 4}, {"m", 485, 0x0C02}};
    s.rows.reserve(kRows);
    for (uint32_t i = 0; i < kRows; ++i) {
        Bytes r;
        ByteWriter w(r);
        w.u8(0);
        w.u32(i);
        w.u64(uint64_t{i} * 1000003);
        double f = 0.25 * i;
        uint64_t fb;
        std::memcpy(&fb, &f, 8);
        w.u64(fb);
        std::string name = "customer-" + std::to_string(100000000 + i);
        w.u16(static_cast<uint16_t>(name.size()));
        w.text(name);
        w.u32((90 + i % 30) * 10000 + 615);
        w.u64(uint64_t{i} * 37 % 100000000);
        s.rows.push_back(std::move(r));
    }
    s.activityCount = kRows;
    return s;
}

std::shared_ptr<gateway::RequestEngine> scriptedEngine(const gateway::EngineStatement& statement) {
    auto engine = std::make_shared<gateway::RequestEngine>();
    engine->script(kQuery, gateway::EngineScript{{statement}, false, {}});
    return engine;
}

// The emulator and one connection to it, made once for every benchmark.
struct Fixture {
    Fixture() : statement(benchStatement()), server(scriptedEngine(statement)) {}

    uint64_t query() {
        char* err = nullptr;
        uint64_t rows = 0;
        const char bind[] = "Z";
        capi::createRows(0, server.con, kQuery, 1, bind, &err, &rows, false);
        if (err) {
            std::fprintf(stderr, "query failed: %s\n", err);
            std::abort();
        }
        return rows;
    }

    gateway::EngineStatement statement;
    BenchServer server;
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

void report(benchmark::State& state, uint64_t rows, double cpu) {
    const double raw = rawReaderCpuSeconds();
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_1M_rows"] = rows ? cpu / double(state.iterations()) * 1e6 / double(kRows) : 0;
    state.counters["ratio_to_raw"] = raw > 0 ? cpu / double(state.iterations()) / raw : 0;
}

// Times whole queries: run the query, drain its rows with `drain`, close them.
template <typename Drain>
void timeQueries(benchmark::State& state, Drain drain) {
    auto& f = fixture();
    uint64_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        double start = threadCpuSeconds();
        uint64_t rows = f.query();
        drain(rows);
        capi::closeRows(0, rows, nullptr);
        cpu += threadCpuSeconds() - start;
        total += kRows;
    }
    report(state, total, cpu);
}

void BM_JsBatchFetch(benchmark::State& state) {
    timeQueries(state, [](uint64_t rows) {
        for (;;) {
            char* err = nullptr;
            int64_t size = 0;
            void* buf = nullptr;
            capi::fetchRowsBigEndian(0, rows, &err, &size, &buf, 10000);
            if (err || !buf) break;
            capi::freePointer(0, buf);
            if (size <= 1) break;
        }
    });
}

void BM_RowByRowFetch(benchmark::State& state) {
    timeQueries(state, [](uint64_t rows) {
        for (;;) {
            char* err = nullptr;
            int32_t size = 0;
            void* buf = nullptr;
            capi::fetchRow(0, rows, &err, &size, &buf);
            if (err || !buf) break;
            capi::freePointer(0, buf);
        }
    });
}

}  // namespace

BENCHMARK(BM_JsBatchFetch)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RowByRowFetch)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
