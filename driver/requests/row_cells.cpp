// Decoding of a row straight into a row sink, by a plan of its columns worked out once per result
// set: the common numbers, texts and integer dates are written without the general text writer.
#include <bit>
#include <cstring>
#include <type_traits>

#include "common/format.hpp"
#include "driver/core/types.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/requests/row_wire.hpp"
#include "driver/values/csv_text.hpp"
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

// `magnitude` over `unit` (10^`scale`) with `scale` digits after the point, at `p`; the end of it.
[[gnu::always_inline]] inline char* writeWholeAndFraction(char* p, uint64_t magnitude, unsigned scale, uint64_t unit) {
    p = writeDigits(p, magnitude / unit);
    *p++ = '.';
    return writePaddedDigits(p, magnitude % unit, scale);
}
template <uint64_t Unit>
char* writeWholeAndFraction(char* p, uint64_t magnitude, unsigned scale) {
    return writeWholeAndFraction(p, magnitude, scale, Unit);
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
        // The whole part, the point, then the fraction with the zeros that lead it. The usual
        // scales divide by a constant, a multiplication, where any other takes a 64-bit division.
        switch (scale) {
            case 1: p = writeWholeAndFraction<10>(p, magnitude, scale); break;
            case 2: p = writeWholeAndFraction<100>(p, magnitude, scale); break;
            case 3: p = writeWholeAndFraction<1000>(p, magnitude, scale); break;
            case 4: p = writeWholeAndFraction<10000>(p, magnitude, scale); break;
            default: p = writeWholeAndFraction(p, magnitude, scale, kTens[scale]); break;
        }
    } else {
        p = writeDigits(p, magnitude);
    }
    return static_cast<size_t>(p - out);
}

// The bytes of the `i`-th value, whose length field (if any) is at `at`; `at` moves past them.
[[gnu::always_inline]] inline Status valueBytes(std::span<const uint8_t> row, std::span<const columnMetadata> columns,
                                                const RowDecodePlan::Step& step, size_t i, bool present, size_t& at,
                                                std::span<const uint8_t>& bytes, const ErrorOrigin* origin) {
    using Length = RowDecodePlan::Length;
    const uint8_t* const base = row.data();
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
    bytes = std::span<const uint8_t>(base + at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    return {};
}

bool presentAt(const uint8_t* nulls, size_t i) { return (nulls[i / 8] & (0x80 >> (i % 8))) == 0; }

// Where the writing of a row's fields stopped: the end of the text, the index of the value it
// stopped before and the place of that value's bytes.
struct FieldsWritten {
    char* end;
    size_t next;
    size_t at;
};

// Writes the row's fields from the first as CSV text at `p`, which has room for them all, for as
// long as they are values whose text is written here. Stops before the first value of another
// kind, or of a form the general writers take; a value that fails decoding sets `st`. Its state is
// kept in locals: a write through `p` could change any value it reads through a reference.
FieldsWritten writeFieldsAt(char* p, std::span<const uint8_t> row, std::span<const columnMetadata> columns,
                            std::span<const RowDecodePlan::Step> steps, const CsvStyle& style, size_t at, Status& st,
                            const ErrorOrigin* origin) {
    using View = RowDecodePlan::View;
    const std::string_view sep = style.dialect.sep;
    const uint8_t* const nulls = row.data();
    const size_t count = steps.size();
    // The indicator bits of the first 64 columns in one word, the first column's the highest; the
    // row holds them all (its length was checked against the column count).
    uint64_t absent = 0;
    for (size_t b = 0; b < 8 && b < nullIndicatorByteCount(count); ++b) absent |= uint64_t{nulls[b]} << (56 - 8 * b);
    size_t i = 0;
    for (; i < count; ++i) {
        const RowDecodePlan::Step step = steps[i];
        if (step.view == View::Bytes || step.view == View::Generic) break;
        const size_t before = at;
        const bool present = i < 64 ? ((absent << i) >> 63) == 0 : presentAt(nulls, i);
        std::span<const uint8_t> bytes;
        if (st = valueBytes(row, columns, step, i, present, at, bytes, origin); !st) break;
        char* const field = p;
        if (i != 0) p = writeCsvSeparator(p, sep);
        if (!present) continue;
        size_t n = 0;
        switch (step.view) {
            case View::Text:
                p = writeCsvField(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), style);
                continue;
            case View::Float:
                if (bytes.size() >= 8) n = csvDoubleText(p, std::bit_cast<double>(readBigEndian<8>(bytes.data())));
                break;
            case View::Bigint:
                if (bytes.size() >= 8) n = csvIntegerText(p, static_cast<int64_t>(readBigEndian<8>(bytes.data())));
                break;
            case View::Integer:
                if (bytes.size() >= 4) n = csvIntegerText(p, static_cast<int32_t>(readBigEndian<4>(bytes.data())));
                break;
            case View::Smallint:
                if (bytes.size() >= 2) n = csvIntegerText(p, static_cast<int16_t>(readBigEndian<2>(bytes.data())));
                break;
            case View::Byteint:
                if (!bytes.empty()) n = csvIntegerText(p, static_cast<int8_t>(bytes[0]));
                break;
            case View::Date:
                n = writeCommonDate(p, bytes);
                if (n != 0) break;
                if (!rowwire::validCalendarValue(rowwire::kDateInteger, bytes)) {
                    st = fail(rowwire::invalidCalendarValue(origin, i + 1, rowwire::kDateInteger, bytes));
                    break;
                }
                if (bytes.size() >= 4) n = writeIntegerDate(p, static_cast<int32_t>(readBigEndian<4>(bytes.data())));
                break;
            case View::Decimal: n = writeDecimal(p, bytes, step.scale); break;
            case View::Bytes:
            case View::Generic: break;
        }
        if (n == 0) {
            // A failed value or one the general writers take: the row's fields end before it.
            p = field;
            at = before;
            break;
        }
        p += n;
    }
    return {p, i, at};
}

