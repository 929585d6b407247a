/*
 * Turns decimal text into unsigned integers and counts the digits of big numbers. One template
 * does the strict parsing for the four widths. The version helpers build on it: parseAllUint32
 * cuts out the digit runs, and composeParseAllUint32 weights them into one comparable number.
 */
#include "driver/core/decimal_parsers.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>

#include "driver/core/failure_texts.hpp"

namespace vellamar::driver {

namespace {

// Stops at the first fault, so for uint8_t "999x" is a range error and the x is never seen.
template <typename T>
ParsedUint<T> parseDecimal(std::string_view text) {
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    if (text.empty()) return {0, Error::fromText("parsing " + quoteForError(text) + ": invalid syntax")};
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {0, Error::fromText("parsing " + quoteForError(text) + ": invalid syntax")};
        // For uint8_t, "256" fails at its last digit because 25 > (255 - 6) / 10 = 24, while "255"
        // passes with 25 against 25.
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before the step, so even the 64-bit sum never wraps.
        if (n > (kMax - digit) / 10)
            return {static_cast<T>(kMax), Error::fromText("parsing " + quoteForError(text) + ": value out of range")};
        n = n * 10 + digit;
    }
    return {static_cast<T>(n), std::nullopt};
}

}  // namespace

ParsedUint<uint8_t> parse10Uint8(std::string_view text) { return parseDecimal<uint8_t>(text); }
ParsedUint<uint16_t> parse10Uint16(std::string_view text) { return parseDecimal<uint16_t>(text); }
ParsedUint<uint32_t> parse10Uint32(std::string_view text) { return parseDecimal<uint32_t>(text); }
ParsedUint<uint64_t> parse10Uint64(std::string_view text) { return parseDecimal<uint64_t>(text); }

std::vector<uint32_t> parseAllUint32(std::string_view text) {
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // A run holds only digits, so the one possible error is the range error, dropped here in
        // favour of the maximum.
        out.push_back(parse10Uint32(text.substr(start, i - start)).value);
    }
    return out;
}

uint32_t composeParseAllUint32(std::string_view text, uint32_t digits, uint32_t count) {
    std::vector<uint32_t> numbers = parseAllUint32(text);
    uint32_t result = 0;
    for (uint32_t i = 0; i < count && i < numbers.size(); ++i) {
        uint32_t scale = 1;
        // The weight depends on count, not on how many numbers were found, so "17.20" with digits
        // 2 and count 3 gives 172000.
        uint64_t places = static_cast<uint64_t>(digits) * (count - 1 - i);
        for (uint64_t k = 0; k < places; ++k) scale *= 10u;
        result += numbers[i] * scale;
    }
    return result;
}

size_t bigIntDigitCount(const BIGNUM* n) {
    if (!n || BN_is_zero(n)) return 1;
    char* dec = BN_bn2dec(n);
    if (!dec) return 1;
    size_t len = std::strlen(dec);
    // The minus sign is part of the converted text but not a digit.
    if (dec[0] == '-') --len;
    OPENSSL_free(dec);
    return len;
}

}  // namespace vellamar::driver
