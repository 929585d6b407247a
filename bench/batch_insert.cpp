// A batch INSERT of 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through the by-value family against the emulator on loopback, which acknowledges each segment
// without storing it; and the same rows read from a CSV file. VELLAMAR_BENCH_ROWS shrinks the
// batch for a smoke run. Counters: rows per second and the client thread's CPU seconds per
// million rows (bind buffer decoding, typing every row, the segments' messages and their replies;
// for CSV, reading and splitting the file instead of the bind buffer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

uint32_t benchRows(uint32_t full) {
    const char* text = std::getenv("VELLAMAR_BENCH_ROWS");
    if (text == nullptr || *text == '\0') return full;
    char* end = nullptr;
    const unsigned long long rows = std::strtoull(text, &end, 10);
    if (*end != '\0' || rows == 0 || rows > full) return full;
    return static_cast<uint32_t>(rows);
}

double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void putBE(Bytes& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}

void putText(Bytes& out, char tag, const std::string& s) {
    out.push_back(static_cast<uint8_t>(tag));
    putBE(out, s.size(), 8);
    out.insert(out.end(), s.begin(), s.end());
}

std::string dateText(uint32_t i) { return "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10); }
std::string decimalText(uint32_t i) { return std::to_string(i % 1000000) + "." + std::to_string(10 + i % 90); }

// The big-endian bind buffer of the whole batch, one row after another.
Bytes bindBatch(uint32_t rows) {
    Bytes b;
    b.reserve(size_t{rows} * 80);
    for (uint32_t i = 0; i < rows; ++i) {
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
    Fixture() : rows(benchRows(1000000)) {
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
        batch = bindBatch(rows);
        csvPath = writeCsv(rows);
    }
    ~Fixture() {
        capi::closeConnection(0, con, nullptr);
        gw->stop();
        ::unlink(csvPath.c_str());
    }

    uint32_t rows;
    std::unique_ptr<gateway::Gateway> gw;
    std::shared_ptr<gateway::RequestEngine> engine;
    Bytes batch;
    std::string csvPath;
    uint64_t con = 0;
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
        char* err = nullptr;
        uint64_t handle = 0;
        capi::createRows(0, f.con, sql.c_str(), data.size(), data.data(), &err, &handle, false);
        if (err) {
            state.SkipWithError(err);
            capi::freePointer(0, err);
            return;
        }
        capi::closeRows(0, handle, nullptr);
        cpu += threadCpuSeconds() - start;
        rows += rowsPerRun;
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["client_cpu_s_per_million_rows"] = rows ? cpu / double(rows) * 1e6 : 0;
}

void BM_BatchInsert(benchmark::State& state) {
    auto& f = fixture();
    run(state, kInsert, f.batch, f.rows);
}

void BM_CsvInsert(benchmark::State& state) {
    auto& f = fixture();
    const Bytes none{'Z'};
    run(state, "{fn vellamar_read_csv(" + f.csvPath + ")}" + kInsert, none, f.rows);
}

}  // namespace

BENCHMARK(BM_BatchInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CsvInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
