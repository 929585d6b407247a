/*
 * Checks how text literals become the wire bytes of each data type, and how such values are later
 * fitted to a column's size. Most tests walk a table of inputs: good rows compare bytes, type and
 * scale with big-endian hex, and bad rows compare the first line of the error. The Parse functions
 * report failure inside the returned value, while the parseBinary functions return a result that
 * must be tested before it is dereferenced. Periods reuse the date, time and zone rules for both
 * ends, so changing an element's format shows up in the period tests as well.
 */
#include <gtest/gtest.h>

#include "driver/values/codecs.hpp"
#include "helpers.hpp"

namespace vellamar::driver {
namespace {

using testing_values::firstLine;
using testing_values::hex;
using testing_values::text;

std::string errorLine(const VellamarValue& v) { return v.m_err ? firstLine(v.m_err->text()) : std::string("<none>"); }

// A failed parse leaves only the error: NULL, type 0, no bytes.
void expectOnlyError(const VellamarValue& v) {
    // EXPECT rather than ASSERT lets all four properties be reported for one bad value. The
    // caller's SCOPED_TRACE tells which input it was.
    EXPECT_TRUE(v.m_err);
    EXPECT_FALSE(v.Valid());
    EXPECT_EQ(v.CookedDataType(), 0);
    EXPECT_TRUE(v.m_abyValue.empty());
}

// One accepted DECIMAL text with its expected outcome. The input is a std::string because some
// rows are built at run time, such as the 38 nines.
struct DecimalCase {
    std::string input;
    // Number of digits after the point as written, trailing zeros included: "-0.50" has scale 2
    // and the unscaled integer -50, which is the byte CE.
    uint8_t scale;
    // The unscaled integer as hex text, in big-endian two's complement and padded to a width of 1,
    // 2, 4, 8 or 16 bytes.
    const char* bytes;
};

// The byte width follows the count of decimal digits, not the smallest integer that holds the
// value. "99" has two digits and takes one byte; "100" would fit a signed byte but has three
// digits and takes two; "-32768" has five digits and takes four. The 38-digit rows reach the
// 16-byte width with both signs.
TEST(DecimalParseTest, GoodTexts) {
    const DecimalCase cases[] = {
        {"123.45", 2, "00 00 30 39"},
        {"-0.50", 2, "CE"},
        {".5", 1, "05"},
        {"5.", 0, "05"},
        {"0", 0, "00"},
        {"-1", 0, "FF"},
        {"+7", 0, "07"},
        {"99", 0, "63"},
        {"100", 0, "00 64"},
        {"-32768", 0, "FF FF 80 00"},
        {"0.000000001", 9, "00 00 00 01"},
        {"123456789012345678", 0, "01 B6 9B 4B A6 30 F3 4E"},
        {std::string(38, '9'), 0, "4B 3B 4C A8 5A 86 C4 7A 09 8A 22 3F FF FF FF FF"},
        {"-" + std::string(38, '9'), 0, "B4 C4 B3 57 A5 79 3B 85 F6 75 DD C0 00 00 00 01"},
        {"0.00", 2, "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        VellamarValue v = ParseVellamarValueDecimal(c.input);
        // The streamed text is evaluated only when the assertion fails, so m_err is dereferenced
        // only when it is set.
        ASSERT_FALSE(v.m_err) << v.m_err->text();
        EXPECT_EQ(v.CookedDataType(), TYPE_DECIMAL);
        EXPECT_EQ(v.m_uScale, c.scale);
        EXPECT_EQ(v.m_abyValue.copy(), hex(c.bytes));
    }
}

// Three kinds of failure have their own message. The 38-digit limit counts digits as written, so
// 38 leading zeros before a 1, or 38 zeros after "1.", are too large although the value is small.
// With 256 fraction digits the text is called invalid instead, because that scale does not fit the
// 8-bit scale field.
TEST(DecimalParseTest, BadTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.3", "Value must contain one decimal point at most: 1.2.3"},
        {"", "Invalid decimal value "},
        {".", "Invalid decimal value ."},
        {" 1", "Invalid decimal value  1"},
        {"1e5", "Invalid decimal value 1e5"},
        {"1,5", "Invalid decimal value 1,5"},
        {"--1", "Invalid decimal value --1"},
        {"0." + std::string(256, '1'), "Invalid decimal value 0." + std::string(256, '1')},
        {std::string(39, '1'), "Decimal value is too large: " + std::string(39, '1')},
        {std::string(38, '0') + "1", "Decimal value is too large: " + std::string(38, '0') + "1"},
        {"1." + std::string(38, '0'), "Decimal value is too large: 1." + std::string(38, '0')},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input);
        VellamarValue v = ParseVellamarValueDecimal(input);
        expectOnlyError(v);
        EXPECT_EQ(errorLine(v), message);
    }
    // 38 digits with a minus sign still fit.
    EXPECT_FALSE(ParseVellamarValueDecimal("-" + std::string(38, '1')).m_err);
}

// NUMBER bytes are a signed 16-bit scale followed by the shortest two's complement integer, after
// trailing zeros are removed. "1200" becomes 12 with scale -2, so FF FE 0C; "12.340" becomes 1234
// with scale 2, so 00 02 04 D2. Any spelling of zero has no bytes at all.
TEST(NumberParseTest, GoodTexts) {
    const std::pair<std::string, const char*> cases[] = {
        {"1200", "FF FE 0C"},
        {"12.340", "00 02 04 D2"},
        {"123.45", "00 02 30 39"},
        {"0", ""},
        {"0.000", ""},
        {"-0", ""},
        {"-1", "00 00 FF"},
        {"5", "00 00 05"},
        {"-.5", "00 01 FB"},
        {"0.5", "00 01 05"},
        {"1" + std::string(255, '0'), "FF 01 01"},
        {"." + std::string(254, '0') + "1", "00 FF 01"},
    };
    for (const auto& [input, bytes] : cases) {
        SCOPED_TRACE(input);
        VellamarValue v = ParseVellamarValueNumber(input);
        ASSERT_FALSE(v.m_err) << v.m_err->text();
        // Zero has an empty byte string just like NULL, so validity has to be checked separately
        // to tell the two apart.
        EXPECT_TRUE(v.Valid());
        EXPECT_EQ(v.CookedDataType(), TYPE_NUMBER);
        // The scale of a NUMBER travels inside its bytes, so the separate scale field stays 0.
        EXPECT_EQ(v.m_uScale, 0);
        EXPECT_EQ(v.m_abyValue.copy(), hex(bytes));
    }
}

TEST(NumberParseTest, RoundTripThroughText) {
    // These texts are already in the form that String() prints: no zero before a leading point and
    // no trailing fraction zeros. A text such as "0.5" would come back as ".5" and cannot be
    // listed here.
    for (std::string s : {"123.45", "1200", "-.5", "1", "-98765432109876543210987654321098765432109876.5", "0"}) {
        EXPECT_EQ(ParseVellamarValueNumber(s).String(), s);
    }
    // Far more than 38 digits: NUMBER has no DECIMAL limit.
    std::string big = "-" + std::string(300, '7') + "." + std::string(200, '3');
    EXPECT_EQ(ParseVellamarValueNumber(big).String(), big);
}

// The messages are the same as for DECIMAL. The last row is numerically zero but still fails, so
// the limit on fraction digits applies to the text as written, before trailing zeros are dropped.
TEST(NumberParseTest, BadTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"1..2", "Value must contain one decimal point at most: 1..2"},
        {"abc", "Invalid decimal value abc"},
        {"", "Invalid decimal value "},
        {"1 000", "Invalid decimal value 1 000"},
        {"0." + std::string(256, '0'), "Invalid decimal value 0." + std::string(256, '0')},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input);
        VellamarValue v = ParseVellamarValueNumber(input);
        expectOnlyError(v);
        EXPECT_EQ(errorLine(v), message);
    }
    // A scale below the signed 16-bit range would wrap on the wire.
    VellamarValue wrapped = ParseVellamarValueNumber("1" + std::string(40000, '0'));
    // Removing 40000 trailing zeros would need scale -40000, and a signed 16-bit field ends at
    // -32768.
    expectOnlyError(wrapped);
    // The boundary from the accepted side: 32768 zeros give scale -32768, the lowest that fits.
    EXPECT_EQ(ParseVellamarValueNumber("1" + std::string(32768, '0')).String(), "1" + std::string(32768, '0'));
}

