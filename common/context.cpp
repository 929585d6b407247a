/*
 * Links each context to its parent so that cancellation flows down the tree, while deadlines are
 * copied down when a child is made. Cancelling requests a stop on the child's own source, which
 * leaves the parent running. Nothing fires when a deadline passes: state() compares it with the
 * clock on each call, and err() turns that answer into an error.
 */
#include "common/context.hpp"

namespace vellamar {

struct Context::State {
    std::stop_source source;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;  // kept alive so the parent's token outlives the callback
    std::optional<std::stop_callback<std::function<void()>>> link;
};

namespace {

const Error& canceledError() {
    static const Error e = Error::ofKind(ErrorKind::Canceled, std::string(kContextCanceledText));
    return e;
}
const Error& deadlineError() {
    static const Error e = Error::ofKind(ErrorKind::DeadlineExceeded, std::string(kDeadlineExceededText));
    return e;
}

}  // namespace

const std::shared_ptr<Context::State>& Context::root() {
    static const auto state = std::make_shared<State>();
    return state;
}

Context Context::background() { return Context(root()); }

// A child of the background counts even without a deadline, since its cancel function can end it.
bool Context::canEnd() const { return m_s->deadline.has_value() || m_s != root(); }

std::pair<Context, std::function<void()>> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
    auto [ctx, cancel] = withCancel(parent);
    // The child already holds the parent's deadline, so only an earlier one replaces it: with the
    // parent at 10 s, asking for 30 s keeps 10 s.
    if (!ctx.m_s->deadline || deadline < *ctx.m_s->deadline) ctx.m_s->deadline = deadline;
    return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::withCancel(const Context& parent) {
    auto s = std::make_shared<State>();
    s->parent = parent.m_s;
    s->deadline = parent.m_s->deadline;
    // The child's own stop source follows the parent's; the callback holds only a weak link so a
    // long-lived parent does not keep every child alive.
    std::weak_ptr<State> weak = s;
    // If the parent is already cancelled, the callback runs during this emplace and the child
    // starts out cancelled.
    s->link.emplace(parent.m_s->source.get_token(), std::function<void()>([weak] {
                        if (auto child = weak.lock()) child->source.request_stop();
                    }));
    std::function<void()> cancel = [weak] {
        if (auto child = weak.lock()) child->source.request_stop();
    };
    return {Context(std::move(s)), std::move(cancel)};
}

ContextState Context::state() const {
    // Checked first, so a context both cancelled and past its deadline reports Canceled.
    if (m_s->source.stop_requested()) return ContextState::Canceled;
    if (m_s->deadline && Clock::now() >= *m_s->deadline) return ContextState::DeadlineExceeded;
    return ContextState::Active;
}

std::optional<Error> Context::err() const {
    switch (state()) {
        case ContextState::Canceled: return canceledError();
        case ContextState::DeadlineExceeded: return deadlineError();
        case ContextState::Active: break;
    }
    return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return m_s->deadline; }

std::stop_token Context::stopToken() const { return m_s->source.get_token(); }

// Goes by the kind, so an error that merely quotes the text does not match.
bool isContextCanceled(const Error& e) { return e.is(ErrorKind::Canceled); }
bool isDeadlineExceeded(const Error& e) { return e.is(ErrorKind::DeadlineExceeded); }

}  // namespace vellamar
