// Batches read straight from the bind buffer into packed rows: typed exactly as the same rows
// decoded one value at a time, and refused with the same texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "capi/bind_batch.hpp"
#include "capi/row_values.hpp"
#include "capi/tagged_values.hpp"
#include "driver/values/batch_rows.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/packed_rows.hpp"
#include "packed_batch_fixture.hpp"

namespace vellamar::driver {
namespace {

using namespace packed_batch_testing;

// Each case is written to one buffer, read along both paths and compared value by value, then by
// column description, then by the texts handed to the request. The value-by-value result is the
// reference throughout.
TEST(PackedBatch, TypesEveryRowAsTheValueByValuePath) {
    // Long enough to be deferred, while its neighbours in the same column stay short. The column
    // thus changes its form in the middle of the batch, after a NULL and a short text have already
    // been read.
    const std::string longText(40000, 'q');
    struct Case {
        const char* name;
        std::vector<std::vector<Writer>> rows;
        bool sip = true;
        ForcedParameterTypes forced = {};
    } cases[] = {
        {"six types", {{i32(1), i64(1) , f64(0.25), text("a"), date("2024-01-10"), number("12.50")},
                       {i32(-2), i64(1LL << 40), f64(-1e300), text("bb"), date("2024-02-29"), number("-0.05")},
                       {i32(3), i64(0), f64(0), text(""), date("1900-01-01"), number("123456789012345678901234")}}},
        {"dates as text without statement information",
         {{date("2024-01-10"), time("12:34:56")}, {null(), time("01:02:03.5")}, {date("2024-03-01"), null()}}, false},
        {"NULL-first columns", {{null(), null(), text("x")}, {i32(5), null(), null()}, {null(), bytes({1, 2}), text("y")}}},
        {"a text turning deferred in row 3", {{text("a"), i32(1)}, {null(), i32(2)}, {text(longText), i32(3)}, {text("b"), null()}}},
        {"a forced type", {{text("1.5"), i32(1)}, {text("22.125"), i32(2)}}, true,
         ForcedParameterTypes{{1, escParamDataTypeMetadata{TYPE_DECIMAL, 0, 0, 10, 3}}}},
    };
    for (ByteOrder order : {ByteOrder::BigEndian, ByteOrder::LittleEndian}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (order == ByteOrder::BigEndian ? " big-endian" : " little-endian"));
            const Bytes buf = buffer(c.rows, order);
            // Each path gets its own request with the same settings. Typing leaves deferred texts
            // in the request, so a shared one would mix both paths' entries and the comparison of
            // lobs at the end would prove nothing.
            FakeRequest one, packed;
            one.sip = packed.sip = c.sip;
            one.forced = packed.forced = c.forced;
            auto want = decodedOneByOne(one, buf, order);
            auto got = decodedPacked(packed, buf, order);
            ASSERT_TRUE(want) << want.error().text();
            ASSERT_TRUE(got) << got.error().text();
            // The row count, and then each row's length, is asserted before indexing, since a
            // shorter result would otherwise be read past its end by the loops below.
            ASSERT_EQ(got->rows.size(), want->rows.size());
            for (size_t r = 0; r < want->rows.size(); ++r) {
                ASSERT_EQ(got->rows[r].size(), want->rows[r].size());
                for (size_t i = 0; i < want->rows[r].size(); ++i) {
                    const VellamarValue g = got->rows[r][i], w = want->rows[r][i];
                    EXPECT_EQ(g.m_uCookedDataType, w.m_uCookedDataType) << r << "," << i;
                    EXPECT_EQ(g.m_bPresent, w.m_bPresent) << r << "," << i;
                    EXPECT_EQ(g.ByteCount(), w.ByteCount()) << r << "," << i;
                    EXPECT_EQ(g.Scale(), w.Scale()) << r << "," << i;
                    EXPECT_EQ(g.m_abyValue.copy(), w.m_abyValue.copy()) << r << "," << i;
                }
            }
            ASSERT_EQ(got->metadata.size(), want->metadata.size());
            for (size_t i = 0; i < want->metadata.size(); ++i) {
                const auto &g = got->metadata[i], &w = want->metadata[i];
                // std::tie compares the six fields as one tuple, so a mismatch is reported once
                // for the column; the index printed after it tells which column differs.
                EXPECT_EQ(std::tie(g.m_uCookedDataType, g.m_uNullableDataType, g.m_uByteCount, g.m_uPrecision, g.m_uScale,
                                   g.m_uIntervalDigits),
                          std::tie(w.m_uCookedDataType, w.m_uNullableDataType, w.m_uByteCount, w.m_uPrecision, w.m_uScale,
                                   w.m_uIntervalDigits))
                    << i;
            }
            // The deferred texts went to the registry alike.
            ASSERT_EQ(packed.lobs.size(), one.lobs.size());
            // Looking up by token also demands that both requests gave out the same tokens: at()
            // throws for one that only the reference has. The equal sizes asserted before rule out
            // extra entries on the packed side.
            for (const auto& [token, lob] : one.lobs) EXPECT_EQ(*packed.lobs.at(token), *lob) << token;
        }
    }
}

