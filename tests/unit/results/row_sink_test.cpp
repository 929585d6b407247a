// Rows decoded straight into a sink must be the rows the slot path delivers: the same plain value
// per column in both modes, the same failures with the same texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/planned_cells.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/values/data_files.hpp"
#include "unit/results/row_cases.hpp"

namespace vellamar::driver {
namespace {

using namespace rowcases;

using sqlaccess::CellValue;
using sqlaccess::Value;
using Kind = CellValue::Kind;

// A cell with its views copied, comparable after the call that carried it.
struct Seen {
    Kind kind = Kind::Null;
    uint16_t typeCode = 0;
    int64_t integer = 0;
    double real = 0;
    std::string text;
    Bytes bytes;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << "kind " << int(s.kind) << " type " << s.typeCode << " int " << s.integer << " real " << s.real << " text '"
             << s.text << "' bytes " << s.bytes.size();
}

class RecordingSink final : public sqlaccess::RowSink {
public:
    void value(const Value&) override { ++slotValues; }
    void cell(const CellValue& c) override {
        seen.push_back({c.kind, c.typeCode, c.integer, c.real, std::string(c.text), Bytes(c.bytes.begin(), c.bytes.end())});
    }
    void endRow() override { ++rows; }
    std::vector<Seen> seen;
    int slotValues = 0;
    int rows = 0;
};

// What the slot path's value becomes in the plain form: a plain slot as it is, a typed slot through
// its plain form (named by its cooked type), one without a plain form as a value of another kind.
Seen expectedFrom(const Value& slot) {
    Seen s;
    if (const VellamarValue* typed = typedResultValue(slot)) {
        if (!typed->Valid()) return s;
        auto native = typed->AsNativeType();
        s.typeCode = typed->CookedDataType();
        if (!native) {
            s.kind = Kind::Other;
            return s;
        }
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) s.kind = Kind::Null;
                else if constexpr (std::is_same_v<T, ByteView>) s.kind = Kind::Bytes, s.bytes = x.copy();
                else if constexpr (std::is_same_v<T, double>) s.kind = Kind::Double, s.real = x;
                else if constexpr (std::is_same_v<T, int8_t>) s.kind = Kind::Int8, s.integer = x;
                else if constexpr (std::is_same_v<T, int16_t>) s.kind = Kind::Int16, s.integer = x;
                else if constexpr (std::is_same_v<T, int32_t>) s.kind = Kind::Int32, s.integer = x;
                else if constexpr (std::is_same_v<T, int64_t>) s.kind = Kind::Int64, s.integer = x;
                else s.kind = Kind::Text, s.text = x;
            },
            *native);
        return s;
    }
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, sqlaccess::Null>) s.kind = Kind::Null;
            else if constexpr (std::is_same_v<T, Bytes>) s.kind = Kind::Bytes, s.bytes = x;
            else if constexpr (std::is_same_v<T, double>) s.kind = Kind::Double, s.real = x;
            else if constexpr (std::is_same_v<T, int8_t>) s.kind = Kind::Int8, s.integer = x;
            else if constexpr (std::is_same_v<T, int16_t>) s.kind = Kind::Int16, s.integer = x;
            else if constexpr (std::is_same_v<T, int32_t>) s.kind = Kind::Int32, s.integer = x;
            else if constexpr (std::is_same_v<T, int64_t>) s.kind = Kind::Int64, s.integer = x;
            else if constexpr (std::is_same_v<T, std::string>) s.kind = Kind::Text, s.text = x;
            else s.kind = Kind::Other;
        },
        slot);
    return s;
}

TEST(RowSink, DeliversWhatTheSlotPathDelivers) {
    for (const bool typed : {false, true}) {
        for (const auto& c : cases()) {
            SCOPED_TRACE(std::string(c.name) + (typed ? " (typed)" : " (plain)"));
            auto buffer = std::make_shared<const Bytes>(c.row);
            std::vector<Value> slots(c.cols.size());
            RowDecodeOptions opts;
            opts.m_bVellamarValues = typed;
            const Status bySlots = decodeRow(buffer, 0, c.row.size(), c.cols, slots, opts);

            RecordingSink sink;
            std::string scratch = "left over from an earlier row";
            const Status bySink = decodeRowInto(*buffer, c.cols, sink, typed, scratch, nullptr);

            ASSERT_EQ(bool(bySink), bool(bySlots)) << (bySlots ? bySink.error().text() : bySlots.error().text());
            if (!bySlots) {
                EXPECT_EQ(withoutStack(bySink.error().text()), withoutStack(bySlots.error().text()));
                continue;
            }
            EXPECT_EQ(sink.slotValues, 0);
            ASSERT_EQ(sink.seen.size(), c.cols.size());
            for (size_t i = 0; i < c.cols.size(); ++i) EXPECT_EQ(sink.seen[i], expectedFrom(slots[i])) << "column " << i + 1;
        }
    }
}

