// The connect monitor: a lock that callers take themselves, and a wake signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vellamar::driver {

// A mutex `L` that callers take and release themselves, and a wake signal.
//
// Threading contract: Wait and Signal are called with `L` held. Wait releases `L` and starts to
// wait in one step, so a Signal given by a thread that takes `L` after the waiter released it
// always reaches the waiter; a Signal given while nobody waits is not remembered. Wait says
// nothing about why it returned: callers re-check their own condition under `L`.
class Monitor {
public:
    std::mutex L;

    // Waits for a Signal or until `timeout` has passed; zero waits for a Signal only.
    void Wait(std::chrono::nanoseconds timeout);
    void Signal();

private:
    std::condition_variable_any m_cv;
    // Counts signals, so that Wait without time-out returns only for a signal given while it
    // waited and never for a spurious wake-up of the condition variable.
    uint64_t m_signals = 0;
};

}  // namespace vellamar::driver
