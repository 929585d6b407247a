/*
 * Checks how a typed database value, held as raw bytes with a type code and a scale, is turned
 * into text, into a native C++ value, and into the scale and byte count that describe it. Most
 * tests walk a table of types and expected results, building values from literal bytes where the
 * layout matters and through the typed constructors elsewhere. Nulls, values with too few bytes
 * and unknown type codes get cases of their own, since they must give a defined result without
 * reading past the data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/hex_text.hpp"
#include "driver/values/bigint.hpp"
#include "driver/values/value.hpp"
#include "helpers.hpp"

namespace vellamar::driver {
namespace {

using testing_values::hex;
using testing_values::text;

struct TextCase {
    uint16_t type;
    // Places the decimal point of a DECIMAL. For the period types with a time part, 0 leaves the
    // fraction out, while the nonzero scales here print six digits.
    uint8_t scale;
    Bytes bytes;
    std::string expected;
};

// A NUMBER carries its own scale in its first two bytes: 00 02 30 39 is scale 2 and 12345, so
// "123.45", and FF FE 0C is scale -2 and 12, so "1200". A DECIMAL takes the scale from the value:
// 00 96 is 150, "1.50" at scale 2, and without the leading 00 the 96 would be negative.
TEST(VellamarValueTest, TextFormOfEveryKind) {
    // An integer date plus 19000000 gives the digits yyyymmdd: FF FF DD BF is -8769, so 18991231.
    // The smallest integer goes through the same arithmetic, hence the minus signs on its month
    // and day. In periods the zone hour is stored with 16 added for zones at or east of zero: 15
    // 1E is 21 and 30, so "+05:30", while 05 00 is "-05:00".
    const TextCase cases[] = {
        {TYPE_NUMBER, 0, hex("00 02 30 39"), "123.45"},
        {TYPE_NUMBER, 0, hex("FF FE 0C"), "1200"},
        {TYPE_NUMBER, 0, {}, "0"},
        {TYPE_NUMBER, 0, hex("00 01 FB"), "-.5"},
        {TYPE_DECIMAL, 2, hex("FF"), "-.01"},
        {TYPE_DECIMAL, 2, hex("00 96"), "1.50"},
        {TYPE_DECIMAL, 2, hex("00"), ".00"},
        {TYPE_DECIMAL, 2, hex("05"), ".05"},
        {TYPE_DECIMAL, 1, hex("FB"), "-.5"},
        {TYPE_DECIMAL, 0, hex("00 00 30 39"), "12345"},
        {TYPE_DATE_INTEGER, 0, hex("00 12 EC F1"), "2024-03-05"},
        {TYPE_DATE_INTEGER, 0, hex("FF FF DD BF"), "1899-12-31"},
        {TYPE_DATE_INTEGER, 0, hex("FE DE 3C B5"), "0001-01-01"},
        {TYPE_DATE_INTEGER, 0, hex("80 00 00 00"), "-212848--36--48"},
        // Both sides of the 64-bit boundary of the integer.
        {TYPE_DECIMAL, 2, hex("80 00 00 00 00 00 00 00"), "-92233720368547758.08"},
        {TYPE_DECIMAL, 0, hex("FF 7F FF FF FF FF FF FF FF"), "-9223372036854775809"},
        {TYPE_DECIMAL, 3, hex("00 80 00 00 00 00 00 00 00"), "9223372036854775.808"},
        {TYPE_NUMBER, 0, hex("FF FD FF"), "-1000"},
        {TYPE_BYTEINT, 0, hex("FF"), "-1"},
        {TYPE_SMALLINT, 0, hex("FF FE"), "-2"},
        {TYPE_INTEGER, 0, hex("7F FF FF FF"), "2147483647"},
        {TYPE_BIGINT, 0, hex("80 00 00 00 00 00 00 00"), "-9223372036854775808"},
        {TYPE_VARCHAR, 0, text("héllo"), "héllo"},
        {TYPE_CLOB, 0, text("clob"), "clob"},
        {TYPE_TIME, 0, text("12:34:56.12"), "12:34:56.12"},
        {TYPE_INTERVAL_DAY_TO_SECOND, 0, text(" 1 02:03:04.50"), " 1 02:03:04.50"},
        {TYPE_JSON, 0, text("{}"), "{}"},
        {TYPE_VARBYTE, 0, hex("0A FF"), "0aff"},
        {TYPE_BLOB_DEFERRED, 0, hex("00 00 00 01"), "00000001"},
        {999, 0, hex("0A FF"), "0aff"},
        {TYPE_PERIOD_DATE, 0, hex("00 12 4F E5 00 12 54 4F"), "2020-01-01,2020-12-31"},
        // 12:34:56.12 and 13:00:00: second*1e6+us, hour, minute.
        {TYPE_PERIOD_TIME, 2, hex("03 58 52 C0 0C 22  00 00 00 00 0D 00"), "12:34:56.120000,13:00:00.000000"},
        {TYPE_PERIOD_TIME, 0, hex("03 56 7E 00 0C 22  00 00 00 00 0D 00"), "12:34:56,13:00:00"},
        {TYPE_PERIOD_TIME_WITH_TIME_ZONE, 0, hex("00 00 00 00 01 02 15 1E  00 00 00 00 03 04 05 00"),
         "01:02:00+05:30,03:04:00-05:00"},
        {TYPE_PERIOD_TIME_WITH_TIME_ZONE, 0, hex("00 00 00 00 01 02 00 00  00 00 00 00 03 04 10 00"),
         "01:02:00+00:00,03:04:00+00:00"},
        {TYPE_PERIOD_TIMESTAMP, 0, hex("00 00 00 00 07 E8 03 05 0A 0B  02 DC 6C 00 07 E8 0C 1F 17 3B"),
         "2024-03-05 10:11:00,2024-12-31 23:59:48"},
        {TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE, 1,
         hex("00 07 A1 20 07 E8 03 05 0A 0B 18 00  00 00 00 01 07 E8 03 05 0A 0C 02 2D"),
         "2024-03-05 10:11:00.500000+08:00,2024-03-05 10:12:00.000001-02:45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(newVellamarValue(c.type, c.scale, c.bytes).String(), c.expected);
    }
}

TEST(VellamarValueTest, NullOfAnyTypeIsNullText) {
    // The list ends with a type code that isn't one of the named types, so the null check must not
    // depend on knowing the type.
    for (uint16_t t : {TYPE_DECIMAL, TYPE_NUMBER, TYPE_VARCHAR, TYPE_FLOAT, TYPE_PERIOD_DATE, uint16_t{1}}) {
        VellamarValue v = newVellamarBoundNull(t, 5, 2, 1, 0);
        EXPECT_EQ(v.String(), "NULL");
        auto n = v.AsNativeType();
        ASSERT_TRUE(n);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*n));
    }
}

TEST(VellamarValueTest, FloatTextIsShortestWithExponentOutsideRange) {
    // The exponent form starts between 123456 and 1e6 on the large side and between 0.0001 and
    // 1e-5 on the small side. Exponents have a sign and at least two digits, and infinities carry
    // a sign too.
    const std::pair<double, const char*> cases[] = {
        {1e6, "1e+06"},       {123456, "123456"},     {1e-5, "1e-05"},     {1234567, "1.234567e+06"},
        {0.0001, "0.0001"},   {2.5, "2.5"},           {-0.0, "-0"},        {0.1, "0.1"},
        {100, "100"},         {1e21, "1e+21"},        {-1.5e-300, "-1.5e-300"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (auto [v, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(formatFloat(v), expected);
        EXPECT_EQ(NewVellamarValueFloat(v).String(), expected);
    }
}

TEST(VellamarValueTest, FormatBigIntWithScale) {
    // A positive scale pads with zeros up to the point but writes none before it: 5 at scale 2 is
    // ".05". A negative scale appends zeros: 12 at scale -2 is "1200".
    const std::tuple<int64_t, int, const char*> cases[] = {
        {5, 2, ".05"}, {-5, 1, "-.5"}, {150, 2, "1.50"}, {0, 2, ".00"}, {12, -2, "1200"}, {12345, 2, "123.45"},
        {-12345, 0, "-12345"}, {0, 0, "0"},
    };
    for (auto [n, scale, expected] : cases) EXPECT_EQ(formatBigIntWithScale(BigInt::fromInt64(n), scale), expected);
}

TEST(VellamarValueTest, NativeForms) {
    auto byteint = NewVellamarValueByteint(-1).AsNativeType();
    ASSERT_TRUE(byteint);
    EXPECT_EQ(std::get<int8_t>(*byteint), -1);
    EXPECT_EQ(std::get<int16_t>(*NewVellamarValueSmallint(-2).AsNativeType()), -2);
    EXPECT_EQ(std::get<int32_t>(*NewVellamarValueInteger(-56).AsNativeType()), -56);
    EXPECT_EQ(std::get<int64_t>(*NewVellamarValueBigint(INT64_MIN).AsNativeType()), INT64_MIN);
    EXPECT_EQ(std::get<double>(*NewVellamarValueFloat(2.5).AsNativeType()), 2.5);
    // A decimal has no exact native number type here, so it comes back as text. An unknown type
    // comes back as its bytes in hex.
    EXPECT_EQ(std::get<std::string>(*newVellamarValue(TYPE_DECIMAL, 2, hex("00 96")).AsNativeType()), "1.50");
    EXPECT_EQ(std::get<std::string>(*newVellamarValue(999, 0, hex("0A FF")).AsNativeType()), "0aff");
    EXPECT_EQ(std::get<std::string>(*NewVellamarValueLobDeferred(TYPE_CLOB_DEFERRED, 7).AsNativeType()), "00000007");
}

TEST(VellamarValueTest, BytesNativeFormSharesTheValueBytes) {
    auto message = std::make_shared<const Bytes>(hex("AA BB CC DD"));
    // The window starts at byte 1 and is two bytes long, so it covers BB CC in the middle of the
    // message.
    VellamarValue v = NewVellamarValueVarbyte(ByteView(message, 1, 2));
    auto n = v.AsNativeType();
    ASSERT_TRUE(n);
    const auto& b = std::get<ByteView>(*n);
    // Equal addresses show that the native form is a view of the message and not a copy.
    EXPECT_EQ(b.data(), message->data() + 1);
    EXPECT_EQ(b.copy(), hex("BB CC"));
    // The view keeps the message alive after every other owner has gone.
    std::weak_ptr<const Bytes> weak = message;
    message.reset();
    // Drops the share held by the value itself, which leaves the view inside n as the owner that
    // keeps the buffer.
    v = VellamarValue{};
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(b.copy(), hex("BB CC"));
}

TEST(VellamarValueTest, WindowPastTheBufferIsCut) {
    auto message = std::make_shared<const Bytes>(hex("01 02 03"));
    // Only one byte remains after offset 2, so the length 10 is cut to 1. A start beyond the end,
    // as in the next check, gives an empty view; an unsigned 3 - 5 would wrap to a huge length.
    EXPECT_EQ(ByteView(message, 2, 10).copy(), hex("03"));
    EXPECT_TRUE(ByteView(message, 5, 1).empty());
}

// Damaged values never read past their bytes.
TEST(VellamarValueTest, ShortBytesFailNativeAndPrintAsHex) {
    // Each entry is shorter than its type requires. The NUMBER has its two scale bytes but no
    // digits, which differs from a NUMBER without any bytes, whose text is "0".
    const std::pair<uint16_t, Bytes> cases[] = {
        {TYPE_FLOAT, hex("01 02")},  {TYPE_INTEGER, hex("01")}, {TYPE_SMALLINT, hex("01")}, {TYPE_BIGINT, hex("01 02 03")},
        {TYPE_BYTEINT, {}},          {TYPE_DATE_INTEGER, hex("01 02")}, {TYPE_NUMBER, hex("00 01")},
        {TYPE_DECIMAL, {}},          {TYPE_PERIOD_TIMESTAMP, hex("00 01 02")},
    };
    for (const auto& [type, bytes] : cases) {
        SCOPED_TRACE(type);
        VellamarValue v = newVellamarValue(type, 1, bytes);
        EXPECT_EQ(v.String(), hexText(bytes));
        auto n = v.AsNativeType();
        // Fixed-width numbers can't be built from too few bytes, so they report an error. The
        // other types still give a native form.
        if (type == TYPE_FLOAT || type == TYPE_INTEGER || type == TYPE_SMALLINT || type == TYPE_BIGINT || type == TYPE_BYTEINT)
            EXPECT_FALSE(n);
        else
            EXPECT_TRUE(n);
    }
}

TEST(VellamarValueTest, ScaleByType) {
    // For valid time values the scale is the number of digits after the point, up to a zone offset
    // if there is one.
    EXPECT_EQ(NewVellamarValueTime("12:34:56.123").Scale(), 3);
    EXPECT_EQ(NewVellamarValueTime("12:34:56").Scale(), 0);
    EXPECT_EQ(NewVellamarValueTimestampWithTimeZone("2024-01-01 00:00:00.123456+01:00").Scale(), 6);
    EXPECT_EQ(newVellamarValue(TYPE_INTERVAL_DAY_TO_SECOND, 0, text(" 1 02:03:04.50")).Scale(), 2);
    EXPECT_EQ(newVellamarValue(TYPE_INTERVAL_SECOND, 0, text(" 4")).Scale(), 0);
    EXPECT_EQ(newVellamarBoundNull(TYPE_INTERVAL_SECOND, 0, 2, 4, 0).Scale(), 4);
    VellamarValue nullTime = newVellamarBoundNull(TYPE_TIME, 0, 0, 0, 0);
    // A null has no text to count digits in, so the scale comes from the byte count: 12 less 8 for
    // "hh:mm:ss" and 1 for the point leaves 3.
    nullTime.m_uByteCount = 12;
    EXPECT_EQ(nullTime.Scale(), 3);
    EXPECT_EQ(newVellamarValue(TYPE_DECIMAL, 7, hex("00")).Scale(), 7);
    EXPECT_EQ(newVellamarValue(TYPE_PERIOD_TIME, 2, Bytes(12)).Scale(), 2);
    // The given 9 is ignored, and so is the scale 2 inside the bytes: a NUMBER has no fixed scale
    // to report.
    EXPECT_EQ(newVellamarValue(TYPE_NUMBER, 9, hex("00 02 30 39")).Scale(), 0);
}

struct NullCase {
    uint16_t type;
    uint8_t precision;
    uint64_t digits;
    uint8_t scale;
    uint64_t given;
    uint64_t byteCount;
    // Expected m_uScale, which may differ from the scale passed in: a TIMESTAMP given 6 keeps 0
    // here and shows the scale in its byte count.
    uint8_t scaleField;
};

TEST(VellamarValueTest, TypedNullByteCounts) {
    // Time types count the characters of their text: a TIMESTAMP has 19, and scale 6 adds a point
    // and six digits, so 26. An INTERVAL DAY TO SECOND with two day digits has 12, and scale 3
    // makes it 16. DECIMAL depends on the precision, from 1 byte for 2 digits to 16 for 38. The
    // given count is used for CHAR and for unknown types but ignored for FLOAT, where 99 becomes
    // 8.
    const NullCase cases[] = {
        {TYPE_INTERVAL_DAY_TO_SECOND, 0, 2, 3, 0, 16, 3},
        {TYPE_INTERVAL_DAY_TO_SECOND, 0, 2, 0, 0, 12, 0},
        {TYPE_TIMESTAMP, 0, 0, 6, 0, 26, 0},
        {TYPE_TIMESTAMP, 0, 0, 0, 0, 19, 0},
        {TYPE_TIME_WITH_TIME_ZONE, 0, 0, 2, 0, 17, 0},
        {TYPE_DECIMAL, 10, 0, 2, 0, 8, 2},
        {TYPE_DECIMAL, 2, 0, 0, 0, 1, 0},
        {TYPE_DECIMAL, 38, 0, 0, 0, 16, 0},
        {TYPE_CHAR, 0, 0, 0, 20, 20, 0},
        {TYPE_PERIOD_TIMESTAMP, 0, 0, 3, 0, 0, 3},
        {TYPE_PERIOD_TIME, 0, 0, 3, 0, 12, 3},
        {TYPE_INTERVAL_YEAR_TO_MONTH, 0, 4, 0, 0, 8, 0},
        {TYPE_INTERVAL_SECOND, 0, 2, 6, 0, 10, 6},
        {TYPE_FLOAT, 0, 0, 0, 99, 8, 0},
        {TYPE_DATE_ANSI, 0, 0, 0, 0, 10, 0},
        {TYPE_XML_DEFERRED, 0, 0, 0, 0, 4, 0},
        {TYPE_VARCHAR, 0, 0, 0, 0, 0, 0},
        {1234, 0, 0, 0, 7, 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        VellamarValue v = newVellamarBoundNull(c.type, c.precision, c.digits, c.scale, c.given);
        EXPECT_FALSE(v.Valid());
        EXPECT_EQ(v.ByteCount(), c.byteCount);
        EXPECT_EQ(v.m_uScale, c.scaleField);
        EXPECT_EQ(v.CookedDataType(), c.type);
    }
}

TEST(VellamarValueTest, TimeRangesAndScales) {
    TimeRange r = timeRanges(TYPE_INTERVAL_DAY_TO_SECOND);
    EXPECT_EQ(r.uMinUnscaledByteCount, 11u);
    EXPECT_EQ(r.uMaxScaledByteCount, 21u);
    EXPECT_TRUE(r.bScaled);
    EXPECT_FALSE(timeRanges(TYPE_VARCHAR).bScaled);
    // 15 is 8 characters plus a point and six digits. A TIMESTAMP of 20 has room for a point but
    // no digit after it, so its scale is 0 and not negative.
    EXPECT_EQ(timeScale(TYPE_TIME, 15), 6);
    EXPECT_EQ(timeScale(TYPE_TIMESTAMP, 21), 1);
    EXPECT_EQ(timeScale(TYPE_TIMESTAMP, 20), 0);
    EXPECT_EQ(timeScale(TYPE_TIMESTAMP_WITH_TIME_ZONE, 32), 6);
    EXPECT_EQ(timeScale(TYPE_VARCHAR, 32), 0);
}

TEST(VellamarValueTest, ConstructorsWriteBigEndianWidths) {
    EXPECT_EQ(NewVellamarValueSmallint(-2).m_abyValue.copy(), hex("FF FE"));
    EXPECT_EQ(NewVellamarValueInteger(1).m_abyValue.copy(), hex("00 00 00 01"));
    EXPECT_EQ(NewVellamarValueBigint(-5).m_abyValue.copy(), hex("FF FF FF FF FF FF FF FB"));
    EXPECT_EQ(NewVellamarValueFloat(1.0).m_abyValue.copy(), hex("3F F0 00 00 00 00 00 00"));
    // 258 is 1 * 256 + 2, so the swapped bytes of a wrong order would show.
    EXPECT_EQ(NewVellamarValueLobDeferred(TYPE_JSON_DEFERRED, 258).m_abyValue.copy(), hex("00 00 01 02"));
    EXPECT_EQ(NewVellamarValueLobDeferred(TYPE_JSON_DEFERRED, 258).CookedDataType(), TYPE_JSON_DEFERRED);
    VellamarValue d = NewVellamarValueDateANSI("2024-01-02");
    EXPECT_TRUE(d.Valid());
    EXPECT_EQ(d.CookedDataType(), TYPE_DATE_ANSI);
    EXPECT_EQ(d.m_uByteCount, 0u);
    // The field stays 0 for a value built from text, so ByteCount() has to work out the 10 itself.
    EXPECT_EQ(d.ByteCount(), 10u);
}

TEST(VellamarValueTest, PlainKindOfDatabaseTypeNames) {
    // Names are matched with their case, so "integer" gives String, as does a name without a plain
    // kind such as "PERIOD(DATE)".
    const std::pair<const char*, ScanType> cases[] = {
        {"BLOB", ScanType::ByteSlice},  {"LOCATOR(JSON)", ScanType::ByteSlice},
        {"DATASET STORAGE FORMAT AVRO", ScanType::ByteSlice}, {"FLOAT", ScanType::Float64},
        {"BYTEINT", ScanType::Int8},    {"SMALLINT", ScanType::Int16},  {"INTEGER", ScanType::Int32},
        {"BIGINT", ScanType::Int64},    {"VARCHAR", ScanType::String},  {"integer", ScanType::String},
        {"PERIOD(DATE)", ScanType::String},
    };
    for (auto [name, kind] : cases) EXPECT_EQ(NativeTypeFromDatabaseTypeName(name), kind) << name;
}

}  // namespace
}  // namespace vellamar::driver
