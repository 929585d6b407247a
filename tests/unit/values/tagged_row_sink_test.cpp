// Rows written for the host cell by cell through its own cursor must be the bytes the general
// writer appends value by value, whatever the cell and wherever the host buffer has to grow; rows
// the sink decodes itself must be the bytes of the same rows' cells handed to it one by one.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "capi/host_memory.hpp"
#include "capi/tagged_row_sink.hpp"
#include "capi/tagged_values.hpp"
#include "helpers.hpp"
#include "unit/results/row_cases.hpp"

namespace vellamar::capi {
namespace {

using sqlaccess::CellValue;
using Kind = CellValue::Kind;
using testing_values::hex;

constexpr ByteOrder kBig = ByteOrder::BigEndian;
constexpr ByteOrder kLittle = ByteOrder::LittleEndian;

// One cell and the tag its text leaves with.
struct SinkCase {
    CellValue cell;
    char textTag = 'S';
};

// The cell appended by the writers of single values, which know nothing of cells.
void appendByValue(Bytes& out, const SinkCase& c, ByteOrder order) {
    const CellValue& v = c.cell;
    switch (v.kind) {
        case Kind::Int8:
        case Kind::Int16:
        case Kind::Int32: return serializeInt(out, static_cast<int32_t>(v.integer), order);
        case Kind::Int64: return serializeLong(out, v.integer, order);
        case Kind::Double: return serializeDouble(out, v.real, order);
        case Kind::Text: return serializeCharacterValue(out, c.textTag, v.text, order);
        case Kind::Bytes: return serializeBytes(out, v.bytes, order);
        case Kind::Null:
        case Kind::Other: return serializeNull(out);
    }
}

// Texts of every length up to past the widths copied whole, and longer than the first room a
// batch makes, so that a single cell grows the buffer.
const std::vector<std::string>& sinkTexts() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> t;
        for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 64, 255, 300, 1000}) {
            std::string s;
            for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + n) % 26);
            t.push_back(s);
        }
        return t;
    }();
    return all;
}

std::vector<SinkCase> everySinkCell() {
    std::vector<SinkCase> cases;
    auto add = [&](Kind kind) -> SinkCase& {
        cases.push_back({});
        cases.back().cell.kind = kind;
        return cases.back();
    };
    add(Kind::Null);
    add(Kind::Other).cell.typeCode = driver::TYPE_DECIMAL;
    for (int64_t v : {int64_t{INT8_MIN}, int64_t{-1}, int64_t{0}, int64_t{INT8_MAX}}) add(Kind::Int8).cell.integer = v;
    for (int64_t v : {int64_t{INT16_MIN}, int64_t{0x1234}}) add(Kind::Int16).cell.integer = v;
    for (int64_t v : {int64_t{INT32_MIN}, int64_t{0x12345678}, int64_t{INT32_MAX}}) add(Kind::Int32).cell.integer = v;
    for (int64_t v : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{0x0102030405060708}, INT64_MAX})
        add(Kind::Int64).cell.integer = v;
    for (double v : {0.0, -0.0, 1.5, -2.25e300, std::numeric_limits<double>::infinity()}) add(Kind::Double).cell.real = v;
    const struct {
        uint16_t type;
        char tag;
    } typed[] = {{0, 'S'},
                 {driver::TYPE_DECIMAL, 'M'},
                 {driver::TYPE_NUMBER, 'M'},
                 {driver::TYPE_DATE_ANSI, 'U'},
                 {driver::TYPE_DATE_INTEGER, 'U'},
                 {driver::TYPE_TIME, 'V'},
                 {driver::TYPE_TIMESTAMP, 'X'},
                 {driver::TYPE_TIME_WITH_TIME_ZONE, 'W'},
                 {driver::TYPE_TIMESTAMP_WITH_TIME_ZONE, 'Y'},
                 {driver::TYPE_DECIMAL + 1, 'S'},
                 {driver::TYPE_TIMESTAMP_WITH_TIME_ZONE + 4, 'S'}};
    for (const auto& t : typed) {
        for (const auto& s : sinkTexts()) {
            SinkCase& c = add(Kind::Text);
            c.cell.typeCode = t.type;
            c.cell.text = s;
            c.textTag = t.tag;
        }
    }
    for (const auto& s : sinkTexts()) {
        add(Kind::Bytes).cell.bytes = std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    return cases;
}

Bytes hostBytesOf(const HostBytes& host) { return Bytes(host.data(), host.data() + host.size()); }

TEST(TaggedRowSinkTest, EachCellAsTheGeneralWriterWritesIt) {
    for (const SinkCase& c : everySinkCell()) {
        for (ByteOrder order : {kBig, kLittle}) {
            SCOPED_TRACE(testing::Message() << "kind " << int(c.cell.kind) << " type " << c.cell.typeCode << " int "
                                            << c.cell.integer << " length " << c.cell.text.size() + c.cell.bytes.size()
                                            << (order == kBig ? " BE" : " LE"));
            Bytes expected;
            appendByValue(expected, c, order);
            serializeTerminator(expected);
            HostBytes host;
            {
                auto write = [&](auto& sink) {
                    sink.cell(c.cell);
                    sink.endRow();
                };
                if (order == kBig) {
                    TaggedRowSink<kBig> sink(host, 1);
                    write(sink);
                } else {
                    TaggedRowSink<kLittle> sink(host, 1);
                    write(sink);
                }
            }
            EXPECT_EQ(hostBytesOf(host), expected);
        }
    }
}

