// Rows of every column form the decoder reads, with the failures it must report, for the tests
// that compare its ways into a sink with one another.
#pragma once

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "driver/core/types.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/row_values.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver::rowcases {

// A column of the cooked type `cooked`, as the metadata parcels describe it.
inline columnMetadata col(uint16_t cooked, uint64_t byteCount = 0, uint8_t scale = 0) {
    columnMetadata c;
    c.M_uRawDataType = static_cast<uint16_t>(cooked + 1);
    c.M_uCookedDataType = cooked;
    c.M_uByteCount = byteCount;
    c.M_uScale = scale;
    c.M_sTypeName = std::string(dataTypeInfo(cooked).typeName);
    return c;
}

// An error's text up to its stack lines, which name the decoder that failed; with its causes.
inline std::string withoutStack(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind(" at ", 0) != 0) out += line + "\n";
        at = end + 1;
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<columnMetadata> cols;
    Bytes row;
};

// `v` in `width` bytes of two's complement, most significant first.
inline Bytes twosComplement(int64_t v, size_t width) {
    Bytes out(width);
    for (size_t i = width; i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v & 0xFF);
    return out;
}

// One row of DECIMAL columns, each (width, scale, value).
inline Case decimalRow(const char* name, std::initializer_list<std::tuple<size_t, uint8_t, int64_t>> values) {
    Case c{name, {}, Bytes(nullIndicatorByteCount(values.size()), 0)};
    for (const auto& [width, scale, v] : values) {
        c.cols.push_back(col(484, width, scale));
        const Bytes wire = twosComplement(v, width);
        c.row.insert(c.row.end(), wire.begin(), wire.end());
    }
    return c;
}

// One row of integer DATE columns, each the integer of a year, month and day as the server sends it.
inline Case dateRow(const char* name, std::initializer_list<std::tuple<int, int, int>> days) {
    Case c{name, {}, Bytes(nullIndicatorByteCount(days.size()), 0)};
    for (const auto& [year, month, day] : days) {
        c.cols.push_back(col(752, 4));
        const Bytes wire = twosComplement(int64_t{year - 1900} * 10000 + month * 100 + day, 4);
        c.row.insert(c.row.end(), wire.begin(), wire.end());
    }
    return c;
}