// Typed in three parts dealt in turn from part `start` (the first row typed alone first, as a bulk
// load types it): the rows and the description as the whole batch typed at once, or a refusal
// that leaves the batch to be typed whole.
TEST(PackedBatch, TypingInPartsTypesAsTheWholeBatchOrDeclines) {
    // inParts is the expected outcome of the attempt, not a setting: false means that one of the
    // two typing checks must decline the batch. The same dates are accepted without statement
    // information and declined with it.
    struct Case {
        const char* name;
        std::vector<std::vector<Writer>> rows;
        bool inParts;
        bool sip = true;
    } cases[] = {
        // As a bulk load types them: without statement information.
        {"six types", {{i32(1), i64(1), f64(0.25), text("ab"), date("2024-01-10"), number("12.50")},
                       {i32(-2), i64(1LL << 40), f64(-1e300), text("cd"), date("2024-02-29"), number("-0.05")},
                       {i32(3), i64(0), f64(0), text("ef"), date("1900-01-01"), number("7")},
                       {i32(4), i64(9), f64(1), text("gh"), date("2000-12-31"), number("123456.78")}}, true, false},
        {"dates with statement information", {{date("2024-01-10")}, {date("2024-11-30")}}, false},
        {"texts growing in any row", {{text("a"), bytes({1})}, {text("bbbb"), bytes({1, 2, 3})}, {text("cc"), bytes({})},
                                      {text("ddddddd"), bytes({4})}, {text(""), bytes({5, 6})}}, true},
        {"dates as text without statement information", {{date("2024-01-10")}, {date("2024-11-30")}, {date("2024-03-01")}}, true, false},
        {"a NULL in a later row", {{i32(1)}, {i32(2)}, {null()}, {i32(4)}}, false},
        {"another type in a later row", {{i32(1)}, {i32(2)}, {text("3")}}, false},
        {"a text going as a deferred LOB", {{text("a")}, {text(std::string(40000, 'q'))}, {text("c")}}, false},
        {"a number text the general parser refuses", {{number("1")}, {number("2")}, {number("x")}}, false},
        {"times padded after the last row", {{time("12:34:56")}, {time("01:02:03.5")}}, false},
    };
    constexpr size_t kParts = 3;
    for (ByteOrder order : {ByteOrder::BigEndian, ByteOrder::LittleEndian}) {
        for (const auto& c : cases) {
            // Rotating the start puts row 0 in each of the three parts once, so the part that
            // carries the already typed row is the first, the middle and the last one handled.
            for (size_t start = 0; start < kParts; ++start) {
                SCOPED_TRACE(std::string(c.name) + (order == ByteOrder::BigEndian ? " big-endian" : " little-endian") +
                             " from part " + std::to_string(start));
                const Bytes buf = buffer(c.rows, order);
                auto packed = capi::packBindBatch(std::make_shared<const Bytes>(buf), order);
                ASSERT_TRUE(packed) << packed.error().text();
                const auto& batch = *std::get<std::shared_ptr<const sqlaccess::Batch>>(packed->argument);
                // The cast to a reference throws if the batch is backed by another kind of rows,
                // while a null packer means the rows are not read from a bind buffer. Both are
                // ruled out before rows are drawn from it.
                const RowPacker* packer = dynamic_cast<const PackedRows&>(*batch.packed).packer();
                ASSERT_NE(packer, nullptr);
                FakeRequest request;
                request.sip = c.sip;

                // packRows takes the first row, the stride, the number of rows and the store to
                // fill, so 0, 1, 1 draws row 0 alone. Its typed metadata is what the later rows
                // are measured against.
                PackedStore first = packer->newStore(1);
                packer->packRows(0, 1, 1, first);
                auto typedFirst = validateBatchValues(request, sqlaccess::Batch{{}, std::make_shared<PackedRows>(std::move(first))});
                ASSERT_TRUE(typedFirst) << typedFirst.error().text();
                // The first of two gates: it sees only the request and the description of row 0,
                // and can decline before any part is packed. The second, typeLikeFirstRow, looks
                // at the rows of each part.
                bool inParts = typesInPartsLikeFirstRow(request, typedFirst->metadata);
                const size_t total = packer->rowCount();
                std::vector<PackedStore> parts(kParts);
                // Collects the largest byte count per column over the parts. It starts at zero, so
                // a part without rows has nothing to add, and row 0 is brought in by the maximum
                // taken at the end.
                std::vector<uint64_t> widest(typedFirst->metadata.size(), 0);
                for (size_t s = 0; s < kParts && inParts; ++s) {
                    // The row a part begins with, so that row 0 lands in part `start`. With start
                    // 1, part 1 begins at row 0, part 2 at row 1 and part 0 at row 2.
                    const size_t firstRow = (s + kParts - start) % kParts;
                    // Rounds up the rows left from firstRow on, divided by the stride. Four rows
                    // give counts of 2, 1 and 1 for first rows 0, 1 and 2. The check against total
                    // keeps the unsigned subtraction from wrapping when there are fewer rows than
                    // parts: two rows leave the part beginning at row 2 empty.
                    const size_t count = firstRow < total ? (total - firstRow + kParts - 1) / kParts : 0;
                    parts[s] = packer->newStore(count);
                    size_t from = 0;
                    // Row 0 is copied in its typed form instead of being packed again, since it
                    // has already been through validation. From then on `from` is 1, which keeps
                    // it out of both the packing and the typing of this part.
                    if (firstRow == 0) {
                        parts[s].beginRow();
                        for (const PackedValue& v : typedFirst->rows.row(0)) parts[s].append(typedFirst->rows.view(v));
                        parts[s].endRow();
                        from = 1;
                    }
                    // Skips the row already copied by one stride: with five rows, the part holding
                    // row 0 has a count of 2 and packs only row 3. When the typed row is the whole
                    // part, count equals from and there is nothing to pack.
                    if (count > from) packer->packRows(firstRow + from * kParts, kParts, count - from, parts[s]);
                    std::vector<uint64_t> byteCounts;
                    // A part that declines ends the loop through its condition, and the remaining
                    // parts stay empty. Its byte counts are not merged either, because the loop
                    // below tests inParts before it reads them.
                    inParts = typeLikeFirstRow(request, typedFirst->metadata, parts[s], from, byteCounts);
                    for (size_t i = 0; inParts && i < widest.size(); ++i) widest[i] = std::max(widest[i], byteCounts[i]);
                }
                EXPECT_EQ(inParts, c.inParts);
                // After a decline the parts may be half typed or empty, so they are not compared;
                // the batch would then be typed whole.
                if (!inParts) continue;

                // A fresh request, so that nothing the typing in parts left behind can influence
                // the reference.
                FakeRequest whole;
                whole.sip = c.sip;
                auto want = validateBatchValues(whole, batch);
                ASSERT_TRUE(want) << want.error().text();
                ASSERT_EQ(total, want->rows.size());
                for (size_t r = 0; r < total; ++r) {
                    // Undoes the dealing: row r is entry r / 3 of part (start + r) % 3. With start
                    // 1, row 4 is entry 1 of part 2, which holds rows 1 and 4.
                    const PackedStore& part = parts[(start + r) % kParts];
                    const size_t k = r / kParts;
                    ASSERT_EQ(part.rowLength(k), want->rows.rowLength(r));
                    for (size_t i = 0; i < part.rowLength(k); ++i) {
                        const VellamarValue g = part[k][i], w = want->rows[r][i];
                        EXPECT_EQ(g.m_uCookedDataType, w.m_uCookedDataType) << r << "," << i;
                        EXPECT_EQ(g.ByteCount(), w.ByteCount()) << r << "," << i;
                        EXPECT_EQ(g.Scale(), w.Scale()) << r << "," << i;
                        EXPECT_EQ(g.m_abyValue.copy(), w.m_abyValue.copy()) << r << "," << i;
                    }
                }
                for (size_t i = 0; i < widest.size(); ++i) {
                    const auto& w = want->metadata[i];
                    const auto& f = typedFirst->metadata[i];
                    // These fields must already be final after the first row, because the parts
                    // report nothing but byte counts. A column whose type, precision or scale
                    // depended on a later row could not be typed in parts.
                    EXPECT_EQ(std::tie(f.m_uCookedDataType, f.m_uNullableDataType, f.m_uPrecision, f.m_uScale, f.m_uIntervalDigits),
                              std::tie(w.m_uCookedDataType, w.m_uNullableDataType, w.m_uPrecision, w.m_uScale, w.m_uIntervalDigits))
                        << i;
                    // The byte count is the one field that later rows may raise, as in the case of
                    // growing texts where the longest stands in the fourth row. It is right only
                    // once row 0 and every part have been merged.
                    EXPECT_EQ(std::max(f.m_uByteCount, widest[i]), w.m_uByteCount) << i;
                }
            }
        }
    }
}

