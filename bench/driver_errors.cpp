// Driver errors raised side by side, as requests on many connections fail at once: each thread
// builds what a request that lost its connection builds (the transport's failure, wrapped as the
// lost connection), stack lines included. The rate grows with the threads as long as no thread
// waits for another's stack lines.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "driver/core/errors.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

[[gnu::noinline]] Error transportFailure() {
    return formatError(std::nullopt, std::string("read tcp 127.0.0.1:1025: connection reset by peer"));
}

[[gnu::noinline]] Error lostConnection() {
    return makeBadConnectionError(nullptr, transportFailure(), 503, std::string(msg::k503));
}

void BM_DriverErrorsSideBySide(benchmark::State& state) {
    // What a process does once (reading the debug information, naming these places) is left out:
    // measured is the error a connection raises at a place errors were raised before.
    if (state.thread_index() == 0) {
        prepareStackLines();
        (void)lostConnection();
    }
    for (auto _ : state) {
        Error e = lostConnection();
        benchmark::DoNotOptimize(e.text().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverErrorsSideBySide)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
