// One row of bound values: forced types, the native kinds, deferred LOBs, the checks and their
// error texts, and the metadata that describes the row.
#include <gtest/gtest.h>

#include <limits>

#include "driver/values/bind_row.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/opaque_value.hpp"
#include "bind_fixtures.hpp"
#include "helpers.hpp"

namespace vellamar::driver {
namespace {

using sqlaccess::Value;
using testing_values::hex;
using testing_values::text;
using testing_bind::FakeRequest;
using testing_bind::message;
using testing_bind::typed;

// Arguments after the code are byte count, precision, scale and interval digits. A zero means that
// the part was not given, as for the CHAR without a length below.
escParamDataTypeMetadata forcedType(uint16_t code, uint64_t n = 0, uint8_t p = 0, uint8_t s = 0, uint16_t d = 0) {
    escParamDataTypeMetadata m;
    m.m_uCookedDataType = code;
    m.m_uByteCount = n;
    m.m_uPrecision = p;
    m.m_uScale = s;
    m.m_uIntervalDigits = d;
    return m;
}

// One value forced to one type, through the whole row operation.
Result<BoundRow> bindForced(FakeRequest& r, escParamDataTypeMetadata type, Value v) {
    // Keys are parameter numbers counted from 1. The map is replaced on each call, but the
    // request's LOBs and last token stay, so tokens go on counting when a test binds again with
    // the same request.
    r.forced = {{1, type}};
    std::vector<Value> row{std::move(v)};
    return validateBindValues(r, row);
}

TEST(ForcedTypes, CharIsCutAtACharacterBoundaryAndPadded) {
    FakeRequest r;
    // A forced CHAR of five bytes cuts a longer text and fills a shorter one with blanks. The
    // length counts bytes, not characters, which is what the third case turns on.
    struct Case {
        Value in;
        Bytes bytes;
    } cases[] = {
        {std::string("abcdefg"), text("abcde")},
        {std::string("ab"), text("ab   ")},
        // "é" takes two bytes and would straddle the fifth: it goes whole, a blank takes its place.
        {std::string("abcd\xC3\xA9xyz"), text("abcd ")},
    };
    for (auto& c : cases) {
        auto out = bindForced(r, forcedType(TYPE_CHAR, 5), c.in);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(out->values[0].m_uCookedDataType, TYPE_CHAR);
        EXPECT_EQ(out->values[0].m_abyValue.copy(), c.bytes);
    }
    auto null = bindForced(r, forcedType(TYPE_CHAR, 5), sqlaccess::Null{});
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->values[0].m_bPresent);
    // The NULL has no text but still takes the forced length.
    EXPECT_EQ(null->values[0].m_uByteCount, 5u);
    // Without a length the text is left as it is.
    auto free = bindForced(r, forcedType(TYPE_CHAR), std::string("abcdefg"));
    ASSERT_TRUE(free);
    EXPECT_EQ(free->values[0].m_abyValue.copy(), text("abcdefg"));
}

TEST(ForcedTypes, DecimalTakesTheForcedScaleButNeverLosesDigits) {
    FakeRequest r;
    auto up = bindForced(r, forcedType(TYPE_DECIMAL, 0, 10, 2), std::string("1.5"));
    ASSERT_TRUE(up) << up.error().text();
    // 1.5 at scale 2 is stored as the integer 150, hex 96. The forced precision of 10 is more than
    // the 9 digits of four bytes, so eight bytes are used though the value would fit in far fewer.
    EXPECT_EQ(up->values[0].m_abyValue.copy(), hex("00 00 00 00 00 00 00 96"));
    EXPECT_EQ(up->values[0].m_uScale, 2);
    // The description gives what eight bytes can hold, 18 digits, not the forced 10.
    EXPECT_EQ(up->metadata[0].m_uPrecision, 18);
    EXPECT_EQ(up->metadata[0].m_uScale, 2);

    // Scale 2 would drop the final 4, so the value keeps its own scale of 3 and is stored as 1234,
    // hex 04 D2.
    auto kept = bindForced(r, forcedType(TYPE_DECIMAL, 0, 10, 2), std::string("1.234"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->values[0].m_abyValue.copy(), hex("00 00 00 00 00 00 04 D2"));
    EXPECT_EQ(kept->values[0].m_uScale, 3);

    auto null = bindForced(r, forcedType(TYPE_DECIMAL, 0, 10, 2), sqlaccess::Null{});
    ASSERT_TRUE(null);
    // With no digits to go by, the NULL takes its width and scale from the forced type alone.
    EXPECT_EQ(null->values[0].m_uByteCount, 8u);
    EXPECT_EQ(null->values[0].m_uScale, 2);

    // 22 integer digits and 20 fraction digits make 42, more than the 38 that a DECIMAL can have.
    // The message names the parameter, and the cause below it names scale and value.
    auto big = bindForced(r, forcedType(TYPE_DECIMAL, 0, 38, 20), std::string("1234567890123456789012"));
    ASSERT_FALSE(big);
    EXPECT_EQ(message(big.error()), "Parameter 1 is an invalid value");
    EXPECT_NE(big.error().text().find("Desired scale 20 is too large for decimal value 1234567890123456789012"),
              std::string::npos);
}

TEST(ForcedTypes, TimesTimestampsAndIntervalsKeepTheirText) {
    FakeRequest r;
    auto time = bindForced(r, forcedType(TYPE_TIME, 0, 0, 3), std::string("12:34:56.789"));
    ASSERT_TRUE(time) << time.error().text();
    EXPECT_EQ(time->values[0].m_uCookedDataType, TYPE_TIME);
    EXPECT_EQ(time->values[0].m_abyValue.text(), "12:34:56.789");
    EXPECT_EQ(time->metadata[0].m_uScale, 3);
    // For a time the precision is the length of its text: eight characters, the point and three
    // digits.
    EXPECT_EQ(time->metadata[0].m_uPrecision, 12);

    auto nullTime = bindForced(r, forcedType(TYPE_TIME, 0, 0, 3), sqlaccess::Null{});
    ASSERT_TRUE(nullTime);
    // Twelve is again the length of a time with three fraction digits, worked out from the forced
    // scale as there is no text to measure.
    EXPECT_EQ(nullTime->values[0].m_uByteCount, 12u);
    // The NULL time itself keeps scale 0 and shows the forced scale only through its length. The
    // NULL interval below does carry its scale.
    EXPECT_EQ(nullTime->values[0].m_uScale, 0);

    auto zoned = bindForced(r, forcedType(TYPE_TIMESTAMP_WITH_TIME_ZONE, 0, 0, 6), std::string("2024-02-29 23:59:58.123456+05:30"));
    ASSERT_TRUE(zoned) << zoned.error().text();
    EXPECT_EQ(zoned->values[0].m_uCookedDataType, TYPE_TIMESTAMP_WITH_TIME_ZONE);
    // Ten characters of date, a blank, fifteen of time with six fraction digits, and six of zone.
    EXPECT_EQ(zoned->metadata[0].m_uByteCount, 32u);
    EXPECT_EQ(zoned->metadata[0].m_uScale, 6);

    auto interval = bindForced(r, forcedType(TYPE_INTERVAL_DAY_TO_SECOND, 0, 0, 3, 2), std::string(" 12 10:20:30.500"));
    ASSERT_TRUE(interval) << interval.error().text();
    EXPECT_EQ(interval->values[0].m_uCookedDataType, TYPE_INTERVAL_DAY_TO_SECOND);
    EXPECT_EQ(interval->metadata[0].m_uIntervalDigits, 2);
    EXPECT_EQ(interval->metadata[0].m_uScale, 3);

    auto nullInterval = bindForced(r, forcedType(TYPE_INTERVAL_DAY_TO_SECOND, 0, 0, 3, 2), sqlaccess::Null{});
    ASSERT_TRUE(nullInterval);
    // The length follows from the forced digits and scale: one for the sign, two for the days, a
    // blank, eight for the time, and four for the point and three fraction digits. The text bound
    // above has the same sixteen.
    EXPECT_EQ(nullInterval->values[0].m_uByteCount, 16u);
    EXPECT_EQ(nullInterval->values[0].m_uScale, 3);
}

TEST(ForcedTypes, DatasetTypesBecomeDeferredLobs) {
    FakeRequest r;
    auto csv = bindForced(r, forcedType(516, 1000), std::string("a,b\n1,2\n"));
    // The text goes to the request's registry, and the parameter holds only the four-byte token
    // that it was given. The server type is the forced code with its lowest bit set, 517 for 516,
    // and the forced length of 1000 doesn't reach the description.
    ASSERT_TRUE(csv) << csv.error().text();
    EXPECT_EQ(csv->values[0].m_uCookedDataType, TYPE_CLOB_DEFERRED);
    EXPECT_EQ(csv->values[0].m_abyValue.copy(), hex("00 00 00 01"));
    EXPECT_EQ(csv->metadata[0].m_uServerDataType, 517);
    EXPECT_EQ(csv->metadata[0].m_uByteCount, 2097088000u);
    ASSERT_EQ(r.lobs.count(1), 1u);
    EXPECT_EQ(*r.lobs[1], text("a,b\n1,2\n"));

    // Bytes become a deferred BLOB where text became a CLOB. The request is the same one, so the
    // token is now 2.
    auto avro = bindForced(r, forcedType(512, 1000), Bytes{1, 2, 3});
    ASSERT_TRUE(avro);
    EXPECT_EQ(avro->values[0].m_uCookedDataType, TYPE_BLOB_DEFERRED);
    EXPECT_EQ(avro->values[0].m_abyValue.copy(), hex("00 00 00 02"));
    EXPECT_EQ(avro->metadata[0].m_uServerDataType, 513);

    auto null = bindForced(r, forcedType(516), sqlaccess::Null{});
    ASSERT_TRUE(null);
    EXPECT_EQ(null->values[0].m_uCookedDataType, TYPE_CLOB_DEFERRED);
    EXPECT_FALSE(null->values[0].m_bPresent);
    // Four bytes is the width of a token, although a NULL gets none: the registry still holds two
    // entries afterwards.
    EXPECT_EQ(null->values[0].m_uByteCount, 4u);
    EXPECT_EQ(null->metadata[0].m_uServerDataType, 517);
    EXPECT_EQ(r.lobs.size(), 2u);
}

TEST(ForcedTypes, IntegersAreWrittenInTheForcedWidthOrRefused) {
    FakeRequest r;
    struct Case {
        uint16_t type;
        // Inputs are int64 whatever the forced type, so the check is on the value: BYTEINT takes
        // -128 but not 128. A value out of range is refused and never cut down to its low bytes.
        int64_t in;
        const char* bytes;  // null: outside the width
    } cases[] = {
        {TYPE_BYTEINT, -128, "80"},
        {TYPE_BYTEINT, 128, nullptr},
        {TYPE_SMALLINT, 32767, "7F FF"},
        {TYPE_SMALLINT, -32769, nullptr},
        {TYPE_INTEGER, -2147483648LL, "80 00 00 00"},
        {TYPE_INTEGER, 2147483648LL, nullptr},
        {TYPE_BIGINT, std::numeric_limits<int64_t>::min(), "80 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        auto out = bindForced(r, forcedType(c.type), c.in);
        if (!c.bytes) {
            ASSERT_FALSE(out) << c.type << " " << c.in;
            EXPECT_EQ(message(out.error()), "Parameter 1 is an invalid value");
            EXPECT_NE(out.error().text().find("is outside the range"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(out->values[0].m_uCookedDataType, c.type);
        EXPECT_EQ(out->values[0].m_abyValue.copy(), hex(c.bytes));
    }
}

// The kind must match exactly: an int32 is refused for SMALLINT though 5 would fit, and no text is
// parsed for INTEGER. A NULL is no way round this for a locator, while for CHAR, DECIMAL and the
// dataset types it is accepted.
TEST(ForcedTypes, RefusedKindsNameParameterTypeAndKind) {
    struct Case {
        escParamDataTypeMetadata type;
        Value in;
        const char* text;
    } cases[] = {
        {forcedType(TYPE_INTEGER), std::string("5"), "Parameter 2 INTEGER value must be int64 not string"},
        {forcedType(TYPE_SMALLINT), int32_t{5}, "Parameter 2 SMALLINT value must be int64 not int32"},
        {forcedType(TYPE_FLOAT), 1.5, "Parameter 2 FLOAT value must be string not float64"},
        {forcedType(TYPE_VARCHAR), int64_t{5}, "Parameter 2 VARCHAR value must be string not int64"},
        {forcedType(TYPE_BLOB_LOCATOR), sqlaccess::Null{}, "Parameter 2, locator value must be a byte array not <nil>"},
        {forcedType(TYPE_VARBYTE), std::string("x"), "Parameter 2, VARBYTE value must be a byte array not string"},
    };
    for (auto& c : cases) {
        FakeRequest r;
        // The forced position is checked before the first position is looked at.
        r.forced = {{2, c.type}};
        // The bool would be refused by itself as an unexpected kind, so an error about parameter 2
        // shows which check ran first.
        std::vector<Value> row{true, c.in};
        auto out = validateBindValues(r, row);
        ASSERT_FALSE(out) << c.text;
        EXPECT_EQ(message(out.error()), c.text);
    }
}

TEST(ForcedTypes, NumbersOutsideTheRowFailBeforeAnyConversion) {
    for (int64_t bad : {int64_t{0}, int64_t{-3}, int64_t{3}}) {
        FakeRequest r;
        // The entry for parameter 1 is valid and would register a LOB if conversion began. The
        // numbers therefore have to be checked as a whole first, or a refused request would leave
        // data behind in the registry.
        r.forced = {{bad, forcedType(TYPE_INTEGER)}, {1, forcedType(516)}};
        std::vector<Value> row{std::string("a dataset"), int64_t{1}};
        auto out = validateBindValues(r, row);
        ASSERT_FALSE(out);
        EXPECT_TRUE(r.lobs.empty()) << "a LOB was registered for a request that failed";
        // Zero and negative numbers share one text; 3 is past the two values of the row and gets
        // the text that names the count.
        if (bad > 0)
            EXPECT_EQ(message(out.error()),
                      "Parameter number 3 specified in the vellamar_parameter escape function exceeds the parameter count 2");
        else
            EXPECT_EQ(message(out.error()), "Parameter number " + std::to_string(bad) +
                                                " specified in the vellamar_parameter escape function must be 1 or more");
    }
}

TEST(BindRow, NativeKindsBecomeTheirTypes) {
    FakeRequest r;
    // One value of each native kind without forced types, followed by a typed NUMBER. The NULL has
    // nothing to take a type from and becomes an empty VARCHAR.
    std::vector<Value> row{sqlaccess::Null{}, std::string("hi"), int8_t{-1}, int16_t{-2}, int32_t{7}, int64_t{-9},
                           2.5,               Bytes{0xAB}, typed(ParseVellamarValueNumber("12.5"))};
    auto out = validateBindValues(r, row);
    ASSERT_TRUE(out) << out.error().text();
    const struct {
        uint16_t type;
        bool present;
        const char* bytes;
        uint64_t byteCount;
    } want[] = {
        {TYPE_VARCHAR, false, "", 0},           {TYPE_VARCHAR, true, "68 69", 2},
        {TYPE_BYTEINT, true, "FF", 1},          {TYPE_SMALLINT, true, "FF FE", 2},
        {TYPE_INTEGER, true, "00 00 00 07", 4}, {TYPE_BIGINT, true, "FF FF FF FF FF FF FF F7", 8},
        {TYPE_FLOAT, true, "40 04 00 00 00 00 00 00", 8}, {TYPE_VARBYTE, true, "AB", 1},
        {TYPE_NUMBER, true, "00 01 7D", 19},
    };
    ASSERT_EQ(out->values.size(), std::size(want));
    // Bytes are in big-endian order, as -2 in FF FE. The byte count describes the type and may be
    // larger than the value: NUMBER 12.5 is sent as two bytes of scale and one of digits, 125 or
    // hex 7D, but is described with 19.
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(out->values[i].m_uCookedDataType, want[i].type) << i;
        EXPECT_EQ(out->values[i].m_bPresent, want[i].present) << i;
        EXPECT_EQ(out->values[i].m_abyValue.copy(), hex(want[i].bytes)) << i;
        EXPECT_EQ(out->metadata[i].m_uCookedDataType, want[i].type) << i;
        // Setting the lowest bit of the code marks the type as nullable.
        EXPECT_EQ(out->metadata[i].m_uNullableDataType, want[i].type | 1) << i;
        EXPECT_EQ(out->metadata[i].m_uByteCount, want[i].byteCount) << i;
    }
}

TEST(BindRow, LargeValuesAreDeferredUnderConsecutiveTokens) {
    FakeRequest r;
    // The limits are the last inline sizes: 32000 bytes for text and 64000 for binary data, and
    // one byte more is deferred. JSON and XML texts get deferred types of their own instead of
    // CLOB.
    std::vector<Value> row{std::string(32000, 'a'), std::string(32001, 'b'), Bytes(64000, 1), Bytes(64001, 2),
                           typed(NewVellamarValueJson(std::string(32001, '{'))), typed(NewVellamarValueXml(std::string(32001, '<')))};
    auto out = validateBindValues(r, row);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->values[0].m_uCookedDataType, TYPE_VARCHAR);
    EXPECT_EQ(out->values[1].m_uCookedDataType, TYPE_CLOB_DEFERRED);
    // Inline values use no token, so the second parameter holds token 1 and the fourth holds token
    // 2.
    EXPECT_EQ(out->values[1].m_abyValue.copy(), hex("00 00 00 01"));
    EXPECT_EQ(out->values[2].m_uCookedDataType, TYPE_VARBYTE);
    EXPECT_EQ(out->values[3].m_uCookedDataType, TYPE_BLOB_DEFERRED);
    EXPECT_EQ(out->values[3].m_abyValue.copy(), hex("00 00 00 02"));
    EXPECT_EQ(out->values[4].m_uCookedDataType, TYPE_JSON_DEFERRED);
    EXPECT_EQ(out->values[5].m_uCookedDataType, TYPE_XML_DEFERRED);
    EXPECT_EQ(out->metadata[1].m_uByteCount, 2097088000u);
    // The declared size depends on the deferred type: JSON has a smaller one than CLOB, whatever
    // the length of the text.
    EXPECT_EQ(out->metadata[4].m_uByteCount, 16776192u);
    EXPECT_EQ(r.lobs[1]->size(), 32001u);
    EXPECT_EQ(r.lobs[2]->size(), 64001u);
    EXPECT_EQ(r.lobs.size(), 4u);
}

TEST(BindRow, WithoutStatementInfoDatesTimesAndIntervalsGoAsText) {
    FakeRequest r;
    // Without StatementInfo the time, the timestamp and the ANSI date fall back to VARCHAR with
    // their text unchanged. The date in integer form keeps its type.
    r.sip = false;
    std::vector<Value> row{typed(NewVellamarValueTime("12:34:56")), typed(newVellamarBoundNull(TYPE_TIMESTAMP, 0, 0, 0, 0)),
                           typed(ParseVellamarValueDateInteger("2020-01-02")), typed(NewVellamarValueDateANSI("2020-01-02"))};
    auto out = validateBindValues(r, row);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->values[0].m_uCookedDataType, TYPE_VARCHAR);
    EXPECT_EQ(out->values[0].m_abyValue.text(), "12:34:56");
    EXPECT_EQ(out->values[1].m_uCookedDataType, TYPE_VARCHAR);
    EXPECT_FALSE(out->values[1].m_bPresent);
    // As a VARCHAR the NULL timestamp has length 0, since no type is left that would give it a
    // width.
    EXPECT_EQ(out->values[1].m_uByteCount, 0u);
    EXPECT_EQ(out->values[2].m_uCookedDataType, TYPE_DATE_INTEGER);
    EXPECT_EQ(out->values[3].m_uCookedDataType, TYPE_VARCHAR);
    r.sip = true;
    // Binding the same row again gives the native types, which also shows that the first call
    // changed only its result and not the caller's values.
    out = validateBindValues(r, row);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->values[0].m_uCookedDataType, TYPE_TIME);
    EXPECT_EQ(out->values[3].m_uCookedDataType, TYPE_DATE_ANSI);
}

TEST(BindRow, RefusalsCarryTheirTexts) {
    struct Case {
        const char* name;
        std::vector<Value> row;
        const char* text;
        const char* cause;
    };
    // Limits differ by type. A LONG VARCHAR above its limit is refused and not deferred as a
    // string would be. Three bytes is no DECIMAL width, and "12:34:567" has nine characters, a
    // length that no valid time has. Code 516 is accepted as a forced type but not as a value's
    // own type.
    const Case cases[] = {
        {"kind", {int32_t{1}, true}, "Parameter 2 is unexpected native data type bool", nullptr},
        {"time kind", {sqlaccess::Time{}}, "Parameter 1 is unexpected native data type time.Time", nullptr},
        {"invalid", {typed(ParseVellamarValueNumber("abc"))}, "Parameter 1 is an invalid value", "Invalid decimal value abc"},
        {"unsupported", {typed(newVellamarValue(TYPE_BLOB, 0, Bytes{1}))}, "Parameter 1 has unsupported SQL data type BLOB 400",
         nullptr},
        {"dataset", {typed(newVellamarValue(516, 0, Bytes{1}))},
         "Parameter 1 has unsupported SQL data type DATASET STORAGE FORMAT CSV 516", nullptr},
        {"too large", {typed(NewVellamarValueLongVarchar(std::string(65536, 'x')))},
         "Parameter 1 SQL data type LONG VARCHAR 456 length 65536 is too large", nullptr},
        {"number", {typed(NewVellamarValueNumber(ByteView(Bytes(20, 1))))},
         "Parameter 1 SQL data type NUMBER 604 length 20 is too large", nullptr},
        {"decimal", {typed(NewVellamarValueDecimal(ByteView(Bytes(3, 1)), 0))},
         "Parameter 1 SQL data type DECIMAL 484 invalid length 3", nullptr},
        {"time", {typed(NewVellamarValueTime("12:34:567"))}, "Parameter 1 SQL data type TIME 760 invalid length 9", nullptr},
    };
    for (const auto& c : cases) {
        FakeRequest r;
        auto out = validateBindValues(r, c.row);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(message(out.error()), c.text) << c.name;
        // Only a value that failed to parse has a cause. The failure travels inside the value and
        // comes out here, when the row is bound.
        if (c.cause) {
            EXPECT_NE(out.error().text().find(std::string("Caused by ") + c.cause), std::string::npos) << out.error().text();
        }
    }
    FakeRequest r;
    // One value too many: 65535 is the largest count that passes, as the same row shows once it is
    // shorter by one.
    std::vector<Value> many(65536, int32_t{1});
    auto out = validateBindValues(r, many);
    ASSERT_FALSE(out);
    EXPECT_EQ(message(out.error()), "Too many bound parameter values: 65536");
    many.pop_back();
    EXPECT_TRUE(validateBindValues(r, many));
}

TEST(BindRow, TimesOfEveryAllowedLengthPass) {
    // Lengths of 8, 10 and 15 characters. Nine is left out on purpose, because a point without a
    // digit behind it is no valid time.
    for (const char* t : {"12:34:56", "12:34:56.1", "12:34:56.123456"}) {
        FakeRequest r;
        std::vector<Value> row{typed(NewVellamarValueTime(t))};
        EXPECT_TRUE(validateBindValues(r, row)) << t;
    }
}

// Each call merges one value into an entry that may already describe earlier rows. Sizes,
// precision and scale grow to the largest seen and never shrink, so the finished entry covers the
// rows before it whatever their order.
TEST(BindMetadata, EntriesOnlyGrow) {
    FakeRequest r;
    const escParamDataTypeMetadata none{};
    bindMetadata m;
    setBindMetadata(r, NewVellamarValueVarchar("abc"), m, none);
    setBindMetadata(r, NewVellamarValueVarchar("abcdefghij"), m, none);
    setBindMetadata(r, NewVellamarValueVarchar("a"), m, none);
    EXPECT_EQ(m.m_uByteCount, 10u);
    // A forced length counts like one more value: 100 wins over the ten bytes seen so far,
    // although the text has just one.
    setBindMetadata(r, NewVellamarValueVarchar("a"), m, forcedType(TYPE_VARCHAR, 100));
    EXPECT_EQ(m.m_uByteCount, 100u);

    bindMetadata n;
    setBindMetadata(r, newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0), n, none);
    EXPECT_EQ(n.m_uCookedDataType, TYPE_VARCHAR);
    EXPECT_EQ(n.m_uNullableDataType, TYPE_VARCHAR | 1);
    EXPECT_EQ(n.m_uByteCount, 0u);

    bindMetadata lv;
    setBindMetadata(r, NewVellamarValueLongVarchar("0123456789"), lv, none);
    // A LONG VARCHAR is described with a fixed size and not with its ten bytes.
    EXPECT_EQ(lv.m_uByteCount, 32000u);

    bindMetadata d;
    for (size_t width : {1u, 2u, 4u, 8u, 16u}) {
        bindMetadata one;
        setBindMetadata(r, NewVellamarValueDecimal(ByteView(Bytes(width, 0)), 1), one, none);
        // The largest number of full decimal digits for each width: one signed byte ends at 127,
        // so only two digits always fit.
        EXPECT_EQ(one.m_uPrecision, width == 1 ? 2 : width == 2 ? 4 : width == 4 ? 9 : width == 8 ? 18 : 38);
    }
    // Width and scale grow apart from each other: the first value gives scale 3 and the second
    // gives eight bytes, so the entry ends with a pair that neither value had.
    setBindMetadata(r, NewVellamarValueDecimal(ByteView(Bytes(2, 0)), 3), d, none);
    setBindMetadata(r, NewVellamarValueDecimal(ByteView(Bytes(8, 0)), 1), d, none);
    EXPECT_EQ(d.m_uPrecision, 18);
    EXPECT_EQ(d.m_uByteCount, 8u);
    EXPECT_EQ(d.m_uScale, 3);

    bindMetadata num;
    // A NUMBER gets the same size, precision and scale in its description however short the value
    // is; here it is a single digit.
    setBindMetadata(r, ParseVellamarValueNumber("1"), num, none);
    EXPECT_EQ(num.m_uByteCount, 19u);
    EXPECT_EQ(num.m_uPrecision, 128);
    EXPECT_EQ(num.m_uScale, 128);

    bindMetadata time;
    setBindMetadata(r, NewVellamarValueTime("12:34:56.123456"), time, none);
    EXPECT_EQ(time.m_uPrecision, 15);
    EXPECT_EQ(time.m_uScale, 6);

    bindMetadata period;
    // The text has 51 characters, so the 24 of the description is not a text length as it is for a
    // time.
    setBindMetadata(r, ParseVellamarValuePeriodTimestampWithTimeZone("2020-01-01 00:00:00+00:00,2020-01-02 00:00:00+00:00"),
                    period, none);
    EXPECT_EQ(period.m_uByteCount, 24u);
    EXPECT_EQ(period.m_uPrecision, 24);

    // An interval's digits and scale come from its text, but only StatementInfo can carry them.
    for (bool sip : {true, false}) {
        r.sip = sip;
        bindMetadata a, b;
        // The first character is the place of the sign, so one digit is left for the days. The
        // second text has the same days but six fraction digits, which changes the scale alone.
        setBindMetadata(r, newVellamarValue(TYPE_INTERVAL_DAY_TO_SECOND, 0, text(" 1 10:20:30")), a, none);
        setBindMetadata(r, newVellamarValue(TYPE_INTERVAL_DAY_TO_SECOND, 0, text(" 1 10:20:30.123456")), b, none);
        EXPECT_EQ(a.m_uIntervalDigits, sip ? 1 : 0);
        EXPECT_EQ(a.m_uScale, 0);
        EXPECT_EQ(b.m_uIntervalDigits, sip ? 1 : 0);
        EXPECT_EQ(b.m_uScale, sip ? 6 : 0);
    }

    bindMetadata kept;
    // The first value fixes the type and later ones only widen the entry, so BIGINT stays with a
    // length of 40. Nothing here refuses the mix: rows of different types have to be turned away
    // before, as the batch operation does.
    setBindMetadata(r, NewVellamarValueBigint(1), kept, none);
    setBindMetadata(r, NewVellamarValueVarchar(std::string(40, 'x')), kept, none);
    EXPECT_EQ(kept.m_uCookedDataType, TYPE_BIGINT);
    EXPECT_EQ(kept.m_uByteCount, 40u);
}

}  // namespace
}  // namespace vellamar::driver
