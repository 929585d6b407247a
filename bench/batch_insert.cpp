// A batch INSERT of 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through the by-value family against the emulator on loopback, which acknowledges each segment
// without storing it; and the same rows read from a CSV file. VELLAMAR_BENCH_ROWS shrinks the
// batch for a smoke run. Counters: rows per second and the client thread's CPU seconds per
// million rows (bind buffer decoding, typing every row, the segments' messages and their replies;
// for CSV, reading and splitting the file instead of the bind buffer).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

// The big-endian bind buffer of the whole batch, one row after another.
Bytes bindBatch(uint32_t rows) {
    Bytes b;
    b.reserve(size_t{rows} * 80);
    for (uint32_t i = 0; i < rows; ++i) {
        putBenchRow(b, i);
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

std::string writeCsv(uint32_t rows) {
    char path[] = "/tmp/vellamar-bench-XXXXXX.csv";
    int fd = mkstemps(path, 4);
    if (fd < 0) std::abort();
    std::string text = "i,b,f,v,d,m\n";
    for (uint32_t i = 0; i < rows; ++i)
        text += std::to_string(i) + "," + std::to_string(uint64_t{i} * 1000003) + "," + std::to_string(0.25 * i) +
                ",customer-" + std::to_string(100000000 + i) + "," + dateText(i) + "," + decimalText(i) + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    return path;
}

struct Fixture {
    Fixture() : rows(benchRows(1000000)), server(insertEngine()), batch(bindBatch(rows)), csvPath(writeCsv(rows)) {}
    ~Fixture() { ::unlink(csvPath.c_str()); }

    uint32_t rows;
    BenchServer server;
    Bytes batch;
    std::string csvPath;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run(benchmark::State& state, const std::string& sql, const Bytes& data, uint32_t rowsPerRun) {
    auto& f = fixture();
    uint64_t rows = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        if (!runRequest(state, f.server.con, sql.c_str(), data)) return;
        cpu += threadCpuSeconds() - start;
        rows += rowsPerRun;
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["client_cpu_s_per_million_rows"] = rows ? cpu / double(rows) * 1e6 : 0;
}

void BM_BatchInsert(benchmark::State& state) {
    auto& f = fixture();
    run(state, kBenchInsert, f.batch, f.rows);
}

void BM_CsvInsert(benchmark::State& state) {
    auto& f = fixture();
    const Bytes none{'Z'};
    run(state, "{fn vellamar_read_csv(" + f.csvPath + ")}" + kBenchInsert, none, f.rows);
}

}  // namespace

BENCHMARK(BM_BatchInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CsvInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