// Values are 8-byte big-endian IEEE doubles. Underflow and overflow are treated differently:
// "1e-400" is accepted as zero, while "1e400" is an error. Infinity is accepted only when it is
// spelled out, and the whole text must be consumed, so a leading space or a trailing "x" fails.
TEST(FloatParseTest, Texts) {
    const std::pair<const char*, const char*> good[] = {
        {"1.5", "3F F8 00 00 00 00 00 00"}, {"-2", "C0 00 00 00 00 00 00 00"}, {"+1e0", "3F F0 00 00 00 00 00 00"},
        {"inf", "7F F0 00 00 00 00 00 00"}, {"-Infinity", "FF F0 00 00 00 00 00 00"}, {"1e-400", "00 00 00 00 00 00 00 00"},
    };
    for (auto [input, bytes] : good) {
        SCOPED_TRACE(input);
        VellamarValue v = ParseVellamarValueFloat(input);
        ASSERT_FALSE(v.m_err);
        EXPECT_EQ(v.CookedDataType(), TYPE_FLOAT);
        EXPECT_EQ(v.m_abyValue.copy(), hex(bytes));
    }
    // NaN is compared by its text because many bit patterns represent it.
    EXPECT_EQ(ParseVellamarValueFloat("NaN").String(), "NaN");
    for (const char* bad : {"", "abc", "1.5x", " 1", "1e400", "-1e999", "+-1", "0x10"}) {
        SCOPED_TRACE(bad);
        expectOnlyError(ParseVellamarValueFloat(bad));
    }
}

