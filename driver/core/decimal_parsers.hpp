// Decimal numbers: unsigned parsers with the standard library's error texts, the numbers within a
// version text, and the digit count of a big number.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vellamar::driver {

// A parsed number and its error: 0 with a syntax error, the type's maximum with a range error.
template <typename T>
struct ParsedUint {
    T value = 0;
    std::optional<Error> err;
};
ParsedUint<uint8_t> parse10Uint8(std::string_view text);
ParsedUint<uint16_t> parse10Uint16(std::string_view text);
ParsedUint<uint32_t> parse10Uint32(std::string_view text);
ParsedUint<uint64_t> parse10Uint64(std::string_view text);
// Every maximal run of digits, each as parse10Uint32 gives it (too large gives 4294967295).
std::vector<uint32_t> parseAllUint32(std::string_view text);
// The first `count` numbers of the text, each given `digits` decimal places: 17.20.03.09 with
// digits 2 and count 3 gives 172003. Unsigned 32-bit arithmetic that wraps around.
uint32_t composeParseAllUint32(std::string_view text, uint32_t digits, uint32_t count);

// Decimal digits of the absolute value; 0 has one digit.
size_t bigIntDigitCount(const BIGNUM* n);

}  // namespace vellamar::driver
