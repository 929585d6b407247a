// Runs a task for parts 0 to count-1 side by side: part 0 on the caller's thread, every other part
// on a thread of its own, and returns once all have run. A part whose thread cannot be started runs
// on the caller's thread instead, so every part runs once either way. A task that returns a value
// (a Status) has each part's value handed back, by part. A part on a thread of its own must not
// throw; however the caller's part leaves, every thread has ended first.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace vellamar {

namespace detail {

// Joins every thread started, on every way out of the caller's part.
struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

}  // namespace detail

template <typename Task>
auto runSideBySide(size_t count, const Task& task) {
    using Outcome = std::invoke_result_t<const Task&, size_t>;
    std::vector<std::thread> threads;
    // Reserved first: a vector growing under running threads could fail and leave them unjoined.
    threads.reserve(count > 0 ? count - 1 : 0);
    if constexpr (std::is_void_v<Outcome>) {
        detail::JoinAll join{threads};
        for (size_t part = 1; part < count; ++part) {
            try {
                threads.emplace_back([&task, part] { task(part); });
            } catch (const std::system_error&) {
                task(part);
            }
        }
        if (count > 0) task(size_t{0});
    } else {
        std::vector<Outcome> outcomes(count);
        {
            detail::JoinAll join{threads};
            for (size_t part = 1; part < count; ++part) {
                try {
                    threads.emplace_back([&task, &outcomes, part] { outcomes[part] = task(part); });
                } catch (const std::system_error&) {
                    outcomes[part] = task(part);
                }
            }
            if (count > 0) outcomes[0] = task(size_t{0});
        }
        return outcomes;
    }
}

}  // namespace vellamar
