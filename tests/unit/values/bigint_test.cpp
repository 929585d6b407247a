/*
 * Takes big integers from decimal text to two's-complement bytes and back, and through int64 at
 * its limits. The bytes run from the most significant to the least and are as few as the sign
 * allows, while reading accepts longer forms of the same value. Text that isn't a plain signed
 * integer gives an empty result, as does a value too large for int64.
 */
#include <gtest/gtest.h>

#include "driver/values/bigint.hpp"
#include "helpers.hpp"

namespace vellamar::driver {
namespace {

using testing_values::hex;

// Each side is compared with the result of converting the other, so both must be in their one
// canonical form: no plus sign or leading zeros in the text, no spare sign bytes.
struct TwosCase {
    const char* decimal;
    const char* bytes;
};

// The fewest two's-complement bytes, both ways.
TEST(BigIntTest, TwosComplementBothWays) {
    // The top bit carries the sign, so 128 needs a zero byte in front: 80 alone reads as -128. In
    // the same way -129 is FF 7F, since 7F alone would read as 127.
    const TwosCase cases[] = {
        {"0", "00"},         {"127", "7F"},         {"128", "00 80"},     {"-1", "FF"},
        {"-128", "80"},      {"-129", "FF 7F"},     {"-256", "FF 00"},    {"255", "00 FF"},
        {"-255", "FF 01"},   {"12345", "30 39"},    {"-50", "CE"},        {"32767", "7F FF"},
        {"-32768", "80 00"}, {"9223372036854775807", "7F FF FF FF FF FF FF FF"},
        {"-9223372036854775808", "80 00 00 00 00 00 00 00"},
        {"18446744073709551616", "01 00 00 00 00 00 00 00 00"},
        {"-18446744073709551617", "FE FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decimal);
        auto n = BigInt::fromDecimal(c.decimal);
        ASSERT_TRUE(n);
        EXPECT_EQ(convertBigIntToByteSlice(*n), hex(c.bytes));
        EXPECT_EQ(convertByteSliceToSignedBigInt(hex(c.bytes)).decimal(), c.decimal);
    }
}

// Leading FF bytes of a negative value and leading zero bytes of a positive one change nothing,
// and no bytes at all read as zero.
TEST(BigIntTest, LongerSignExtensionReadsTheSameValue) {
    EXPECT_EQ(convertByteSliceToSignedBigInt(hex("FF FF FF FF FF 01")).decimal(), "-255");
    EXPECT_EQ(convertByteSliceToSignedBigInt(hex("00 00 00 7F")).decimal(), "127");
    EXPECT_EQ(convertByteSliceToSignedBigInt({}).decimal(), "0");
}

TEST(BigIntTest, DecimalTextIsStrict) {
    for (const char* bad : {"", "+", "-", " 1", "1 ", "1e3", "0x10", "1_000", "--1", "+-1", "1.5"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(BigInt::fromDecimal(bad));
    }
    // One sign and leading zeros are accepted but not kept, and zero never carries a minus, so
    // equal values print alike.
    EXPECT_EQ(BigInt::fromDecimal("+00042")->decimal(), "42");
    EXPECT_EQ(BigInt::fromDecimal("-0")->decimal(), "0");
    EXPECT_FALSE(BigInt::fromDecimal("-0")->negative());
}

TEST(BigIntTest, FarBeyond128Bits) {
    std::string digits(600, '9');
    auto n = BigInt::fromDecimal("-" + digits);
    ASSERT_TRUE(n);
    Bytes b = convertBigIntToByteSlice(*n);
    // 600 nines need close to 2000 bits, about 250 bytes.
    EXPECT_GT(b.size(), 200u);
    EXPECT_EQ(convertByteSliceToSignedBigInt(b).decimal(), "-" + digits);
    EXPECT_EQ(bigIntDigitCount(*n), 600u);
    EXPECT_FALSE(n->toInt64());
}

TEST(BigIntTest, DigitCountAndInt64Limits) {
    // Zero counts as one digit, and the sign of -1000 isn't counted.
    EXPECT_EQ(bigIntDigitCount(BigInt()), 1u);
    EXPECT_EQ(bigIntDigitCount(BigInt::fromInt64(-1000)), 4u);
    EXPECT_EQ(BigInt::fromInt64(INT64_MIN).toInt64(), INT64_MIN);
    EXPECT_EQ(BigInt::fromInt64(INT64_MAX).toInt64(), INT64_MAX);
    // One above the largest int64: the result is empty rather than wrapped round to a negative
    // number.
    EXPECT_FALSE(BigInt::fromDecimal("9223372036854775808")->toInt64());
    BigInt n = BigInt::fromInt64(15);
    n.mulWord(10);
    EXPECT_EQ(n.decimal(), "150");
}

}  // namespace
}  // namespace vellamar::driver
