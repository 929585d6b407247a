// Small text helpers the request code shares.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// Equal ignoring ASCII case, as the server's keywords compare, for texts of the same size.
bool iequalsSameSize(std::string_view a, std::string_view b);
// Equal ignoring ASCII case, as the server's keywords compare. Asked several times a request
// about the partition's name, which mostly differs in size or in its first letter: that is told
// without a call.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    const auto x = static_cast<unsigned char>(a[0]);
    const auto y = static_cast<unsigned char>(b[0]);
    if (x != y && x < 0x80 && y < 0x80 && (x | 0x20) != (y | 0x20)) return false;
    return iequalsSameSize(a, b);
}

// The kind of each bound value, in brackets, for the trace lines.
std::string bindText(std::span<const sqlaccess::Value> values);

}  // namespace vellamar::driver
