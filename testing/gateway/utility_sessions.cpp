#include "testing/gateway/utility_sessions.hpp"

#include <functional>

#include "common/bytes.hpp"

namespace vellamar::gateway {

std::optional<ConnectFields> readConnectFields(std::span<const uint8_t> body) {
    if (body.size() < 24) return std::nullopt;
    ConnectFields f;
    f.partition.assign(body.begin(), body.begin() + 16);
    while (!f.partition.empty() && f.partition.back() == ' ') f.partition.pop_back();
    ByteReader r(body.subspan(16));
    auto lsn = r.u32();
    auto function = r.u16();
    if (!lsn || !function) return std::nullopt;
    f.logonSequenceNumber = *lsn;
    f.connectFunction = *function;
    return f;
}

namespace {

// Runs `onEnd` once, when the last copy of the lease goes.
UtilitySessions::Lease leaseEndingWith(std::function<void()> onEnd) {
    struct Ending {
        explicit Ending(std::function<void()> f) : fn(std::move(f)) {}
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;
        ~Ending() { fn(); }
        std::function<void()> fn;
    };
    return std::make_shared<Ending>(std::move(onEnd));
}

}  // namespace

UtilitySessions::Lease UtilitySessions::openControl(int connection, uint32_t sessionNumber, uint32_t& lsn) {
    {
        std::lock_guard lock(m_state->mu);
        if (++m_state->last == 0) ++m_state->last;
        lsn = m_state->last;
        m_state->controls[lsn] = Control{connection, sessionNumber, false, {}};
    }
    return leaseEndingWith([weak = std::weak_ptr<State>(m_state), number = lsn] {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard lock(st->mu);
        if (auto it = st->controls.find(number); it != st->controls.end()) it->second.ended = true;
    });
}

UtilitySessions::Lease UtilitySessions::join(uint32_t lsn, int connection, uint32_t sessionNumber, std::string partition) {
    size_t index = 0;
    {
        std::lock_guard lock(m_state->mu);
        auto it = m_state->controls.find(lsn);
        if (it == m_state->controls.end() || it->second.ended) return nullptr;
        index = it->second.members.size();
        it->second.members.push_back(Member{connection, sessionNumber, std::move(partition), false});
    }
    return leaseEndingWith([weak = std::weak_ptr<State>(m_state), lsn, index] {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard lock(st->mu);
        if (auto it = st->controls.find(lsn); it != st->controls.end() && index < it->second.members.size())
            it->second.members[index].ended = true;
    });
}

std::optional<UtilitySessions::Control> UtilitySessions::control(uint32_t lsn) const {
    std::lock_guard lock(m_state->mu);
    auto it = m_state->controls.find(lsn);
    if (it == m_state->controls.end()) return std::nullopt;
    return it->second;
}

std::map<uint32_t, UtilitySessions::Control> UtilitySessions::controls() const {
    std::lock_guard lock(m_state->mu);
    return m_state->controls;
}

}  // namespace vellamar::gateway
