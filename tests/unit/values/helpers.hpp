#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace vellamar::testing_values {

// "00 12 4F" (blanks optional) into bytes.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The first line of an error text: the message without stack lines and cause.
inline std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace vellamar::testing_values
