#include "driver/bulk/session_crew.hpp"

#include <system_error>

namespace vellamar::driver {

SessionCrew::SessionCrew(size_t sessions) : sessions_(sessions) {
    for (size_t s = 1; s < sessions; ++s) {
        try {
            threads_.emplace_back([this, s] { serve(s); });
        } catch (const std::system_error&) {
            break;  // the sessions without a thread run on the caller's
        }
    }
}

SessionCrew::~SessionCrew() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

std::vector<Status> SessionCrew::runEach(const std::vector<bool>& chosen, const std::function<Status(size_t)>& task) {
    {
        std::lock_guard lock(mu_);
        task_ = &task;
        chosen_ = chosen;
        chosen_.resize(sessions_, false);
        outcomes_.assign(sessions_, Status{});
        running_ = threads_.size();
        ++round_;
    }
    wake_.notify_all();
    if (!chosen_.empty() && chosen_[0]) outcomes_[0] = task(0);
    // Sessions whose thread did not start.
    for (size_t s = threads_.size() + 1; s < sessions_; ++s)
        if (chosen_[s]) outcomes_[s] = task(s);
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
    task_ = nullptr;
    return std::move(outcomes_);
}

void SessionCrew::serve(size_t session) {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
        const bool mine = chosen_[session];
        const std::function<Status(size_t)>* task = task_;
        lock.unlock();
        // The round's outcomes were sized before it began, and this thread alone writes this one.
        if (mine) outcomes_[session] = (*task)(session);
        lock.lock();
        if (--running_ == 0) done_.notify_one();
    }
}

}  // namespace vellamar::driver
