// Bulk export of 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through 1, 2 and 4 export sessions, delivered to the host through the JavaScript family's
// batches of 10,000 rows and written to a CSV file, from the emulator in a child process, which
// replays blocks of 10,000 rows cut and framed before the timed runs. The ordinary fetch of the
// same rows is timed alongside.
// Counters: rows per second and the CPU seconds per million rows of the whole client process (the
// calling thread and the threads on which the export sessions read their blocks; the server lives
// in another process), and the client process's page faults per timed run: room a run faults in
// afresh rather than reusing shows there before it shows in the CPU figure's noise.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"
#include "bench/forked_gateway.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

const uint32_t kRows = benchRows(1000000);
constexpr size_t kBlockRows = 10000;
constexpr const char* kQuery = "SELECT i, b, f, v, d, m FROM bench";

// The emulator with logons and the scripted SELECT, and one logged-on connection per export-session
// count.
struct Fixture {
    Fixture()
        : server(
              [] {
                  auto engine = std::make_shared<gateway::RequestEngine>();
                  engine->script(kQuery, gateway::EngineScript{{sixColumnStatement(kRows, true)}, false, {}});
                  engine->setExportBlockRows(kBlockRows);
                  return engine;
              },
              {.logons = true}) {
        file = (std::filesystem::temp_directory_path() / ("vellamar-bench-export-" + std::to_string(::getpid()) + ".csv")).string();
    }
    ~Fixture() { std::filesystem::remove(file); }

    uint64_t connection(int sessions) {
        uint64_t& con = cons[sessions];
        if (!con) con = server.connect(R"("sessions":")" + std::to_string(sessions) + "\",");
        return con;
    }

    uint64_t query(uint64_t con, const std::string& sql) {
        char* err = nullptr;
        uint64_t rows = 0;
        const char bind[] = "Z";
        createRows(con, sql.c_str(), 1, bind, &err, &rows);
        if (err) {
            std::fprintf(stderr, "query failed: %s\n", err);
            std::abort();
        }
        return rows;
    }

    ForkedGateway server;
    uint64_t cons[5] = {};
    std::string file;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

long faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}
long g_faultsAtStart = 0;

// The run, with the faults counted from the end of the untimed first one.
template <typename Run>
auto faultsCounted(Run run) {
    return [run, first = true]() mutable {
        const uint64_t rows = run();
        if (std::exchange(first, false)) g_faultsAtStart = faults();
        return rows;
    };
}

void report(benchmark::State& state, uint64_t rows, double cpu) {
    state.counters["faults_per_run"] = double(faults() - g_faultsAtStart) / double(state.iterations());
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_1M_rows"] = rows ? cpu * 1e6 / double(rows) : 0;
}

uint64_t drainBatches(uint64_t rows) {
    uint64_t fetched = 0;
    for (;;) {
        char* err = nullptr;
        int64_t size = 0;
        void* buf = nullptr;
        jslibFetchRow(0, rows, &err, &size, &buf, 10000);
        if (err) {
            std::fprintf(stderr, "fetch failed: %s\n", err);
            std::abort();
        }
        if (!buf) break;
        jslibFreePointer(0, buf);
        if (size <= 1) break;
        // The family returns no row count: every batch but the last is full.
        fetched += 10000 < kRows - fetched ? 10000 : kRows - fetched;
    }
    return fetched;
}

void BM_ExportToHost(benchmark::State& state) {
    auto& f = fixture();
    const uint64_t con = f.connection(static_cast<int>(state.range(0)));
    timeRuns(state, kRows, faultsCounted([&] {
        uint64_t rows = f.query(con, std::string("{fn vellamar_require_rushoutput}") + kQuery);
        const uint64_t fetched = drainBatches(rows);
        closeRows(rows);
        return fetched;
    }), report);
}

void BM_ExportToCsvFile(benchmark::State& state) {
    auto& f = fixture();
    const uint64_t con = f.connection(static_cast<int>(state.range(0)));
    bool untimed = true;
    timeRuns(state, kRows, faultsCounted([&]() -> uint64_t {
        uint64_t rows = f.query(con, "{fn vellamar_require_rushoutput}{fn vellamar_write_csv(" + f.file + ")}" + kQuery);
        closeRows(rows);
        // The untimed run's file is checked: the column names' line and one line per row.
        if (!std::exchange(untimed, false)) return kRows;
        uint64_t lines = 0;
        if (FILE* in = std::fopen(f.file.c_str(), "r")) {
            for (int ch; (ch = std::fgetc(in)) != EOF;) lines += ch == '\n';
            std::fclose(in);
        }
        return lines > 0 ? lines - 1 : 0;
    }), report);
}

void BM_OrdinaryFetchToHost(benchmark::State& state) {
    auto& f = fixture();
    const uint64_t con = f.connection(1);
    timeRuns(state, kRows, faultsCounted([&] {
        uint64_t rows = f.query(con, kQuery);
        const uint64_t fetched = drainBatches(rows);
        closeRows(rows);
        return fetched;
    }), report);
}

}  // namespace

BENCHMARK(BM_ExportToHost)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ExportToCsvFile)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OrdinaryFetchToHost)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
