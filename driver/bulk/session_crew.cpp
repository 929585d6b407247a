/*
 * Runs a task for several sessions in rounds. runEach publishes the task and the chosen flags
 * under m_mu, raises m_round and wakes the threads, then runs session 0 and the sessions without a
 * thread itself. Each serve loop takes part once per round and counts itself out of m_running, and
 * runEach returns at zero. The round's state is shared, so calls of runEach must not overlap.
 */
#include "driver/bulk/session_crew.hpp"

#include <system_error>

namespace vellamar::driver {

SessionCrew::SessionCrew(size_t sessions) : m_sessions(sessions) {
    for (size_t s = 1; s < sessions; ++s) {
        // Stopping at the first failure keeps the threads on sessions 1, 2, ... without a gap:
        // with 4 sessions and 2 threads, runEach itself takes session 3.
        try {
            m_threads.emplace_back([this, s] { serve(s); });
        } catch (const std::system_error&) {
            break;  // the sessions without a thread run on the caller's
        }
    }
}

SessionCrew::~SessionCrew() {
    {
        std::lock_guard lock(m_mu);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
}

std::vector<Status> SessionCrew::runEach(const std::vector<bool>& chosen, const std::function<Status(size_t)>& task) {
    {
        std::lock_guard lock(m_mu);
        m_task = &task;
        m_chosen = chosen;
        m_chosen.resize(m_sessions, false);
        m_outcomes.assign(m_sessions, Status{});
        // Counts the threads of sessions not chosen too, as each one decrements it; none can then
        // still be using m_task when it is reset.
        m_running = m_threads.size();
        ++m_round;
    }
    m_wake.notify_all();
    if (!m_chosen.empty() && m_chosen[0]) m_outcomes[0] = task(0);
    // Sessions whose thread did not start.
    for (size_t s = m_threads.size() + 1; s < m_sessions; ++s)
        if (m_chosen[s]) m_outcomes[s] = task(s);
    std::unique_lock lock(m_mu);
    m_done.wait(lock, [this] { return m_running == 0; });
    m_task = nullptr;
    return std::move(m_outcomes);
}

void SessionCrew::serve(size_t session) {
    uint64_t seen = 0;
    std::unique_lock lock(m_mu);
    for (;;) {
        // A round number, unlike a flag, also serves a thread that gets here late: it finds 1
        // against its 0 and joins the round already under way.
        m_wake.wait(lock, [&] { return m_stopping || m_round != seen; });
        if (m_stopping) return;
        seen = m_round;
        const bool mine = m_chosen[session];
        const std::function<Status(size_t)>* task = m_task;
        lock.unlock();
        // The round's outcomes were sized before it began, and this thread alone writes this one.
        if (mine) m_outcomes[session] = (*task)(session);
        lock.lock();
        if (--m_running == 0) m_done.notify_one();
    }
}

}  // namespace vellamar::driver
