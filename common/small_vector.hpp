// A list of plain items that holds its first few in its own room: for lists made anew with each
// request that are nearly always short, which then take no heap object.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace vellamar {

template <typename T, size_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved between the room and the heap by copying");

public:
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    T* data() { return m_heap.empty() ? m_room.data() : m_heap.data(); }
    const T* data() const { return m_heap.empty() ? m_room.data() : m_heap.data(); }
    std::span<T> items() { return {data(), m_size}; }
    std::span<const T> items() const { return {data(), m_size}; }
    T& back() { return data()[m_size - 1]; }

    void push_back(const T& item) {
        if (m_heap.empty() && m_size < N) {
            m_room[m_size++] = item;
            return;
        }
        if (m_heap.empty()) m_heap.assign(m_room.begin(), m_room.begin() + m_size);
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
            std::fill_n(m_room.begin(), count, T{});
        } else {
            m_heap.assign(count, T{});
        }
    }

private:
    std::array<T, N> m_room{};
    size_t m_size = 0;
    std::vector<T> m_heap;  // every item, once there are more than the room holds
};

}  // namespace vellamar
