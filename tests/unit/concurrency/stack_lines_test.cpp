// Error texts carry stack lines, built through a library that keeps shared caches of the debug
// information and is not instrumented for the race detector: several threads failing at the same
// moment must each get their own, complete lines. Under ThreadSanitizer this also shows that the
// shared names are handed over safely while the threads build their lines side by side.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace vellamar {
namespace {

[[gnu::noinline]] std::string linesFromHere() { return stackLines(); }

TEST(StackLines, ThreadsBuildingAtOnceEachGetTheirOwnLines) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::barrier start(kThreads);
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                seen[static_cast<size_t>(t)].push_back(linesFromHere());
                // Whole errors as well: the builders are where the lines are asked for.
                seen[static_cast<size_t>(t)].push_back(formatError(std::nullopt, std::string("failed")).text());
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& texts : seen) {
        ASSERT_EQ(texts.size(), 2u * kRounds);
        for (size_t i = 0; i < texts.size(); ++i) {
            const auto& text = texts[i];
            EXPECT_NE(text.find("\n at "), std::string::npos) << text;
            EXPECT_NE(text.find("stack_lines_test.cpp:"), std::string::npos) << text;
            // Every thread failed from the same places: the same lines, however the threads met.
            EXPECT_EQ(text, seen[0][i % 2]);
        }
    }
}

}  // namespace
}  // namespace vellamar
