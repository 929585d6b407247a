// A list of plain items that holds its first few in its own room: for lists made anew with each
// request that are nearly always short, which then take no heap object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellamar {

template <typename T, size_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved between the room and the heap by copying");

public:
    SmallVector() noexcept {}
    SmallVector(const SmallVector& other) : m_size(other.m_size), m_heap(other.m_heap) {
        if (m_heap.empty()) std::copy_n(other.m_room.items, m_size, m_room.items);
    }
    SmallVector(SmallVector&& other) noexcept : m_size(std::exchange(other.m_size, 0)), m_heap(std::move(other.m_heap)) {
        if (m_heap.empty()) std::copy_n(other.m_room.items, m_size, m_room.items);
        other.m_heap.clear();
    }
    SmallVector& operator=(const SmallVector& other) {
        if (this != &other) assign(other.items());
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this == &other) return *this;
        m_size = std::exchange(other.m_size, 0);
        m_heap = std::move(other.m_heap);
        other.m_heap.clear();
        if (m_heap.empty()) std::copy_n(other.m_room.items, m_size, m_room.items);
        return *this;
    }

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    T* data() { return m_heap.empty() ? m_room.items : m_heap.data(); }
    const T* data() const { return m_heap.empty() ? m_room.items : m_heap.data(); }
    std::span<T> items() { return {data(), m_size}; }
    std::span<const T> items() const { return {data(), m_size}; }
    T& back() { return data()[m_size - 1]; }

    void push_back(const T& item) {
        if (m_heap.empty() && m_size < N) {
            m_room.items[m_size++] = item;
            return;
        }
        if (m_heap.empty()) m_heap.assign(m_room.items, m_room.items + m_size);
        m_heap.push_back(item);
        ++m_size;
    }
    // Keeps the first `count` items (at most size()).
    void truncate(size_t count) {
        m_size = count;
        if (!m_heap.empty()) m_heap.resize(count);
    }
    // `count` value-initialised items in place of what it held.
    void assignDefault(size_t count) {
        m_size = count;
        if (count <= N) {
            m_heap.clear();
            std::fill_n(m_room.items, count, T{});
        } else {
            m_heap.assign(count, T{});
        }
    }
    // A copy of `items` in place of what it held; `items` lies outside this list.
    void assign(std::span<const T> items) {
        m_size = items.size();
        if (m_size <= N) {
            m_heap.clear();
            std::copy_n(items.data(), m_size, m_room.items);
        } else {
            m_heap.assign(items.begin(), items.end());
        }
    }

private:
    // Left unwritten until an item is put there: a list made with each request would otherwise
    // clear all its room, of which it mostly uses a few items.
    union Room {
        Room() noexcept {}
        T items[N];
    } m_room;
    size_t m_size = 0;
    std::vector<T> m_heap;  // every item, once there are more than the room holds
};

}  // namespace vellamar
