// Decoding of a row straight into a row sink, by a plan of its columns worked out once per result
// set: the common numbers, texts and integer dates are written without the general text writer.
#include <bit>
#include <cstring>
#include <type_traits>

#include "common/format.hpp"
#include "driver/core/types.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/requests/row_wire.hpp"
#include "driver/values/digit_text.hpp"

namespace vellamar::driver {

namespace {

RowDecodePlan::Length lengthOf(rowwire::WireForm form) {
    switch (form) {
        case rowwire::WireForm::Fixed: return RowDecodePlan::Length::Fixed;
        case rowwire::WireForm::Prefix8: return RowDecodePlan::Length::Prefix8;
        case rowwire::WireForm::Prefix16: return RowDecodePlan::Length::Prefix16;
        case rowwire::WireForm::Prefix64: return RowDecodePlan::Length::Prefix64;
        case rowwire::WireForm::NotDecodable: break;
    }
    return RowDecodePlan::Length::NotDecodable;
}

RowDecodePlan::View viewOf(uint16_t cooked) {
    using View = RowDecodePlan::View;
    switch (cooked) {
        case TYPE_VARCHAR: case TYPE_CHAR: case TYPE_LONG_VARCHAR: return View::Text;
        case TYPE_VARBYTE: case TYPE_BYTE: case TYPE_LONG_VARBYTE: return View::Bytes;
        case TYPE_FLOAT: return View::Float;
        case TYPE_BIGINT: return View::Bigint;
        case TYPE_INTEGER: return View::Integer;
        case TYPE_SMALLINT: return View::Smallint;
        case TYPE_BYTEINT: return View::Byteint;
        case TYPE_DATE_INTEGER: return View::Date;
        case TYPE_DECIMAL: return View::Decimal;
        default: return View::Generic;
    }
}

bool planFits(std::span<const RowDecodePlan::Step> steps, std::span<const columnMetadata> columns) {
    if (steps.size() != columns.size()) return false;
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        const auto& c = columns[i];
        if (s.cooked != c.M_uCookedDataType || s.byteCount != c.M_uByteCount || s.columnScale != c.M_uScale) return false;
    }
    return true;
}

// The N bytes at `p` as a big-endian number, read by one load.
template <size_t N>
uint64_t readBigEndian(const uint8_t* p) {
    using Word = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
    static_assert(sizeof(Word) == N);
    Word v;
    std::memcpy(&v, p, N);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
}

// Two digits of 0..99.
char* putTwo(char* p, unsigned v) {
    std::memcpy(p, kDigitPairs.data() + 2 * v, 2);
    return p + 2;
}

// "YYYY-MM-DD" from its parts, each within its digits.
size_t writeDateParts(char* out, unsigned year, unsigned month, unsigned day) {
    char* p = putTwo(out, year / 100);
    p = putTwo(p, year % 100);
    *p++ = '-';
    p = putTwo(p, month);
    *p++ = '-';
    p = putTwo(p, day);
    return static_cast<size_t>(p - out);
}

// The "YYYY-MM-DD" text of an integer date whose year has four digits; 0 when it has not (the
// general writer then pads and signs it).
size_t writeIntegerDate(char* out, int32_t n) {
    const int64_t v = int64_t{n} + 19000000;
    if (v < 0 || v / 10000 > 9999) return 0;
    return writeDateParts(out, static_cast<unsigned>(v / 10000), static_cast<unsigned>(v % 10000 / 100), static_cast<unsigned>(v % 100));
}

// The text of an integer date of the years 1 to 9999 whose day is one every month has (1 to 28),
// read once for the check and the text; 0 for any other value, which the full calendar check
// settles.
size_t writeCommonDate(char* out, std::span<const uint8_t> bytes) {
    if (bytes.size() != 4) return 0;
    const int64_t v = int64_t{static_cast<int32_t>(readBigEndian<4>(bytes.data()))} + 19000000;
    if (v < 10000 || v > 99999999) return 0;
    const auto all = static_cast<uint32_t>(v);
    const uint32_t monthDay = all % 10000;
    const uint32_t month = monthDay / 100, day = monthDay % 100;
    if (month - 1 >= 12 || day - 1 >= 28) return 0;
    return writeDateParts(out, all / 10000, month, day);
}

// The largest scale whose text the decimal writer below places in its buffer.
constexpr size_t kMaxDirectScale = 40;
constexpr size_t kDecimalTextSize = kMaxDirectScale + 24;

// The two's-complement big-endian number of 1 to 8 bytes, sign-extended.
int64_t signedBigEndian(std::span<const uint8_t> twos) {
    switch (twos.size()) {
        case 8: return static_cast<int64_t>(readBigEndian<8>(twos.data()));
        case 4: return static_cast<int32_t>(readBigEndian<4>(twos.data()));
        case 2: return static_cast<int16_t>(readBigEndian<2>(twos.data()));
        default: break;
    }
    uint64_t v = (twos[0] & 0x80) ? ~uint64_t{0} : 0;
    for (uint8_t b : twos) v = (v << 8) | b;
    return static_cast<int64_t>(v);
}

// The text of a decimal of at most 8 bytes at `scale`, digits placed as the general writer
// places them; 0 when the value takes the general writer.
size_t writeDecimal(char* out, std::span<const uint8_t> twos, uint8_t scale) {
    if (twos.empty() || twos.size() > 8 || scale > kMaxDirectScale) return 0;
    const int64_t v = signedBigEndian(twos);
    const bool negative = v < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const unsigned count = digitCount(magnitude);
    char* p = out;
    if (negative) *p++ = '-';
    if (scale >= count) {
        *p++ = '.';
        p = writePaddedDigits(p, magnitude, scale);
    } else if (scale > 0) {
        // The whole part, the point, then the fraction with the zeros that lead it.
        const uint64_t unit = kTens[scale];
        p = writeDigits(p, magnitude / unit);
        *p++ = '.';
        p = writePaddedDigits(p, magnitude % unit, scale);
    } else {
        p = writeDigits(p, magnitude);
    }
    return static_cast<size_t>(p - out);
}

}  // namespace

