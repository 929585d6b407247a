#include "driver/core/monitor.hpp"



namespace vellamar::driver {

void Monitor::Wait(std::chrono::nanoseconds timeout) {
    const uint64_t start = signals_;
    auto signalled = [&] { return signals_ != start; };
    if (timeout <= std::chrono::nanoseconds::zero())
        cv_.wait(L, signalled);
    else
        cv_.wait_for(L, timeout, signalled);
}

void Monitor::Signal() {
    ++signals_;
    cv_.notify_one();
}

}  // namespace vellamar::driver
