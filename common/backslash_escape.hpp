// The backslash escapes that quoted texts in messages (the %q verb) and JSON strings write alike.
#pragma once

#include <string_view>

namespace vellamar {

// The escape of a quote, a backslash, a line feed, a carriage return or a tab; empty for any other
// byte, which each writer escapes in its own way or not at all.
constexpr std::string_view backslashEscape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return {};
    }
}

}  // namespace vellamar
