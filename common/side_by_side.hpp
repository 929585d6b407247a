// Runs a task for parts 0 to count-1 side by side: part 0 on the caller's thread, every other part
// on a thread of its own, and returns once all have run. A part whose thread cannot be started runs
// on the caller's thread instead, so every part runs once either way. A part on a thread of its own
// must not throw; one on the caller's thread may, and its exception leaves only once every thread
// has ended.
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace vellamar {

template <typename Task>
void runSideBySide(size_t count, const Task& task) {
    std::vector<std::thread> threads;
    // Reserved first: a vector growing under running threads could fail and leave them unjoined.
    threads.reserve(count > 0 ? count - 1 : 0);
    std::exception_ptr failure;
    try {
        for (size_t part = 1; part < count; ++part) {
            try {
                threads.emplace_back([&task, part] { task(part); });
            } catch (const std::system_error&) {
                task(part);
            }
        }
        if (count > 0) task(size_t{0});
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vellamar
