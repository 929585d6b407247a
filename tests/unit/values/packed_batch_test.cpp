// Batches read straight from the bind buffer into packed rows: typed exactly as the same rows
// decoded one value at a time, refused with the same texts, and NUMBER texts encoded as the
// general parser encodes them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bind_fixtures.hpp"
#include "capi/bind_batch.hpp"
#include "capi/row_values.hpp"
#include "capi/tagged_values.hpp"
#include "driver/values/batch_rows.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::driver {
namespace {

using capi::ByteOrder;
using testing_bind::FakeRequest;

TEST(PackedBatch, SmallNumbersEncodeAsTheGeneralParser) {
    const char* texts[] = {"0",    "-0",    "0.0",   "7",     "-7",    "10",    "100",   "10.50", "-0.05", ".5",
                           "5.",   "007",   "127",   "128",   "-128",  "-129",  "255",   "32768", "123456.78",
                           "999999999999999999", "-999999999999999999", "0.000000000000000001", "1e5", "", ".", "-",
                           "+5",   "+-5",   "1.2.3", " 5",   "12345678901234567890"};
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
}

// One bind buffer in either byte order from rows of writers.
using Writer = std::function<void(Bytes&, ByteOrder)>;
Writer i32(int32_t v) { return [v](Bytes& b, ByteOrder o) { capi::serializeInt(b, v, o); }; }
Writer i64(int64_t v) { return [v](Bytes& b, ByteOrder o) { capi::serializeLong(b, v, o); }; }
Writer f64(double v) { return [v](Bytes& b, ByteOrder o) { capi::serializeDouble(b, v, o); }; }
Writer text(std::string s) { return [s](Bytes& b, ByteOrder o) { capi::serializeString(b, s, o); }; }
Writer number(std::string s) { return [s](Bytes& b, ByteOrder o) { capi::serializeNumber(b, s, o); }; }
Writer date(std::string s) { return [s](Bytes& b, ByteOrder o) { capi::serializeDate(b, s, o); }; }
Writer time(std::string s) { return [s](Bytes& b, ByteOrder o) { capi::serializeTime(b, s, o); }; }
Writer bytes(Bytes v) { return [v](Bytes& b, ByteOrder o) { capi::serializeBytes(b, v, o); }; }
Writer null() { return [](Bytes& b, ByteOrder) { capi::serializeNull(b); }; }

Bytes buffer(const std::vector<std::vector<Writer>>& rows, ByteOrder order) {
    Bytes b;
    for (const auto& row : rows) {
        for (const auto& w : row) w(b, order);
        capi::serializeTerminator(b);
    }
    capi::serializeTerminator(b);
    return b;
}

// The batch as the single-row decoder reads it, value by value.
Result<BoundBatch> decodedOneByOne(FakeRequest& r, const Bytes& buf, ByteOrder order) {
    auto rows = capi::deserializeBindValues(std::make_shared<const Bytes>(buf), order);
    if (!rows) return fail(rows.error());
    auto args = capi::bindArguments(std::move(*rows));
    return validateBatchValues(r, *std::get<std::shared_ptr<const sqlaccess::Batch>>(args.at(0)));
}

Result<BoundBatch> decodedPacked(FakeRequest& r, const Bytes& buf, ByteOrder order) {
    auto shared = std::make_shared<const Bytes>(buf);
    EXPECT_TRUE(capi::holdsSeveralRows(*shared, order));
    auto packed = capi::packBindBatch(shared, order);
    if (!packed) return fail(packed.error());
    return validateBatchValues(r, *std::get<std::shared_ptr<const sqlaccess::Batch>>(packed->argument));
}

TEST(PackedBatch, TypesEveryRowAsTheValueByValuePath) {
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
            FakeRequest one, packed;
            one.sip = packed.sip = c.sip;
            one.forced = packed.forced = c.forced;
            auto want = decodedOneByOne(one, buf, order);
            auto got = decodedPacked(packed, buf, order);
            ASSERT_TRUE(want) << want.error().text();
            ASSERT_TRUE(got) << got.error().text();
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
                EXPECT_EQ(std::tie(g.m_uCookedDataType, g.m_uNullableDataType, g.m_uByteCount, g.m_uPrecision, g.m_uScale,
                                   g.m_uIntervalDigits),
                          std::tie(w.m_uCookedDataType, w.m_uNullableDataType, w.m_uByteCount, w.m_uPrecision, w.m_uScale,
                                   w.m_uIntervalDigits))
                    << i;
            }
            // The deferred texts went to the registry alike.
            ASSERT_EQ(packed.lobs.size(), one.lobs.size());
            for (const auto& [token, lob] : one.lobs) EXPECT_EQ(*packed.lobs.at(token), *lob) << token;
        }
    }
}

TEST(PackedBatch, RefusesAsTheValueByValueDecoder) {
    auto bigEndian = [](std::vector<uint8_t> tail) {
        Bytes b = buffer({{i32(1)}}, ByteOrder::BigEndian);
        b.pop_back();  // the list goes on after the first row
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
    };
    for (const Bytes& buf : cases) {
        auto shared = std::make_shared<const Bytes>(buf);
        auto want = capi::deserializeBindValues(shared, ByteOrder::BigEndian);
        ASSERT_FALSE(want);
        ASSERT_TRUE(capi::holdsSeveralRows(buf, ByteOrder::BigEndian));
        auto got = capi::packBindBatch(shared, ByteOrder::BigEndian);
        ASSERT_FALSE(got) << want.error().text();
        EXPECT_EQ(got.error().text(), want.error().text());
    }
    // The by-reference family's 64-bit integers are decimal texts; another text is refused.
    Bytes le = buffer({{i32(1)}, {i32(2)}}, ByteOrder::LittleEndian);
    le.resize(le.size() - 2);
    capi::serializeCharacterValue(le, 'L', "12x", ByteOrder::LittleEndian);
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
    EXPECT_FALSE(capi::holdsSeveralRows(Bytes{'Z'}, ByteOrder::BigEndian));
}

}  // namespace
}  // namespace vellamar::driver