// Writes the row's fields from the first as CSV text straight behind `csv`'s records, in room made
// once for the row: a text's field takes at most twice its wire bytes and two quotes, any other at
// most kDecimalTextSize. `at` and `next` are left at the value it stopped before; the values before
// it are the row's fields so far, as if each had been handed over as a cell. A value that fails
// decoding fails the row there, as it would in the general loop.
Status writeCsvFields(std::span<const uint8_t> row, std::span<const columnMetadata> columns, std::span<const RowDecodePlan::Step> steps,
                      CsvRecordText& csv, size_t& at, size_t& next, const ErrorOrigin* origin) {
    static_assert(kDecimalTextSize >= kCsvNumberTextSize);
    const CsvStyle& style = csv.style;
    const size_t start = csv.records.size();
    const size_t room = style.mostFieldBytes(row.size()) + steps.size() * (style.dialect.sep.size() + kDecimalTextSize);
    Status st;
    FieldsWritten written{nullptr, 0, at};
    csv.records.resize_and_overwrite(start + room, [&](char* buf, size_t) {
        written = writeFieldsAt(buf + start, row, columns, steps, style, at, st, origin);
        return static_cast<size_t>(written.end - buf);
    });
    csv.fields = written.next;
    next = written.next;
    at = written.at;
    return st;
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
    using View = RowDecodePlan::View;
    if (columns.empty()) return fail(rowwire::noColumns(origin, row.size()));
    const auto steps = plan.steps();
    const size_t indicatorBytes = nullIndicatorByteCount(columns.size());
    if (row.size() < indicatorBytes) return fail(rowwire::shortIndicators(origin, row.size(), columns.size()));
    const uint8_t* nulls = row.data();
    size_t at = indicatorBytes;
    size_t first = 0;
    if (sqlaccess::DirectRows* direct = sink.directRows()) {
        // The driver's one kind of direct rows: CSV records, written here for a row of their width.
        auto& csv = static_cast<CsvRecordText&>(*direct);
        if (csv.width == steps.size())
            if (auto st = writeCsvFields(row, columns, steps, csv, at, first, origin); !st) return st;
    }
    char text[kDecimalTextSize];
    for (size_t i = first; i < steps.size(); ++i) {
        const auto& step = steps[i];
        const bool present = presentAt(nulls, i);
        std::span<const uint8_t> bytes;
        if (auto st = valueBytes(row, columns, step, i, present, at, bytes, origin); !st) return st;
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