void RowDecodePlan::prepare(std::span<const columnMetadata> columns) {
    if (planFits(steps(), columns)) return;
    m_steps.assignDefault(columns.size());
    Step* out = m_steps.data();
    for (const auto& c : columns) {
        const rowwire::ColumnForm form = rowwire::columnForm(c.M_uCookedDataType);
        Step s;
        s.cooked = c.M_uCookedDataType;
        s.scale = form.keepsScale ? c.M_uScale : 0;
        s.length = lengthOf(form.form);
        s.view = viewOf(c.M_uCookedDataType);
        s.byteCount = c.M_uByteCount;
        s.columnScale = c.M_uScale;
        *out++ = s;
    }
}

Status decodeRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, sqlaccess::RowSink& sink,
                     bool typed, std::string& scratch, const ErrorOrigin* origin) {
    thread_local RowDecodePlan plan;
    return decodeRowInto(row, columns, plan, sink, typed, scratch, origin);
}

Status decodeRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, RowDecodePlan& plan,
                     sqlaccess::RowSink& sink, bool typed, std::string& scratch, const ErrorOrigin* origin) {
    plan.prepare(columns);
    return decodePlannedRowInto(row, columns, plan, sink, typed, scratch, origin);
}

Status decodePlannedRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, const RowDecodePlan& plan,
                            sqlaccess::RowSink& sink, bool typed, std::string& scratch, const ErrorOrigin* origin) {
    using Kind = sqlaccess::CellValue::Kind;
    using Length = RowDecodePlan::Length;
    using View = RowDecodePlan::View;
    if (columns.empty()) return fail(rowwire::noColumns(origin, row.size()));
    const auto steps = plan.steps();
    const size_t indicatorBytes = nullIndicatorByteCount(columns.size());
    if (row.size() < indicatorBytes) return fail(rowwire::shortIndicators(origin, row.size(), columns.size()));
    const uint8_t* nulls = row.data();
    const uint8_t* const base = row.data();
    size_t at = indicatorBytes;
    char text[kDecimalTextSize];
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        const bool present = (nulls[i / 8] & (0x80 >> (i % 8))) == 0;
        const size_t remaining = row.size() - at;
        uint64_t length = 0;
        switch (step.length) {
            case Length::Fixed: length = step.byteCount; break;
            case Length::Prefix16:
                if (remaining < 2) return fail(rowwire::malformedRow(origin, i + 1, 2, remaining));
                length = readBigEndian<2>(base + at);
                at += 2;
                break;
            case Length::Prefix8:
                if (remaining < 1) return fail(rowwire::malformedRow(origin, i + 1, 1, remaining));
                length = base[at];
                at += 1;
                break;
            case Length::Prefix64:
                if (remaining < 8) return fail(rowwire::malformedRow(origin, i + 1, 8, remaining));
                // A NULL inline large object is its length field alone, whatever that holds.
                length = present ? readBigEndian<8>(base + at) : 0;
                at += 8;
                break;
            case Length::NotDecodable: {
                ByteReader r(row.subspan(at));
                auto counted = rowwire::valueLength(r, columns[i], i, present, origin);
                if (!counted) return fail(counted.error());
                length = *counted;
                break;
            }
        }
        if (length > row.size() - at) return fail(rowwire::malformedRow(origin, i + 1, length, row.size() - at));
        const std::span<const uint8_t> bytes(base + at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        if (!present) {
            sink.cell(sqlaccess::CellValue{});
            continue;
        }
        sqlaccess::CellValue cell;
        bool made = true;
        switch (step.view) {
            case View::Text:
                cell.kind = Kind::Text;
                cell.text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                break;
            case View::Bytes:
                cell.kind = Kind::Bytes;
                cell.bytes = bytes;
                break;
            case View::Float:
                if ((made = bytes.size() >= 8)) {
                    cell.kind = Kind::Double;
                    cell.real = std::bit_cast<double>(readBigEndian<8>(bytes.data()));
                }
                break;
            case View::Bigint:
                if ((made = bytes.size() >= 8)) {
                    cell.kind = Kind::Int64;
                    cell.integer = static_cast<int64_t>(readBigEndian<8>(bytes.data()));
                }
                break;
            case View::Integer:
                if ((made = bytes.size() >= 4)) {
                    cell.kind = Kind::Int32;
                    cell.integer = static_cast<int32_t>(readBigEndian<4>(bytes.data()));
                }
                break;
            case View::Smallint:
                if ((made = bytes.size() >= 2)) {
                    cell.kind = Kind::Int16;
                    cell.integer = static_cast<int16_t>(readBigEndian<2>(bytes.data()));
                }
                break;
            case View::Byteint:
                if ((made = !bytes.empty())) {
                    cell.kind = Kind::Int8;
                    cell.integer = static_cast<int8_t>(bytes[0]);
                }
                break;
            case View::Date: {
                size_t n = writeCommonDate(text, bytes);
                if (n == 0) {
                    if (!rowwire::validCalendarValue(rowwire::kDateInteger, bytes))
                        return fail(rowwire::invalidCalendarValue(origin, i + 1, rowwire::kDateInteger, bytes));
                    n = bytes.size() >= 4 ? writeIntegerDate(text, static_cast<int32_t>(readBigEndian<4>(bytes.data()))) : 0;
                }
                if ((made = n != 0)) {
                    cell.kind = Kind::Text;
                    cell.text = std::string_view(text, n);
                    cell.numericText = true;
                }
                break;
            }
            case View::Decimal: {
                const size_t n = writeDecimal(text, bytes, step.scale);
                if ((made = n != 0)) {
                    cell.kind = Kind::Text;
                    cell.text = std::string_view(text, n);
                    cell.numericText = true;
                }
                break;
            }
            case View::Generic:
                if (rowwire::isCalendarType(step.cooked) && !rowwire::validCalendarValue(step.cooked, bytes))
                    return fail(rowwire::invalidCalendarValue(origin, i + 1, step.cooked, bytes));
                made = false;
                break;
        }
        if (!made) {
            auto general = plainCell(step.cooked, step.scale, bytes, scratch);
            if (!general) {
                if (!typed) return fail(makeDriverError(origin, general.error(), formatText("Column %v value", i + 1)));
                sqlaccess::CellValue other;
                other.kind = Kind::Other;
                other.typeCode = step.cooked;
                sink.cell(other);
                continue;
            }
            cell = *general;
        }
        if (typed) cell.typeCode = step.cooked;
        sink.cell(cell);
    }
    if (at != row.size()) return fail(rowwire::bytesLeftOver(origin, row.size() - at, row.size(), columns.size()));
    return {};
}

}  // namespace vellamar::driver
