// Decoding of result rows into typed and plain values.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/core/wire.hpp"
#include "unit/results/row_cases.hpp"

namespace vellamar::driver {
namespace {

using sqlaccess::Value;

// Adds a database and an object name to the columns that the shared helper makes. The CSV export
// refusal further down quotes them as db.tab in its message, so changing either name here breaks
// that expected text.
columnMetadata col(uint16_t cooked, uint64_t byteCount = 0, uint8_t scale = 0) {
    columnMetadata c = rowcases::col(cooked, byteCount, scale);
    c.M_sDatabaseName = "db";
    c.M_sObjectName = "tab";
    return c;
}

// Keeps the buffer next to the slots because typed values are views into it: the buffer must live
// as long as the slots are read, and tests compare a view's address with the buffer's.
struct Decoded {
    Status status;
    std::vector<Value> slots;
    SharedBytes buffer;
};

// Copies the row into a shared buffer, makes one slot per column and decodes the whole buffer from
// offset 0. The status is handed back unchecked, so a test of a failing row can still look at the
// slots filled before the failure. Without options the values come out in their plain form.
Decoded decode(const Bytes& row, const std::vector<columnMetadata>& cols, const RowDecodeOptions& opts = {}) {
    Decoded d;
    d.buffer = std::make_shared<const Bytes>(row);
    d.slots.resize(cols.size());
    d.status = decodeRow(d.buffer, 0, row.size(), cols, d.slots, opts);
    return d;
}

// A slot without a typed value records a test failure and yields an empty static value, so the
// caller's next member access does not go through a null pointer. The reference otherwise points
// at what the slot holds, so the Decoded must outlive it. An index past the slots throws from
// at().
const VellamarValue& typedAt(const Decoded& d, size_t i) {
    const VellamarValue* v = typedResultValue(d.slots.at(i));
    EXPECT_NE(v, nullptr) << "slot " << i;
    static const VellamarValue none;
    return v ? *v : none;
}

// Only the typed flag differs from the defaults. Tests that need more, such as an export path, set
// it on the copy they get.
RowDecodeOptions typedOpts() {
    RowDecodeOptions o;
    o.m_bVellamarValues = true;
    return o;
}

// A record must hold exactly the values its metadata declares: a damaged length prefix shifts
// every later field and leaves bytes over, an extra value does too, and a record for a result
// without columns has nothing to be read as.
TEST(RowDecode, RecordsThatDoNotFitTheirColumnsFail) {
    const std::vector<columnMetadata> intVarcharInt = {col(496, 4), col(448, 20), col(496, 4)};
    struct Case {
        const char* name;
        Bytes row;
        std::vector<columnMetadata> cols;
        const char* text;
    };
    // In the first case the length of the VARCHAR is 0 instead of 2. The decoder takes 1 indicator
    // byte, 4 for the INTEGER and 2 for the length, then reads 'a', 'b', 0, 0 as the last INTEGER.
    // That makes 11 of 13 bytes, and the 2 left over are the only sign of the damage.
    const Case cases[] = {
        {"zeroed length prefix", {0, 0, 0, 0, 7, 0, 0, 'a', 'b', 0, 0, 0, 9}, intVarcharInt, "2 of its 13 bytes remain after the last of its 3"},
        {"one value too many", {0, 0, 0, 0, 1, 0, 0, 0, 2}, {col(496, 4)}, "4 of its 9 bytes remain"},
        {"trailing byte", {0, 0, 0, 0, 1, 0xFF}, {col(496, 4)}, "1 of its 6 bytes remain"},
        {"no columns declared", {0, 0, 0, 0, 1}, {}, "the column metadata declares no columns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode(c.row, c.cols);
        ASSERT_FALSE(d.status);
        EXPECT_NE(d.status.error().text().find(c.text), std::string::npos) << d.status.error().text();
    }
    // The same record with its length intact is exactly used up.
    auto good = decode({0, 0, 0, 0, 7, 0, 2, 'a', 'b', 0, 0, 0, 9}, intVarcharInt);
    // The streamed error text is evaluated only if the assertion fails, so error() is not called
    // on a status that holds success. The same pattern is used throughout these tests.
    ASSERT_TRUE(good.status) << good.status.error().text();
    EXPECT_EQ(good.slots[1], Value(std::string("ab")));
    EXPECT_EQ(good.slots[2], Value(int32_t{9}));
}

TEST(RowDecode, IntegerNullVarcharDecimal) {
    const std::vector<columnMetadata> cols = {col(496, 4), col(448, 20), col(484, 4, 2)};
    // The indicator 0x40 has its second highest bit set, which marks column 2 as NULL. Bytes 1 to
    // 4 hold 7, bytes 5 and 6 are the length field that the NULL VARCHAR still occupies, and
    // 0x3039 is 12345, which scale 2 turns into 123.45.
    const Bytes row = {0x40, 0, 0, 0, 7, 0, 0, 0, 0, 0x30, 0x39};
    auto plain = decode(row, cols);
    ASSERT_TRUE(plain.status) << plain.status.error().text();
    EXPECT_EQ(plain.slots[0], Value(int32_t{7}));
    EXPECT_EQ(plain.slots[1], Value(sqlaccess::Null{}));
    EXPECT_EQ(plain.slots[2], Value(std::string("123.45")));

    auto typed = decode(row, cols, typedOpts());
    ASSERT_TRUE(typed.status);
    const VellamarValue& dec = typedAt(typed, 2);
    EXPECT_TRUE(dec.m_bPresent);
    EXPECT_EQ(dec.m_uCookedDataType, 484);
    EXPECT_EQ(dec.m_uScale, 2);
    EXPECT_EQ(dec.m_abyValue.size(), 4u);
    // The count stays 0 for a present value, whose size is that of its bytes. A NULL of a
    // fixed-width type has no bytes to measure and carries the column's width here instead, as the
    // interval test below shows.
    EXPECT_EQ(dec.m_uByteCount, 0u);
    const VellamarValue& null = typedAt(typed, 1);
    EXPECT_FALSE(null.m_bPresent);
    EXPECT_EQ(null.m_uCookedDataType, 448);
    // Offset 7 is 1 indicator byte, 4 bytes of INTEGER and the 2 length bytes of the NULL VARCHAR.
    EXPECT_EQ(null.m_uByteCount, 0u);  // a length-prefixed type has no fixed size
    // Values are views into the received bytes, not copies.
    EXPECT_EQ(dec.m_abyValue.data(), typed.buffer->data() + 7);
}

TEST(RowDecode, NullInlineLobSkipsExactlyItsLengthField) {
    const std::vector<columnMetadata> cols = {col(416), col(496, 4)};
    // The eight 0xFF bytes would be an impossible length if they were read as one. For a NULL they
    // are stepped over without being used, so the INTEGER starts at byte 9 and 0, 0, 1, 0 gives
    // 256.
    const Bytes row = {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0};
    auto d = decode(row, cols);
    ASSERT_TRUE(d.status) << d.status.error().text();
    EXPECT_EQ(d.slots[0], Value(sqlaccess::Null{}));
    EXPECT_EQ(d.slots[1], Value(int32_t{256}));
}

TEST(RowDecode, NullIntervalKeepsScaleAndWidth) {
    const std::vector<columnMetadata> cols = {col(800, 16, 6)};
    const Bytes text = {' ', '1', '2', ' ', '0', '1', ':', '0', '2', ':', '0', '3', '.', '0', '0', '0'};
    Bytes nullRow = {0x80};
    // A NULL in a fixed-width column still takes its full 16 bytes in the row. The filler is no
    // interval text, so decoding succeeds only if these bytes are skipped and not interpreted.
    nullRow.insert(nullRow.end(), 16, 'x');
    auto n = decode(nullRow, cols, typedOpts());
    ASSERT_TRUE(n.status);
    EXPECT_FALSE(typedAt(n, 0).m_bPresent);
    EXPECT_EQ(typedAt(n, 0).m_uScale, 6);
    EXPECT_EQ(typedAt(n, 0).m_uByteCount, 16u);
    // The accessor has to report the column's width even though a NULL holds no bytes.
    EXPECT_EQ(typedAt(n, 0).ByteCount(), 16u);

    Bytes row = {0x00};
    row.insert(row.end(), text.begin(), text.end());
    auto p = decode(row, cols, typedOpts());
    ASSERT_TRUE(p.status);
    EXPECT_TRUE(typedAt(p, 0).m_bPresent);
    // A present interval reports scale 0 although its column says 6, because its text already
    // contains the fraction. Only the NULL above carries the column's scale.
    EXPECT_EQ(typedAt(p, 0).m_uScale, 0);
    auto plain = decode(row, cols);
    // The text is passed on as it was sent, with its leading blank kept.
    EXPECT_EQ(plain.slots[0], Value(std::string(" 12 01:02:03.000")));
}

TEST(RowDecode, NullScaleByType) {
    // Types whose NULL keeps the column scale, and some that do not.
    const std::pair<columnMetadata, uint8_t> cases[] = {
        {col(484, 8, 3), 3},  {col(812, 10, 3), 3}, {col(820, 10, 3), 3}, {col(824, 8, 3), 3},
        {col(836, 12, 3), 3}, {col(840, 16, 3), 3}, {col(844, 20, 3), 3}, {col(848, 24, 3), 3},
        {col(764, 26, 3), 0}, {col(760, 15, 3), 0}, {col(808, 6, 3), 0},
    };
    for (const auto& [c, scale] : cases) {
        // What a NULL occupies depends on the type. One with a length prefix sends just the
        // prefix, two zero bytes for the types listed here, while the others send their full
        // column width. A wrong choice leaves bytes over or cuts the row short, and the decode
        // fails.
        const bool prefixed = dataTypeInfo(c.M_uCookedDataType).prefixByteCount != 0;
        Bytes row = {0x80};
        if (prefixed) row.insert(row.end(), {0, 0});
        else row.insert(row.end(), static_cast<size_t>(c.M_uByteCount), 0);
        auto d = decode(row, {c}, typedOpts());
        ASSERT_TRUE(d.status) << c.M_uCookedDataType;
        EXPECT_EQ(typedAt(d, 0).m_uScale, scale) << c.M_uCookedDataType;
        // The column's width is recorded only for types that have a fixed one. A prefixed type
        // gives 0, whatever byte count its column declares.
        EXPECT_EQ(typedAt(d, 0).m_uByteCount, prefixed ? 0 : c.M_uByteCount) << c.M_uCookedDataType;
    }
}

TEST(RowDecode, NineColumnsUseTwoIndicatorBytes) {
    std::vector<columnMetadata> cols(9, col(500, 2));
    // Indicator bits run from the highest bit down, one per column, so the ninth column is the
    // highest bit of the second byte, 0x80. Its two bytes 0xAA 0xBB are still in the row and must
    // be skipped: 2 indicator bytes and 9 times 2 make the 20 bytes.
    const Bytes row = {0x00, 0x80, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0xAA, 0xBB};
    auto d = decode(row, cols);
    ASSERT_TRUE(d.status);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(d.slots[i], Value(static_cast<int16_t>(i + 1)));
    EXPECT_EQ(d.slots[8], Value(sqlaccess::Null{}));
    // Even without columns a row has one indicator byte, where rounding 0 / 8 up would give none.
    // Beyond that each started group of eight adds a byte, so 17 columns need 3.
    EXPECT_EQ(nullIndicatorByteCount(0), 1u);
    EXPECT_EQ(nullIndicatorByteCount(8), 1u);
    EXPECT_EQ(nullIndicatorByteCount(9), 2u);
    EXPECT_EQ(nullIndicatorByteCount(17), 3u);
}

TEST(RowDecode, UndecodableTypesFailNullOrNot) {
    for (uint16_t cooked : {404, 412, 420, 428, 440, 464, 468, 472, 504, 508, 512, 516, 856, 888, 999}) {
        // The type is refused before the indicator matters: marking the column as NULL does not
        // make the row decodable.
        for (uint8_t indicator : {0x00, 0x80}) {
            std::vector<Value> slots(2);
            // There are bytes for the first column only. A decoder that skipped the unknown type
            // would then fail at the INTEGER, so the test checks that the message names column 1
            // and its type, not merely that the row fails.
            auto buf = std::make_shared<const Bytes>(Bytes{indicator, 0, 0, 0, 0});
            const std::vector<columnMetadata> cols = {col(cooked, 4), col(496, 4)};
            auto st = decodeRow(buf, 0, buf->size(), cols, slots, {});
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().text().find("[Vellamar SQL Driver] Column 1 unsupported data type " +
                                             std::to_string(cooked)),
                      std::string::npos);
        }
    }
}

// Every decodable type with its wire form, its plain value and the scale of its typed value.
TEST(RowDecode, EveryTypeTypedAndPlain) {
    // The expected values are built as the exact alternative that the slot must hold. Equality
    // therefore tells text from bytes as well as comparing the content, which is how a BYTE type
    // delivered as text would be caught.
    auto s = [](const char* t) { return Value(std::string(t)); };
    auto b = [](Bytes x) { return Value(std::move(x)); };
    // The wire bytes leave out the indicator, which the loop puts in front, but include the length
    // prefix where the type has one.
    struct Case {
        columnMetadata c;
        Bytes wire;
        Value plain;
        uint8_t typedScale;
    };
    // Some of the encodings, worked out: the DATE 0x00133E9E is 1261214, and adding 19000000 gives
    // 20261214, so 2026-12-14. The NUMBER has a length of 3, a two-byte scale of 2 and the byte
    // 0x7B, 123, giving 1.23. The DECIMAL 0xF6 is -10, at scale 1 the text -1.0. Each bound of
    // type 836 is four bytes of seconds, then hour and minute. Type 452 keeps its trailing blanks,
    // and the large object types have an eight-byte length.
    const Case cases[] = {
        {col(448, 10), {0, 3, 'a', 'b', 'c'}, s("abc"), 0},
        {col(456, 10), {0, 2, 'h', 'i'}, s("hi"), 0},
        {col(452, 4), {'a', 'b', ' ', ' '}, s("ab  "), 0},
        {col(408, 10), {0, 2, 1, 2}, b({1, 2}), 0},
        {col(424, 10), {0, 2, 3, 4}, b({3, 4}), 0},
        {col(860, 10), {0, 1, 5}, b({5}), 0},
        {col(884, 10), {0, 1, 6}, b({6}), 0},
        {col(688, 10), {0, 3, 0xDE, 0xAD, 0x00}, b({0xDE, 0xAD, 0x00}), 0},
        {col(696, 10), {0, 1, 0xFF}, b({0xFF}), 0},
        {col(692, 2), {0xCA, 0xFE}, b({0xCA, 0xFE}), 0},
        {col(400), {0, 0, 0, 0, 0, 0, 0, 2, 0xB1, 0xB2}, b({0xB1, 0xB2}), 0},
        {col(416), {0, 0, 0, 0, 0, 0, 0, 3, 'x', 'y', 'z'}, s("xyz"), 0},
        {col(852), {0, 0, 0, 0, 0, 0, 0, 4, '<', 'a', '/', '>'}, s("<a/>"), 0},
        {col(880), {0, 0, 0, 0, 0, 0, 0, 2, '{', '}'}, s("{}"), 0},
        {col(480, 8), {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, Value(1.5), 0},
        {col(496, 4), {0xFF, 0xFF, 0xFF, 0xFE}, Value(int32_t{-2}), 0},
        {col(500, 2), {0x80, 0x00}, Value(int16_t{-32768}), 0},
        {col(600, 8), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Value(int64_t{9223372036854775807}), 0},
        {col(756, 1), {0x80}, Value(int8_t{-128}), 0},
        {col(752, 4), {0x00, 0x13, 0x3E, 0x9E}, s("2026-12-14"), 0},
        {col(748, 10), {'2', '0', '2', '6', '-', '1', '2', '-', '1', '4'}, s("2026-12-14"), 0},
        {col(760, 8, 0), {'1', '2', ':', '3', '4', ':', '5', '6'}, s("12:34:56"), 0},
        {col(764, 19, 0), {'2', '0', '2', '6', '-', '1', '2', '-', '1', '4', ' ', '1', '2', ':', '3', '4', ':', '5', '6'},
         s("2026-12-14 12:34:56"), 0},
        {col(776, 4), {' ', ' ', '1', '2'}, s("  12"), 0},
        {col(604), {3, 0x00, 0x02, 0x7B}, s("1.23"), 0},
        {col(484, 1, 1), {0xF6}, s("-1.0"), 1},
        {col(832, 8), {0x00, 0x13, 0x3E, 0x9E, 0x00, 0x13, 0x3E, 0x9F}, s("2026-12-14,2026-12-15"), 0},
        {col(836, 12, 0), {0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 3, 4}, s("01:02:00,03:04:00"), 0},
        {col(844, 20, 6), {0, 0}, s(""), 6},
    };
    for (const auto& c : cases) {
        Bytes row = {0x00};
        row.insert(row.end(), c.wire.begin(), c.wire.end());
        auto plain = decode(row, {c.c});
        ASSERT_TRUE(plain.status) << c.c.M_uCookedDataType << " " << plain.status.error().text();
        EXPECT_EQ(plain.slots[0], c.plain) << c.c.M_uCookedDataType;
        auto typed = decode(row, {c.c}, typedOpts());
        ASSERT_TRUE(typed.status) << c.c.M_uCookedDataType;
        const VellamarValue& v = typedAt(typed, 0);
        EXPECT_TRUE(v.m_bPresent);
        EXPECT_EQ(v.m_uCookedDataType, c.c.M_uCookedDataType);
        EXPECT_EQ(v.m_uScale, c.typedScale) << c.c.M_uCookedDataType;
    }
}

TEST(RowDecode, DecimalsOfEveryWidth) {
    // Values are big-endian two's complement in 1, 2, 4, 8 or 16 bytes. 0xFFFFFFFB is -5, which at
    // scale 2 becomes -.05: zeros fill the places after the point, but none is written before it.
    // The lowest 8-byte value is included because its magnitude does not fit a signed 64-bit
    // integer.
    struct Case {
        Bytes wire;
        uint8_t scale;
        std::string text;
    } cases[] = {
        {{0x7B}, 2, "1.23"},
        {{0x85}, 0, "-123"},
        {{0x30, 0x39}, 2, "123.45"},
        {{0xFF, 0xFF, 0xFF, 0xFB}, 2, "-.05"},
        {{0x00, 0x00, 0x00, 0x00, 0x49, 0x96, 0x02, 0xD2}, 4, "123456.7890"},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, 0, "-9223372036854775808"},
        // 10^38 - 1, the widest DECIMAL.
        {{0x4B, 0x3B, 0x4C, 0xA8, 0x5A, 0x86, 0xC4, 0x7A, 0x09, 0x8A, 0x22, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF}, 38,
         ".99999999999999999999999999999999999999"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, "1"},
    };
    for (const auto& c : cases) {
        Bytes row = {0x00};
        row.insert(row.end(), c.wire.begin(), c.wire.end());
        // The column's byte count is taken from the wire bytes, since it is the width that tells
        // the decoder how many bytes to read and where the sign bit is.
        auto d = decode(row, {col(484, c.wire.size(), c.scale)});
        ASSERT_TRUE(d.status);
        EXPECT_EQ(d.slots[0], Value(c.text)) << c.wire.size();
        auto t = decode(row, {col(484, c.wire.size(), c.scale)}, typedOpts());
        EXPECT_EQ(typedAt(t, 0).m_abyValue.size(), c.wire.size());
        EXPECT_EQ(typedAt(t, 0).m_uScale, c.scale);
    }
}

TEST(RowDecode, LengthsAtTheirLimits) {
    // Empty and maximum 2-byte lengths.
    {
        // A length of zero is a present, empty value and must not turn into a NULL. The typed form
        // shows this by its flag, the plain form by an empty string.
        Bytes row = {0x00, 0x00, 0x00};
        auto d = decode(row, {col(448, 10)}, typedOpts());
        ASSERT_TRUE(d.status);
        EXPECT_TRUE(typedAt(d, 0).m_bPresent);
        EXPECT_EQ(typedAt(d, 0).m_abyValue.size(), 0u);
        EXPECT_EQ(decode(row, {col(448, 10)}).slots[0], Value(std::string()));
    }
    {
        Bytes row = {0x00, 0xFF, 0xFF};
        row.insert(row.end(), 65535, 'q');
        auto d = decode(row, {col(448, 65535)});
        ASSERT_TRUE(d.status);
        EXPECT_EQ(std::get<std::string>(d.slots[0]).size(), 65535u);
        // With one byte gone, the length of 65535 reaches past the end of the row. The decoder
        // must refuse it and not deliver a shorter string.
        row.pop_back();
        EXPECT_FALSE(decode(row, {col(448, 65535)}).status);
    }
    // NUMBER with a 1-byte length of 255.
    {
        Bytes row = {0x00, 0xFF};
        // The length of 255 counts the two scale bytes as well as the number. With 254 bytes the
        // row ends one short and fails; the zero added next completes it, and a number made of
        // zeros alone is accepted.
        row.insert(row.end(), 254, 0);
        EXPECT_FALSE(decode(row, {col(604)}).status);
        row.push_back(0);
        EXPECT_TRUE(decode(row, {col(604)}).status);
    }
}

TEST(RowDecode, MalformedRowsFailClearly) {
    // The length of all 0xFF bytes guards against overflow. The value would start at offset 9, and
    // 9 plus 2^64 - 1 wraps round to 8, which lies inside the 10-byte row. A length therefore has
    // to be compared with the bytes that remain, not added to the offset first. In the NULL BIGINT
    // case the 8 skipped bytes leave a single byte for the INTEGER.
    struct Case {
        const char* what;
        std::vector<columnMetadata> cols;
        Bytes row;
    } cases[] = {
        {"no indicator byte", {col(496, 4)}, {}},
        {"nine columns, one indicator byte", std::vector<columnMetadata>(9, col(756, 1)), {0x00}},
        {"fixed column cut short", {col(496, 4)}, {0x00, 0, 0, 0}},
        {"prefix cut short", {col(448, 4)}, {0x00, 0}},
        {"prefix beyond the row", {col(448, 4)}, {0x00, 0, 5, 'a'}},
        {"huge inline lob length", {col(400)}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
        {"null lob without its length field", {col(416)}, {0x80, 0, 0, 0}},
        {"null fixed column still occupies its width", {col(600, 8), col(496, 4)}, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"byte count beyond the row", {col(692, 1ull << 62)}, {0x00, 1, 2}},
    };
    for (const auto& c : cases) {
        auto d = decode(c.row, c.cols);
        ASSERT_FALSE(d.status) << c.what;
        EXPECT_NE(d.status.error().text().find("[Vellamar SQL Driver] Malformed row"), std::string::npos)
            << c.what << ": " << d.status.error().text();
    }
}

TEST(RowDecode, SlotsBeforeAFailureKeepTheirValues) {
    const std::vector<columnMetadata> cols = {col(496, 4), col(468, 2)};
    // Type 468 cannot be decoded, so the row fails at column 2 after slot 0 was written. Slots are
    // filled as the columns are read and are not cleared on failure, so a caller has to go by the
    // status and not by what the slots contain.
    auto d = decode({0x00, 0, 0, 0, 9, 0, 0}, cols);
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.slots[0], Value(int32_t{9}));
}

TEST(RowDecode, RowInsideALargerMessage) {
    // The row is a window of the received message; values point into it.
    auto msg = std::make_shared<const Bytes>(Bytes{0xAA, 0xAA, 0x00, 0, 0, 0, 5, 0xBB});
    std::vector<Value> slots(1);
    const std::vector<columnMetadata> cols = {col(496, 4)};
    // The window covers bytes 2 to 6 of the message. The view starts at byte 3, after the two
    // foreign bytes and the row's own indicator.
    ASSERT_TRUE(decodeRow(msg, 2, 5, cols, slots, typedOpts()));
    EXPECT_EQ(typedResultValue(slots[0])->m_abyValue.data(), msg->data() + 3);
    EXPECT_FALSE(decodeRow(msg, 2, 4, cols, slots, {}));    // the window ends inside the column
    // 6 + 5 is 11, past the 8 bytes of the message, although the offset itself is inside it.
    EXPECT_FALSE(decodeRow(msg, 6, 5, cols, slots, {}));    // the window leaves the message
    // An offset beyond the end is refused even for an empty window, so the start is checked as
    // well as the length.
    EXPECT_FALSE(decodeRow(msg, 9, 0, cols, slots, {}));
    // One column and no slot to put it in: the call has to fail before it writes outside the span.
    std::vector<Value> tooFew;
    EXPECT_FALSE(decodeRow(msg, 2, 5, cols, tooFew, {}));
}

TEST(RowDecode, ShortFixedValueFailsInPlainForm) {
    // Metadata that gives an INTEGER only 2 bytes: the typed value keeps them, the plain one fails.
    const std::vector<columnMetadata> cols = {col(496, 2)};
    EXPECT_TRUE(decode({0x00, 1, 2}, cols, typedOpts()).status);
    // The plain form has to build a 32-bit integer and needs all four bytes for it. A DATE of two
    // bytes behaves differently: the calendar test below expects it to fail in both forms.
    EXPECT_FALSE(decode({0x00, 1, 2}, cols).status);
}

// Gives the raw characters without a length prefix, as the fixed-width date and time columns hold
// them.
Bytes textBytes(std::string_view t) { return Bytes(t.begin(), t.end()); }

// A DATE, TIME or TIMESTAMP that names no day or no time of day was changed on its way: the row
// fails, in the plain and in the typed form, and says which column held what.
TEST(RowDecode, CalendarValuesOutsideTheCalendarFailTheRow) {
    struct Case {
        columnMetadata c;
        Bytes wire;
        const char* text;  // empty: the value is a valid one
    };
    // A DATE on the wire is year * 10000 + month * 100 + day, less 19000000. So 0x0013001E is
    // 1245214, which stands for 20245214, month 52. The limits are tried on both sides: -18989899
    // is 0001-01-01 and valid, while -18999899 falls in year 0; 80991231 is 9999-12-31 and valid,
    // while 81000101 needs a fifth digit for the year. Control characters in a refused text appear
    // escaped in the message, as the case with the byte 1 shows.
    const Case cases[] = {
        {col(752, 4), {0x00, 0x13, 0x3E, 0x9E}, ""},  // 2026-12-14
        {col(752, 4), {0x00, 0x12, 0xEC, 0xA5}, ""},  // 2024-02-29
        {col(752, 4), {0xFE, 0xDE, 0x3C, 0xB5}, ""},  // 0001-01-01
        {col(752, 4), {0x04, 0xD3, 0xD3, 0xFF}, ""},  // 9999-12-31
        {col(752, 4), {0x00, 0x13, 0x00, 0x1E}, "Column 1 value 1245214 (2024-52-14) is not a valid DATE"},
        {col(752, 4), {0x00, 0x12, 0xC4, 0x61}, "Column 1 value 1229921 (2022-99-21) is not a valid DATE"},
        {col(752, 4), {0x00, 0x12, 0xC5, 0x95}, "Column 1 value 1230229 (2023-02-29) is not a valid DATE"},
        {col(752, 4), {0x00, 0x12, 0xC9, 0xE5}, "Column 1 value 1231333 (2023-13-33) is not a valid DATE"},
        {col(752, 4), {0x00, 0x12, 0xC6, 0x40}, "Column 1 value 1230400 (2023-04-00) is not a valid DATE"},
        {col(752, 4), {0xFE, 0xDE, 0x15, 0xA5}, "Column 1 value -18999899 (0000-01-01) is not a valid DATE"},
        {col(752, 4), {0x04, 0xD3, 0xF6, 0xA5}, "Column 1 value 81000101 (10000-01-01) is not a valid DATE"},
        {col(752, 2), {0x01, 0x02}, "Column 1 value of 2 bytes is not a valid DATE"},
        {col(748, 10), textBytes("2023-02-28"), ""},
        {col(748, 10), textBytes("2023-02-29"), "Column 1 value \"2023-02-29\" is not a valid DATE"},
        {col(748, 10), textBytes("2024-49-70"), "Column 1 value \"2024-49-70\" is not a valid DATE"},
        {col(748, 10), textBytes("2024/01/01"), "Column 1 value \"2024/01/01\" is not a valid DATE"},
        {col(760, 8), textBytes("23:59:59"), ""},
        {col(760, 15, 6), textBytes("00:00:00.000001"), ""},
        {col(760, 8), textBytes("24:00:00"), "Column 1 value \"24:00:00\" is not a valid TIME"},
        {col(760, 8), textBytes("12:60:00"), "Column 1 value \"12:60:00\" is not a valid TIME"},
        {col(760, 10, 1), textBytes("12:00:00:5"), "Column 1 value \"12:00:00:5\" is not a valid TIME"},
        {col(760, 10, 1), textBytes("12:00:00.\x01"), "Column 1 value \"12:00:00.\\x01\" is not a valid TIME"},
        {col(764, 19), textBytes("2024-02-29 23:59:59"), ""},
        {col(764, 26, 6), textBytes("2024-12-31 00:00:00.999999"), ""},
        {col(764, 19), textBytes("2024-12-32 00:00:00"), "Column 1 value \"2024-12-32 00:00:00\" is not a valid TIMESTAMP"},
        {col(764, 19), textBytes("2024-12-31T00:00:00"), "Column 1 value \"2024-12-31T00:00:00\" is not a valid TIMESTAMP"},
        {col(768, 14), textBytes("08:15:00+05:30"), ""},
        {col(768, 14), textBytes("08:15:00*05:30"), "Column 1 value \"08:15:00*05:30\" is not a valid TIME WITH TIME ZONE"},
        {col(772, 25), textBytes("2024-01-01 08:15:00-11:00"), ""},
        {col(772, 32, 6), textBytes("2024-01-01 08:15:00.123456+00:00"), ""},
        {col(772, 25), textBytes("2024-01-01 08:15:61-11:00"),
         "Column 1 value \"2024-01-01 08:15:61-11:00\" is not a valid TIMESTAMP WITH TIME ZONE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.c.M_uCookedDataType));
        Bytes row = {0x00};
        row.insert(row.end(), c.wire.begin(), c.wire.end());
        // The typed form is run too because it merely keeps the bytes: without a check of its own
        // it would pass on a date that the plain form refuses.
        for (const auto& opts : {RowDecodeOptions{}, typedOpts()}) {
            auto d = decode(row, {c.c}, opts);
            if (std::string_view(c.text).empty()) {
                EXPECT_TRUE(d.status) << d.status.error().text();
                continue;
            }
            ASSERT_FALSE(d.status);
            EXPECT_NE(d.status.error().text().find(c.text), std::string::npos) << d.status.error().text();
        }
    }
    // A NULL carries no value to be checked, whatever its bytes.
    EXPECT_TRUE(decode({0x80, 0x00, 0x13, 0x00, 0x1E}, {col(752, 4)}).status);
}

TEST(RowDecode, DebugLinePerColumn) {
    RowDecodeOptions o;
    o.log = LogBits{2};
    testing::internal::CaptureStdout();
    auto d = decode({0x40, 0, 0, 0, 1, 0, 0}, {col(496, 4), col(448, 20, 3)}, o);
    // The capture ends before the first assertion, since a failed ASSERT leaves the test at once
    // and would otherwise leave standard output captured for the tests that follow.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(d.status);
    // The length printed is what remains of the row before the column is read: 7 bytes less the
    // indicator make 6, and the INTEGER's 4 bytes leave 2 for the next line. Columns count from 0
    // here, unlike in the error messages, which count from 1. A NULL column gets its line too.
    EXPECT_NE(out.find(" Rows.Next: iColumn=0 uCookedDataType=496 uColumnByteCount=4 uColumnScale=0 bPresent=true "
                       "len(abyColumnValues)=6\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" Rows.Next: iColumn=1 uCookedDataType=448 uColumnByteCount=20 uColumnScale=3 bPresent=false "
                       "len(abyColumnValues)=2\n"),
              std::string::npos)
        << out;
}

TEST(RowDecode, TypedValuesOnlyWithoutExportPath) {
    RowDecodeOptions o = typedOpts();
    // The path alone switches the typed form off, even with the typed flag set and no exporter
    // open.
    o.m_sExportPathName = "/tmp/out.csv";
    auto d = decode({0x00, 0, 0, 0, 3}, {col(496, 4)}, o);
    ASSERT_TRUE(d.status);
    EXPECT_EQ(d.slots[0], Value(int32_t{3}));
}

TEST(RowDecode, CsvExportRefusesBinaryTypes) {
    RowDecodeOptions o;
    o.m_sExportPathName = "/tmp/out.csv";
    o.m_nFileExporterType = 1;
    o.m_fileExporterOpen = true;
    // The INTEGER before the BYTE column can be exported, so the message must name column 2,
    // counted from 1, and not just report that the row was refused.
    auto d = decode({0x00, 0, 0, 0, 1, 0xAB}, {col(496, 4), col(692, 1)}, o);
    ASSERT_FALSE(d.status);
    EXPECT_NE(d.status.error().text().find(
                  "[Error 546] Cannot export result set to file /tmp/out.csv because a data type of BYTE (692) in column "
                  "2 of the selected table db.tab is not supported for CSV exports."),
              std::string::npos)
        << d.status.error().text();
    // A NULL BYTE value is not refused.
    EXPECT_TRUE(decode({0x40, 0, 0, 0, 1, 0xAB}, {col(496, 4), col(692, 1)}, o).status);

    // Locators and varbytes are refused only while the file is open; BLOB and BYTE by kind alone.
    struct Case {
        columnMetadata c;
        Bytes wire;
        bool open;
        bool refused;
    } cases[] = {
        {col(400), {0, 0, 0, 0, 0, 0, 0, 1, 7}, false, true},
        {col(692, 1), {7}, false, true},
        {col(408, 4), {0, 1, 7}, false, false},
        {col(408, 4), {0, 1, 7}, true, true},
        {col(688, 4), {0, 1, 7}, true, true},
        {col(696, 4), {0, 1, 7}, false, false},
    };
    for (const auto& c : cases) {
        // Path and exporter type stay as set above and only the open flag varies. Type 408 appears
        // with both settings, so the flag alone decides whether it is refused.
        RowDecodeOptions oc = o;
        oc.m_fileExporterOpen = c.open;
        Bytes row = {0x00};
        row.insert(row.end(), c.wire.begin(), c.wire.end());
        auto r = decode(row, {c.c}, oc);
        EXPECT_EQ(!r.status, c.refused) << c.c.M_uCookedDataType << " open=" << c.open;
    }
}

TEST(RowDecode, ClobLocatorsResolveToTextWhileExporting) {
    RowDecodeOptions o;
    o.m_sExportPathName = "/tmp/out.csv";
    o.m_nFileExporterType = 1;
    o.m_fileExporterOpen = true;
    std::vector<std::pair<Bytes, uint16_t>> asked;
    o.fetchClob = [&](ByteView locator, uint16_t cooked, size_t index) -> Result<std::string> {
        // The locator is copied because the callback gets only a view, and the list is read after
        // decoding has finished.
        asked.emplace_back(locator.copy(), cooked);
        // The index counts from 0, so this fails the second column, the one of type 860.
        if (index == 1) return fail(Error::fromText("lookup failed"));
        return std::string("text of ") + std::to_string(locator[0]);
    };
    auto d = decode({0x00, 0, 1, 9, 0, 1, 8, 0, 0, 0, 4, 0, 1, 7}, {col(424, 4), col(860, 4), col(496, 4), col(884, 4)}, o);
    // The failing column does not stop the row; the row reports it at the end.
    ASSERT_FALSE(d.status);
    EXPECT_NE(d.status.error().text().find("lookup failed"), std::string::npos);
    EXPECT_EQ(d.slots[0], Value(std::string("text of 9")));
    // The column whose look-up failed is left as an empty string, not as a NULL, so only the
    // status tells it from an empty text.
    EXPECT_EQ(d.slots[1], Value(std::string()));
    EXPECT_EQ(d.slots[2], Value(int32_t{4}));
    EXPECT_EQ(d.slots[3], Value(std::string("text of 7")));
    // Three look-ups for four columns: the INTEGER needs none, and the last locator was still
    // asked for after the second one had failed.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1], (std::pair<Bytes, uint16_t>{{8}, 860}));
}

// A connection that answers "SELECT ?" with the bound value or a scripted row.
class EchoConn : public sqlaccess::DriverConn {
public:
    // Chooses how the next query is answered. A test sets it before each look-up.
    enum class Answer { TypedText, PlainText, NoRow, QueryFails } answer = Answer::TypedText;
    std::string lastText;
    std::vector<Value> lastArgs;
    // Counts result sets made and closed. A query that fails makes none, so equal counters mean
    // that each result set handed out was closed again.
    int opened = 0;
    int closed = 0;
    bool closeFails = false;

    // A result set of one column and at most one row. It refers to the connection for the
    // counters, so the connection must outlive it.
    class Rows : public sqlaccess::DriverRows {
    public:
        Rows(EchoConn& owner, std::optional<Value> v) : m_owner(owner), m_v(std::move(v)) { ++m_owner.opened; }
        std::vector<std::string> columns() override { return {"c"}; }
        std::string columnTypeDatabaseTypeName(size_t) override { return "CLOB"; }
        Length columnTypeLength(size_t) override { return {}; }
        Nullable columnTypeNullable(size_t) override { return {}; }
        PrecisionScale columnTypePrecisionScale(size_t) override { return {}; }
        sqlaccess::ValueKind columnTypeScanType(size_t) override { return sqlaccess::ValueKind::Text; }
        // Hands out the value once and then forgets it, so the second call reports the end of the
        // rows. Without a value, as for NoRow, the first call already does.
        Result<bool> readRow(std::span<Value> dest) override {
            if (!m_v) return false;
            dest[0] = *m_v;
            m_v.reset();
            return true;
        }
        bool hasMoreResultSets() override { return false; }
        Result<bool> advanceResultSet() override { return false; }
        Status close() override {
            // Counted before the scripted failure, so a close that reports an error still counts
            // as a close.
            ++m_owner.closed;
            if (m_owner.closeFails) return fail(Error::fromText("cancel failed"));
            return {};
        }

    private:
        EchoConn& m_owner;
        std::optional<Value> m_v;
    };

    // Preparing and executing both fail, so a look-up succeeds only if it goes through
    // queryContext.
    Result<std::unique_ptr<sqlaccess::DriverStmt>> prepareContext(const Context&, std::string_view) override {
        return fail(Error::fromText("unused"));
    }
    Result<std::unique_ptr<sqlaccess::DriverResult>> execContext(const Context&, std::string_view,
                                                                 std::span<const Value>) override {
        return fail(Error::fromText("unused"));
    }
    Result<std::shared_ptr<sqlaccess::DriverRows>> queryContext(const Context&, std::string_view text,
                                                                std::span<const Value> args) override {
        // Text and arguments are copied because the parameters only refer to the caller's storage,
        // and the test looks at them after the call.
        lastText = std::string(text);
        lastArgs.assign(args.begin(), args.end());
        switch (answer) {
            case Answer::TypedText: {
                const VellamarValue* v = typedResultValue(args[0]);
                // Appends the first byte of the bound locator to the answer, so the text proves
                // that the locator arrived: '!' gives hi!. This needs a typed first argument with
                // at least one byte.
                return std::make_unique<Rows>(*this, makeTypedResultValue(newVellamarValue(416, 0, Bytes{'h', 'i', (uint8_t)v->m_abyValue[0]})));
            }
            case Answer::PlainText: return std::make_unique<Rows>(*this, Value(std::string("plain")));
            case Answer::NoRow: return std::make_unique<Rows>(*this, std::nullopt);
            case Answer::QueryFails: return fail(Error::fromText("query failed"));
        }
        return fail(Error::fromText("unreachable"));
    }
    Status ping(const Context&) override { return {}; }
    Status checkNamedValue(size_t, const Value&) override { return {}; }
    Status close() override { return {}; }
};

TEST(FetchClobForExport, RunsSelectWithTheLocatorBound) {
    EchoConn con;
    auto text = fetchClobForExport(con, ByteView(Bytes{'!', 2}), 424, 0, nullptr);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "hi!");
    // The look-up sits inside another request's rows: no transaction command may run around it.
    EXPECT_EQ(con.lastText, "{fn vellamar_bypass_tx_commands}SELECT ?");
    ASSERT_EQ(con.lastArgs.size(), 1u);
    const VellamarValue* bound = typedResultValue(con.lastArgs[0]);
    ASSERT_NE(bound, nullptr);
    EXPECT_TRUE(bound->m_bPresent);
    EXPECT_EQ(bound->m_uCookedDataType, 424);
    // The temporary Bytes behind the locator ended with the call, so this comparison relies on the
    // bound value keeping bytes of its own.
    EXPECT_EQ(bound->m_abyValue.copy(), (Bytes{'!', 2}));

    con.answer = EchoConn::Answer::PlainText;
    // An answer that comes as a plain string is taken as well as a typed one. If the look-up
    // failed, value_or would give an empty text and the comparison would fail.
    EXPECT_EQ(fetchClobForExport(con, ByteView(Bytes{1}), 860, 0, nullptr).value_or(""), "plain");
    con.answer = EchoConn::Answer::NoRow;
    // Index 2 is reported as column 3. A look-up without a row is an error, not an empty text.
    auto none = fetchClobForExport(con, ByteView(Bytes{1}), 884, 2, nullptr);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text().find("column 3"), std::string::npos);
    con.answer = EchoConn::Answer::QueryFails;
    auto failed = fetchClobForExport(con, ByteView(Bytes{1}), 884, 0, nullptr);
    ASSERT_FALSE(failed);
    // The whole text is compared: the error of the query is passed on with nothing added.
    EXPECT_EQ(failed.error().text(), "query failed");
    // Every look-up that was opened was closed, also when it gave no row.
    EXPECT_EQ(con.opened, 3);
    EXPECT_EQ(con.closed, 3);

    con.answer = EchoConn::Answer::PlainText;
    // The row itself can be read here, yet the look-up must fail: an error on closing is reported
    // and the text already fetched is not returned.
    con.closeFails = true;
    auto notClosed = fetchClobForExport(con, ByteView(Bytes{1}), 424, 0, nullptr);
    ASSERT_FALSE(notClosed);
    EXPECT_EQ(notClosed.error().text(), "cancel failed");
}

}  // namespace
}  // namespace vellamar::driver
