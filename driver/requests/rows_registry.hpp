// The process-wide registry from rows handle to the rows object of a request, by which the
// exported interface reaches a result it ran through the SQL-access layer.
//
// An entry is made only while its handle is free and removed only by the object that made it, so
// a handle named in a request text can never take over or drop another request's entry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::driver {

class VellamarRows;

// A map from handle to object under a plain lock; each operation holds the lock for the one map
// operation and calls nothing else while it holds it. Not a read-write lock: every request inserts
// and removes its handle, a look-up is rare, and every hold is shorter than what a shared lock
// costs to take and give back. The entries live in one open-addressed
// table (linear probing, at most half full, a removal shifting the entries behind it back), so
// inserting, finding and removing a handle each cost the same however many are open, and a handle
// per request costs no heap object of the registry's own: the table keeps its room.
template <typename T>
class HandleRegistry {
public:
    // False when the handle is 0, the object is null or the handle is taken.
    bool insert(uint64_t handle, std::shared_ptr<T> object) {
        if (handle == 0 || !object) return false;
        std::lock_guard lock(m_mutex);
        if (slotOf(handle) != kNone) return false;
        if ((m_size + 1) * 2 > m_slots.size()) grow();
        place(handle, std::move(object));
        ++m_size;
        return true;
    }
    // Removes the entry only when it is `owner`'s; true when removed.
    bool remove(uint64_t handle, const T* owner) {
        std::lock_guard lock(m_mutex);
        size_t hole = slotOf(handle);
        if (hole == kNone || m_slots[hole].object.get() != owner) return false;
        // Every entry up to the next free slot that would be found through the hole moves into it:
        // a search stops at the first free slot, so none may lie between an entry and its home.
        const size_t mask = m_slots.size() - 1;
        for (size_t next = (hole + 1) & mask; m_slots[next].handle != 0; next = (next + 1) & mask) {
            const size_t home = homeOf(m_slots[next].handle);
            const bool homeBetween = hole <= next ? hole < home && home <= next : hole < home || home <= next;
            if (homeBetween) continue;
            m_slots[hole] = std::move(m_slots[next]);
            hole = next;
        }
        m_slots[hole] = Slot{};
        --m_size;
        return true;
    }
    std::shared_ptr<T> find(uint64_t handle) const {
        std::lock_guard lock(m_mutex);
        const size_t at = slotOf(handle);
        return at == kNone ? nullptr : m_slots[at].object;
    }
    size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_size;
    }

private:
    struct Slot {
        uint64_t handle = 0;  // 0: free
        std::shared_ptr<T> object;
    };
    static constexpr size_t kNone = SIZE_MAX;
    static constexpr size_t kFirstSlots = 16;

    // Handles are mostly consecutive numbers: the multiplication spreads them over the table.
    size_t homeOf(uint64_t handle) const {
        return static_cast<size_t>((handle * 0x9E3779B97F4A7C15ull) >> 32) & (m_slots.size() - 1);
    }
    size_t slotOf(uint64_t handle) const {
        if (handle == 0 || m_slots.empty()) return kNone;
        const size_t mask = m_slots.size() - 1;
        for (size_t at = homeOf(handle);; at = (at + 1) & mask) {
            if (m_slots[at].handle == handle) return at;
            if (m_slots[at].handle == 0) return kNone;
        }
    }
    // The handle is not in the table and the table has a free slot.
    void place(uint64_t handle, std::shared_ptr<T> object) {
        const size_t mask = m_slots.size() - 1;
        size_t at = homeOf(handle);
        while (m_slots[at].handle != 0) at = (at + 1) & mask;
        m_slots[at] = Slot{handle, std::move(object)};
    }
    void grow() {
        std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(std::max(kFirstSlots, m_slots.size() * 2)));
        for (Slot& s : old)
            if (s.handle != 0) place(s.handle, std::move(s.object));
    }

    mutable std::mutex m_mutex;
    std::vector<Slot> m_slots;  // a power of two in size, or empty
    size_t m_size = 0;
};

// g_mapRowsHandles under g_mutexRowsHandles: made at first use, never destroyed.
HandleRegistry<VellamarRows>& rowsHandleRegistry();

// Registers the rows object under its handle; fails when another request holds the handle.
Status registerRowsHandle(const ErrorOrigin* origin, uint64_t rowsHandle, std::shared_ptr<VellamarRows> rows);
// Removes the entry when `rows` made it.
void unregisterRowsHandle(uint64_t rowsHandle, const VellamarRows* rows);
// The registered rows object, or null. `log` is the caller's log bits (TRACE lines).
std::shared_ptr<VellamarRows> VellamarRowsFromHandle(LogBits log, uint64_t rowsHandle);

}  // namespace vellamar::driver
