// Text helpers of escape processing: UTF-8 stepping, white-space trimming, the decimal parsers,
// CSV delimiter checks and the split of socket addresses.
//
// Request texts come from the host and may hold any bytes; every helper here works on views and
// never reads outside them, and an invalid UTF-8 sequence always counts as one byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vellamar::driver::escape {

// One decoded character: its code point (U+FFFD for an invalid sequence), its byte length
// (1 for an invalid sequence) and whether the bytes were a valid UTF-8 sequence.
struct Utf8Char {
    char32_t codePoint = 0;
    size_t length = 0;
    bool valid = false;
};

// The character at the front of `s`; a zero length only for an empty view.
Utf8Char decodeUtf8(std::string_view s);

// Unicode white space, as the request trimming counts it.
bool isUnicodeSpace(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// ASCII letters put in capitals; every other byte unchanged.
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);

// Decimal digits only, no sign or blank; the value must fit the width.
Result<uint32_t> parse10Uint32(std::string_view text);
Result<uint64_t> parse10Uint64(std::string_view text);

// The delimiter that an escape argument denotes: "''''" a single quote, four double quotes a
// double quote, else one character between two equal quotes. Not valid: an empty delimiter.
struct FieldDelimiter {
    bool valid = false;
    std::string delimiter;
};
FieldDelimiter validateFieldDelimiter(std::string_view argument);

// Host and port of "host:port" or "[v6-literal]:port"; both empty when the text cannot be split.
std::string hostFromAddr(std::string_view address);
std::string portFromAddr(std::string_view address);

// Opens the file for writing, creating it when missing and never truncating it, then closes it.
MaybeError ensureWritableFile(const std::string& path);

}  // namespace vellamar::driver::escape
