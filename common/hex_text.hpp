// Bytes as lower-case hexadecimal text, two digits a byte: the one spelling of the hex texts that
// values, certificate dumps, digests and logged tokens are shown in.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vellamar {

// Appends the digits of the bytes, with `separator` between two bytes unless it is '\0'.
inline void appendHexText(std::string& out, std::span<const uint8_t> bytes, char separator = '\0') {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (separator != '\0' && i != 0) out += separator;
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
}

inline std::string hexText(std::span<const uint8_t> bytes, char separator = '\0') {
    std::string out;
    out.reserve(bytes.size() * (separator != '\0' ? 3 : 2));
    appendHexText(out, bytes, separator);
    return out;
}

}  // namespace vellamar
