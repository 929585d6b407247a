// Start-up of the library's runtime.
//
// Loading the library launches the start-up on a thread of its own, so that the host's load call
// returns at once; every export first waits for it. An export that arrives while the start-up is
// still running blocks until it ends: it never fails for that reason. The steps run once, in
// dependency order: each layer's tables exist before the layers above it use them.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vellamar::capi {

struct StartupStep {
    std::string_view name;
    void (*run)();  // null for a layer that has nothing to prepare yet
};

// The library's own steps, in the order they run.
std::span<const StartupStep> startupSteps();

// Runs a list of steps once, on a thread of its own or on the first waiter.
class StartupGate {
public:
    explicit StartupGate(std::vector<StartupStep> steps);

    // Starts the steps on a new thread. When no thread can be started, the first waiter runs them.
    void launch() noexcept;
    // Returns once every step has run.
    void wait() noexcept;
    bool finished() const noexcept;

private:
    struct State;
    // Shared with the start-up thread, which may still be leaving the steps when a waiter returns.
    std::shared_ptr<State> state_;
};

// The process-wide start-up (launched by the library's load-time constructor).
void launchStartup() noexcept;
void awaitStartup() noexcept;

}  // namespace vellamar::capi
