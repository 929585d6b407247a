// The separator and quote of the CSV dialect: the first character of a text, as its UTF-8 bytes
// (what the reader searches for and the writer writes) and as its code point (what log lines show).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vellamar::driver {

struct DialectCharacter {
    std::string bytes;
    uint32_t codePoint = 0;
};

inline DialectCharacter firstCharacter(std::string_view text) {
    if (text.empty()) return {};
    const auto b0 = static_cast<uint8_t>(text[0]);
    size_t n = 1;
    uint32_t cp = b0;
    if (b0 >= 0xF0 && b0 < 0xF8) {
        n = 4;
        cp = b0 & 0x07;
    } else if (b0 >= 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
    }
    if (n > text.size()) n = 1;
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if ((b & 0xC0) != 0x80) {
            // Not a whole character: the callers check their texts, so this is only a guard.
            return {std::string(text.substr(0, 1)), b0};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (n == 1) cp = b0;
    return {std::string(text.substr(0, n)), cp};
}

// A file's separator and quote, each the first character of the text given for it.
struct CsvDialect {
    std::string sep;
    std::string quote;
    uint32_t separatorCodePoint = 0;
    uint32_t quoteCodePoint = 0;
};

inline CsvDialect csvDialect(std::string_view sep, std::string_view quote) {
    DialectCharacter s = firstCharacter(sep);
    DialectCharacter q = firstCharacter(quote);
    return {std::move(s.bytes), std::move(q.bytes), s.codePoint, q.codePoint};
}

}  // namespace vellamar::driver
