/*
 * Pins the tagged byte format of bind values, result rows and column metadata from both sides:
 * encoders are compared with hand-written bytes, decoders are fed the same bytes, and round trips
 * then chain the two. A row ends in a "Z" (5A) and a list of rows ends in one more. The row helper
 * writes just the row's own "Z", so tests that decode its output must add the second. Failure
 * cases compare whole messages, which makes their wording, counting and offsets part of what is
 * checked. Log tests capture standard output and must end the capture before an assertion can
 * leave the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "capi/tagged_values.hpp"
#include "driver/values/codecs.hpp"
#include "helpers.hpp"

namespace vellamar::capi {
namespace {

using driver::ByteView;
using driver::VellamarValue;
using testing_values::concat;
using testing_values::hex;
using testing_values::text;

constexpr ByteOrder BE = ByteOrder::BigEndian;
constexpr ByteOrder LE = ByteOrder::LittleEndian;

// Moves the bytes into a shared constant buffer, the form deserializeBindValues takes, so that
// decoded views can own a share of it.
SharedBytes shared(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// The shared buffer is a temporary here, so after the return nothing but the result can keep it
// alive. Tests that need their own handle on the buffer, or log output, call deserializeBindValues
// directly.
Result<std::vector<BindRow>> decode(Bytes b, ByteOrder order) { return deserializeBindValues(shared(std::move(b)), order); }

// Same kind and same text form; for doubles the shortest round-trip text tells equal bits apart
// (also -0), for typed values their data type is compared too.
::testing::AssertionResult same(const TaggedValue& a, const TaggedValue& b) {
    // Comparing the kind first also means that both get_if calls below give a pointer or both give
    // null, which is why testing va alone is enough before vb is dereferenced.
    if (a.index() != b.index()) return ::testing::AssertionFailure() << valueTypeName(a) << " vs " << valueTypeName(b);
    if (valueText(a) != valueText(b)) return ::testing::AssertionFailure() << valueText(a) << " vs " << valueText(b);
    const auto* va = std::get_if<VellamarValue>(&a);
    const auto* vb = std::get_if<VellamarValue>(&b);
    // Without this, a date and a plain string that both read "2024-03-05" would count as the same
    // typed value.
    if (va && va->CookedDataType() != vb->CookedDataType())
        return ::testing::AssertionFailure() << va->CookedDataType() << " vs " << vb->CookedDataType();
    return ::testing::AssertionSuccess();
}

// Encodes one row with logging off. The result ends in the row's "Z" but not in the list's, so it
// can't be decoded until another 5A is appended.
Bytes encodeRow(std::vector<TaggedValue> values, ByteOrder order) {
    Bytes out;
    serializeRow(out, values.size(), values, false, order);
    return out;
}

// ---- the buffer shapes ----

TEST(BindDecodeTest, ListShapes) {
    // The single "Z" stands where the first row would begin, so it ends the list at once: success
    // with no rows, not an error.
    auto empty = decode(hex("5A"), BE);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A "Z" where a row would begin ends the list, so a row without values binds nothing, like
    // the empty list.
    auto noValues = decode(hex("5A 5A"), BE);
    ASSERT_TRUE(noValues);
    EXPECT_TRUE(noValues->empty());

    // 4E is the null tag, the first 5A closes the row and the second closes the list, which gives
    // one row with one null.
    auto oneNull = decode(hex("4E 5A 5A"), LE);
    ASSERT_TRUE(oneNull);
    ASSERT_EQ(oneNull->size(), 1u);
    ASSERT_EQ((*oneNull)[0].size(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>((*oneNull)[0][0]));

    // Whatever follows the final "Z" is ignored, also bytes that are no tags.
    auto trailing = decode(hex("4E 5A 5A 41 FF 00"), BE);
    // 41 is a tag that the decoder refuses elsewhere in these tests, so success here shows that
    // reading stopped at the list's "Z".
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->size(), 1u);
}

// ---- golden bytes of every tag ----

struct TagCase {
    // Shown by SCOPED_TRACE when a case fails. It starts with the tag letter.
    const char* name;
    TaggedValue value;
    ByteOrder order;
    // Tag and payload alone, without a terminator: the encoder test adds one 5A for the row, the
    // decoder test two for row and list.
    Bytes bytes;
};

// One table serves both directions, so each entry must encode to its bytes and decode back to its
// value. "L" changes shape with the byte order: -5 is eight two's complement bytes in big-endian,
// but in little-endian it is a length of 2 followed by the text "-5". The smallest value has 20
// characters, hence the length 14 in hex. The "B" payload contains a 5A, which a decoder must step
// over by length instead of taking it for the end of the row.
std::vector<TagCase> tagCases() {
    return {
        {"I 1 BE", int32_t{1}, BE, hex("49 00 00 00 01")},
        {"I 1 LE", int32_t{1}, LE, hex("49 01 00 00 00")},
        {"I min BE", std::numeric_limits<int32_t>::min(), BE, hex("49 80 00 00 00")},
        {"L -5 BE", int64_t{-5}, BE, hex("4C FF FF FF FF FF FF FF FB")},
        {"L -5 LE", int64_t{-5}, LE, concat({hex("4C 02 00 00 00 00 00 00 00"), text("-5")})},
        {"L min LE", std::numeric_limits<int64_t>::min(), LE,
         concat({hex("4C 14 00 00 00 00 00 00 00"), text("-9223372036854775808")})},
        {"L max BE", std::numeric_limits<int64_t>::max(), BE, hex("4C 7F FF FF FF FF FF FF FF")},
        {"S abc BE", std::string("abc"), BE, concat({hex("53 00 00 00 00 00 00 00 03"), text("abc")})},
        {"S abc LE", std::string("abc"), LE, concat({hex("53 03 00 00 00 00 00 00 00"), text("abc")})},
        {"S empty BE", std::string(), BE, hex("53 00 00 00 00 00 00 00 00")},
        {"B BE", ByteView(hex("00 FF 5A")), BE, hex("42 00 00 00 00 00 00 00 03 00 FF 5A")},
        {"B LE", ByteView(hex("00 FF 5A")), LE, hex("42 03 00 00 00 00 00 00 00 00 FF 5A")},
        {"D 1.5 BE", 1.5, BE, hex("44 3F F8 00 00 00 00 00 00")},
        {"D 1.5 LE", 1.5, LE, hex("44 00 00 00 00 00 00 F8 3F")},
        {"N", std::monostate{}, BE, hex("4E")},
    };
}

TEST(TaggedValueTest, EncodersWriteTheGoldenBytes) {
    for (const auto& c : tagCases()) {
        SCOPED_TRACE(c.name);
        Bytes row = encodeRow({c.value}, c.order);
        // One 5A only, since encodeRow closes the row and never the list.
        EXPECT_EQ(row, concat({c.bytes, hex("5A")}));
    }
}

TEST(TaggedValueTest, DecodersReadTheGoldenBytes) {
    for (const auto& c : tagCases()) {
        SCOPED_TRACE(c.name);
        auto rows = decode(concat({c.bytes, hex("5A 5A")}), c.order);
        // The assertion leaves the test before rows is dereferenced, and prints the decoder's
        // error text as the reason.
        ASSERT_TRUE(rows) << rows.error().text();
        ASSERT_EQ(rows->size(), 1u);
        ASSERT_EQ((*rows)[0].size(), 1u);
        // Compares kind, text and, for typed values, the data type, since TaggedValue can hold
        // doubles and views for which a plain comparison says too little.
        EXPECT_TRUE(same((*rows)[0][0], c.value));
    }
}

TEST(TaggedValueTest, TypedTextTagsBothWays) {
    // Tag letter, the data type the decoder must give the value, and the text carried unchanged
    // between the two.
    const std::tuple<char, uint16_t, std::string> cases[] = {
        {'U', driver::TYPE_DATE_ANSI, "2024-03-05"},
        {'V', driver::TYPE_TIME, "12:34:56"},
        {'W', driver::TYPE_TIME_WITH_TIME_ZONE, "12:34:56+01:00"},
        {'X', driver::TYPE_TIMESTAMP, "2024-03-05 12:34:56.5"},
        {'Y', driver::TYPE_TIMESTAMP_WITH_TIME_ZONE, "2024-03-05 12:34:56-08:00"},
        // Not checked at this layer: the binding validates it.
        {'U', driver::TYPE_DATE_ANSI, "not a date"},
    };
    for (auto order : {BE, LE}) {
        for (const auto& [tag, type, s] : cases) {
            SCOPED_TRACE(s);
            Bytes bytes;
            serializeCharacterValue(bytes, tag, s, order);
            // Braces make this a single byte holding the tag. The expected bytes are then tag,
            // eight-byte length in the tested order, and the raw text: for "12:34:56" that is "V",
            // the length 8 and eight characters.
            Bytes expected{static_cast<uint8_t>(tag)};
            Bytes len;
            eightBytes(len, s.size(), order);
            EXPECT_EQ(bytes, concat({expected, len, text(s)}));

            auto rows = decode(concat({bytes, hex("5A 5A")}), order);
            ASSERT_TRUE(rows);
            // Refers into rows, which lives until the end of this pass of the loop. std::get
            // throws if the tag was decoded to another kind.
            const auto& v = std::get<VellamarValue>((*rows)[0][0]);
            EXPECT_FALSE(v.m_err);
            EXPECT_TRUE(v.Valid());
            EXPECT_EQ(v.CookedDataType(), type);
            EXPECT_EQ(v.m_uScale, 0);
            // The decoder leaves the byte count field at 0, as it does the scale, even though the
            // text may have a fraction. Both have to be worked out from the text when asked for.
            EXPECT_EQ(v.m_uByteCount, 0u);
            EXPECT_EQ(v.m_abyValue.text(), s);
        }
    }
}

TEST(TaggedValueTest, NumberTagBecomesANumberValue) {
    Bytes bytes;
    serializeNumber(bytes, "1200", BE);
    auto rows = decode(concat({bytes, hex("5A 5A")}), BE);
    ASSERT_TRUE(rows);
    const auto& v = std::get<VellamarValue>((*rows)[0][0]);
    EXPECT_EQ(v.CookedDataType(), driver::TYPE_NUMBER);
    // A number is stored as a two-byte scale and then the integer. "1200" loses its trailing zeros
    // and becomes 12 with scale -2, so FF FE is the scale and 0C the 12.
    EXPECT_EQ(v.m_abyValue.copy(), hex("FF FE 0C"));

    Bytes bad;
    // Neither the encoder nor the decoder refuses the text. The error travels inside the decoded
    // value, so the list as a whole still decodes.
    serializeNumber(bad, "12x", LE);
    auto badRows = decode(concat({bad, hex("5A 5A")}), LE);
    ASSERT_TRUE(badRows);  // the binding refuses it later, with the parse error as cause
    const auto& b = std::get<VellamarValue>((*badRows)[0][0]);
    ASSERT_TRUE(b.m_err);
    // Compares the first line of the error text alone, so further lines may follow without failing
    // the test.
    EXPECT_EQ(testing_values::firstLine(b.m_err->text()), "Invalid decimal value 12x");
}

// ---- rows ----

TEST(RowEncodeTest, GoldenRows) {
    // The null takes one byte and has no length, so the row is five bytes for the integer, 4E, and
    // the closing 5A.
    EXPECT_EQ(encodeRow({int32_t{7}, std::monostate{}}, BE), hex("49 00 00 00 07 4E 5A"));
    // Narrow integers go out under the four-byte "I" tag and must be sign-extended: the int8_t -56
    // is C8 and becomes FF FF FF C8. Padding with zeros would turn it into 200.
    EXPECT_EQ(encodeRow({int16_t{-2}}, BE), hex("49 FF FF FF FE 5A"));
    EXPECT_EQ(encodeRow({int8_t{-56}}, BE), hex("49 FF FF FF C8 5A"));
    EXPECT_EQ(encodeRow({int8_t{-1}}, LE), hex("49 FF FF FF FF 5A"));
    // A row without values is its terminator alone, which a decoder reads as the end of the list.
    EXPECT_EQ(encodeRow({}, BE), hex("5A"));

    // A batch of one row (BIGINT 5, VARCHAR ab) in the by-reference form.
    Bytes batch;
    // Typed values choose their tag by database type: BIGINT goes out as "L", which in
    // little-endian means length 1 and the text "5", and VARCHAR goes out as "S".
    std::vector<TaggedValue> row = {driver::NewVellamarValueBigint(5), driver::NewVellamarValueVarchar("ab")};
    serializeRow(batch, row.size(), row, false, LE);
    // Closes the list. serializeRow has already written the row's own "Z", hence the two 5A in the
    // expected bytes.
    serializeTerminator(batch);
    EXPECT_EQ(batch, concat({hex("4C 01 00 00 00 00 00 00 00"), text("5"), hex("53 02 00 00 00 00 00 00 00"), text("ab"),
                             hex("5A 5A")}));
}

TEST(RowEncodeTest, TypedValuesLeaveByTheirDatabaseType) {
    struct Case {
        VellamarValue value;
        // Expected big-endian tag and payload without the row's terminator. Little-endian has no
        // golden bytes here; it is checked by comparing two encoding paths with each other.
        Bytes be;
    };
    // Builds expected bytes with the encoder that TypedTextTagsBothWays checks piece by piece.
    auto textTag = [](char tag, std::string_view s) {
        Bytes b;
        serializeCharacterValue(b, tag, s, BE);
        return b;
    };
    // Numbers of arbitrary size leave as "M" text: 00 96 is 150, and scale 2 makes it "1.50". The
    // integer form of a date leaves as the same "U" text as an ANSI date: 00 12 EC F1 is 1240305,
    // and adding 19000000 gives 20240305. Intervals, periods and deferred CLOBs share the "S" tag
    // with character data, so their type is not visible in the bytes.
    const Case cases[] = {
        {driver::newVellamarBoundNull(driver::TYPE_DECIMAL, 5, 0, 2, 0), hex("4E")},
        {driver::NewVellamarValueVarbyte(ByteView(hex("01 02"))), hex("42 00 00 00 00 00 00 00 02 01 02")},
        {driver::NewVellamarValueBlobLocator(ByteView(hex("0A"))), hex("42 00 00 00 00 00 00 00 01 0A")},
        {driver::NewVellamarValueFloat(1.5), hex("44 3F F8 00 00 00 00 00 00")},
        {driver::NewVellamarValueInteger(-1), hex("49 FF FF FF FF")},
        {driver::NewVellamarValueSmallint(-2), hex("49 FF FF FF FE")},
        {driver::NewVellamarValueByteint(-56), hex("49 FF FF FF C8")},
        {driver::NewVellamarValueBigint(-5), hex("4C FF FF FF FF FF FF FF FB")},
        {driver::newVellamarValue(driver::TYPE_DECIMAL, 2, hex("00 96")), textTag('M', "1.50")},
        {driver::newVellamarValue(driver::TYPE_NUMBER, 0, Bytes{}), textTag('M', "0")},
        {driver::NewVellamarValueDateANSI("2024-03-05"), textTag('U', "2024-03-05")},
        {driver::newVellamarValue(driver::TYPE_DATE_INTEGER, 0, hex("00 12 EC F1")), textTag('U', "2024-03-05")},
        {driver::NewVellamarValueTime("12:00:00"), textTag('V', "12:00:00")},
        {driver::NewVellamarValueTimestamp("2024-03-05 12:00:00"), textTag('X', "2024-03-05 12:00:00")},
        {driver::NewVellamarValueTimeWithTimeZone("12:00:00+01:00"), textTag('W', "12:00:00+01:00")},
        {driver::NewVellamarValueTimestampWithTimeZone("2024-03-05 12:00:00+01:00"),
         textTag('Y', "2024-03-05 12:00:00+01:00")},
        {driver::NewVellamarValueChar("ab "), textTag('S', "ab ")},
        {driver::newVellamarValue(driver::TYPE_INTERVAL_DAY, 0, text(" 12")), textTag('S', " 12")},
        {driver::newVellamarValue(driver::TYPE_PERIOD_DATE, 0, hex("00 12 4F E5 00 12 54 4F")),
         textTag('S', "2020-01-01,2020-12-31")},
        {driver::NewVellamarValueLobDeferred(driver::TYPE_CLOB_DEFERRED, 1), textTag('S', "00000001")},
        // A damaged value without its full width leaves as a null rather than being over-read.
        {driver::newVellamarValue(driver::TYPE_INTEGER, 0, hex("01")), hex("4E")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.String());
        EXPECT_EQ(encodeRow({c.value}, BE), concat({c.be, hex("5A")}));
        // The row path's plain view of the same value leaves as the same bytes in both orders.
        sqlaccess::CellValue cell;
        // Declared next to the cell, outside the block below, so that text plainCell may build in
        // it is still there when the cell is serialized.
        std::string scratch;
        // For a null the cell keeps its default state, which must serialize to the same 4E that
        // encodeRow writes for the value.
        if (c.value.Valid()) {
            // May give no cell, for which the branch below uses the kind Other. The comparison
            // further down still expects the bytes that encodeRow writes for the value.
            auto plain = driver::plainCell(c.value.CookedDataType(), c.value.m_uScale, c.value.m_abyValue.span(), scratch);
            if (plain) cell = *plain;
            else cell.kind = sqlaccess::CellValue::Kind::Other;
            // Set whichever branch was taken, because the type decides the tag: date text leaves
            // as "U" while character text leaves as "S".
            cell.typeCode = c.value.CookedDataType();
        }
        for (ByteOrder order : {BE, LE}) {
            Bytes viaCell;
            serializeCell(viaCell, cell, order);
            // serializeCell writes the value alone, so the row's "Z" is added to match encodeRow.
            serializeTerminator(viaCell);
            EXPECT_EQ(viaCell, encodeRow({c.value}, order));
        }
    }
}

TEST(RowEncodeTest, CellWrittenInPlaceStaysWithinItsRoom) {
    // The batch writer trusts cellRoom: a cell that wrote past it would overwrite what follows.
    using Kind = sqlaccess::CellValue::Kind;
    // Sets the kind alone; payload and type code stay at their defaults until a caller fills them
    // in.
    auto cellOf = [](Kind kind) {
        sqlaccess::CellValue c;
        c.kind = kind;
        return c;
    };
    std::vector<sqlaccess::CellValue> cells;
    // INT64_MIN has to stay first, because the check at the end of the test takes cells.front() as
    // the longest cell.
    for (int64_t v : {INT64_MIN, INT64_MAX, int64_t{0}, int64_t{-1}}) {
        cells.push_back(cellOf(Kind::Int64));
        cells.back().integer = v;
    }
    for (Kind k : {Kind::Int8, Kind::Int16, Kind::Int32, Kind::Double, Kind::Null, Kind::Other}) cells.push_back(cellOf(k));
    // Two text cells follow: one with a date type, which leaves under a tag of its own, and one
    // with empty text and the default type code.
    cells.push_back(cellOf(Kind::Text));
    cells.back().text = "2024-03-05";
    cells.back().typeCode = driver::TYPE_DATE_ANSI;
    cells.push_back(cellOf(Kind::Text));
    // A named buffer that lasts to the end of the test, so a cell that merely refers to the bytes
    // stays valid throughout the loop.
    const Bytes bytes = hex("00 01 02");
    cells.push_back(cellOf(Kind::Bytes));
    cells.back().bytes = bytes;
    for (const auto& cell : cells) {
        for (ByteOrder order : {BE, LE}) {
            SCOPED_TRACE(testing::Message() << int(cell.kind) << " " << cell.integer << (order == BE ? " BE" : " LE"));
            // Room exactly as large as promised, in its own allocation, so that a sanitizer sees an overrun.
            auto room = std::make_unique<uint8_t[]>(cellRoom(cell));
            // Returns the position just past the last byte written, so the distance from the start
            // is the size of the cell.
            const uint8_t* end = writeCell(room.get(), cell, order);
            // cellRoom is an upper bound, not the exact size. This is asserted before the range up
            // to end is read below.
            ASSERT_LE(static_cast<size_t>(end - room.get()), cellRoom(cell));
            Bytes appended;
            serializeCell(appended, cell, order);
            // Writing in place and appending must agree byte for byte. The cast gives both
            // iterators the same pointer type, which the range constructor needs.
            EXPECT_EQ(Bytes(static_cast<const uint8_t*>(room.get()), end), appended);
        }
    }
    // The little-endian BIGINT goes as its text, the longest of all fixed-size cells.
    Bytes longest;
    // The front cell is INT64_MIN: one tag byte, eight length bytes and 20 characters make 29
    // bytes, against 9 in big-endian.
    serializeCell(longest, cells.front(), LE);
    EXPECT_EQ(longest, concat({hex("4C 14 00 00 00 00 00 00 00"), text("-9223372036854775808")}));
}

TEST(RowEncodeTest, ValueOfAnotherKindLeavesAsNullAndIsLogged) {
    ::testing::internal::CaptureStdout();
    Bytes out;
    // The first value carries a type name and a text but has no tag in this format; the integer
    // after it shows that encoding goes on.
    std::vector<TaggedValue> row = {OtherValue{"bool", "true"}, int32_t{3}};
    serializeRow(out, 2, row, true, BE);
    // Ends the capture before the checks, so that their own output is printed normally.
    std::string log = ::testing::internal::GetCapturedStdout();
    // The value is replaced by a null instead of being left out, which keeps the integer in column
    // 2.
    EXPECT_EQ(out, hex("4E 49 00 00 00 03 5A"));
    // The two line breaks are part of the check: an empty line must follow this entry. Columns are
    // counted from 1.
    EXPECT_NE(log.find("serializeRow column 1 of 2 type bool value true\n\n"), std::string::npos) << log;
    EXPECT_NE(log.find("serializeRow column 1 of 2 serialize null for unknown type bool value true\n"), std::string::npos);
    EXPECT_NE(log.find("serializeRow column 2 of 2 type int32 value 3\n"), std::string::npos);
}

TEST(RowEncodeTest, TypedValueChangeIsLogged) {
    ::testing::internal::CaptureStdout();
    Bytes out;
    // FB is -5, and scale 1 makes it "-.5". The value leaves as text, so the log must show its
    // type before and after the change with the same text both times.
    std::vector<TaggedValue> row = {driver::newVellamarValue(driver::TYPE_DECIMAL, 1, hex("FB"))};
    serializeRow(out, 1, row, true, BE);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("BINDSIDE-DEBUG"), std::string::npos);
    EXPECT_NE(log.find("serializeRow column 1 of 1 type VellamarValue value -.5\n"), std::string::npos) << log;
    EXPECT_NE(log.find("serializeRow column 1 of 1 changed to type string value -.5\n"), std::string::npos);
}

// ---- round trips ----

TEST(RoundTripTest, EveryTagBothOrders) {
    // Holds values whose text or bits are easily lost: negative zero, infinity, a tiny double, an
    // empty byte string and an integer beyond 32 bits. An int8_t or int16_t could not pass here,
    // because the "I" tag decodes to int32_t and same() compares kinds first.
    const std::vector<TaggedValue> row = {
        std::string("héllo"),
        ByteView(hex("00 01 02 FF")),
        ByteView(Bytes{}),
        -0.0,
        std::numeric_limits<double>::infinity(),
        1e-300,
        int32_t{-123456},
        int64_t{1} << 40,
        std::numeric_limits<int64_t>::min(),
        std::monostate{},
        driver::ParseVellamarValueNumber("-12.5"),
        driver::NewVellamarValueDateANSI("2024-02-29"),
        driver::NewVellamarValueTime("01:02:03.5"),
        driver::NewVellamarValueTimeWithTimeZone("01:02:03-04:00"),
        driver::NewVellamarValueTimestamp("2024-02-29 01:02:03"),
        driver::NewVellamarValueTimestampWithTimeZone("2024-02-29 01:02:03.123456+05:30"),
    };
    for (auto order : {BE, LE}) {
        SCOPED_TRACE(order == BE ? "big-endian" : "little-endian");
        Bytes buf;
        serializeRow(buf, row.size(), row, false, order);
        // The same row goes in twice, so a decoder that carried values over from one row to the
        // next would fail the size check below.
        serializeRow(buf, row.size(), row, false, order);
        serializeTerminator(buf);
        auto rows = decode(buf, order);
        ASSERT_TRUE(rows) << rows.error().text();
        ASSERT_EQ(rows->size(), 2u);
        for (const auto& decoded : *rows) {
            // Guards the indexing in the loop below, which runs over the size of the original row.
            ASSERT_EQ(decoded.size(), row.size());
            for (size_t i = 0; i < row.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(same(decoded[i], row[i]));
            }
        }
    }
}

// A NaN is unequal to itself, and its text is just "NaN", so neither == nor same() could show a
// changed bit. The test compares the 64-bit patterns instead.
TEST(RoundTripTest, NaNKeepsItsBits) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto order : {BE, LE}) {
        Bytes buf = encodeRow({nan}, order);
        // encodeRow has closed the row; this second "Z" closes the list.
        buf.push_back('Z');
        auto rows = decode(buf, order);
        ASSERT_TRUE(rows);
        EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>((*rows)[0][0])), std::bit_cast<uint64_t>(nan));
    }
}

// Decoded values hold their own share of the copied buffer; nothing dangles once the caller drops it.
TEST(RoundTripTest, DecodedViewsKeepTheBufferAlive) {
    // One row with two bytes under "B" and the text "x" under 55, the "U" tag, so both a plain
    // view and a typed value are checked.
    auto buf = shared(concat({hex("42 00 00 00 00 00 00 00 02 AB CD"), hex("55 00 00 00 00 00 00 00 01"), text("x"),
                              hex("5A 5A")}));
    auto rows = deserializeBindValues(buf, BE);
    ASSERT_TRUE(rows);
    // A weak pointer watches the buffer without owning it. If it hasn't expired after the reset,
    // the decoded rows must hold a share.
    std::weak_ptr<const Bytes> weak = buf;
    buf.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(std::get<ByteView>((*rows)[0][0]).copy(), hex("AB CD"));
    EXPECT_EQ(std::get<VellamarValue>((*rows)[0][1]).m_abyValue.text(), "x");
}

// ---- failures ----

struct FailCase {
    const char* name;
    // The whole buffer as the decoder gets it, including whatever terminators it has.
    Bytes bytes;
    ByteOrder order;
    std::string message;
};

TEST(BindDecodeTest, FailuresNameRowColumnTagAndOffset) {
    // Rows and columns count from 1, offsets from 0, and the offset is that of the tag even if
    // reading failed later. In 4E 5A 4E 54 the second row starts at offset 2, so the 54 is row 2,
    // column 2, offset 3, and is printed in decimal as 84. "Needed" refers to the step that fell
    // short: 8 for a length prefix, otherwise the payload. For the huge length, adding it to the
    // current offset would overflow, so the check has to compare it with the bytes that remain.
    const FailCase cases[] = {
        {"unknown first tag", hex("41"), BE, "Bind row 1 column 1 unrecognized bind type 65 at byte offset 0"},
        {"T in row 2", hex("4E 5A 4E 54"), BE, "Bind row 2 column 2 unrecognized bind type 84 at byte offset 3"},
        {"Q", hex("51 5A 5A"), LE, "Bind row 1 column 1 unrecognized bind type 81 at byte offset 0"},
        {"lower case", hex("69 00 00 00 01 5A 5A"), BE, "Bind row 1 column 1 unrecognized bind type 105 at byte offset 0"},
        {"F after int", hex("49 00 00 00 01 46"), BE, "Bind row 1 column 2 unrecognized bind type 70 at byte offset 5"},
        {"empty", {}, BE, "Bind row 1 column 1 at byte offset 0: bind values end without the final Z"},
        {"no list Z", hex("4E 5A"), BE, "Bind row 2 column 1 at byte offset 2: bind values end without the final Z"},
        {"no row Z", hex("4E 4E"), LE, "Bind row 1 column 3 at byte offset 2: bind values end without the final Z"},
        {"S prefix 10, 3 bytes", concat({hex("53 00 00 00 00 00 00 00 0A"), text("abc")}), BE,
         "Bind row 1 column 1 bind type 83 at byte offset 0 is cut short: 10 bytes needed, 3 bytes remain"},
        {"short prefix", hex("4E 5A 4E 42 00 00 00"), BE,
         "Bind row 2 column 2 bind type 66 at byte offset 3 is cut short: 8 bytes needed, 3 bytes remain"},
        {"short int", hex("49 00 00 00"), LE,
         "Bind row 1 column 1 bind type 73 at byte offset 0 is cut short: 4 bytes needed, 3 bytes remain"},
        {"short double", hex("44 00"), BE,
         "Bind row 1 column 1 bind type 68 at byte offset 0 is cut short: 8 bytes needed, 1 bytes remain"},
        {"short long", hex("4C 00 00 00 00 00 00 00"), BE,
         "Bind row 1 column 1 bind type 76 at byte offset 0 is cut short: 8 bytes needed, 7 bytes remain"},
        {"negative BE", hex("4D FF FF FF FF FF FF FF FF 5A 5A"), BE,
         "Bind row 1 column 1 bind type 77 at byte offset 0 has negative length -1"},
        {"negative LE", hex("59 00 00 00 00 00 00 00 80 5A 5A"), LE,
         "Bind row 1 column 1 bind type 89 at byte offset 0 has negative length -9223372036854775808"},
        {"huge length", hex("56 7F FF FF FF FF FF FF FF 5A 5A"), BE,
         "Bind row 1 column 1 bind type 86 at byte offset 0 is cut short: 9223372036854775807 bytes needed, 2 bytes remain"},
        {"L text not a number", concat({hex("4C 03 00 00 00 00 00 00 00"), text("1x2"), hex("5A 5A")}), LE,
         "Bind row 1 column 1 bind type 76 at byte offset 0 is not a 64-bit integer: 1x2"},
        {"L text empty", concat({hex("4C 00 00 00 00 00 00 00 00"), hex("5A 5A")}), LE,
         "Bind row 1 column 1 bind type 76 at byte offset 0 is not a 64-bit integer: "},
        {"L text too large", concat({hex("4C 13 00 00 00 00 00 00 00"), text("9223372036854775808"), hex("5A 5A")}), LE,
         "Bind row 1 column 1 bind type 76 at byte offset 0 is not a 64-bit integer: 9223372036854775808"},
        {"L text blank", concat({hex("4C 02 00 00 00 00 00 00 00"), text(" 1"), hex("5A 5A")}), LE,
         "Bind row 1 column 1 bind type 76 at byte offset 0 is not a 64-bit integer:  1"},
        {"L text +-", concat({hex("4C 03 00 00 00 00 00 00 00"), text("+-1"), hex("5A 5A")}), LE,
         "Bind row 1 column 1 bind type 76 at byte offset 0 is not a 64-bit integer: +-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A heap copy of exactly the bytes: any read past them trips the address sanitizer.
        auto rows = decode(c.bytes, c.order);
        // error() is read only after this has shown that decoding failed.
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().text(), c.message);
    }
}

TEST(BindDecodeTest, LittleEndianLongAcceptsSignedDecimalText) {
    const std::pair<const char*, int64_t> cases[] = {
        {"0", 0}, {"-5", -5}, {"+42", 42}, {"007", 7}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
    };
    for (auto [s, v] : cases) {
        Bytes b;
        // Writes the text under "L" directly instead of encoding an integer, so spellings such as
        // "+42" and "007" can reach the decoder.
        serializeCharacterValue(b, 'L', s, LE);
        auto rows = decode(concat({b, hex("5A 5A")}), LE);
        ASSERT_TRUE(rows) << s;
        EXPECT_EQ(std::get<int64_t>((*rows)[0][0]), v);
    }
}

TEST(BindDecodeTest, UnknownTagIsLoggedAtDebug) {
    ::testing::internal::CaptureStdout();
    // The third argument switches the decoder's log on. The integer takes offsets 0 to 4, so the
    // unknown tag 41, printed as 65, is at offset 5 in column 2.
    auto rows = deserializeBindValues(shared(hex("49 00 00 00 09 41")), BE, LogBits{2});
    // Fetched before the assertion, which could otherwise leave the test with the capture still
    // running.
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(rows);
    EXPECT_NE(log.find("createRows bind row 1 column 1 byte offset 0 type 73 value 9"), std::string::npos) << log;
    EXPECT_NE(log.find("createRows bind row 1 column 2 unrecognized bind type 65 at byte offset 5"), std::string::npos);
}

// ---- column type letters and the metadata buffer ----

TEST(MetadataTest, TypeLetters) {
    using driver::ScanType;
    // The database type name decides the letter only if the scan type is VellamarValue; otherwise
    // the scan type does, so a DECIMAL scanned as a string gives "s". Names are matched with their
    // case, and a name without a letter of its own, such as "date" or "PERIOD(DATE)", falls back
    // to "s". The letters are the bind tags in lower case.
    const std::tuple<ScanType, const char*, const char*> cases[] = {
        {ScanType::VellamarValue, "DATE", "u"},
        {ScanType::VellamarValue, "TIME", "v"},
        {ScanType::VellamarValue, "NUMBER", "m"},
        {ScanType::VellamarValue, "DECIMAL", "m"},
        {ScanType::VellamarValue, "TIMESTAMP", "x"},
        {ScanType::VellamarValue, "TIME WITH TIME ZONE", "w"},
        {ScanType::VellamarValue, "TIMESTAMP WITH TIME ZONE", "y"},
        {ScanType::VellamarValue, "VARBYTE", "b"},
        {ScanType::VellamarValue, "FLOAT", "d"},
        {ScanType::VellamarValue, "BYTEINT", "i"},
        {ScanType::VellamarValue, "SMALLINT", "i"},
        {ScanType::VellamarValue, "INTEGER", "i"},
        {ScanType::VellamarValue, "BIGINT", "l"},
        {ScanType::VellamarValue, "VARCHAR", "s"},
        {ScanType::VellamarValue, "PERIOD(DATE)", "s"},
        {ScanType::VellamarValue, "date", "s"},
        {ScanType::String, "DECIMAL", "s"},
        {ScanType::String, "DATE", "s"},
        {ScanType::ByteSlice, "VARCHAR", "b"},
        {ScanType::Float64, "", "d"},
        {ScanType::Int8, "", "i"},
        {ScanType::Int64, "", "l"},
    };
    for (auto [scan, name, letter] : cases) EXPECT_EQ(typeCode(scan, name), letter) << name;
}

TEST(MetadataTest, GoldenBuffer) {
    // The fields go out in this order: name, type name, type letter, length, precision, scale,
    // nullability. The first false says that precision and scale are absent, so each becomes a 4E;
    // the final true becomes the 54.
    ColumnDescription x{"X", "INTEGER", driver::ScanType::VellamarValue, 4, false, 0, 0, true};
    Bytes out;
    serializeColumnMetadata(out, std::span(&x, 1));
    EXPECT_EQ(out, concat({hex("53 00 00 00 00 00 00 00 01 58"), hex("53 00 00 00 00 00 00 00 07"), text("INTEGER"),
                           hex("53 00 00 00 00 00 00 00 01 69"), hex("4C 00 00 00 00 00 00 00 04"), hex("4E 4E 54 5A")}));

    // Without columns the buffer is still closed by its "Z".
    Bytes none;
    serializeColumnMetadata(none, {});
    EXPECT_EQ(none, hex("5A"));
}

TEST(MetadataTest, PrecisionScaleAndNullability) {
    // With the flag set, precision 18 and scale 2 go out as "L" integers, 12 and 02 in hex. One
    // "Z" ends the whole buffer; nothing separates the columns, so a reader must count seven
    // fields for each.
    std::vector<ColumnDescription> cols = {
        {"D", "DECIMAL", driver::ScanType::VellamarValue, 8, true, 18, 2, false},
        {"V", "VARCHAR", driver::ScanType::String, 100, false, 0, 0, false},
    };
    Bytes out;
    serializeColumnMetadata(out, cols);
    EXPECT_EQ(out, concat({hex("53 00 00 00 00 00 00 00 01"), text("D"), hex("53 00 00 00 00 00 00 00 07"), text("DECIMAL"),
                           hex("53 00 00 00 00 00 00 00 01"), text("m"), hex("4C 00 00 00 00 00 00 00 08"),
                           hex("4C 00 00 00 00 00 00 00 12"), hex("4C 00 00 00 00 00 00 00 02"), hex("46"),
                           hex("53 00 00 00 00 00 00 00 01"), text("V"), hex("53 00 00 00 00 00 00 00 07"), text("VARCHAR"),
                           hex("53 00 00 00 00 00 00 00 01"), text("s"), hex("4C 00 00 00 00 00 00 00 64"),
                           hex("4E 4E 46 5A")}));
}

TEST(MetadataTest, BoolTags) {
    Bytes out;
    // A boolean is a bare tag, 54 for true and 46 for false, with no payload after it.
    serializeBool(out, true);
    serializeBool(out, false);
    EXPECT_EQ(out, hex("54 46"));
}

}  // namespace
}  // namespace vellamar::capi
