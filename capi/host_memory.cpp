#include "capi/host_memory.hpp"

#include <cstdlib>
#include <cstring>

#include "driver/core/errors.hpp"

namespace vellamar::capi {

void* copyToHost(std::span<const uint8_t> bytes) noexcept {
    void* p = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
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
