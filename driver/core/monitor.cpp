/*
 * Implements waiting and waking with a signal counter guarded by L.
 */
#include "driver/core/monitor.hpp"



namespace vellamar::driver {

void Monitor::Wait(std::chrono::nanoseconds timeout) {
    // Read under L on entry, so earlier signals do not count.
    const uint64_t start = m_signals;
    auto signalled = [&] { return m_signals != start; };
    if (timeout <= std::chrono::nanoseconds::zero())
        m_cv.wait(L, signalled);
    else
        m_cv.wait_for(L, timeout, signalled);
}

void Monitor::Signal() {
    ++m_signals;
    m_cv.notify_one();
}

}  // namespace vellamar::driver
