// One-row SELECT round trips from the C interface: create the rows, fetch the row, close the
// rows, against the emulator in a child process. Counters: wall and client CPU microseconds per
// request (every thread of the benchmark process), the CPU split into user and system time, the
// context switches per request (a wait that sleeps costs one), and the machine's one-minute load.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>

#include "bench/bench_support.hpp"
#include "bench/forked_gateway.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

constexpr const char* kQuery = "SELECT i, v FROM one";

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

ForkedGateway& server() {
    static ForkedGateway gw([] {
        gateway::EngineStatement s;
        s.columns = {{"i", 497, 4}, {"v", 449, 20}};
        Bytes r;
        ByteWriter w(r);
        w.u8(0);
        w.u32(42);
        w.u16(5);
        w.text("hello");
        s.rows.push_back(std::move(r));
        s.activityCount = 1;
        auto engine = std::make_shared<gateway::RequestEngine>();
        engine->script(kQuery, gateway::EngineScript{{s}, false, {}});
        return engine;
    });
    return gw;
}

void BM_OneRowRoundTrip(benchmark::State& state) {
    auto& gw = server();
    const char bind[] = "Z";
    const double cpuStart = processCpuSeconds();
    rusage usageStart{};
    getrusage(RUSAGE_SELF, &usageStart);
    const auto wallStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        char* err = nullptr;
        uint64_t rows = 0;
        createRows(gw.con, kQuery, 1, bind, &err, &rows);
        if (err) {
            state.SkipWithError(err);
            return;
        }
        int32_t size = 0;
        void* buf = nullptr;
        libFetchRow(0, rows, &err, &size, &buf);
        if (err || !buf) {
            state.SkipWithError("the row did not come");
            return;
        }
        freePointer(buf);
        closeRows(rows, &err);
        if (err) {
            state.SkipWithError(err);
            return;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = processCpuSeconds() - cpuStart;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double n = double(state.iterations());
    state.counters["user_us_per_request"] = (seconds(usage.ru_utime) - seconds(usageStart.ru_utime)) / n * 1e6;
    state.counters["sys_us_per_request"] = (seconds(usage.ru_stime) - seconds(usageStart.ru_stime)) / n * 1e6;
    state.counters["switches_per_request"] =
        double(usage.ru_nvcsw + usage.ru_nivcsw - usageStart.ru_nvcsw - usageStart.ru_nivcsw) / n;
    state.counters["wall_us_per_request"] = wall / n * 1e6;
    state.counters["cpu_us_per_request"] = cpu / n * 1e6;
    double load[1] = {0};
    state.counters["load1"] = getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace

BENCHMARK(BM_OneRowRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
