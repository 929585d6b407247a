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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"
#include "bench/forked_gateway.hpp"
#include "testing/gateway/config_server.hpp"
#include "testing/gateway/logon_server.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

// The emulator, in a child process, with logons (a load's sessions join their control session
// when they log on) and statement information; one application connection that logs on with a
// password. The child serves until the parent closes the pipe between them.
class LoadServer {
public:
    LoadServer() {
        int portPipe[2];
        int lifePipe[2];
        if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) die("pipe failed");
        child_ = fork();
        if (child_ < 0) die("fork failed");
        if (child_ == 0) {
            close(portPipe[0]);
            close(lifePipe[1]);
            serveInChild(portPipe[1], lifePipe[0]);
        }
        close(portPipe[1]);
        close(lifePipe[0]);
        life_ = lifePipe[1];
        uint16_t port = 0;
        if (read(portPipe[0], &port, sizeof port) != sizeof port || port == 0) die("the emulator did not start");
        close(portPipe[0]);

        capi::launchStartup();
        capi::awaitStartup();
        std::string params = R"({"host":"127.0.0.1","logmech":"VX2","user":"guest","password":"please","cop":"false",)"
                             R"("sslmode":"DISABLE","dbs_port":")" +
                             std::to_string(port) + "\"}";
        char* err = nullptr;
        capi::createConnection(0, "20.0.13", params.c_str(), &err, &con);
        if (err) die(err);
    }
    ~LoadServer() {
        capi::closeConnection(0, con, nullptr);
        close(life_);
        int status = 0;
        waitpid(child_, &status, 0);
    }
    LoadServer(const LoadServer&) = delete;
    LoadServer& operator=(const LoadServer&) = delete;

    uint64_t con = 0;

private:
    [[noreturn]] static void die(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }

    [[noreturn]] static void serveInChild(int portOut, int lifeIn) {
        auto engine = insertEngine();
        auto record = std::make_shared<gateway::LogonRecord>();
        std::string error;
        gateway::GatewayOptions options;
        options.keepReceived = false;
        auto gw = gateway::Gateway::start(options, error);
        if (!gw) {
            std::fprintf(stderr, "emulator failed: %s\n", error.c_str());
            _exit(1);
        }
        gateway::ConfigScript cfg;
        cfg.offersHTTPSPort = false;
        cfg.statementInfoSupport = true;
        cfg.mechanismParcels.push_back(gateway::vx2MechanismParcel());
        gw->setConfig(cfg);
        gateway::installLogonHandlers(*gw, std::make_shared<const gateway::LogonScript>(), record);
        engine->setUtilitySessions(&record->utilitySessions());
        gateway::installRequestEngine(*gw, engine);
        const uint16_t port = gw->port();
        if (write(portOut, &port, sizeof port) != sizeof port) _exit(1);
        close(portOut);
        char b;
        while (read(lifeIn, &b, 1) > 0) {
        }
        gw->stop();
        _exit(0);
    }

    pid_t child_ = -1;
    int life_ = -1;
};

struct Fixture {
    Fixture() : rows(benchRows(1000000)) {
        batch.reserve(size_t{rows} * 90);
        for (uint32_t i = 0; i < rows; ++i) {
            putBenchRow(batch, i);
            batch.push_back('Z');
        }
        batch.push_back('Z');
        // A small load first: what the process does once (reading its own debug information for
        // the stack lines of the first error it makes, among others) stays out of the timed loads.
        Bytes few;
        for (uint32_t i = 0; i < 10; ++i) {
            putBenchRow(few, i);
            few.push_back('Z');
        }
        few.push_back('Z');
        char* err = nullptr;
        uint64_t handle = 0;
        const std::string sql = "{fn vellamar_require_rushfill}" + std::string(kBenchInsert);
        capi::createRows(0, server.con, sql.c_str(), few.size(), few.data(), &err, &handle, false);
        if (err) {
            std::fprintf(stderr, "warm-up load failed: %s\n", err);
            std::abort();
        }
        capi::closeRows(0, handle, nullptr);
    }
    uint32_t rows;
    Bytes batch;
    LoadServer server;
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
        const double start = processCpuSeconds();
        if (!runRequest(state, f.server.con, sql.c_str(), f.batch)) return;
        cpu += processCpuSeconds() - start;
        rows += f.rows;
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["client_cpu_s_per_million_rows"] = rows ? cpu / double(rows) * 1e6 : 0;
}

}  // namespace

BENCHMARK(BM_RushFillLoad)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
