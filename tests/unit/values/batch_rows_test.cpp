// Batches of bound rows and segments of CSV records: the type each parameter takes across rows,
// deferred LOBs that earlier rows follow, the refusals, and the pad and rescale pass.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/values/batch_rows.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/opaque_value.hpp"
#include "bind_fixtures.hpp"

namespace vellamar::driver {
namespace {

using sqlaccess::Value;
using testing_bind::FakeRequest;
using testing_bind::message;
using testing_bind::typed;

// A DECIMAL as a caller would bind it. The same digits passed as a plain string would bind as
// VARCHAR and never reach the rescale pass.
Value decimal(std::string_view text) { return typed(ParseVellamarValueDecimal(text)); }

// Binds the rows through the batch operation. The batch is a local of this helper, so the result
// that the tests read afterwards can't rely on it still being there.
Result<BoundBatch> bind(FakeRequest& r, std::vector<std::vector<Value>> rows) {
    sqlaccess::Batch batch{std::move(rows)};
    return validateBatchValues(r, batch);
}

TEST(BatchValues, Refusals) {
    struct Case {
        std::vector<std::vector<Value>> rows;
        // Rows and parameters are numbered from 1 in the texts. SMALLINT isn't widened to INTEGER,
        // and a short text doesn't follow a 70000-byte BLOB the way it follows a long text. In the
        // last case row 1 asks for scale 1, but row 2 already has 38 digits and would need 39.
        std::string want;
    } cases[] = {
        {{}, "[Error 500] Empty batch contains no rows"},
        {{{int32_t{1}, int32_t{2}}, {int32_t{1}, int32_t{2}, int32_t{3}}},
         "[Error 501] Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter count 3"},
        {{{int32_t{1}}, {std::string("x")}},
         "[Error 502] Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 type INTEGER (496)"},
        {{{int16_t{1}}, {int32_t{1}}},
         "[Error 502] Batch row 2 bound parameter 1 type INTEGER (496) differs from batch row 1 type SMALLINT (500)"},
        {{{Bytes(70000, 1)}, {std::string("x")}},
         "[Error 502] Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 type BLOB (404)"},
        {{{decimal("1.5")}, {decimal("12345678901234567890123456789012345678")}},
         "Batch row 2 bound parameter 1 is an invalid value"},
    };
    for (auto& c : cases) {
        FakeRequest r;
        auto got = bind(r, c.rows);
        ASSERT_FALSE(got) << c.want;
        EXPECT_EQ(message(got.error()), c.want);
    }
    // The rescale that fails names its cause.
    FakeRequest r;
    // The same pair in the other order: row 1 fits by itself and fails only once row 2 brings
    // scale 1.
    auto got = bind(r, {{decimal("12345678901234567890123456789012345678")}, {decimal("1.5")}});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("Desired scale 1 is too large for decimal value"), std::string::npos);
}

TEST(BatchValues, NullsTakeTheTypeOfTheOtherRows) {
    FakeRequest r;
    // The NULL comes first in one column and last in the other, so the type has to travel both
    // backwards and forwards through the rows.
    auto got = bind(r, {{sqlaccess::Null{}, int32_t{7}}, {int32_t{5}, sqlaccess::Null{}}});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->rows[0][0].m_uCookedDataType, TYPE_INTEGER);
    EXPECT_FALSE(got->rows[0][0].m_bPresent);
    // A NULL still counts the four bytes of an INTEGER, which keeps the rows of a batch equally
    // wide.
    EXPECT_EQ(got->rows[0][0].ByteCount(), 4u);
    EXPECT_EQ(got->rows[1][1].m_uCookedDataType, TYPE_INTEGER);
    EXPECT_EQ(got->rows[1][1].ByteCount(), 4u);
    for (const auto& m : got->metadata) {
        EXPECT_EQ(m.m_uCookedDataType, TYPE_INTEGER);
        // The nullable code is the type's code plus one: 496 becomes 497.
        EXPECT_EQ(m.m_uNullableDataType, TYPE_INTEGER + 1);
    }
}

TEST(BatchValues, ShortTextsFollowALongOneIntoDeferredLobs) {
    FakeRequest r;
    // Only the second text passes the 32000-byte limit for inline text, yet it turns the whole
    // column into deferred CLOBs, the NULL included.
    auto got = bind(r, {{std::string(10, 'a')}, {std::string(40000, 'b')}, {std::string(5, 'c')}, {sqlaccess::Null{}}});
    ASSERT_TRUE(got) << got.error().text();
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(got->rows[k][0].m_uCookedDataType, TYPE_CLOB_DEFERRED) << k;
    EXPECT_FALSE(got->rows[3][0].m_bPresent);
    // Four rows but three LOBs: the NULL takes the deferred type without registering anything.
    ASSERT_EQ(r.lobs.size(), 3u);
    // Row 1 was registered during row 2, after row 2's own text.
    EXPECT_EQ(r.lobs[1]->size(), 40000u);
    EXPECT_EQ(r.lobs[2]->size(), 10u);
    EXPECT_EQ(r.lobs[3]->size(), 5u);
    EXPECT_EQ(got->metadata[0].m_uCookedDataType, TYPE_CLOB_DEFERRED);
    // The description gives the fixed size of a deferred CLOB, not the 40000 bytes of the longest
    // text.
    EXPECT_EQ(got->metadata[0].m_uByteCount, 2097088000u);
}

