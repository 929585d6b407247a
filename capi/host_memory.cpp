#include "capi/host_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/kept_room.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::capi {

namespace {

// Batches of rows the host frees, kept for the batches it takes next. A host fetches batch after
// batch of about one size and frees each before it asks for the next: the allocator, given such a
// buffer back, hands the next one out in pages that fault in afresh. A kept buffer is still the C
// allocator's, and whatever the host holds is its own until it frees it.
constexpr size_t kLeastKept = size_t{64} << 10;
using KeptHostBuffers = KeptRoom<CMemory, kLeastKept, size_t{32} << 20, 4>;

KeptHostBuffers& keptHostBuffers() {
    // Never destroyed: a host may free what it holds while the process exits.
    static auto* const kept = new KeptHostBuffers;
    return *kept;
}

}  // namespace

void* copyToHost(std::span<const uint8_t> bytes) noexcept {
    void* p = bytes.size() >= kLeastKept ? keptHostBuffers().take(bytes.size()).release() : nullptr;
    if (!p) p = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

HostBytes::~HostBytes() { releaseHostMemory(m_data); }

void HostBytes::grow(size_t n) {
    if (n > SIZE_MAX - m_size) throw std::bad_alloc();
    const size_t needed = m_size + n;
    const size_t wanted = std::max({needed, m_capacity > SIZE_MAX / 2 ? needed : m_capacity * 2, m_expected, size_t{256}});
    void* p = nullptr;
    if (!m_data && wanted >= kLeastKept) p = keptHostBuffers().take(wanted).release();
    if (!p) p = m_data ? std::realloc(m_data, wanted) : std::malloc(wanted);
    if (!p) throw std::bad_alloc();
    m_data = static_cast<uint8_t*>(p);
    // Only the bytes asked for: what the allocator gives beyond them is not to be written.
    m_capacity = wanted;
}

void* HostBytes::handOver() noexcept {
    if (!m_data) return std::malloc(1);
    m_size = m_capacity = 0;
    return std::exchange(m_data, nullptr);
}

void releaseHostMemory(void* p) noexcept {
    // What is not kept is freed as the buffer goes.
    if (p) keptHostBuffers().give(CMemory(p, malloc_usable_size(p)));
}

char* textToHost(std::string_view text) noexcept {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (!p) return nullptr;
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

void setError(char** ppcError, std::string_view text) noexcept {
    if (ppcError) *ppcError = textToHost(text);
}

void setError(char** ppcError, const Error& error) noexcept { setError(ppcError, error.text()); }

void clearError(char** ppcError) noexcept {
    if (ppcError) *ppcError = nullptr;
}

void marshalOutputString(const char* text, int32_t* pnByteCount, uint64_t* puAddress) noexcept {
    if (!text) {
        setOut(pnByteCount, 0);
        setOut(puAddress, 0);
        return;
    }
    setOut(pnByteCount, std::strlen(text) + 1);
    setOut(puAddress, reinterpret_cast<uintptr_t>(text));
}

Error unexpectedFailure(std::string_view what) {
    return driver::makeDriverError(nullptr, std::nullopt, formatText("Unexpected failure: %v", what));
}

}  // namespace vellamar::capi
