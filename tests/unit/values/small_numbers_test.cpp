// Short NUMBER texts as a batch packs them: encoded exactly as the general parser encodes them,
// whether each is read alone or eight characters at once with its neighbours in the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/values/codecs.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::driver {
namespace {

TEST(PackedBatch, SmallNumbersEncodeAsTheGeneralParser) {
    const char* texts[] = {"0",    "-0",    "0.0",   "7",     "-7",    "10",    "100",   "10.50", "-0.05", ".5",
                           "5.",   "007",   "127",   "128",   "-128",  "-129",  "255",   "32768", "123456.78",
                           "999999999999999999", "-999999999999999999", "0.000000000000000001", "1e5", "", ".", "-",
                           "+5",   "+-5",   "1.2.3", " 5",   "12345678901234567890",
                           // Either side of 18 characters after the sign, with trailing and leading zeros.
                           "123456789012345678", "-100000000000000000", "12345678.901234567", "1200.500000000000",
                           "1234567890123456789", "1000000000000000000", "12345678.9012345678", "000000000000000001.5",
                           "0000000000000000000", "-00000000000000000.0", "1.00", "120.50", "5x",
                           // Either side of each byte count of the shortest two's complement.
                           "-1", "-255", "-256", "-32768", "-32769", "65535", "8388607", "-8388608", "-8388609",
                           "2147483648", "-2147483649", "140737488355327", "-140737488355329",
                           // Up to 16 characters with the point anywhere in them, and the
                           // characters just either side of the digits.
                           "1234567890123456", "-9999999999999999", "123456789012345.", ".123456789012345",
                           "12345678.9012345", "1234567.8", "0000000000000000", "0.00000000000001", "12..5", "1.2.",
                           "1/2", "1:2", "/", ":", "12345678901234:5", "1234567890123/45", "-.", "+0.10"};
    for (const char* t : texts) {
        const VellamarValue general = ParseVellamarValueNumber(t);
        Bytes fast;
        if (!appendSmallNumber(fast, t)) continue;  // left to the general parser
        ASSERT_FALSE(general.m_err) << t;
        EXPECT_EQ(fast, general.m_abyValue.copy()) << t;
    }
    // The texts the fast path takes are the common ones.
    Bytes out;
    EXPECT_TRUE(appendSmallNumber(out, "123456.78"));
    EXPECT_TRUE(appendSmallNumber(out, "-0.05"));
    EXPECT_FALSE(appendSmallNumber(out, "12345678901234567890"));
    for (const char* t : {"1234567890123456", "123456789012345.", ".123456789012345", "0.00000000000001", "+0.10", "5.", ".5"})
        EXPECT_TRUE(appendSmallNumber(out, t)) << t;
    for (const char* t : {"12..5", "1.2.", "1/2", "1:2", ".", "-.", "12345678901234:5"}) EXPECT_FALSE(appendSmallNumber(out, t)) << t;
}

// A number text read eight characters at once, with whatever lies in front of it in the buffer
// readable, encodes as the text read alone: every length either side of 8 and 16 characters past
// the sign, with the point at each place, leading and trailing zeros, and the bytes in front of the
// text digits, points, signs or anything else.
TEST(PackedBatch, SmallNumbersReadWithTheirNeighboursEncodeAsReadAlone) {
    std::vector<std::string> texts = {"", "+", "-", ".", "-.", "..", "1.2.3", "12..5", "1/2", "1:2", "5x", " 5", "0x10",
                                      "9999999999999999", "-9999999999999999", "0000000000000000", "-0.0000000000000",
                                      "+0000000000000001", "100000000000000.", ".000000000000001"};
    for (const std::string sign : {"", "-", "+"})
        for (const std::string digits : {"987654321098765432", "100000000000000000", "000000000000000001", "000000000000000000",
                                         "120000000000000050", "9999999999999999999"})
            for (size_t length = 1; length <= 18; ++length) {
                const std::string body = digits.substr(0, length);
                texts.push_back(sign + body);
                for (size_t point = 0; point <= length; ++point)
                    texts.push_back(sign + body.substr(0, point) + "." + body.substr(point));
            }
    // A character that is neither digit nor point at each place, among them ones whose bits differ
    // from a digit's or a point's only in the highest.
    for (const std::string body : {"12345", "123456789", "1234567890123456", "1234567.90123456"})
        for (const char odd : {'/', ':', ' ', 'e', '-', '+', '\x1e', '\xb0', '\xb9', '\xae'})
            for (size_t at = 0; at < body.size(); ++at) texts.push_back(body.substr(0, at) + odd + body.substr(at + 1));
    for (const std::string& t : texts) {
        uint8_t alone[kMostSmallNumberBytes] = {};
        const std::optional<size_t> expected = writeSmallNumber(alone, t);
        for (const char fill : {'0', '9', '.', 'Z', '\0', '-', '+'})
            for (size_t before : {0, 1, 7, 8, 9, 15, 16, 24}) {
                SCOPED_TRACE("\"" + t + "\" after " + std::to_string(before) + " of '" + std::string(1, fill) + "'");
                const std::string held = std::string(before, fill) + t;
                uint8_t read[kMostSmallNumberBytes] = {};
                const std::optional<size_t> got = writeSmallNumber(read, std::string_view(held).substr(before), before);
                ASSERT_EQ(got, expected);
                if (got) {
                    EXPECT_EQ(Bytes(read, read + *got), Bytes(alone, alone + *expected));
                }
            }
    }
}

}  // namespace
}  // namespace vellamar::driver
