// The process-wide registry from rows handle to the rows object of a request, by which the
// exported interface reaches a result it ran through the SQL-access layer.
//
// An entry is made only while its handle is free and removed only by the object that made it, so
// a handle named in a request text can never take over or drop another request's entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::driver {

class VellamarRows;

// A map from handle to object under a read-write lock; each operation holds the lock for the one
// map operation and calls nothing else while it holds it. The entries are a vector sorted by
// handle that keeps its room: handles grow, so an entry is nearly always added at the end, and a
// handle per request costs no heap object of the registry's own.
template <typename T>
class HandleRegistry {
public:
    // False when the handle is 0, the object is null or the handle is taken.
    bool insert(uint64_t handle, std::shared_ptr<T> object) {
        if (handle == 0 || !object) return false;
        std::unique_lock lock(m_mutex);
        auto it = lowerBound(handle);
        if (it != m_entries.end() && it->first == handle) return false;
        m_entries.emplace(it, handle, std::move(object));
        return true;
    }
    // Removes the entry only when it is `owner`'s; true when removed.
    bool remove(uint64_t handle, const T* owner) {
        std::unique_lock lock(m_mutex);
        auto it = lowerBound(handle);
        if (it == m_entries.end() || it->first != handle || it->second.get() != owner) return false;
        m_entries.erase(it);
        return true;
    }
    std::shared_ptr<T> find(uint64_t handle) const {
        std::shared_lock lock(m_mutex);
        auto it = lowerBound(handle);
        return it == m_entries.end() || it->first != handle ? nullptr : it->second;
    }
    size_t size() const {
        std::shared_lock lock(m_mutex);
        return m_entries.size();
    }

private:
    using Entry = std::pair<uint64_t, std::shared_ptr<T>>;
    auto lowerBound(uint64_t handle) {
        return std::lower_bound(m_entries.begin(), m_entries.end(), handle,
                                [](const Entry& e, uint64_t h) { return e.first < h; });
    }
    auto lowerBound(uint64_t handle) const {
        return std::lower_bound(m_entries.begin(), m_entries.end(), handle,
                                [](const Entry& e, uint64_t h) { return e.first < h; });
    }
    mutable std::shared_mutex m_mutex;
    std::vector<Entry> m_entries;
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
