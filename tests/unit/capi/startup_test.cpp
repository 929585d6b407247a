// The start-up gate: calls that arrive while the start-up runs wait for it and never fail for that
// reason; a failed step reaches the first call that can report it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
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

// What the start-up thread does after the steps (reading the debug information for stack lines)
// keeps no caller waiting, and starts only once the steps have run.
TEST(StartupGate, WorkAfterTheStepsKeepsNoCallerWaiting) {
    static std::atomic<bool> stepRan{false}, release{false}, afterwardsSawSteps{false}, afterwardsDone{false};
    StartupGate gate({{"quick", [] { stepRan = true; }}});
    gate.launch([] {
        afterwardsSawSteps = stepRan.load();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        afterwardsDone = true;
    });
    gate.wait();
    EXPECT_TRUE(gate.finished());
    EXPECT_FALSE(afterwardsDone.load());
    release = true;
    for (int i = 0; i < 5000 && !afterwardsDone.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(afterwardsDone.load());
    EXPECT_TRUE(afterwardsSawSteps.load());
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

// A failing step is never swallowed: the first caller with an error slot gets its failure, once;
// callers without a slot leave it for the next one, and the steps after it still run.
TEST(StartupGate, AFailingStepReachesTheFirstCallerWithAnErrorSlot) {
    struct Case {
        const char* name;
        void (*fails)();
        const char* text;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("no room for the tables"); },
         "The driver start-up step \"tables\" failed: no room for the tables"},
        {"anything else", [] { throw 7; }, "The driver start-up step \"tables\" failed: unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static std::atomic<bool> later{false};
        later = false;
        StartupGate gate({{"tables", c.fails}, {"second failure", [] { throw std::runtime_error("not the first"); }},
                          {"later", [] { later = true; }}});
        gate.launch();
        EXPECT_TRUE(gate.waitAndReport(nullptr)) << "a call without an error slot runs";
        EXPECT_TRUE(later.load());
        char* error = nullptr;
        ASSERT_FALSE(gate.waitAndReport(&error));
        ASSERT_NE(error, nullptr);
        const std::string text(error);
        std::free(error);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(text.find("not the first"), std::string::npos) << text;
        char* next = nullptr;
        EXPECT_TRUE(gate.waitAndReport(&next)) << "reported once";
        EXPECT_EQ(next, nullptr);
    }
    StartupGate fine({{"ok", [] {}}});
    char* error = nullptr;
    EXPECT_TRUE(fine.waitAndReport(&error));
    EXPECT_EQ(error, nullptr);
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
