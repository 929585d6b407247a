// The start-up gate: calls that arrive while the start-up runs wait for it, none fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capi/startup.hpp"

namespace vellamar::capi {
namespace {

std::atomic<int> g_order{0};
std::atomic<int> g_slowDoneAt{0};
std::atomic<int> g_secondRanAt{0};
std::atomic<int> g_runs{0};

void slowStep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_runs++;
    g_slowDoneAt = ++g_order;
}
void secondStep() { g_secondRanAt = ++g_order; }

TEST(StartupGate, EarlyCallersBlockUntilEveryStepHasRun) {
    StartupGate gate({{"slow", &slowStep}, {"absent", nullptr}, {"second", &secondStep}});
    gate.launch();
    std::atomic<int> finishedBeforeSteps{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            gate.wait();
            if (g_secondRanAt.load() == 0) finishedBeforeSteps++;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_TRUE(gate.finished());
    EXPECT_EQ(finishedBeforeSteps.load(), 0);
    EXPECT_EQ(g_runs.load(), 1);
    EXPECT_LT(g_slowDoneAt.load(), g_secondRanAt.load());
    gate.wait();  // later calls return at once
    EXPECT_EQ(g_runs.load(), 1);
}

TEST(StartupGate, RunsOnTheFirstWaiterWithoutALaunch) {
    static std::atomic<int> runs{0};
    StartupGate gate({{"count", [] { runs++; }}});
    EXPECT_FALSE(gate.finished());
    gate.wait();
    EXPECT_TRUE(gate.finished());
    gate.wait();
    EXPECT_EQ(runs.load(), 1);
}

TEST(StartupGate, AFailingStepDoesNotStopTheOthers) {
    static std::atomic<bool> ranAfter{false};
    StartupGate gate({{"throws", [] { throw std::runtime_error("no"); }}, {"after", [] { ranAfter = true; }}});
    gate.wait();
    EXPECT_TRUE(ranAfter.load());
}

TEST(StartupGate, ProcessStepsEndWithThisLayer) {
    auto steps = startupSteps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].name, "security tables");
    EXPECT_EQ(steps[3].name, "capi tables");
    awaitStartup();
}

}  // namespace
}  // namespace vellamar::capi