TEST(BatchValues, DecimalsTakeTheCommonScaleAndWidth) {
    FakeRequest r;
    // 123.456 sets the scale to 3 and needs four bytes for its six digits. 1.5 is rescaled to
    // 1.500 and widened to four bytes with it, and the NULL takes that width too.
    auto got = bind(r, {{decimal("1.5")}, {decimal("123.456")}, {sqlaccess::Null{}}});
    ASSERT_TRUE(got) << got.error().text();
    const bindMetadata& m = got->metadata[0];
    // Precision follows from the width: four bytes hold up to 9 full digits, whatever number of
    // digits the values have.
    EXPECT_EQ(m.m_uPrecision, 9);
    EXPECT_EQ(m.m_uScale, 3);
    EXPECT_EQ(m.m_uByteCount, 4u);
    EXPECT_EQ(got->rows[0][0].String(), "1.500");
    EXPECT_EQ(got->rows[0][0].ByteCount(), 4u);
    EXPECT_EQ(got->rows[2][0].ByteCount(), 4u);

    // Many integer digits in one row and many fraction digits in another need more digits than
    // either row: the description grows, so that no row is wider than it says.
    FakeRequest wide;
    // Row 1 has one fraction digit and row 2 has four. At scale 4 row 1 becomes 12345675000,
    // eleven digits, which is past the 9 of four bytes; hence eight bytes and precision 18.
    auto grown = bind(wide, {{decimal("1234567.5")}, {decimal("0.1234")}});
    ASSERT_TRUE(grown) << grown.error().text();
    EXPECT_EQ(grown->rows[0][0].String(), "1234567.5000");
    for (const auto& row : grown->rows) EXPECT_EQ(row[0].ByteCount(), grown->metadata[0].m_uByteCount);
    EXPECT_EQ(grown->metadata[0].m_uByteCount, 8u);
    EXPECT_EQ(grown->metadata[0].m_uPrecision, 18);
}

TEST(BatchValues, TimesArePaddedToTheLongest) {
    FakeRequest r;
    auto got = bind(r, {{typed(NewVellamarValueTime("12:34:56"))}, {typed(NewVellamarValueTime("01:02:03.456"))}});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->metadata[0].m_uByteCount, 12u);
    EXPECT_EQ(got->metadata[0].m_uScale, 3);
    // Eight characters are filled with four blanks on the right to reach the twelve of the longer
    // time.
    EXPECT_EQ(got->rows[0][0].m_abyValue.text(), "12:34:56    ");
}

TEST(ImportedFileValues, LongTextsTurnTheirColumnDeferred) {
    FakeRequest r;
    BoundRows rows = {{NewVellamarValueVarchar(std::string(10, 'a')), newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0)},
                      {NewVellamarValueVarchar(std::string(40000, 'b')), NewVellamarValueVarchar("xy")},
                      {NewVellamarValueVarchar(std::string(5, 'c')), NewVellamarValueVarchar(std::string(32000, 'z'))}};
    // The rows are changed in place and only the descriptions are returned, so the checks below
    // read the types from the rows passed in.
    auto got = validateImportedFileValues(r, rows);
    ASSERT_TRUE(got) << got.error().text();
    for (const auto& row : rows) EXPECT_EQ(row[0].m_uCookedDataType, TYPE_CLOB_DEFERRED);
    EXPECT_EQ((*got)[0].m_uByteCount, 2097088000u);
    // A text of exactly 32000 bytes stays inline; the empty field stays a NULL VARCHAR.
    EXPECT_EQ(rows[2][1].m_uCookedDataType, TYPE_VARCHAR);
    EXPECT_FALSE(rows[0][1].m_bPresent);
    EXPECT_EQ((*got)[1].m_uCookedDataType, TYPE_VARCHAR);
    EXPECT_EQ((*got)[1].m_uByteCount, 32000u);

    // Each segment is described afresh.
    BoundRows next = {{NewVellamarValueVarchar("short"), NewVellamarValueVarchar("v")}};
    // The same request is used again. Had the column types been kept from the segment before, the
    // first column would still be a deferred CLOB.
    auto again = validateImportedFileValues(r, next);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].m_uCookedDataType, TYPE_VARCHAR);
    EXPECT_EQ((*again)[0].m_uByteCount, 5u);
}

}  // namespace
}  // namespace vellamar::driver