// A date is the 32-bit integer (year - 1900) * 10000 + month * 100 + day. 2024-03-05 gives 1240000
// + 305 = 1240305, or 00 12 EC F1. Years before 1900 go negative: 1899-12-31 gives -10000 + 1231 =
// -8769, or FF FF DD BF.
TEST(DateParseTest, IntegerDates) {
    const std::pair<const char*, const char*> good[] = {
        {"2024-03-05", "00 12 EC F1"}, {"1899-12-31", "FF FF DD BF"}, {"2020-02-29", "00 12 50 65"},
        {"2000-02-29", "00 0F 43 25"}, {"1900-01-01", "00 00 00 65"},
    };
    for (auto [input, bytes] : good) {
        SCOPED_TRACE(input);
        VellamarValue v = ParseVellamarValueDateInteger(input);
        ASSERT_FALSE(v.m_err);
        EXPECT_EQ(v.CookedDataType(), TYPE_DATE_INTEGER);
        EXPECT_EQ(v.m_abyValue.copy(), hex(bytes));
        // For the 1899 row, turning the integer back into text must allow for the negative year
        // part, since month and day were added to it as positive numbers.
        EXPECT_EQ(v.String(), input);
    }
    // Covers the century leap year rule (1900 has no February 29, 2000 above has one), days beyond
    // the month's length, and fields without their full digits.
    for (const char* bad : {"2021-02-29", "1900-02-29", "2024-13-01", "2024-00-10", "2024-04-31", "2024-1-01",
                            "24-01-01", "2024/01/01", "2024-01-01 ", "", "2024-01-00"}) {
        SCOPED_TRACE(bad);
        VellamarValue v = ParseVellamarValueDateInteger(bad);
        expectOnlyError(v);
        EXPECT_EQ(errorLine(v), std::string("Invalid date value ") + bad);
        // The detailed reason follows on a later line of the error text, which is why messages are
        // compared by their first line only.
        EXPECT_NE(v.m_err->text().find("\nCaused by "), std::string::npos);
    }
}

// Six bytes: seconds in microseconds as four bytes, then hour, then minute. 12:34:56 gives
// 56000000, or 03 56 7E 00, followed by 0C and 22. The hour may have one digit, but minutes and
// seconds need two. A comma may stand for the decimal point.
TEST(TimeParseTest, BinaryTimes) {
    const std::pair<const char*, const char*> good[] = {
        {"12:34:56", "03 56 7E 00 0C 22"},
        {"1:02:03", "00 2D C6 C0 01 02"},
        {"23:59:59.999999", "03 93 86 FF 17 3B"},
        // Seven digits are cut, not rounded; digits beyond are ignored.
        {"00:00:00.1234567", "00 01 E2 40 00 00"},
        {"00:00:00.9999999999", "00 0F 42 3F 00 00"},
        {"00:00:01,5", "00 16 E3 60 00 00"},
    };
    for (auto [input, bytes] : good) {
        SCOPED_TRACE(input);
        auto b = parseBinaryTime(input);
        // A failed ASSERT leaves the whole test, which keeps the dereference below from reaching a
        // result that holds an error.
        ASSERT_TRUE(b) << b.error().text();
        EXPECT_EQ(*b, hex(bytes));
    }
    for (const char* bad : {"24:00:00", "12:60:00", "12:00:60", "123:00:00", "12:0:00", "12:00:00.", "12:00:00.x",
                            "", ":00:00", "12:00", "12:00:00 "}) {
        SCOPED_TRACE(bad);
        auto b = parseBinaryTime(bad);
        ASSERT_FALSE(b);
        EXPECT_EQ(firstLine(b.error().text()), std::string("Invalid time value ") + bad);
    }
}

