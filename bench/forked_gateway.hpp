// The emulator in a child process of its own, so that the benchmark process's CPU clock counts the
// client alone: the calling thread and every thread the library starts, but none of the server's.
//
// The child is forked once the library's start-up thread has ended, so that it holds no lock that
// thread held; it runs only the emulator, serves until the parent closes the pipe between them,
// then stops its listener and exits. Also here: the rows of
// (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2)) that the fetch and export programs
// have the emulator replay, and the timing loop of those programs.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/exported_calls.hpp"
#include "bench/settled_startup.hpp"
#include "common/bytes.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/logon_server.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar::bench {

// CPU seconds, user and system, of every thread of this process.
inline double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times whole runs that each should deliver `expected` rows. One untimed run comes first: the
// emulator frames its answers, and the allocator's and the sockets' buffers reach their sizes.
// The CPU clock of the whole process is read around each timed run; `report(state, rows, cpu)`
// writes the counters. A run short of rows stops the benchmark with an error.
template <typename Run, typename Report>
void timeRuns(benchmark::State& state, uint64_t expected, Run run, Report report) {
    if (run() != expected) {
        state.SkipWithError("not every row was delivered");
        return;
    }
    uint64_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double start = processCpuSeconds();
        const uint64_t rows = run();
        cpu += processCpuSeconds() - start;
        if (rows != expected) {
            state.SkipWithError("not every row was delivered");
            return;
        }
        total += expected;
    }
    report(state, total, cpu);
}

// `rows` rows of the six columns as the server sends them. With `declaredTypes` the columns carry
// the table's types as well, which the prepare step of a bulk export describes.
inline gateway::EngineStatement sixColumnStatement(uint32_t rows, bool declaredTypes = false) {
    auto declared = [](uint16_t code, uint64_t bytes, uint8_t precision = 0, uint8_t scale = 0) {
        gateway::ColumnType t;
        t.code = code;
        t.byteCount = bytes;
        t.precision = precision;
        t.scale = scale;
        return t;
    };
    gateway::EngineStatement s;
    s.columns = {{"i", 497, 4}, {"b", 601, 8}, {"f", 481, 8}, {"v", 449, 20}, {"d", 753, 4}, {"m", 485, 0x0C02}};
    if (declaredTypes) {
        s.columns[0].declared = declared(496, 4);
        s.columns[1].declared = declared(600, 8);
        s.columns[2].declared = declared(480, 8);
        s.columns[3].declared = declared(448, 20);
        s.columns[4].declared = declared(752, 4);
        s.columns[5].declared = declared(484, 8, 12, 2);
    }
    s.rows.reserve(rows);
    for (uint32_t i = 0; i < rows; ++i) {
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
    s.activityCount = rows;
    return s;
}

struct ForkedGatewayOptions {
    // The emulator answers logons with a password and joins the sessions of a bulk job to their
    // logged-on control session; `con` logs on with a password.
    bool logons = false;
    // The emulator reports statement information (a bulk load's prepared INSERT needs it).
    bool statementInfo = false;
    // Off for programs that send millions of rows: the emulator keeps no copy of each message.
    bool keepReceived = true;
};

class ForkedGateway {
public:
    // `makeEngine` runs in the child.
    explicit ForkedGateway(const std::function<std::shared_ptr<gateway::RequestEngine>()>& makeEngine,
                           ForkedGatewayOptions options = {})
        : m_logons(options.logons) {
        settleStartup();
        int portPipe[2];
        int lifePipe[2];
        if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) die("pipe failed");
        m_child = fork();
        if (m_child < 0) die("fork failed");
        if (m_child == 0) {
            close(portPipe[0]);
            close(lifePipe[1]);
            serveInChild(makeEngine, options, portPipe[1], lifePipe[0]);
        }
        close(portPipe[1]);
        close(lifePipe[0]);
        m_life = lifePipe[1];
        uint16_t port = 0;
        if (read(portPipe[0], &port, sizeof port) != sizeof port || port == 0) die("the emulator did not start");
        close(portPipe[0]);
        m_port = port;
        con = connect();
    }
    ~ForkedGateway() {
        for (uint64_t c : m_extra) closeConnection(c);
        closeConnection(con);
        close(m_life);
        int status = 0;
        waitpid(m_child, &status, 0);
    }
    ForkedGateway(const ForkedGateway&) = delete;
    ForkedGateway& operator=(const ForkedGateway&) = delete;

    // Another connection, with `moreParams` (members of a JSON object, each followed by a comma)
    // before the usual ones; closed with the emulator.
    uint64_t connect(const std::string& moreParams = "") {
        const std::string logon = m_logons ? R"("logmech":"VX2","user":"guest","password":"please",)" : R"("logmech":"NONE",)";
        std::string params = "{" + moreParams + logon + R"("host":"127.0.0.1","cop":"false","sslmode":"DISABLE","dbs_port":")" +
                             std::to_string(m_port) + "\"}";
        char* err = nullptr;
        uint64_t c = 0;
        createConnection(params, &err, &c);
        if (err) die(err);
        if (con) m_extra.push_back(c);
        return c;
    }

    uint64_t con = 0;

private:
    [[noreturn]] static void die(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }

    [[noreturn]] static void serveInChild(const std::function<std::shared_ptr<gateway::RequestEngine>()>& makeEngine,
                                          const ForkedGatewayOptions& options, int portOut, int lifeIn) {
        auto engine = makeEngine();
        std::string error;
        gateway::GatewayOptions gatewayOptions;
        gatewayOptions.keepReceived = options.keepReceived;
        auto gw = gateway::Gateway::start(gatewayOptions, error);
        if (!gw) {
            std::fprintf(stderr, "emulator failed: %s\n", error.c_str());
            _exit(1);
        }
        gateway::ConfigScript cfg;
        cfg.offersHTTPSPort = false;
        cfg.statementInfoSupport = options.statementInfo;
        if (options.logons) cfg.mechanismParcels.push_back(gateway::vx2MechanismParcel());
        gw->setConfig(cfg);
        // Lives as long as the child, which never returns from here.
        const auto record = std::make_shared<gateway::LogonRecord>();
        if (options.logons) {
            gateway::installLogonHandlers(*gw, std::make_shared<const gateway::LogonScript>(), record);
            engine->setUtilitySessions(&record->utilitySessions());
        }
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

    bool m_logons = false;
    uint16_t m_port = 0;
    std::vector<uint64_t> m_extra;
    pid_t m_child = -1;
    int m_life = -1;
};

}  // namespace vellamar::bench