// Batches of many megabytes are read in parts side by side, each from a place where rows seem to
// start. Whatever those guesses hit, the rows are the ones written, and a refusal anywhere is the
// value-by-value decoder's refusal.
TEST(PackedBatch, LargeBatchesReadInPartsAsWritten) {
    constexpr size_t kSize = size_t{17} << 20;
    const ByteOrder order = ByteOrder::BigEndian;
    // Rows of varying shapes, some with texts that hold whole encoded rows, so that a guess made
    // inside one of them reads on for a while as if it were rows.
    Bytes fake;
    // Each of these rows takes 16 bytes: five for the integer, ten for the one-letter text with
    // its tag and length, one for the terminator. Forty of them make a text of 640 bytes in which
    // a wrong start can go on unnoticed for many rows.
    for (int32_t k = 0; k < 40; ++k) {
        capi::serializeInt(fake, k, order);
        capi::serializeString(fake, "x", order);
        capi::serializeTerminator(fake);
    }
    const std::string fakeRows(fake.begin(), fake.end());
    struct Value {
        uint16_t type;  // 0 for a NULL
        Bytes bytes;
    };
    // The expected bytes are built by hand with the highest byte first, independent of the
    // serializers under test: be(258, 4) is 00 00 01 02.
    auto be = [](uint64_t v, size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
        return b;
    };
    auto textValue = [](const std::string& t) { return Value{TYPE_VARCHAR, Bytes(t.begin(), t.end())}; };
    // The values expected in row r, computed from r alone so that the large batch need not be kept
    // a second time. Each case must mirror the one in `rows` below; a change to one without the
    // other fails the comparison.
    auto rowOf = [&](int32_t r) -> std::vector<Value> {
        switch (r % 5) {
            case 0: return {{TYPE_INTEGER, be(uint32_t(r), 4)}, textValue("plain " + std::to_string(r))};
            case 1: return {{0, {}}, textValue(fakeRows)};
            case 2: return {{TYPE_INTEGER, be(uint32_t(r), 4)}, {0, {}}};
            case 3: return {textValue(fakeRows), {TYPE_BIGINT, be(uint64_t(r), 8)}};
            // The cast to 32 bits keeps the two's complement pattern and drops the sign extension:
            // row 4 holds -4 and is expected as FF FF FF FC.
            default: return {{TYPE_INTEGER, be(uint32_t(-r), 4)}, textValue("")};
        }
    };
    // Adds whole rows until the buffer has reached `size`, so it may end slightly above it, and
    // reports their number through `count`. The list is left open: the caller decides whether a
    // terminator, a fault or something else follows.
    auto rows = [&](size_t size, size_t& count) {
        Bytes b;
        for (count = 0; b.size() < size; ++count) {
            const int32_t r = static_cast<int32_t>(count);
            switch (r % 5) {
                case 0: capi::serializeInt(b, r, order); capi::serializeString(b, "plain " + std::to_string(r), order); break;
                case 1: capi::serializeNull(b); capi::serializeString(b, fakeRows, order); break;
                case 2: capi::serializeInt(b, r, order); capi::serializeNull(b); break;
                case 3: capi::serializeString(b, fakeRows, order); capi::serializeLong(b, r, order); break;
                default: capi::serializeInt(b, -r, order); capi::serializeString(b, "", order); break;
            }
            capi::serializeTerminator(b);
        }
        return b;
    };
    struct Case {
        const char* name;
        Bytes buf;
        size_t rows;  // 0 when refused
    };
    std::vector<Case> cases;
    {
        size_t count;
        Bytes b = rows(kSize, count);
        capi::serializeTerminator(b);
        cases.push_back({"whole", std::move(b), count});
    }
    {
        size_t count;
        Bytes b = rows(kSize, count);
        // The unknown tag stands where the next row would begin, behind megabytes of good rows.
        // Earlier parts can be read without trouble, yet the whole batch has to be refused.
        b.insert(b.end(), {'T', 'Z', 'Z'});
        cases.push_back({"a fault in the last part", std::move(b), 0});
    }
    {
        // What follows the list's last "Z" is never read as rows.
        size_t count, ignored;
        Bytes b = rows(size_t{1} << 20, count);
        capi::serializeTerminator(b);
        // These rows are well formed and make up most of the buffer, so parts that start among
        // them read without complaint. Their rows must still be dropped: the expected count is
        // that of the first MiB alone.
        const Bytes rest = rows(kSize, ignored);
        b.insert(b.end(), rest.begin(), rest.end());
        cases.push_back({"the list ending in the first part", std::move(b), count});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = std::make_shared<const Bytes>(c.buf);
        auto got = capi::packBindBatch(shared, order);
        if (c.rows == 0) {
            // The reference text comes from the value-by-value decoder on the same buffer, so the
            // refusal must name the fault as a reader going from front to back would, not as the
            // part that met it.
            auto want = capi::deserializeBindValues(shared, order);
            ASSERT_FALSE(want);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), want.error().text());
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(got->rows, c.rows);
        const auto& batch = *std::get<std::shared_ptr<const sqlaccess::Batch>>(got->argument);
        const RowPacker* packer = dynamic_cast<const PackedRows&>(*batch.packed).packer();
        ASSERT_NE(packer, nullptr);
        // Draws the whole batch with stride 1 into one store, so that entry r must be row r as
        // written. Rows lost, doubled or joined in the wrong order between two parts show up as a
        // mismatch here.
        PackedStore all = packer->newStore(c.rows);
        packer->packRows(0, 1, c.rows, all);
        for (size_t r = 0; r < c.rows; ++r) {
            const auto want = rowOf(static_cast<int32_t>(r));
            ASSERT_EQ(all.rowLength(r), want.size()) << "row " << r;
            for (size_t i = 0; i < want.size(); ++i) {
                const VellamarValue v = all[r][i];
                ASSERT_EQ(v.m_bPresent, want[i].type != 0) << "row " << r << " value " << i;
                // A NULL is checked for its absence only; its entry in rowOf has neither a type
                // nor bytes to compare with.
                if (!v.m_bPresent) continue;
                ASSERT_EQ(v.m_uCookedDataType, want[i].type) << "row " << r << " value " << i;
                ASSERT_EQ(v.m_abyValue.copy(), want[i].bytes) << "row " << r << " value " << i;
            }
        }
    }
}