// Rows of varied widths, so that the end of the room falls at every place within a cell, from a
// buffer made for nothing, for less than one row, and for a size far from any row's end; then
// more rows after the batch counted what it held, as a second fetch into the same buffer.
TEST(TaggedRowSinkTest, RowsAcrossEveryGrowthOfTheBuffer) {
    const std::vector<SinkCase> cases = everySinkCell();
    for (ByteOrder order : {kBig, kLittle}) {
        for (size_t expectedSize : {size_t{0}, size_t{1}, size_t{300}, size_t{4093}}) {
            SCOPED_TRACE(testing::Message() << (order == kBig ? "BE" : "LE") << " expected " << expectedSize);
            Bytes expected;
            HostBytes host(expectedSize);
            auto writeRows = [&](auto& sink, size_t first) {
                for (size_t width = 1; width <= 7; ++width) {
                    for (size_t i = first; i < cases.size(); i += width) {
                        for (size_t k = i; k < i + width && k < cases.size(); ++k) {
                            sink.cell(cases[k].cell);
                            appendByValue(expected, cases[k], order);
                        }
                        sink.endRow();
                        serializeTerminator(expected);
                    }
                }
            };
            for (size_t pass = 0; pass < 2; ++pass) {
                if (order == kBig) {
                    TaggedRowSink<kBig> sink(host, 7);
                    writeRows(sink, pass);
                } else {
                    TaggedRowSink<kLittle> sink(host, 7);
                    writeRows(sink, pass);
                }
                ASSERT_EQ(host.size(), expected.size());
            }
            EXPECT_EQ(hostBytesOf(host), expected);
        }
    }
}

// A value handed over whole rather than as a cell goes as the general writer writes it, between
// cells written in place.
TEST(TaggedRowSinkTest, WholeValuesBetweenCells) {
    CellValue date;
    date.kind = Kind::Text;
    date.typeCode = driver::TYPE_DATE_ANSI;
    date.text = "2024-03-05";
    const std::vector<sqlaccess::Value> values = {sqlaccess::Value(int64_t{-5}), sqlaccess::Value(std::string(40, 'x')),
                                                  sqlaccess::Value(sqlaccess::Null{})};
    for (ByteOrder order : {kBig, kLittle}) {
        Bytes expected;
        HostBytes host;
        auto write = [&](auto& sink) {
            for (size_t row = 0; row < 20; ++row) {
                for (size_t i = 0; i < values.size(); ++i) {
                    sink.cell(date);
                    serializeCharacterValue(expected, 'U', date.text, order);
                    sink.value(values[i]);
                    serializeValue(expected, 2 * i + 2, 2 * values.size(), taggedValue(values[i]), false, order);
                }
                sink.endRow();
                serializeTerminator(expected);
            }
        };
        if (order == kBig) {
            TaggedRowSink<kBig> sink(host, 2 * values.size());
            write(sink);
        } else {
            TaggedRowSink<kLittle> sink(host, 2 * values.size());
            write(sink);
        }
        EXPECT_EQ(hostBytesOf(host), expected) << (order == kBig ? "BE" : "LE");
    }
}

// The sink runs the decoder's loop itself for a decoded row: every column form, NULLs, the typed
// mode's values of other kinds and each failure must leave what the cells handed over one by one
// leave, and fail with the same text; three rows each, so that what a failed row left shows in
// the rows after it, into a buffer that grows on the way.
TEST(TaggedRowSinkTest, DecodedRowsAsTheirCellsOneByOne) {
    using namespace driver::rowcases;
    std::vector<Case> all = cases();
    const std::vector<Case> more = textAndNumberCases();
    all.insert(all.end(), more.begin(), more.end());
    for (const bool typed : {false, true}) {
        for (const Case& c : all) {
            for (ByteOrder order : {kBig, kLittle}) {
                SCOPED_TRACE(std::string(c.name) + (typed ? " (typed)" : " (plain)") + (order == kBig ? " BE" : " LE"));
                HostBytes direct(1), general(1);
                auto decode = [&](auto& bySelf, auto& byCells) {
                    CellByCell oneByOne(byCells);
                    std::string scratch;
                    for (int row = 0; row < 3; ++row) {
                        const Status a = driver::decodeRowInto(c.row, c.cols, bySelf, typed, scratch, nullptr);
                        const Status b = driver::decodeRowInto(c.row, c.cols, oneByOne, typed, scratch, nullptr);
                        ASSERT_EQ(bool(a), bool(b)) << (a ? b.error().text() : a.error().text());
                        if (!a) {
                            EXPECT_EQ(withoutStack(a.error().text()), withoutStack(b.error().text()));
                            continue;
                        }
                        bySelf.endRow();
                        byCells.endRow();
                    }
                };
                if (order == kBig) {
                    TaggedRowSink<kBig> bySelf(direct, c.cols.size()), byCells(general, c.cols.size());
                    decode(bySelf, byCells);
                } else {
                    TaggedRowSink<kLittle> bySelf(direct, c.cols.size()), byCells(general, c.cols.size());
                    decode(bySelf, byCells);
                }
                EXPECT_EQ(hostBytesOf(direct), hostBytesOf(general));
            }
        }
    }
}

}  // namespace
}  // namespace vellamar::capi
