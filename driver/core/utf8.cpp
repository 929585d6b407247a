/*
 * Converts between UTF-8 bytes and code points, and measures leading white space on top of that;
 * nothing is kept between calls. The decoder reports bad input with a size of 1, so a caller that
 * steps by size moves past it one byte at a time and can't get stuck.
 */
#include "driver/core/utf8.hpp"



namespace vellamar::driver {

bool isUnicodeSpace(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200a;
    }
}

size_t leadingSpaceLength(std::string_view s) {
    size_t length = 0;
    while (length < s.size()) {
        const unsigned char first = static_cast<unsigned char>(s[length]);
        // Most texts begin with an ASCII byte that is not white space: nothing to decode.
        if (first < 0x80 && first != ' ' && (first < '\t' || first > '\r')) break;
        // The view is not empty here, so the size is at least 1 and the loop ends. A NO-BREAK
        // SPACE (C2 A0), a blank and then "x" give 2 + 1 = 3.
        const DecodedRune c = decodeRuneUTF8(s.substr(length));
        if (!c.valid || !isUnicodeSpace(c.rune)) break;
        length += c.size;
    }
    return length;
}

DecodedRune decodeRuneUTF8(std::string_view s) {
    if (s.empty()) return {0xfffd, 0, false};
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = b(0);
    if (b0 < 0x80) return {b0, 1, true};
    size_t need;
    // Only the first continuation byte has bounds that depend on the lead byte. E0 and F0 raise
    // the lower one to refuse overlong forms such as E0 80 80; F4 lowers the upper one to stop at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    char32_t r;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1;
        r = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2;
        r = b0 & 0x0f;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;  // surrogates are not characters
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3;
        r = b0 & 0x07;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return {0xfffd, 1, false};
    }
    if (s.size() < need + 1) return {0xfffd, 1, false};
    for (size_t i = 1; i <= need; ++i) {
        unsigned char c = b(i);
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) return {0xfffd, 1, false};
        r = (r << 6) | (c & 0x3f);
    }
    return {r, need + 1, true};
}

// The code point is not checked, so callers must pass a valid one. U+20AC takes the third branch
// and gives E2 82 AC.
void appendRuneUTF8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xc0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xe0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    }
}

}  // namespace vellamar::driver