// longestValues gives one length per column when the rows all share the first row's shape, and
// nothing as soon as one does not. Each case plants at most one odd row among regular ones and
// checks which of the two comes back.
TEST(PackedBatch, LongestValuesOnlyOfRowsLikeTheFirst) {
    // Texts that hold whole encoded rows, so that a part of a large buffer guessed to start inside
    // one reads on for a while as if it were rows.
    Bytes fake;
    for (int32_t k = 0; k < 40; ++k) {
        capi::serializeInt(fake, k, ByteOrder::BigEndian);
        capi::serializeString(fake, "x", ByteOrder::BigEndian);
        capi::serializeTerminator(fake);
    }
    const std::string fakeRows(fake.begin(), fake.end());
    // The odd rows 50000 and 60000 lie far behind the start, so they are met in a later part, and
    // the outcome depends on that part being held against the first row of the whole batch.
    constexpr size_t kLarge = 70000;  // rows of about 20 MiB, read in parts
    struct Case {
        const char* name;
        size_t rows;
        size_t oddRow;  // the row written by `odd`, or SIZE_MAX
        Writer odd;     // its third value; none for a row without its last two
        bool alike;
    } cases[] = {
        {"alike", 20, SIZE_MAX, {}, true},
        {"alike, read in parts", kLarge, SIZE_MAX, {}, true},
        {"a NULL", 20, 7, null(), false},
        {"a NULL in a later part", kLarge, 60000, null(), false},
        {"another kind of value in a later part", kLarge, 50000, text("12.5"), false},
        {"a number text for the general parser", 20, 3, number("12345678901234567890"), false},
        {"a number text in exponent form", 20, 4, number("1e5"), false},
        {"a long number text of few digits", 20, 3, number("-0000000000000000000001.50"), true},
        // Number texts of up to sixteen characters past the sign, which the walk checks eight
        // characters at a time: each character that is neither digit nor point refuses them, in
        // either eight and whatever its neighbours.
        {"a signed number text of sixteen characters", 20, 3, number("-1234567890123.45"), true},
        {"a number text of sixteen digits", 20, 3, number("+1234567890123456"), true},
        {"a number text of one digit", 20, 3, number("7"), true},
        {"a number text with two points", 20, 3, number("1.2.3"), false},
        {"a number text with two points in the first row", 20, 0, number("1.2.3"), false},
        {"a number text of a point alone", 20, 3, number("."), false},
        {"a number text of a sign alone", 20, 3, number("-"), false},
        {"a number text with a sign inside", 20, 3, number("12-5"), false},
        {"a number text with a letter among its last digits", 20, 3, number("1234567890x2"), false},
        {"a number text with a space in its first eight", 20, 3, number("12 5"), false},
        {"a number text with the character after the digits", 20, 3, number("123456789012:"), false},
        {"a number text with the character between point and digits", 20, 3, number("12/5"), false},
        {"a number text with a byte past ASCII", 20, 3, number("12\xB0" "5"), false},
        {"a number text with a point where a byte past ASCII would be one", 20, 3, number("12\xAE" "5"), false},
        {"a row of another length", 20, 5, {}, false},
    };
    for (ByteOrder order : {ByteOrder::BigEndian, ByteOrder::LittleEndian})
        for (const Case& c : cases) {
            // The large cases run in big-endian only, the order in which the rows inside the texts
            // are encoded.
            if (c.rows == kLarge && order == ByteOrder::LittleEndian) continue;
            SCOPED_TRACE(::testing::Message() << c.name << (order == ByteOrder::BigEndian ? " big-endian" : " little-endian"));
            Bytes b;
            uint64_t longestText = 0;
            for (size_t r = 0; r < c.rows; ++r) {
                // Rows 1, 4, 7 and so on carry the encoded rows as text. The others vary in
                // length: row 0 gives "plain 0" with 7 characters, row 2 gives "plain 15838" with
                // 11.
                const std::string t = r % 3 == 1 ? fakeRows : "plain " + std::to_string(r * 7919 % 100000);
                // Tracked while writing, so the expected length follows the texts actually used
                // and does not rest on a fixed number.
                longestText = std::max<uint64_t>(longestText, t.size());
                capi::serializeInt(b, int32_t(r), order);
                capi::serializeString(b, t, order);
                if (r != c.oddRow)
                    capi::serializeNumber(b, std::to_string(r % 1000) + ".25", order);
                else if (c.odd)
                    c.odd(b, order);
                // An odd row without a writer loses its third and fourth values and goes from the
                // text straight to the date, which leaves three values instead of five.
                if (r != c.oddRow || c.odd) capi::serializeLong(b, int64_t(r) * 1000003, order);
                // Ten characters for each row, from 2024-01-10 to 2024-01-19, which is the 10
                // expected for the last column.
                capi::serializeDate(b, "2024-01-1" + std::to_string(r % 10), order);
                capi::serializeTerminator(b);
            }
            capi::serializeTerminator(b);
            auto got = capi::packBindBatch(std::make_shared<const Bytes>(std::move(b)), order);
            // The odd rows do not make the batch unreadable: even a number text such as 1.2.3 is
            // packed and counted here. Only the shortcut through longestValues is withheld.
            ASSERT_TRUE(got) << got.error().text();
            ASSERT_EQ(got->rows, c.rows);
            const auto& batch = *std::get<std::shared_ptr<const sqlaccess::Batch>>(got->argument);
            const RowPacker* packer = dynamic_cast<const PackedRows&>(*batch.packed).packer();
            ASSERT_NE(packer, nullptr);
            const auto longest = packer->longestValues();
            if (!c.alike) {
                EXPECT_FALSE(longest);
                continue;
            }
            ASSERT_TRUE(longest);
            // Only texts take a length of their own; the number and the integer text pack alike.
            EXPECT_EQ(*longest, (std::vector<uint64_t>{0, longestText, 0, 0, 10}));
        }
}