TEST(TimeParseTest, BinaryTimestamps) {
    auto b = parseBinaryTimestamp("2024-03-05 10:11:12.5");
    ASSERT_TRUE(b);
    // Seconds come first here too, then a two-byte year, month, day, hour and minute: 12.5 seconds
    // is 12500000 microseconds, or 00 BE BC 20, and 2024 is 07 E8.
    EXPECT_EQ(*b, hex("00 BE BC 20 07 E8 03 05 0A 0B"));
    // Exactly one space separates date and time. A fault in either part is reported with the whole
    // timestamp, not just that part.
    for (const char* bad : {"2024-03-05T10:11:12", "2024-03-05  10:11:12", "2021-02-29 00:00:00", "2024-03-05 25:00:00",
                            "2024-03-05"}) {
        SCOPED_TRACE(bad);
        auto r = parseBinaryTimestamp(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(firstLine(r.error().text()), std::string("Invalid timestamp value ") + bad);
    }
}

// The zone is taken from the last six characters, and whatever precedes them is returned unparsed
// as sLead, even "x" or nothing. A plus sign adds 16 to the hour byte: +05:30 gives 5 + 16 = 21,
// or 15 hex, while -05:30 gives 05. Hence +00:00 and -00:00 have different bytes.
TEST(TimeZoneParseTest, ZoneBytes) {
    const std::tuple<const char*, const char*, const char*> good[] = {
        {"12:00:00+05:30", "12:00:00", "15 1E"}, {"12:00:00-05:30", "12:00:00", "05 1E"},
        {"x+00:00", "x", "10 00"},               {"-00:00", "", "00 00"},
        {"+99:99", "", "73 63"},
    };
    for (auto [input, lead, bytes] : good) {
        SCOPED_TRACE(input);
        auto z = parseBinaryTimeZone(input);
        ASSERT_TRUE(z);
        EXPECT_EQ(z->sLead, lead);
        EXPECT_EQ(z->abyTimeZone, hex(bytes));
    }
    const std::pair<const char*, const char*> bad[] = {
        {"12:00:00", "Missing time zone 12:00:00"},    {"+05:3", "Missing time zone +05:3"},
        {"12:00:00*05:30", "Missing time zone 12:00:00*05:30"}, {"12:00:00+0a:30", "Invalid time zone hour 12:00:00+0a:30"},
        {"12:00:00+05:-1", "Invalid time zone minute 12:00:00+05:-1"},
    };
    for (auto [input, message] : bad) {
        SCOPED_TRACE(input);
        auto z = parseBinaryTimeZone(input);
        ASSERT_FALSE(z);
        EXPECT_EQ(firstLine(z.error().text()), message);
    }
    auto t = parseBinaryTimeWithTimeZone("01:02:03+05:30");
    ASSERT_TRUE(t);
    // The six time bytes are followed by the two zone bytes. The time stays as written and is not
    // shifted to UTC.
    EXPECT_EQ(*t, hex("00 2D C6 C0 01 02 15 1E"));
    auto ts = parseBinaryTimestampWithTimeZone("2024-03-05 10:11:12-08:00");
    ASSERT_TRUE(ts);
    EXPECT_EQ(*ts, hex("00 B7 1B 00 07 E8 03 05 0A 0B 08 00"));
    EXPECT_FALSE(parseBinaryTimeWithTimeZone("01:02:03"));
    // Once the zone is split off, the time parser sees only the lead, so its message quotes the
    // text without the zone.
    EXPECT_EQ(firstLine(parseBinaryTimeWithTimeZone("25:02:03+01:00").error().text()), "Invalid time value 25:02:03");
}

TEST(PeriodParseTest, Periods) {
    VellamarValue d = ParseVellamarValuePeriodDate("2020-01-01,2020-12-31");
    ASSERT_FALSE(d.m_err);
    EXPECT_EQ(d.CookedDataType(), TYPE_PERIOD_DATE);
    // The two ends are stored one after the other, each as a four-byte date integer.
    EXPECT_EQ(d.m_abyValue.copy(), hex("00 12 4F E5 00 12 54 4F"));
    EXPECT_EQ(d.String(), "2020-01-01,2020-12-31");

    // Both ends share one scale, the larger of the two, whichever end has the fraction. Scale 0
    // prints no fraction; a nonzero scale prints six digits for both ends. The second row shows
    // that the ends need not be in order, and the last that a -00:00 zone prints as +00:00.
    const std::tuple<VellamarValue, uint16_t, uint8_t, std::string> cases[] = {
        {ParseVellamarValuePeriodTime("12:00:00.5,13:00:00"), TYPE_PERIOD_TIME, 1, "12:00:00.500000,13:00:00.000000"},
        {ParseVellamarValuePeriodTime("13:00:00,12:00:00.5"), TYPE_PERIOD_TIME, 1, "13:00:00.000000,12:00:00.500000"},
        {ParseVellamarValuePeriodTime("1:00:00.5,13:00:00"), TYPE_PERIOD_TIME, 0, "01:00:00,13:00:00"},
        {ParseVellamarValuePeriodTime("12:00:00.1234567,13:00:00"), TYPE_PERIOD_TIME, 7,
         "12:00:00.123456,13:00:00.000000"},
        {ParseVellamarValuePeriodTimeWithTimeZone("12:00:00+05:30,13:00:00.25-01:00"), TYPE_PERIOD_TIME_WITH_TIME_ZONE, 2,
         "12:00:00.000000+05:30,13:00:00.250000-01:00"},
        {ParseVellamarValuePeriodTimestamp("2024-03-05 10:11:12,2024-03-06 00:00:00"), TYPE_PERIOD_TIMESTAMP, 0,
         "2024-03-05 10:11:12,2024-03-06 00:00:00"},
        {ParseVellamarValuePeriodTimestampWithTimeZone("2024-03-05 10:11:12.123+00:00,2024-03-06 00:00:00-00:00"),
         TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE, 3, "2024-03-05 10:11:12.123000+00:00,2024-03-06 00:00:00.000000+00:00"},
    };
    for (const auto& [v, type, scale, textForm] : cases) {
        // The rows hold values parsed already, so the expected text is what identifies a failing
        // row.
        SCOPED_TRACE(textForm);
        ASSERT_FALSE(v.m_err) << v.m_err->text();
        EXPECT_EQ(v.CookedDataType(), type);
        EXPECT_EQ(v.m_uScale, scale);
        EXPECT_EQ(v.String(), textForm);
    }
}

// The comma count is checked for the whole text. After that, the message of the failing end is
// passed on and quotes only that end. Spaces around the comma are not trimmed, so " 2020-12-31"
// fails as a date.
TEST(PeriodParseTest, Failures) {
    const std::pair<VellamarValue, std::string> cases[] = {
        {ParseVellamarValuePeriodDate("2020-01-01,2020-06-01,2020-12-31"),
         "Period value must contain one comma: 2020-01-01,2020-06-01,2020-12-31"},
        {ParseVellamarValuePeriodDate("2020-01-01"), "Period value must contain one comma: 2020-01-01"},
        {ParseVellamarValuePeriodDate("2020-01-01, 2020-12-31"), "Invalid date value  2020-12-31"},
        {ParseVellamarValuePeriodTime("25:00:00,12:00:00"), "Invalid time value 25:00:00"},
        {ParseVellamarValuePeriodTimeWithTimeZone("12:00:00,13:00:00+01:00"), "Missing time zone 12:00:00"},
        {ParseVellamarValuePeriodTimestamp("2021-02-29 00:00:00,2021-03-01 00:00:00"),
         "Invalid timestamp value 2021-02-29 00:00:00"},
    };
    for (const auto& [v, message] : cases) {
        SCOPED_TRACE(message);
        expectOnlyError(v);
        EXPECT_EQ(errorLine(v), message);
    }
}

TEST(AdjustTest, DecimalScale) {
    VellamarValue v = ParseVellamarValueDecimal("1.5");
    // Changes the value in place. Going from scale 1 to 3 multiplies 15 by 100, giving 1500 or 05
    // DC, and precision 5 widens it to four bytes.
    adjustDecimalScale(v, 5, 3);
    EXPECT_FALSE(v.m_err);
    EXPECT_EQ(v.m_abyValue.copy(), hex("00 00 05 DC"));
    EXPECT_EQ(v.m_uScale, 3);
    EXPECT_EQ(v.String(), "1.500");

    VellamarValue neg = ParseVellamarValueDecimal("-1.5");
    adjustDecimalScale(neg, 20, 2);
    // Precision 20 is beyond what eight bytes are used for, so the small value -150 is still
    // stored in sixteen.
    EXPECT_EQ(neg.m_abyValue.size(), 16u);
    EXPECT_EQ(neg.String(), "-1.50");

    // 37 digits times 100 is 39 digits: the value keeps its bytes and scale beside the error.
    VellamarValue tooBig = ParseVellamarValueDecimal(std::string(36, '9') + ".9");
    Bytes before = tooBig.m_abyValue.copy();
    adjustDecimalScale(tooBig, 38, 3);
    ASSERT_TRUE(tooBig.m_err);
    EXPECT_EQ(firstLine(tooBig.m_err->text()),
              "Desired scale 3 is too large for decimal value " + std::string(36, '9') + ".9");
    EXPECT_EQ(tooBig.m_abyValue.copy(), before);
    EXPECT_EQ(tooBig.m_uScale, 1);

    VellamarValue null = newVellamarBoundNull(TYPE_DECIMAL, 5, 0, 1, 0);
    // NULL has no digits to rescale, so it keeps its scale of 1 and gets no error.
    adjustDecimalScale(null, 5, 3);
    EXPECT_FALSE(null.m_err);
    EXPECT_EQ(null.m_uScale, 1);
}

// The width comes from the larger of precision and scale: 1 and 5 give four bytes. Widening
// repeats the sign, so FF grows with FF bytes and 7F with 00. Bytes already wider than needed are
// left alone.
TEST(AdjustTest, DecimalLength) {
    EXPECT_EQ(adjustDecimalLength(hex("FF"), 10, 2), hex("FF FF FF FF FF FF FF FF"));
    EXPECT_EQ(adjustDecimalLength(hex("7F"), 3, 0), hex("00 7F"));
    EXPECT_EQ(adjustDecimalLength(hex("00 00 00 01"), 1, 0), hex("00 00 00 01"));
    EXPECT_EQ(adjustDecimalLength(hex("05"), 1, 5), hex("00 00 00 05"));
}

// The rule depends on the data type. CHAR text is padded with spaces or cut to the length without
// splitting a UTF-8 character, and a time held as text is padded too. BYTE is padded with zero
// bytes but never cut. DECIMAL is widened by its digit count, here 10 digits to eight bytes, and
// VARCHAR is left unchanged.
TEST(AdjustTest, ByteLength) {
    auto textOf = [](const VellamarValue& v) { return std::string(v.m_abyValue.text()); };
    EXPECT_EQ(textOf(adjustByteLength(NewVellamarValueChar("abc"), 5, 0)), "abc  ");
    EXPECT_EQ(textOf(adjustByteLength(NewVellamarValueChar("abcdef"), 5, 0)), "abcde");
    // "é" is two bytes: it does not fit after "abcd" in 5 bytes.
    EXPECT_EQ(textOf(adjustByteLength(NewVellamarValueChar("abcdé"), 5, 0)), "abcd ");
    // An invalid byte counts as one character.
    EXPECT_EQ(textOf(adjustByteLength(NewVellamarValueChar("ab\xff"), 4, 0)), "ab\xff ");
    EXPECT_EQ(textOf(adjustByteLength(NewVellamarValueTime("12:00:00"), 10, 0)), "12:00:00  ");
    EXPECT_EQ(adjustByteLength(NewVellamarValueByte(ByteView(hex("01"))), 3, 0).m_abyValue.copy(), hex("01 00 00"));
    EXPECT_EQ(adjustByteLength(NewVellamarValueByte(ByteView(hex("01 02 03 04"))), 3, 0).m_abyValue.copy(),
              hex("01 02 03 04"));
    EXPECT_EQ(adjustByteLength(ParseVellamarValueDecimal("-1"), 0, 10).m_abyValue.copy(), hex("FF FF FF FF FF FF FF FF"));
    EXPECT_EQ(textOf(adjustByteLength(NewVellamarValueVarchar("abc"), 1, 0)), "abc");
    VellamarValue null = adjustByteLength(newVellamarBoundNull(TYPE_CHAR, 0, 0, 0, 3), 9, 0);
    // A NULL has no bytes to pad, but its declared length still changes from 3 to 9.
    EXPECT_EQ(null.ByteCount(), 9u);
    EXPECT_FALSE(null.Valid());
}

}  // namespace
}  // namespace vellamar::driver
