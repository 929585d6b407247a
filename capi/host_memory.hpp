// Memory and output slots shared with the host.
//
// Everything handed to the host is allocated with the C allocator and becomes the host's, released
// with the family's free call. An allocation is never NULL, also for 0 bytes, so that the host can
// tell "empty" from "none".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vellamar::capi {

// A C-allocated copy of the bytes; NULL only when the allocator fails.
void* copyToHost(std::span<const uint8_t> bytes) noexcept;
// Releases what the host was handed and gives back (NULL does nothing). A large buffer may be
// kept for a later copyToHost rather than freed; it is the host's no longer either way.
void releaseHostMemory(void* p) noexcept;
// Bytes written for the host straight into C-allocated memory, which is handed over as it is:
// nothing is copied at the hand-over. Room comes from a large buffer the host freed where one is
// large enough, so that a host taking batch after batch writes into pages already there.
class HostBytes {
public:
    // `expected`: the size the bytes are likely to reach, which the first room is made for.
    explicit HostBytes(size_t expected = 0) noexcept : m_expected(expected) {}
    ~HostBytes();
    HostBytes(const HostBytes&) = delete;
    HostBytes& operator=(const HostBytes&) = delete;

    const uint8_t* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    // Room for `n` more bytes at the end, which the caller writes and then counts with `commit`.
    // Fails as the growth of a vector does, with std::bad_alloc.
    uint8_t* room(size_t n) {
        if (m_capacity - m_size < n) grow(n);
        return m_data + m_size;
    }
    void commit(size_t n) noexcept { m_size += n; }
    // The room made beyond the end, all of which may be written before a commit.
    size_t spare() const noexcept { return m_capacity - m_size; }
    // The memory, the host's from now on (at least one byte, so never NULL for no bytes); NULL only
    // when the allocator fails.
    void* handOver() noexcept;

private:
    void grow(size_t n);

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    size_t m_expected;
};

// A C-allocated NUL-terminated copy of the text; NULL only when the allocator fails.
char* textToHost(std::string_view text) noexcept;

// The error text in the host's slot. A NULL slot is skipped. When not even the text can be
// allocated, the slot receives NULL rather than a pointer the host could not free.
void setError(char** ppcError, const Error& error) noexcept;
void setError(char** ppcError, std::string_view text) noexcept;
void clearError(char** ppcError) noexcept;

// Writes through an out-parameter that the host may have left NULL.
template <typename T, typename V>
inline void setOut(T* out, V value) noexcept {
    if (out) *out = static_cast<T>(value);
}

// An input text: NULL reads as the empty text.
inline std::string_view inText(const char* p) noexcept { return p ? std::string_view(p) : std::string_view(); }
// The first element of a by-reference text input.
inline std::string_view inTextRef(char** pp) noexcept { return pp ? inText(*pp) : std::string_view(); }
// A by-reference number input; a NULL pointer reads as 0.
template <typename T>
inline T inRef(const T* p) noexcept {
    return p ? *p : T{};
}

// The by-reference family's text result: byte count including the NUL and the address, both 0
// for no text. The text is not copied; it stays the host's allocation.
void marshalOutputString(const char* text, int32_t* pnByteCount, uint64_t* puAddress) noexcept;

// The text for a failure that escaped an operation as an exception.
Error unexpectedFailure(std::string_view what);

}  // namespace vellamar::capi
