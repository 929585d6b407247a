// The rows-handle registry under host threads that register, look up and close at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "driver/requests/rows_registry.hpp"

namespace vellamar::driver {
namespace {

// Writers contend for a small set of handles: each entry must stay with the object that made it,
// and a look-up sees either nothing or a whole registered object.
TEST(RowsRegistryConcurrency, ContendedHandlesStayWithTheirOwners) {
    HandleRegistry<uint64_t> reg;
    constexpr int kWriters = 6;
    constexpr int kRounds = 3000;
    constexpr uint64_t kHandles = 8;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> stolen{0};
    std::atomic<uint64_t> inserted{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const uint64_t handle = 1 + static_cast<uint64_t>(i + t) % kHandles;
                auto mine = std::make_shared<uint64_t>(handle * 1000 + static_cast<uint64_t>(t));
                if (!reg.insert(handle, mine)) {
                    // Someone else's entry: removing with our object must leave it alone.
                    auto before = reg.find(handle);
                    if (reg.remove(handle, mine.get())) stolen.fetch_add(1);
                    (void)before;
                    continue;
                }
                inserted.fetch_add(1);
                auto seen = reg.find(handle);
                if (seen != mine) stolen.fetch_add(1);
                if (!reg.remove(handle, mine.get())) stolen.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (uint64_t h = 1; h <= kHandles; ++h) {
                    auto v = reg.find(h);
                    if (v && *v / 1000 != h) stolen.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    stop.store(true);
    for (auto& th : readers) th.join();

    EXPECT_EQ(stolen.load(), 0u);
    EXPECT_GT(inserted.load(), 0u);
    EXPECT_EQ(reg.size(), 0u);
}

// The process-wide registry: distinct handles registered and removed from many threads.
TEST(RowsRegistryConcurrency, ProcessRegistryDistinctHandles) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const uint64_t handle = 0xC0C0'0000'0000ull + static_cast<uint64_t>(t) * 100000 + static_cast<uint64_t>(i);
                auto owner = std::make_shared<int>(i);
                std::shared_ptr<VellamarRows> rows(owner, reinterpret_cast<VellamarRows*>(owner.get()));
                if (!registerRowsHandle(nullptr, handle, rows)) failures.fetch_add(1);
                if (VellamarRowsFromHandle({}, handle) != rows) failures.fetch_add(1);
                unregisterRowsHandle(handle, rows.get());
                if (VellamarRowsFromHandle({}, handle) != nullptr) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vellamar::driver
