// Buffers handed back when their owner ends, for owners made later. A bulk job's sessions and
// readers live for one job each; the room their buffers grew to, given back to the allocator,
// would be faulted in again, page by page, by the next job's.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace vellamar {

// `Buffer` is a contiguous container (a string or a vector of bytes). Room below `Fewest` bytes is
// had cheaply anyway; the kept room never passes `Most` bytes, so an odd huge buffer is not kept.
template <typename Buffer, size_t Fewest, size_t Most>
class KeptRoom {
public:
    // An empty buffer, with kept room where there is some.
    Buffer take() {
        std::lock_guard lock(m_mu);
        if (m_rooms.empty()) return {};
        Buffer room = std::move(m_rooms.back());
        m_rooms.pop_back();
        m_bytes -= room.capacity();
        return room;
    }
    void give(Buffer room) {
        if (room.capacity() < Fewest || room.capacity() > Most) return;
        room.clear();
        std::lock_guard lock(m_mu);
        if (m_bytes + room.capacity() > Most) return;
        m_bytes += room.capacity();
        m_rooms.push_back(std::move(room));
    }

private:
    std::mutex m_mu;
    std::vector<Buffer> m_rooms;
    size_t m_bytes = 0;
};

}  // namespace vellamar
