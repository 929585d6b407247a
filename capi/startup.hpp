// Start-up of the library's runtime.
//
// Loading the library launches the start-up on a thread of its own, so that the host's load call
// returns at once; every export first waits for it. An export that arrives while the start-up is
// still running blocks until it ends: it never fails for that reason. The steps run once, in
// dependency order: each layer's tables exist before the layers above it use them.
//
// A step that fails does not stop the others, but its failure is never lost: the first export
// call with an error slot fails with it, and later calls run as usual.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellamar::capi {

struct StartupStep {
    std::string_view name;
    void (*run)();  // null for a layer that has nothing to prepare yet; fails by throwing
};

// The library's own steps, in the order they run.
std::span<const StartupStep> startupSteps();

// Runs a list of steps once, on a thread of its own or on the first waiter.
class StartupGate {
public:
    explicit StartupGate(std::vector<StartupStep> steps);

    // Starts the steps on a new thread, which then runs `afterwards`: work that no export waits
    // for. When no thread can be started, the first waiter runs the steps, and `afterwards` is
    // left out.
    void launch(void (*afterwards)() = nullptr) noexcept;
    // Returns once every step has run.
    void wait() noexcept;
    bool finished() const noexcept;
    // After wait(): the failure of the first step that failed, handed out once; none after that
    // or when every step succeeded.
    std::optional<std::string> takeFailure() noexcept;
    // Waits; when a step failed and no caller has taken that failure yet, stores it in the slot as
    // a driver error and returns false. Without a slot the failure stays for the next caller.
    bool waitAndReport(char** ppcError) noexcept;

private:
    struct State;
    // Shared with the start-up thread, which may still be leaving the steps when a waiter returns.
    std::shared_ptr<State> m_state;
};

// The process-wide start-up (launched by the library's load-time constructor). Its thread then
// reads what naming the stack lines of errors needs, so that the first error does not pay for it.
void launchStartup() noexcept;
// Waits for the start-up; for an export without an error slot, which leaves a failure to the
// next call that has one.
void awaitStartup() noexcept;
// Waits for the start-up and, when it failed and no call has reported that yet, stores the
// failure in the slot and returns false: the export then returns at once.
bool awaitStartup(char** ppcError) noexcept;
// The same for the by-reference family's error byte count and address.
bool awaitStartup(int32_t* pnErrorByteCount, uint64_t* puErrorPtr) noexcept;

}  // namespace vellamar::capi
