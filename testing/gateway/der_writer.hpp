// The DER elements that the emulator's key-exchange and logon halves write.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/bytes.hpp"

namespace vellamar::gateway::der {

// One element with a definite, minimal length.
inline Bytes tlv(uint8_t id, std::span<const uint8_t> content) {
    Bytes out{id};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n & 0xFF));
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes join(std::initializer_list<std::span<const uint8_t>> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace vellamar::gateway::der