// Both readers get the same broken buffer and must refuse it with the same text. The faults come
// once after a single row and once after two rows of one shape, where the next row begins like its
// predecessors before it breaks.
TEST(PackedBatch, RefusesAsTheValueByValueDecoder) {
    auto bigEndian = [](std::vector<uint8_t> tail) {
        Bytes b = buffer({{i32(1)}}, ByteOrder::BigEndian);
        b.pop_back();  // the list goes on after the first row
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Two rows of text and integer establish a shape. Taking off the list's terminator lets the
    // tail be read as the third row.
    auto afterTexts = [](std::vector<uint8_t> tail) {
        Bytes b = buffer({{text("ab"), i32(1)}, {text("cd"), i32(2)}}, ByteOrder::BigEndian);
        b.pop_back();
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Bytes cases[] = {
        bigEndian({'I', 0, 0}),                                      // cut short
        bigEndian({'S', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),  // negative length
        bigEndian({'S', 0, 0, 0, 0, 0, 0, 0, 9, 'a'}),               // length past the end
        bigEndian({'I', 0, 0, 0, 2, 'T', 'Z', 'Z'}),                 // unknown tag
        bigEndian({'I', 0, 0, 0, 2, 'Z'}),                           // no final Z
        bigEndian({'I', 0, 0, 0, 2}),                                // the row does not end
        // After rows of one shape, a row that starts as they did and then breaks.
        afterTexts({'S', 0, 0, 0, 0, 0, 0, 0, 1, 'e', 'I', 0, 0}),          // cut short
        afterTexts({'S', 0, 0, 0, 0, 0, 0, 0, 9, 'e'}),                    // length past the end
        afterTexts({'S', 0, 0, 0, 0, 0, 0, 0, 1, 'e'}),                    // a text that ends the buffer
        afterTexts({'S', 0, 0, 0, 0, 0, 0, 0, 1, 'e', 'I', 0, 0, 0, 3, 'I', 0, 0, 0, 4, 'T', 'Z', 'Z'}),  // unknown tag
        afterTexts({'S', 0, 0, 0, 0, 0, 0, 0, 1, 'e', 'I', 0, 0, 0, 3}),   // the row does not end
        afterTexts({'S', 0, 0, 0, 0, 0, 0, 0, 1, 'e', 'I', 0, 0, 0, 3, 'Z'}),  // no final Z
    };
    for (const Bytes& buf : cases) {
        auto shared = std::make_shared<const Bytes>(buf);
        auto want = capi::deserializeBindValues(shared, ByteOrder::BigEndian);
        ASSERT_FALSE(want);
        // The buffer still counts as holding several rows although a later one is broken, so the
        // fault is left for packBindBatch to report.
        ASSERT_TRUE(capi::holdsSeveralRows(buf, ByteOrder::BigEndian));
        auto got = capi::packBindBatch(shared, ByteOrder::BigEndian);
        ASSERT_FALSE(got) << want.error().text();
        EXPECT_EQ(got.error().text(), want.error().text());
    }
    // The by-reference family's 64-bit integers are decimal texts; another text is refused.
    Bytes le = buffer({{i32(1)}, {i32(2)}}, ByteOrder::LittleEndian);
    // The two final Zs come off, so that one more value goes into the last row.
    le.erase(le.end() - 2, le.end());
    // With both terminators gone the second row is open again, so this becomes its second value,
    // after the integer 2. The letter in 12x keeps it from being a decimal number.
    capi::serializeCharacterValue(le, 'L', "12x", ByteOrder::LittleEndian);
    // The first of these closes the reopened row and the second closes the list, so the number
    // text is the only fault in the buffer.
    le.push_back('Z');
    le.push_back('Z');
    auto shared = std::make_shared<const Bytes>(le);
    auto want = capi::deserializeBindValues(shared, ByteOrder::LittleEndian);
    auto got = capi::packBindBatch(shared, ByteOrder::LittleEndian);
    ASSERT_FALSE(want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), want.error().text());
    // One row, or none, is no batch.
    EXPECT_FALSE(capi::holdsSeveralRows(buffer({{i32(1), text("x")}}, ByteOrder::BigEndian), ByteOrder::BigEndian));
    // A lone terminator is the empty list, the smallest complete buffer.
    EXPECT_FALSE(capi::holdsSeveralRows(Bytes{'Z'}, ByteOrder::BigEndian));
}

}  // namespace
}  // namespace vellamar::driver
