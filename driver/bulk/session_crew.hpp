// One thread per utility session of a bulk job, so that the sessions' messages are written and sent
// side by side rather than one after another on the request's thread.
//
// The caller hands a task to the sessions it names and waits until every one of them has run it;
// session 0 runs on the caller's own thread. Tasks of different sessions must touch nothing in
// common but what they only read. The crew's threads end and are joined when it goes, whatever
// path the caller leaves by; a thread that cannot be started leaves its session's task to the
// caller's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace vellamar::driver {

class SessionCrew {
public:
    explicit SessionCrew(size_t sessions);
    ~SessionCrew();
    SessionCrew(const SessionCrew&) = delete;
    SessionCrew& operator=(const SessionCrew&) = delete;

    // Runs task(s) for every session s with chosen[s], each on its own thread, and returns when
    // all have returned: what each session's task came to, by session (success for a session not
    // chosen).
    std::vector<Status> runEach(const std::vector<bool>& chosen, const std::function<Status(size_t)>& task);

    // The same for a task that cannot fail.
    template <typename Task>
        requires std::is_void_v<std::invoke_result_t<const Task&, size_t>>
    void runEach(const std::vector<bool>& chosen, const Task& task) {
        (void)runEach(chosen, std::function<Status(size_t)>([&task](size_t s) {
                          task(s);
                          return Status{};
                      }));
    }

private:
    void serve(size_t session);

    size_t m_sessions;
    std::mutex m_mu;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    uint64_t m_round = 0;
    size_t m_running = 0;
    bool m_stopping = false;
    const std::function<Status(size_t)>* m_task = nullptr;
    std::vector<bool> m_chosen;
    // Of the round under way, by session: each written only by the thread that runs the session.
    std::vector<Status> m_outcomes;
    std::vector<std::thread> m_threads;  // of sessions 1, 2, ...
};

}  // namespace vellamar::driver