// A text that the sink path writes for a value lives in one reused buffer: the view of the row
// before is gone by the next, but the decoder never hands out a view into a buffer it then grows.
TEST(RowSink, WrittenTextsViewTheReusedBuffer) {
    class Checking final : public sqlaccess::RowSink {
    public:
        explicit Checking(const std::string& scratch) : m_scratch(scratch) {}
        void value(const Value&) override {}
        void cell(const CellValue& c) override {
            texts.emplace_back(c.text);
            if (c.kind == Kind::Text && !c.text.empty()) viewsScratch = c.text.data() == m_scratch.data();
        }
        void endRow() override {}
        std::vector<std::string> texts;
        bool viewsScratch = false;

    private:
        const std::string& m_scratch;
    };
    std::string scratch;
    // The NUMBER text is made by the general writer into the buffer; the decimal's is made in place.
    const std::vector<columnMetadata> cols = {col(484, 8, 2), col(604)};
    Checking sink(scratch);
    ASSERT_TRUE(decodeRowInto(Bytes{0x00, 0, 0, 0, 0, 0x49, 0x96, 0x02, 0xD2, 3, 0x00, 0x02, 0x7B}, cols, sink, true, scratch,
                              nullptr));
    ASSERT_TRUE(decodeRowInto(Bytes{0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 4, 0x00, 0x01, 0xFF, 0x85}, cols, sink, true, scratch,
                              nullptr));
    EXPECT_TRUE(sink.viewsScratch);
    EXPECT_EQ(sink.texts, (std::vector<std::string>{"12345678.90", "1.23", "-92233720368547758.08", "-12.3"}));
}

// One plan kept from result set to result set follows the columns, however many there are: a
// plan holds the steps of a few columns itself and those of many on the heap, and moves between
// the two as the result sets change.
TEST(RowSink, OnePlanFollowsResultSetsOfFewAndManyColumns) {
    struct Set {
        size_t columns;
        bool texts;  // VARCHAR columns instead of INTEGER ones
    };
    const Set sets[] = {{10, false}, {2, false}, {10, true}, {9, false}, {8, true}, {1, false}, {12, false}};
    RowDecodePlan plan;
    std::string scratch;
    for (const auto& set : sets) {
        SCOPED_TRACE(std::to_string(set.columns) + (set.texts ? " VARCHAR" : " INTEGER"));
        std::vector<columnMetadata> cols(set.columns, set.texts ? col(448, 20) : col(496, 4));
        Bytes row((set.columns + 7) / 8, 0);
        for (size_t i = 0; i < set.columns; ++i) {
            const auto v = static_cast<uint32_t>(100 * set.columns + i);
            if (set.texts) {
                const std::string t = std::to_string(v);
                row.push_back(0);
                row.push_back(static_cast<uint8_t>(t.size()));
                row.insert(row.end(), t.begin(), t.end());
            } else {
                for (int b = 3; b >= 0; --b) row.push_back(static_cast<uint8_t>(v >> (8 * b)));
            }
        }
        RecordingSink sink;
        const Status st = decodeRowInto(row, cols, plan, sink, false, scratch, nullptr);
        ASSERT_TRUE(st) << st.error().text();
        ASSERT_EQ(sink.seen.size(), set.columns);
        for (size_t i = 0; i < set.columns; ++i) {
            const auto v = static_cast<int64_t>(100 * set.columns + i);
            EXPECT_EQ(sink.seen[i].kind, set.texts ? Kind::Text : Kind::Int32) << "column " << i + 1;
            if (set.texts)
                EXPECT_EQ(sink.seen[i].text, std::to_string(v)) << "column " << i + 1;
            else
                EXPECT_EQ(sink.seen[i].integer, v) << "column " << i + 1;
        }
    }
}