inline std::vector<Case> cases() {
    const Bytes maxDecimal = {0x4B, 0x3B, 0x4C, 0xA8, 0x5A, 0x86, 0xC4, 0x7A, 0x09, 0x8A, 0x22, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes wide = {0x00};
    wide.insert(wide.end(), maxDecimal.begin(), maxDecimal.end());
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max(), kLeast = std::numeric_limits<int64_t>::min();
    return {
        // Every width the in-place writer reads, odd ones too, with the point before, inside and
        // after the digits, fractions led by zeros, and the extremes of each width.
        decimalRow("decimals of one to four bytes",
                   {{1, 0, 0}, {1, 3, 127}, {1, 1, -128}, {1, 0, -1}, {1, 2, 5}, {2, 4, 32767}, {2, 5, -32768}, {2, 2, 100},
                    {2, 1, 5}, {2, 3, -1005}, {3, 2, -8388608}, {3, 3, 8388607}, {4, 10, 2147483647}, {4, 9, 2147483647},
                    {4, 0, -2147483648LL}, {4, 6, 1000000}, {4, 2, 105}, {4, 2, -7}}),
        decimalRow("decimals of five to eight bytes",
                   {{5, 4, -549755813888LL}, {6, 7, 140737488355327LL}, {7, 12, -1000000000001LL}, {8, 18, kMost},
                    {8, 19, kMost}, {8, 20, kMost}, {8, 0, kMost}, {8, 19, kLeast}, {8, 18, kLeast}, {8, 19, 1}, {8, 40, -1},
                    {8, 18, 1000000000000000000LL}, {8, 3, 1005}, {8, 2, 0}, {8, 1, -10}, {8, 2, 1234567890123LL}}),
        // Days at the ends of months, leap days of leap years and of years that are not, and the
        // first and last days of four-digit years.
        dateRow("integer dates at the ends of months",
                {{1, 1, 1}, {9999, 12, 31}, {2024, 2, 28}, {2024, 2, 29}, {2000, 2, 29}, {2023, 2, 28}, {2023, 4, 30},
                 {2023, 1, 31}, {2023, 12, 31}, {1899, 12, 31}, {1900, 1, 1}, {1970, 1, 1}, {2026, 12, 14}, {1, 12, 28}}),
        dateRow("February 29 of 1900", {{1900, 2, 29}}),
        dateRow("February 29 of 2023", {{2023, 2, 29}}),
        dateRow("a thirty-first day of a month of thirty", {{2023, 6, 31}}),
        dateRow("a day past every month's", {{2023, 1, 32}}),
        dateRow("month zero", {{2023, 0, 28}}),
        dateRow("month thirteen", {{2023, 13, 1}}),
        dateRow("day zero", {{2023, 5, 0}}),
        dateRow("year zero", {{0, 12, 28}}),
        {"the benchmark's shape",
         {col(496, 4), col(600, 8), col(480, 8), col(448, 20), col(752, 4), col(484, 8, 2)},
         {0x00, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0x00, 0x13,
          0x3E, 0x9E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}},
        {"nulls of every form",
         {col(496, 4), col(448, 20), col(416), col(604), col(484, 2, 1), col(844, 20, 6)},
         {0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"bytes, locators and large objects",
         {col(688, 10), col(692, 2), col(400), col(424, 10), col(416), col(880)},
         {0x00, 0, 2, 0xDE, 0xAD, 0xCA, 0xFE, 0, 0, 0, 0, 0, 0, 0, 1, 0xB1, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 2, 'x', 'y', 0,
          0, 0, 0, 0, 0, 0, 2, '{', '}'}},
        {"small integers and characters",
         {col(756, 1), col(500, 2), col(452, 4), col(748, 10), col(760, 8)},
         {0x00, 0x80, 0x80, 0x00, 'a', 'b', ' ', ' ', '2', '0', '2', '6', '-', '1', '2', '-', '1', '4', '1', '2', ':', '3',
          '4', ':', '5', '6'}},
        {"numbers and decimals of every width",
         {col(604), col(604), col(484, 1, 0), col(484, 2, 2), col(484, 4, 4)},
         {0x00, 3, 0x00, 0x02, 0x7B, 0, 0x85, 0x30, 0x39, 0xFF, 0xFF, 0xFF, 0xFB}},
        {"the widest decimal", {col(484, 16, 38)}, wide},
        {"periods and an interval",
         {col(832, 8), col(836, 12, 0), col(776, 4)},
         {0x00, 0x00, 0x13, 0x3E, 0x9E, 0x00, 0x13, 0x3E, 0x9F, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 3, 4, ' ', ' ', '1', '2'}},
        {"an integer date outside the calendar", {col(752, 4)}, {0x00, 0x00, 0x01, 0xAD, 0xAF}},
        // Dates at and past the edges of four-digit years: 0000-01-01, 9999-12-31, year 10000,
        // a year before 0, and a date whose field holds fewer bytes than it needs.
        {"integer dates at the edges of four-digit years",
         {col(752, 4), col(752, 4), col(752, 4), col(752, 4)},
         {0x00, 0xFE, 0xDE, 0x15, 0xA5, 0x04, 0xD3, 0xD3, 0xFF, 0x04, 0xD3, 0xF6, 0xA5, 0xFE, 0xDD, 0xEE, 0x95}},
        {"an integer date cut short by its metadata", {col(752, 2)}, {0x00, 0x01, 0x02}},
        // Decimals: negative at every placement of the point, zero, the smallest value, a scale
        // past the digits and a scale too wide for the in-place writer.
        {"decimals around the decimal point",
         {col(484, 2, 0), col(484, 2, 1), col(484, 2, 3), col(484, 2, 5), col(484, 8, 18), col(484, 1, 2), col(484, 4, 60)},
         {0x00, 0xFF, 0x85, 0xFF, 0x85, 0xFF, 0x85, 0xFF, 0x85, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x30, 0x39}},
        {"an empty decimal", {col(484, 0, 2)}, {0x00}},
        {"numbers given fewer bytes than their width",
         {col(480, 4), col(600, 2), col(500, 1), col(756, 0)},
         {0x00, 1, 2, 3, 4, 5, 6, 7}},
        {"an integer given two bytes by its metadata", {col(496, 2)}, {0x00, 1, 2}},
        // Failures: the sink path must refuse them with the slot path's texts.
        {"zeroed length prefix", {col(496, 4), col(448, 20), col(496, 4)}, {0, 0, 0, 0, 7, 0, 0, 'a', 'b', 0, 0, 0, 9}},
        {"trailing byte", {col(496, 4)}, {0, 0, 0, 0, 1, 0xFF}},
        {"no columns declared", {}, {0, 0, 0, 0, 1}},
        {"no indicator byte", {col(496, 4)}, {}},
        {"nine columns, one indicator byte", std::vector<columnMetadata>(9, col(756, 1)), {0x00}},
        {"prefix beyond the row", {col(448, 4)}, {0x00, 0, 5, 'a'}},
        {"a length prefix cut short", {col(496, 4), col(448, 20)}, {0x00, 0, 0, 0, 1, 0}},
        {"numbers cut short by the row's end", {col(496, 4), col(600, 8)}, {0x00, 0, 0, 0, 1, 0, 0, 0}},
        {"a decimal and a date cut short", {col(484, 8, 2), col(752, 4)}, {0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x13}},
        {"huge inline lob length", {col(400)}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
        {"byte count beyond the row", {col(692, 1ull << 62)}, {0x00, 1, 2}},
        {"undecodable type", {col(468, 2)}, {0x80, 0, 0}},
    };
}

// Hands the rows on value by value only: a CSV renderer behind it renders them as it renders cells.
class CellByCell final : public sqlaccess::RowSink {
public:
    explicit CellByCell(sqlaccess::RowSink& to) : m_to(to) {}
    void value(const sqlaccess::Value& v) override { m_to.value(v); }
    void cell(const sqlaccess::CellValue& c) override { m_to.cell(c); }
    void endRow() override { m_to.endRow(); }

private:
    sqlaccess::RowSink& m_to;
};

// A row of VARCHAR columns holding `texts`, an unset one NULL.
inline Case textRow(const char* name, std::initializer_list<std::optional<std::string>> texts) {
    Case c{name, {}, Bytes(nullIndicatorByteCount(texts.size()), 0)};
    size_t i = 0;
    for (const auto& t : texts) {
        c.cols.push_back(col(448, 64));
        const std::string text = t.value_or("");
        if (!t) c.row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        c.row.push_back(static_cast<uint8_t>(text.size() >> 8));
        c.row.push_back(static_cast<uint8_t>(text.size()));
        c.row.insert(c.row.end(), text.begin(), text.end());
        ++i;
    }
    return c;
}

// One row of fixed-width numbers: each (cooked type, width, wire bytes of the value).
inline Case numberRow(const char* name, std::initializer_list<std::pair<uint16_t, Bytes>> values) {
    Case c{name, {}, Bytes(nullIndicatorByteCount(values.size()), 0)};
    for (const auto& [cooked, wire] : values) {
        c.cols.push_back(col(cooked, wire.size()));
        c.row.insert(c.row.end(), wire.begin(), wire.end());
    }
    return c;
}

inline Bytes doubleWire(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return twosComplement(static_cast<int64_t>(bits), 8);
}

// Texts that need quoting in some dialect, and numbers at their extremes and of every form.
inline std::vector<Case> textAndNumberCases() {
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max(), kLeast = std::numeric_limits<int64_t>::min();
    return {
        textRow("texts with quotes, separators and line ends",
                {"plain", "", std::nullopt, "a,b", "say \"hi\"", "O'Neil; J.", "tab\there", "c\rd", "a\nb", "\"", "'", ",",
                 "\u00ab\u00a7\u00bb", "\u00a7", "-12.50", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"", "xxxxxxxxxxxxxxx,",
                 "1e+02", "NaN", "e", "I", "x,;\t-.\"'xxxxxxxxxxxxxxxxx", "\nxxxxxxxxxxxxxxxxxx", "ab\ncd"}),
        textRow("only NULLs and empty texts", {std::nullopt, "", std::nullopt, ""}),
        numberRow("integers at their extremes",
                  {{496, twosComplement(std::numeric_limits<int32_t>::min(), 4)}, {496, twosComplement(std::numeric_limits<int32_t>::max(), 4)},
                   {600, twosComplement(kLeast, 8)}, {600, twosComplement(kMost, 8)}, {600, twosComplement(-1, 8)},
                   {500, twosComplement(-32768, 2)}, {500, twosComplement(32767, 2)}, {756, twosComplement(-128, 1)},
                   {756, twosComplement(127, 1)}, {496, twosComplement(0, 4)}, {496, twosComplement(-7, 4)}}),
        numberRow("doubles of every form",
                  {{480, doubleWire(0.0)}, {480, doubleWire(-0.0)}, {480, doubleWire(-2.5e-4)}, {480, doubleWire(1e300)},
                   {480, doubleWire(0.1)}, {480, doubleWire(std::nan(""))}, {480, doubleWire(HUGE_VAL)},
                   {480, doubleWire(-HUGE_VAL)}, {480, doubleWire(5e-324)}, {480, doubleWire(-123456789.125)},
                   {480, doubleWire(1.7976931348623157e308)}}),
    };
}

}  // namespace vellamar::driver::rowcases
