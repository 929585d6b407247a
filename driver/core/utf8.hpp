// Reading and writing UTF-8 one character at a time, and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellamar::driver {

// Decodes one UTF-8 character at the front of `s`: the code point and its byte count. An invalid
// or truncated sequence gives U+FFFD, a count of 1 and not valid; an empty text gives a count of 0.
struct DecodedRune {
    char32_t rune = 0;
    size_t size = 0;
    bool valid = false;
};
DecodedRune decodeRuneUTF8(std::string_view s);

// Unicode white space: the ASCII spaces, NEL, NO-BREAK SPACE and the space separators.
bool isUnicodeSpace(char32_t r);
// The bytes of Unicode white space that `s` begins with.
size_t leadingSpaceLength(std::string_view s);

// Appends the UTF-8 bytes of the code point.
void appendRuneUTF8(std::string& out, char32_t r);

}  // namespace vellamar::driver