// The text the decoder writes for a DECIMAL of up to eight bytes, both as a cell and as a CSV
// field, against one put together from the standard library's digits of its unscaled value: at
// every count of digits around the scale and the steps of the digit writers, on both sides of
// 32 bits for the whole part, negative, zero and the widest values, at every scale the writer takes
// by a constant and others.
TEST(RowSink, DecimalTextsAreTheUnscaledDigitsWithTheirPoint) {
    std::vector<int64_t> values = {0, 1, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::min() + 1};
    for (int64_t ten = 1;; ten *= 10) {
        for (int64_t d = 0; d < 3; ++d) values.insert(values.end(), {ten + d, ten - d, -(ten + d), -(ten - d)});
        if (ten > std::numeric_limits<int64_t>::max() / 10) break;
    }
    for (const int64_t scaled : {int64_t{0xffffffff}, int64_t{0x100000000}}) {
        for (const int64_t unit : {int64_t{1}, int64_t{10}, int64_t{100}, int64_t{1000}, int64_t{10000}, int64_t{100000}}) {
            for (int64_t d = -1; d <= 1; ++d) {
                if (scaled + d > std::numeric_limits<int64_t>::max() / unit) continue;
                const int64_t v = (scaled + d) * unit + (unit - 1);
                values.insert(values.end(), {v, -v, (scaled + d) * unit});
            }
        }
    }
    for (uint64_t x = 88172645463325252ull, i = 0; i < 4000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        values.push_back(static_cast<int64_t>(x) >> (x % 63));
    }
    // The same texts as CSV fields, which the decoder writes where the row's fields are.
    const std::string path = ::testing::TempDir() + "row_sink_decimals.csv";
    auto exporter = newFileExporter(path, kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(exporter);
    auto renderer = (*exporter)->newRecordRenderer();
    std::string scratch, records;
    for (const int64_t v : values) {
        char digits[24];
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        const std::string plain(digits, std::to_chars(digits, digits + sizeof digits, magnitude).ptr);
        Bytes wire;
        for (int b = 7; b >= 0; --b) wire.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * b)));
        for (const uint8_t scale : {0, 1, 2, 3, 4, 5, 7, 8, 12, 18, 19, 20, 25, 40}) {
            std::string want = v < 0 ? "-" : "";
            if (scale == 0) want += plain;
            else if (scale >= plain.size()) want += "." + std::string(scale - plain.size(), '0') + plain;
            else want += plain.substr(0, plain.size() - scale) + "." + plain.substr(plain.size() - scale);
            char written[cellwriting::kDecimalTextSize];
            const size_t n = cellwriting::writeDecimal(written, wire, scale);
            ASSERT_EQ(std::string(written, n), want) << v << " at scale " << int{scale};
            const columnMetadata column[] = {col(484, 8, scale)};
            renderer->startRows(1);
            Bytes row{0};
            row.insert(row.end(), wire.begin(), wire.end());
            ASSERT_TRUE(decodeRowInto(row, column, *renderer, false, scratch, nullptr));
            renderer->endRow();
            renderer->takeRendered(records);
            ASSERT_EQ(records, want + "\n") << v << " at scale " << int{scale} << " as a CSV field";
            if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
                const std::span<const uint8_t> four(wire.data() + 4, 4);
                ASSERT_EQ(std::string(written, cellwriting::writeDecimal(written, four, scale)), want) << v << " in four bytes";
            }
        }
    }
    ASSERT_TRUE((*exporter)->close());
    ::unlink(path.c_str());
}

// Rows that the decoder writes as CSV fields itself must give the bytes, the failures and the
// rows left out that the renderer gives for the same rows handed to it value by value: in every
// dialect, for every case above, for awkward texts and for numbers at their extremes, with a
// row of the renderer's width and of another, and with the rows that follow a failed one.
TEST(RowSink, CsvFieldsWrittenByTheDecoderAreTheRenderersFields) {
    std::vector<Case> all = cases();
    const std::vector<Case> more = textAndNumberCases();
    all.insert(all.end(), more.begin(), more.end());
    const std::vector<std::pair<const char*, const char*>> dialects = {
        {",", "\""}, {";", "'"}, {"\t", "'"}, {"\u00a7", "\u00ab"}, {".", "\""}, {",", "e"}, {"-", "'"}, {"N", "I"}};
    // A file of this run's own, removed however the test ends.
    const std::string path = ::testing::TempDir() + "row_sink_fields." + std::to_string(::getpid()) + ".csv";
    struct RemovedAtEnd {
        const std::string& path;
        ~RemovedAtEnd() { ::unlink(path.c_str()); }
    } removedAtEnd{path};
    for (const auto& [sep, quote] : dialects) {
        auto exporter = newFileExporter(path, kFileTypeCSV, sep, quote);
        ASSERT_TRUE(exporter);
        for (const bool typed : {false, true}) {
            for (const auto& c : all) {
                for (const size_t extra : {0, 1}) {
                    SCOPED_TRACE(std::string(c.name) + (typed ? " (typed)" : " (plain)") + " separator " + sep + " quote " + quote +
                                 (extra ? ", rows of another width" : ""));
                    auto direct = (*exporter)->newRecordRenderer();
                    auto general = (*exporter)->newRecordRenderer();
                    CellByCell byCells(*general);
                    std::string scratch;
                    // Three rows: a failure in the first shows in what the others leave.
                    for (auto* r : {direct.get(), general.get()}) r->startRows(c.cols.size() + extra);
                    for (int row = 0; row < 3; ++row) {
                        const Status a = decodeRowInto(c.row, c.cols, *direct, typed, scratch, nullptr);
                        const Status b = decodeRowInto(c.row, c.cols, byCells, typed, scratch, nullptr);
                        ASSERT_EQ(bool(a), bool(b));
                        if (!a) {
                            EXPECT_EQ(withoutStack(a.error().text()), withoutStack(b.error().text()));
                        }
                        for (auto* r : {direct.get(), general.get()}) {
                            if (a) r->endRow();
                            else r->dropPartialRow();
                        }
                    }
                    ASSERT_EQ(bool(direct->failure()), bool(general->failure()));
                    if (direct->failure()) {
                        EXPECT_EQ(direct->failure()->text(), general->failure()->text());
                    }
                    std::string byDecoder, byRenderer;
                    direct->takeRendered(byDecoder);
                    general->takeRendered(byRenderer);
                    EXPECT_EQ(byDecoder, byRenderer);
                }
            }
        }
        ASSERT_TRUE((*exporter)->close());
    }
}

}  // namespace
}  // namespace vellamar::driver
