#include "capi/startup.hpp"

#include "capi/handles.hpp"
#include "capi/host_memory.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/format.hpp"
#include "driver/bulk/bulk_job.hpp"
#include "driver/requests/driver_registration.hpp"
#include "driver/core/startup.hpp"
#include "security/mechanisms/builtin_mechanisms.hpp"

namespace vellamar::capi {

namespace {

// This layer's own state: the empty connection-handle and rows-handle tables.
void initCapiTables() { initHandleTables(); }

// The driver under "vellamar", and the bulk jobs its requests hand their work to.
void registerDriver() {
    driver::registerVellamarDriver();
    driver::registerBulkJobs();
}

// Each layer's preparation, in dependency order: the security layer's read-only tables (status
// texts, mechanism and QOP records) and the registration of its mechanisms with its core, the
// driver's tables (compiled patterns, TLS and OID names, the empty registries), the driver's
// registration under "vellamar" with the SQL-access layer (and of its bulk jobs with its request
// layer), and last this layer's handle tables. Layers that have nothing to prepare yet keep a null
// step.
constexpr StartupStep kSteps[] = {
    {"security tables", &security::startSecurityLayer},
    {"driver tables", &driver::initDriverTables},
    {"driver registration", &registerDriver},
    {"capi tables", &initCapiTables},
};

}  // namespace

std::span<const StartupStep> startupSteps() { return kSteps; }

struct StartupGate::State {
    std::vector<StartupStep> steps;
    std::once_flag once;
    std::atomic<bool> done{false};
    // Written by the steps' runner before `done`; handed out under `failureMu`.
    std::optional<std::string> failure;
    std::mutex failureMu;

    void run() noexcept {
        if (done.load(std::memory_order_acquire)) return;
        std::call_once(once, [this]() noexcept {
            for (const auto& step : steps) {
                if (!step.run) continue;
                // A step that fails leaves its tables empty and the others still run; the first
                // failure is kept for the first call that can report it.
                std::optional<std::string> why;
                try {
                    step.run();
                } catch (const std::exception& e) {
                    why = e.what();
                } catch (...) {
                    why = "unknown exception";
                }
                if (why && !failure) {
                    try {
                        failure = formatText("The driver start-up step \"%v\" failed: %v", step.name, *why);
                    } catch (...) {
                        failure.emplace("The driver start-up failed");
                    }
                }
            }
            done.store(true, std::memory_order_release);
        });
    }
};

StartupGate::StartupGate(std::vector<StartupStep> steps) : m_state(std::make_shared<State>()) {
    m_state->steps = std::move(steps);
}

void StartupGate::launch(void (*afterwards)()) noexcept {
    try {
        std::thread([state = m_state, afterwards] {
            state->run();
            if (!afterwards) return;
            try {
                afterwards();
            } catch (...) {
                // Only ahead of time: whoever needs the work later does it then.
            }
        }).detach();
    } catch (...) {
        // No thread to be had: wait() runs the steps on the first caller.
    }
}

void StartupGate::wait() noexcept { m_state->run(); }

bool StartupGate::finished() const noexcept { return m_state->done.load(std::memory_order_acquire); }

std::optional<std::string> StartupGate::takeFailure() noexcept {
    if (!finished()) return std::nullopt;
    std::lock_guard g(m_state->failureMu);
    return std::exchange(m_state->failure, std::nullopt);
}

namespace {

StartupGate& processGate() {
    // Never destroyed: the start-up thread may outlive static destruction of a host that exits early.
    static StartupGate* gate = new StartupGate({startupSteps().begin(), startupSteps().end()});
    return *gate;
}

}  // namespace

void launchStartup() noexcept { processGate().launch(&prepareStackLines); }
void awaitStartup() noexcept { processGate().wait(); }

bool awaitStartup(char** ppcError) noexcept { return processGate().waitAndReport(ppcError); }

bool StartupGate::waitAndReport(char** ppcError) noexcept {
    wait();
    if (!ppcError) return true;
    std::optional<std::string> failure = takeFailure();
    if (!failure) return true;
    try {
        setError(ppcError, driver::makeDriverError(nullptr, std::nullopt, *failure));
    } catch (...) {
        setError(ppcError, *failure);
    }
    return false;
}

bool awaitStartup(int32_t* pnErrorByteCount, uint64_t* puErrorPtr) noexcept {
    char* error = nullptr;
    if (awaitStartup(&error)) return true;
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
    return false;
}

}  // namespace vellamar::capi
