// The digit writers every CSV number goes through: their text must be the standard library's,
// digit for digit, at every count of digits and on both sides of each step where they change how
// many digits they write at once.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "driver/values/digit_text.hpp"

namespace vellamar::driver {
namespace {

std::string standardText(uint64_t v) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Around every power of ten and of two, where the count of digits and the writer's steps change,
// and a seeded spread of numbers of every width.
std::vector<uint64_t> numbers() {
    std::vector<uint64_t> out = {0, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1,
                                 uint64_t{0xffffffff} * 100000000, uint64_t{0xffffffff} * 100000000 + 99999999};
    for (uint64_t ten = 1;; ten *= 10) {
        for (uint64_t d = 0; d < 3; ++d) out.insert(out.end(), {ten + d, ten - d, ten * 2 + d, ten * 5 - d});
        if (ten > std::numeric_limits<uint64_t>::max() / 10) break;
    }
    for (int bit = 1; bit < 64; ++bit) {
        const uint64_t two = uint64_t{1} << bit;
        out.insert(out.end(), {two - 1, two, two + 1});
    }
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 20000; ++i) out.push_back(random() >> (random() % 64));
    return out;
}

// What `write` puts into a buffer of '#' from its fifth byte on is `want`, and nothing around it
// is written: bytes around the text show a write outside it.
template <typename Write>
void expectWrittenAlone(uint64_t v, const std::string& want, Write write) {
    char buf[32];
    std::fill(std::begin(buf), std::end(buf), '#');
    char* end = write(buf + 4);
    EXPECT_EQ(std::string(buf + 4, end), want) << v;
    EXPECT_EQ(std::string(buf, 4), "####") << v;
    EXPECT_EQ(std::string(end, buf + sizeof buf), std::string(static_cast<size_t>(buf + sizeof buf - end), '#')) << v;
}

TEST(DigitText, DigitsAreTheStandardLibrarys) {
    for (const uint64_t v : numbers()) {
        const std::string want = standardText(v);
        expectWrittenAlone(v, want, [v](char* p) { return writeDigits(p, v); });
        EXPECT_EQ(digitCount(v), want.size()) << v;
    }
}

// The writer of numbers of 32 bits, which row fields of 32 bits or fewer and the whole part of a
// decimal take, is the 64-bit writer's text on every number it takes.
TEST(DigitText, DigitsOf32BitsAreTheStandardLibrarys) {
    for (const uint64_t wide : numbers()) {
        if (wide > 0xffffffff) continue;
        const auto v = static_cast<uint32_t>(wide);
        const std::string want = standardText(v);
        expectWrittenAlone(v, want, [v](char* p) { return writeDigits32(p, v); });
        EXPECT_EQ(digitCount32(v), want.size()) << v;
        // Written back from where they end, they start where the text does.
        expectWrittenAlone(v, want, [v, &want](char* p) {
            EXPECT_EQ(writeDigitsBefore(p + want.size(), v), p) << v;
            return p + want.size();
        });
    }
}

TEST(DigitText, PaddedDigitsAreTheLastDigitsLedByZeros) {
    for (const uint64_t v : numbers()) {
        const std::string plain = standardText(v);
        for (unsigned width : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 19u, 20u, 25u}) {
            const std::string want = plain.size() >= width ? plain.substr(plain.size() - width)
                                                           : std::string(width - plain.size(), '0') + plain;
            char buf[40];
            std::fill(std::begin(buf), std::end(buf), '#');
            char* end = writePaddedDigits(buf + 4, v, width);
            ASSERT_EQ(std::string(buf + 4, end), want) << v << " in " << width;
            EXPECT_EQ(std::string(buf, 4), "####");
            EXPECT_EQ(*end, '#');
        }
    }
}

}  // namespace
}  // namespace vellamar::driver
