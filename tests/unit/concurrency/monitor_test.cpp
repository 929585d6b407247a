#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/core/monitor.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Monitor, WaitWithTimeOutReturnsAfterItWhenNobodySignals) {
    Monitor m;
    std::lock_guard lock(m.L);
    m.Signal();  // given while nobody waits: not remembered
    auto start = Clock::now();
    m.Wait(50ms);
    EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(Monitor, WaitWithoutTimeOutReturnsOnlyForASignal) {
    Monitor m;
    bool signalled = false;
    bool waiting = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(m.L);
        ASSERT_TRUE(waiting);
        signalled = true;
        m.Signal();
    });
    {
        std::lock_guard lock(m.L);
        waiting = true;
        m.Wait(0ns);
        EXPECT_TRUE(signalled);
    }
    signaller.join();
}

// The signaller acts as soon as it can take L after the waiter has checked its condition: that
// signal must never be lost between the check and the start of the wait.
TEST(Monitor, SignalRightAfterTheWaiterReleasedTheLockIsNotLost) {
    for (int round = 0; round < 200; ++round) {
        Monitor m;
        bool ready = false;
        bool checked = false;
        std::thread signaller([&] {
            for (;;) {
                std::lock_guard lock(m.L);
                if (checked) {
                    ready = true;
                    m.Signal();
                    return;
                }
            }
        });
        auto start = Clock::now();
        {
            std::lock_guard lock(m.L);
            while (!ready) {
                checked = true;
                m.Wait(10s);
            }
        }
        signaller.join();
        ASSERT_LT(Clock::now() - start, 5s) << "round " << round;
    }
}

TEST(Monitor, ManySignallersOneWaiter) {
    Monitor m;
    std::vector<int> done;
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
            std::lock_guard lock(m.L);
            done.push_back(i);
            m.Signal();
        });
    auto deadline = Clock::now() + 10s;
    {
        std::lock_guard lock(m.L);
        while (done.size() < kThreads && Clock::now() < deadline) m.Wait(deadline - Clock::now());
        EXPECT_EQ(done.size(), static_cast<size_t>(kThreads));
    }
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vellamar::driver
