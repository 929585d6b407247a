// Cancellation and deadlines for one request or logon.
//
// A Context is a cheap, shared handle. Cancelling it (or its parent) and passing its deadline both
// end it; `err()` tells which. Waiters that block in poll() register a callback to be woken at
// once on cancellation (see Socket).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/error.hpp"

namespace vellamar {

enum class ContextState { Active, Canceled, DeadlineExceeded };

inline constexpr std::string_view kContextCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that never ends.
    static Context background();

    // A child that ends when the parent ends or when the returned cancel function is called.
    static std::pair<Context, std::function<void()>> withCancel(const Context& parent);
    // A child that also ends at `deadline` (the earlier of its own and the parent's).
    static std::pair<Context, std::function<void()>> withDeadline(const Context& parent, Clock::time_point deadline);
    static std::pair<Context, std::function<void()>> withTimeout(const Context& parent, Clock::duration timeout) {
        return withDeadline(parent, Clock::now() + timeout);
    }

    ContextState state() const;
    bool done() const { return state() != ContextState::Active; }
    // "context canceled" or "context deadline exceeded" (no stack lines), none while active.
    std::optional<Error> err() const;
    std::optional<Clock::time_point> deadline() const;
    // Fires on cancellation (not on the deadline, which waiters compute themselves).
    std::stop_token stopToken() const;
    // Whether it can end at all: it has a deadline or is not the background context itself.
    bool canEnd() const;

private:
    struct State;
    static const std::shared_ptr<State>& root();
    explicit Context(std::shared_ptr<State> s) : m_s(std::move(s)) {}
    std::shared_ptr<State> m_s;
};

bool isContextCanceled(const Error& e);
bool isDeadlineExceeded(const Error& e);

}  // namespace vellamar
