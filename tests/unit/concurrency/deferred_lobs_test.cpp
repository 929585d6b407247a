#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "driver/session/connection.hpp"

namespace vellamar::driver {
namespace {

// Binding registers values while the request layer takes back the ones the server elicits; both
// may run on different threads of one connection.
TEST(DeferredLobRegistry, ConcurrentRegistrationsGetDistinctTokensAndEachIsTakenBackOnce) {
    ConParams p;
    p.M_sHostName = "db1";
    vellamarConnection con(p);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::vector<int32_t>> tokens(kThreads);
    std::atomic<int> takenBack{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto bytes = std::make_shared<const Bytes>(Bytes{uint8_t(t), uint8_t(i)});
                auto token = con.registerDeferredLob(bytes);
                ASSERT_TRUE(token);
                tokens[t].push_back(*token);
                // Take back every other value at once, from a thread that did not register it.
                if (i % 2 == 1) {
                    auto back = con.unRegisterDeferredLob(*token);
                    ASSERT_EQ(back.get(), bytes.get());
                    ++takenBack;
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    std::set<int32_t> all;
    for (const auto& list : tokens) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
    EXPECT_EQ(takenBack.load(), kThreads * kPerThread / 2);

    // The rest are taken back concurrently; each exactly once.
    std::atomic<int> found{0};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int32_t token = 1; token <= kThreads * kPerThread; ++token)
                if (con.unRegisterDeferredLob(token)) ++found;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(found.load(), kThreads * kPerThread / 2);
    EXPECT_TRUE(con.m_mapDeferredLobs.empty());
}

}  // namespace
}  // namespace vellamar::driver
