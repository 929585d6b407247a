// Buffers handed back when their owner ends, for owners made later. A bulk job's sessions and
// readers live for one job each; the room their buffers grew to, given back to the allocator,
// would be faulted in again, page by page, by the next job's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellamar {

// Memory from the C allocator, freed with std::free unless released first: room that leaves for
// (or comes back from) a caller that frees it itself. Its capacity is the usable size it was
// given with, which the owner vouches for.
class CMemory {
public:
    CMemory() noexcept = default;
    CMemory(void* p, size_t usable) noexcept : m_p(p), m_usable(usable) {}
    CMemory(CMemory&& other) noexcept
        : m_p(std::exchange(other.m_p, nullptr)), m_usable(std::exchange(other.m_usable, 0)) {}
    CMemory& operator=(CMemory&& other) noexcept {
        CMemory taken(std::move(other));
        swap(*this, taken);
        return *this;
    }
    friend void swap(CMemory& a, CMemory& b) noexcept {
        std::swap(a.m_p, b.m_p);
        std::swap(a.m_usable, b.m_usable);
    }
    CMemory(const CMemory&) = delete;
    CMemory& operator=(const CMemory&) = delete;
    ~CMemory() { std::free(m_p); }

    void* get() const noexcept { return m_p; }
    size_t capacity() const noexcept { return m_usable; }
    // Kept room keeps whatever bytes it holds: the next owner writes before it reads.
    void clear() noexcept {}
    // The memory, the caller's to free from now on; NULL when there is none.
    void* release() noexcept {
        m_usable = 0;
        return std::exchange(m_p, nullptr);
    }

private:
    void* m_p = nullptr;
    size_t m_usable = 0;
};

namespace kept_room_detail {

// At most `Most` buffers, in place: keeping one never allocates, nor may it fail.
template <typename Buffer, size_t Most>
class FixedRooms {
public:
    bool empty() const noexcept { return m_count == 0; }
    size_t size() const noexcept { return m_count; }
    Buffer& operator[](size_t i) noexcept { return m_rooms[i]; }
    Buffer& back() noexcept { return m_rooms[m_count - 1]; }
    // The last one was moved away before.
    void pop_back() noexcept { --m_count; }
    void push_back(Buffer&& room) noexcept { m_rooms[m_count++] = std::move(room); }

private:
    std::array<Buffer, Most> m_rooms{};
    size_t m_count = 0;
};

}  // namespace kept_room_detail

// `Buffer` is a contiguous container (a string, a vector of bytes, CMemory). Room below `Fewest`
// bytes is had cheaply anyway; the kept room never passes `Most` bytes, so an odd huge buffer is
// not kept, nor more than `MostKept` buffers.
template <typename Buffer, size_t Fewest, size_t Most, size_t MostKept = SIZE_MAX>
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
    // The kept buffer of the least room that holds at least `least` bytes; an empty one (without
    // room) when no kept buffer is that large.
    Buffer take(size_t least) {
        std::lock_guard lock(m_mu);
        const size_t count = m_rooms.size();
        size_t best = count;
        for (size_t i = 0; i < count; ++i) {
            const size_t room = m_rooms[i].capacity();
            if (room >= least && (best == count || room < m_rooms[best].capacity())) best = i;
        }
        if (best == count) return {};
        // The last one takes the place of the one taken.
        using std::swap;
        if (best != count - 1) swap(m_rooms[best], m_rooms.back());
        Buffer room = std::move(m_rooms.back());
        m_rooms.pop_back();
        m_bytes -= room.capacity();
        return room;
    }
    // Keeps the buffer's room where the bounds allow; otherwise it goes as the buffer goes.
    void give(Buffer room) {
        if (room.capacity() < Fewest || room.capacity() > Most) return;
        room.clear();
        std::lock_guard lock(m_mu);
        if ((MostKept != SIZE_MAX && m_rooms.size() == MostKept) || m_bytes + room.capacity() > Most) return;
        m_bytes += room.capacity();
        m_rooms.push_back(std::move(room));
    }

private:
    std::mutex m_mu;
    std::conditional_t<MostKept == SIZE_MAX, std::vector<Buffer>, kept_room_detail::FixedRooms<Buffer, MostKept>> m_rooms;
    size_t m_bytes = 0;
};

}  // namespace vellamar
