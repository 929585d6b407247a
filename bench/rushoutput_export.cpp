// Bulk export of 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through 1, 2 and 4 export sessions, delivered to the host through the JavaScript family's
// batches of 10,000 rows and written to a CSV file, from the emulator, which replays blocks of
// 10,000 rows cut once before the run. The ordinary fetch of the same rows is timed alongside.
// Counters: rows per second and the client thread's CPU seconds per million rows (the export
// sessions run on the calling thread, so this is all the client's work).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"
#include "testing/gateway/logon_server.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

const uint32_t kRows = benchRows(1000000);
constexpr size_t kBlockRows = 10000;
constexpr const char* kQuery = "SELECT i, b, f, v, d, m FROM bench";

gateway::ColumnType declared(uint16_t code, uint64_t bytes, uint8_t precision = 0, uint8_t scale = 0) {
    gateway::ColumnType t;
    t.code = code;
    t.byteCount = bytes;
    t.precision = precision;
    t.scale = scale;
    return t;
}

gateway::EngineStatement benchStatement() {
    gateway::EngineStatement s;
    // Columns as the prepare step describes them; the rows as the server sends them.
    s.columns = {{"i", 497, 4, declared(496, 4)},   {"b", 601, 8, declared(600, 8)},
                 {"f", 481, 8, declared(480, 8)},   {"v", 449, 20, declared(448, 20)},
                 {"d", 753, 4, declared(752, 4)},   {"m", 485, 0x0C02, declared(484, 8, 12, 2)}};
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

// The emulator with logons (export sessions join a logged-on control session), the scripted
// SELECT, and one logged-on connection per export-session count.
struct Fixture {
    Fixture() : engine(std::make_shared<gateway::RequestEngine>()) {
        engine->script(kQuery, gateway::EngineScript{{benchStatement()}, false, {}});
        engine->setExportBlockRows(kBlockRows);
        std::string error;
        gw = gateway::Gateway::start({}, error);
        if (!gw) {
            std::fprintf(stderr, "emulator failed: %s\n", error.c_str());
            std::abort();
        }
        gateway::ConfigScript cfg;
        cfg.offersHTTPSPort = false;
        cfg.mechanismParcels.push_back(gateway::vx2MechanismParcel());
        gw->setConfig(cfg);
        gateway::installLogonHandlers(*gw, std::make_shared<const gateway::LogonScript>(), std::make_shared<gateway::LogonRecord>());
        gateway::installRequestEngine(*gw, engine);
        capi::launchStartup();
        capi::awaitStartup();
        file = (std::filesystem::temp_directory_path() / ("vellamar-bench-export-" + std::to_string(::getpid()) + ".csv")).string();
    }
    ~Fixture() {
        for (uint64_t con : cons)
            if (con) capi::closeConnection(0, con, nullptr);
        gw->stop();
        std::filesystem::remove(file);
    }

    uint64_t connection(int sessions) {
        uint64_t& con = cons[sessions];
        if (con) return con;
        std::string params = R"({"host":"127.0.0.1","logmech":"VX2","user":"guest","password":"please","cop":"false",)"
                             R"("sslmode":"DISABLE","dbs_port":")" +
                             std::to_string(gw->port()) + R"(","sessions":")" + std::to_string(sessions) + "\"}";
        char* err = nullptr;
        capi::createConnection(0, "20.0.13", params.c_str(), &err, &con);
        if (err) {
            std::fprintf(stderr, "connection failed: %s\n", err);
            std::abort();
        }
        return con;
    }

    uint64_t query(uint64_t con, const std::string& sql) {
        char* err = nullptr;
        uint64_t rows = 0;
        const char bind[] = "Z";
        capi::createRows(0, con, sql.c_str(), 1, bind, &err, &rows, false);
        if (err) {
            std::fprintf(stderr, "query failed: %s\n", err);
            std::abort();
        }
        return rows;
    }

    std::shared_ptr<gateway::RequestEngine> engine;
    std::unique_ptr<gateway::Gateway> gw;
    uint64_t cons[5] = {};
    std::string file;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, uint64_t rows, double cpu) {
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_1M_rows"] = rows ? cpu * 1e6 / double(rows) : 0;
}

uint64_t drainBatches(uint64_t rows) {
    uint64_t fetched = 0;
    for (;;) {
        char* err = nullptr;
        int64_t size = 0;
        void* buf = nullptr;
        capi::fetchRowsBigEndian(0, rows, &err, &size, &buf, 10000);
        if (err) {
            std::fprintf(stderr, "fetch failed: %s\n", err);
            std::abort();
        }
        if (!buf) break;
        capi::freePointer(0, buf);
        if (size <= 1) break;
        fetched += 10000;
    }
    return fetched;
}

template <typename Run>
void timeRuns(benchmark::State& state, Run run) {
    uint64_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        double start = threadCpuSeconds();
        run();
        cpu += threadCpuSeconds() - start;
        total += kRows;
    }
    report(state, total, cpu);
}

void BM_ExportToHost(benchmark::State& state) {
    auto& f = fixture();
    const uint64_t con = f.connection(static_cast<int>(state.range(0)));
    timeRuns(state, [&] {
        uint64_t rows = f.query(con, std::string("{fn vellamar_require_rushoutput}") + kQuery);
        drainBatches(rows);
        capi::closeRows(0, rows, nullptr);
    });
}

void BM_ExportToCsvFile(benchmark::State& state) {
    auto& f = fixture();
    const uint64_t con = f.connection(static_cast<int>(state.range(0)));
    timeRuns(state, [&] {
        uint64_t rows = f.query(con, "{fn vellamar_require_rushoutput}{fn vellamar_write_csv(" + f.file + ")}" + kQuery);
        capi::closeRows(0, rows, nullptr);
    });
}

void BM_OrdinaryFetchToHost(benchmark::State& state) {
    auto& f = fixture();
    const uint64_t con = f.connection(1);
    timeRuns(state, [&] {
        uint64_t rows = f.query(con, kQuery);
        drainBatches(rows);
        capi::closeRows(0, rows, nullptr);
    });
}

}  // namespace

BENCHMARK(BM_ExportToHost)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ExportToCsvFile)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OrdinaryFetchToHost)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
