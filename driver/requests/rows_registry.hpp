// The process-wide registry from rows handle to the rows object of a request, by which the
// exported interface reaches a result it ran through the SQL-access layer.
//
// An entry is made only while its handle is free and removed only by the object that made it, so
// a handle named in a request text can never take over or drop another request's entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/error.hpp"
#include "common/log.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::driver {

class VellamarRows;

// A map from handle to object under a read-write lock; each operation holds the lock for the one
// map operation and calls nothing else while it holds it.
template <typename T>
class HandleRegistry {
public:
    // False when the handle is 0, the object is null or the handle is taken.
    bool insert(uint64_t handle, std::shared_ptr<T> object) {
        if (handle == 0 || !object) return false;
        std::unique_lock lock(m_mutex);
        return m_map.try_emplace(handle, std::move(object)).second;
    }
    // Removes the entry only when it is `owner`'s; true when removed.
    bool remove(uint64_t handle, const T* owner) {
        std::unique_lock lock(m_mutex);
        auto it = m_map.find(handle);
        if (it == m_map.end() || it->second.get() != owner) return false;
        m_map.erase(it);
        return true;
    }
    std::shared_ptr<T> find(uint64_t handle) const {
        std::shared_lock lock(m_mutex);
        auto it = m_map.find(handle);
        return it == m_map.end() ? nullptr : it->second;
    }
    size_t size() const {
        std::shared_lock lock(m_mutex);
        return m_map.size();
    }

private:
    mutable std::shared_mutex m_mutex;
    std::map<uint64_t, std::shared_ptr<T>> m_map;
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
