#include "capi/startup.hpp"

#include "capi/handles.hpp"
#include "capi/rows_objects.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "driver/requests/driver_registration.hpp"
#include "driver/core/startup.hpp"

namespace vellamar::capi {

namespace {

// This layer's own state: the empty connection-handle and rows-handle tables.
void initCapiTables() {
    initHandleTables();
    installDriverRowsFinder();
}

// Each layer's preparation, in dependency order: the security layer's read-only tables (status
// texts, mechanism and QOP records), the driver's tables (compiled patterns, TLS and OID names,
// the empty registries), the driver's registration under "vellamar" with the SQL-access layer,
// and last this layer's handle tables. Layers that have nothing to prepare yet keep a null step.
constexpr StartupStep kSteps[] = {
    {"security tables", nullptr},
    {"driver tables", &driver::initDriverTables},
    {"driver registration", &driver::registerVellamarDriver},
    {"capi tables", &initCapiTables},
};

}  // namespace

std::span<const StartupStep> startupSteps() { return kSteps; }

struct StartupGate::State {
    std::vector<StartupStep> steps;
    std::once_flag once;
    std::atomic<bool> done{false};

    void run() noexcept {
        if (done.load(std::memory_order_acquire)) return;
        std::call_once(once, [this]() noexcept {
            for (const auto& step : steps) {
                if (!step.run) continue;
                // A step that fails leaves its tables empty; the operations that need them report
                // their own errors, which is better than refusing every call.
                try {
                    step.run();
                } catch (...) {
                }
            }
            done.store(true, std::memory_order_release);
        });
    }
};

StartupGate::StartupGate(std::vector<StartupStep> steps) : state_(std::make_shared<State>()) {
    state_->steps = std::move(steps);
}

void StartupGate::launch() noexcept {
    try {
        std::thread([state = state_] { state->run(); }).detach();
    } catch (...) {
        // No thread to be had: wait() runs the steps on the first caller.
    }
}

void StartupGate::wait() noexcept { state_->run(); }

bool StartupGate::finished() const noexcept { return state_->done.load(std::memory_order_acquire); }

namespace {
StartupGate& processGate() {
    // Never destroyed: the start-up thread may outlive static destruction of a host that exits early.
    static StartupGate* gate = new StartupGate({startupSteps().begin(), startupSteps().end()});
    return *gate;
}
}  // namespace

void launchStartup() noexcept { processGate().launch(); }
void awaitStartup() noexcept { processGate().wait(); }

}  // namespace vellamar::capi
