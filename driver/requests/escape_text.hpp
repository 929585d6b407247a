// Text helpers of escape processing: white-space trimming, CSV delimiter checks and the split of
// socket addresses. UTF-8 stepping and the decimal parsers are the driver core's.
//
// Request texts come from the host and may hold any bytes; every helper here works on views and
// never reads outside them, and an invalid UTF-8 sequence always counts as one byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "driver/core/utf8.hpp"

namespace vellamar::driver::escape {

// Unicode white space, as the request trimming counts it.
using driver::isUnicodeSpace;

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// ASCII letters put in capitals; every other byte unchanged.
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);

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

}  // namespace vellamar::driver::escape
