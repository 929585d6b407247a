// A RushFill load of 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through 1, 2 and 4 RushFill sessions against the emulator on loopback, which acknowledges every
// data message without reading or storing its rows. Each iteration is one whole load: the job's
// control, SQL and RushFill sessions log on, BEGIN LOADING, the rows are dealt and sent, END
// LOADING, and the sessions log off. VELLAMAR_BENCH_ROWS shrinks the load for a smoke run.
// Counters: rows per second and the client thread's CPU seconds per million rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"
#include "testing/gateway/config_server.hpp"
#include "testing/gateway/logon_server.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

// The emulator with logons (a load's sessions join their control session when they log on) and
// statement information, and one application connection that logs on with a password.
struct LoadServer {
    LoadServer() : engine(insertEngine()) {
        std::string error;
        gw = gateway::Gateway::start({}, error);
        if (!gw) {
            std::fprintf(stderr, "emulator failed: %s\n", error.c_str());
            std::abort();
        }
        gateway::ConfigScript cfg;
        cfg.offersHTTPSPort = false;
        cfg.statementInfoSupport = true;
        cfg.mechanismParcels.push_back(gateway::vx2MechanismParcel());
        gw->setConfig(cfg);
        gateway::installLogonHandlers(*gw, std::make_shared<const gateway::LogonScript>(), record);
        engine->setUtilitySessions(&record->utilitySessions());
        gateway::installRequestEngine(*gw, engine);
        capi::launchStartup();
        capi::awaitStartup();
        std::string params = R"({"host":"127.0.0.1","logmech":"VX2","user":"guest","password":"please","cop":"false",)"
                             R"("sslmode":"DISABLE","dbs_port":")" +
                             std::to_string(gw->port()) + "\"}";
        char* err = nullptr;
        capi::createConnection(0, "20.0.13", params.c_str(), &err, &con);
        if (err) {
            std::fprintf(stderr, "connection failed: %s\n", err);
            std::abort();
        }
    }
    ~LoadServer() {
        capi::closeConnection(0, con, nullptr);
        gw->stop();
    }

    std::shared_ptr<gateway::LogonRecord> record = std::make_shared<gateway::LogonRecord>();
    std::unique_ptr<gateway::Gateway> gw;
    std::shared_ptr<gateway::RequestEngine> engine;
    uint64_t con = 0;
};

struct Fixture {
    Fixture() : rows(benchRows(1000000)) {
        batch.reserve(size_t{rows} * 90);
        for (uint32_t i = 0; i < rows; ++i) {
            putBenchRow(batch, i);
            batch.push_back('Z');
        }
        batch.push_back('Z');
    }
    uint32_t rows;
    LoadServer server;
    Bytes batch;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_RushFillLoad(benchmark::State& state) {
    auto& f = fixture();
    const std::string sql = "{fn vellamar_require_rushfill}{fn vellamar_sessions(" + std::to_string(state.range(0)) + ")}" +
                            std::string(kBenchInsert);
    uint64_t rows = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        if (!runRequest(state, f.server.con, sql.c_str(), f.batch)) return;
        cpu += threadCpuSeconds() - start;
        rows += f.rows;
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["client_cpu_s_per_million_rows"] = rows ? cpu / double(rows) * 1e6 : 0;
}

}  // namespace

BENCHMARK(BM_RushFillLoad)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
