#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/transport/revocation.hpp"

namespace vellamar::driver {
namespace {

// Readers, writers and expiry sweeps race on the one process-wide cache.
TEST(CrlCacheConcurrency, ReadersWritersAndExpiryRace) {
    // The cache never looks inside a list.
    CrlPtr list(X509_CRL_new(), X509_CRL_free);
    ASSERT_TRUE(list);
    g_crlCache.clear();
    const auto t0 = std::chrono::system_clock::now();
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string url = "http://crl.test/" + std::to_string(i % 7);
                const auto now = t0 + std::chrono::seconds(i / 10);
                if ((i + t) % 3 == 0) {
                    g_crlCache.addToCache(url, list, kCrlTimeToLive, now);
                } else if (CrlPtr got = g_crlCache.readCache(url, now)) {
                    EXPECT_EQ(got.get(), list.get());
                    ++hits;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(hits.load(), 0);
    g_crlCache.deleteExpiredEntries(t0 + std::chrono::hours(1));
    EXPECT_EQ(g_crlCache.size(), 0u);
}

}  // namespace
}  // namespace vellamar::driver
