// Decoding of a row straight into a row sink, by a plan of its columns worked out once per result
// set: the common numbers, texts and integer dates are written without the general text writer.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "common/format.hpp"
#include "driver/core/types.hpp"
#include "driver/requests/planned_cells.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/requests/row_wire.hpp"
#include "driver/values/csv_text.hpp"
#include "driver/values/digit_text.hpp"

namespace vellamar::driver {

using namespace cellwriting;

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

RowDecodePlan::Csv csvOf(const RowDecodePlan::Step& s) {
    using Csv = RowDecodePlan::Csv;
    using View = RowDecodePlan::View;
    if (s.length == RowDecodePlan::Length::Prefix16) return s.view == View::Text ? Csv::Text16 : Csv::Other;
    if (s.length != RowDecodePlan::Length::Fixed) return Csv::Other;
    switch (s.view) {
        case View::Integer: return s.byteCount == 4 ? Csv::Integer4 : Csv::Other;
        case View::Bigint: return s.byteCount == 8 ? Csv::Bigint8 : Csv::Other;
        case View::Float: return s.byteCount == 8 ? Csv::Float8 : Csv::Other;
        case View::Date: return s.byteCount == 4 ? Csv::Date4 : Csv::Other;
        case View::Decimal: return s.byteCount >= 1 && s.byteCount <= 8 && s.scale <= kMaxDirectScale ? Csv::Decimal : Csv::Other;
        default: return Csv::Other;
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

// "YYYY-MM-DD" from its parts, each within its digits.
size_t writeDateParts(char* out, unsigned year, unsigned month, unsigned day) {
    writeFourDigits(out, year);
    out[4] = '-';
    writePair(out + 5, month);
    out[7] = '-';
    writePair(out + 8, day);
    return 10;
}

}  // namespace

size_t cellwriting::writeIntegerDate(char* out, int32_t n) {
    const int64_t v = int64_t{n} + 19000000;
    if (v < 0 || v / 10000 > 9999) return 0;
    return writeDateParts(out, static_cast<unsigned>(v / 10000), static_cast<unsigned>(v % 10000 / 100), static_cast<unsigned>(v % 100));
}

namespace {

// writeCommonDate of the four bytes at `bytes`, inline where a row's fields are written.
[[gnu::always_inline]] inline size_t commonDateText(char* out, const uint8_t* bytes) {
    const int64_t v = int64_t{static_cast<int32_t>(readBigEndian<4>(bytes))} + 19000000;
    if (v < 10000 || v > 99999999) return 0;
    const auto all = static_cast<uint32_t>(v);
    const uint32_t monthDay = all % 10000;
    const uint32_t month = monthDay / 100, day = monthDay % 100;
    if (month - 1 >= 12 || day - 1 >= 28) return 0;
    return writeDateParts(out, all / 10000, month, day);
}

}  // namespace

size_t cellwriting::writeCommonDate(char* out, std::span<const uint8_t> bytes) {
    if (bytes.size() != 4) return 0;
    return commonDateText(out, bytes.data());
}

namespace {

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

// `magnitude`, of `count` digits, over `unit` (10^`scale`) with `scale` digits after the point, at
// `p`; the end of it. A whole part of 32 bits, the usual one, is written here back from the point,
// without the call and the steps of the 64-bit writer.
[[gnu::always_inline]] inline char* writeWholeAndFraction(char* p, uint64_t magnitude, unsigned count, unsigned scale, uint64_t unit) {
    char* const point = p + (count - scale);
    const uint64_t whole = magnitude / unit;
    if (whole <= 0xffffffff) writeDigitsBefore(point, static_cast<uint32_t>(whole));
    else writeCountedDigits(p, whole, count - scale);
    *point = '.';
    return writePaddedDigits(point + 1, magnitude % unit, scale);
}
// With the scale a constant, the fraction's pairs are written without a loop.
template <unsigned Scale>
char* writeWholeAndFraction(char* p, uint64_t magnitude, unsigned count) {
    return writeWholeAndFraction(p, magnitude, count, Scale, kTens[Scale]);
}

}  // namespace

size_t cellwriting::writeDecimal(char* out, std::span<const uint8_t> twos, uint8_t scale) {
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
            case 1: p = writeWholeAndFraction<1>(p, magnitude, count); break;
            case 2: p = writeWholeAndFraction<2>(p, magnitude, count); break;
            case 3: p = writeWholeAndFraction<3>(p, magnitude, count); break;
            case 4: p = writeWholeAndFraction<4>(p, magnitude, count); break;
            default: p = writeWholeAndFraction(p, magnitude, count, scale, kTens[scale]); break;
        }
    } else {
        p = writeCountedDigits(p, magnitude, count);
    }
    return static_cast<size_t>(p - out);
}

bool cellwriting::generalCell(const RowDecodePlan::Step& step, size_t i, std::span<const uint8_t> bytes,
                              const PlannedRecord& record, sqlaccess::CellValue& cell, Status& st) {
    auto general = plainCell(step.cooked, step.scale, bytes, *record.scratch);
    if (!general) {
        if (!record.typed) {
            st = fail(makeDriverError(record.origin, general.error(), formatText("Column %v value", i + 1)));
            return false;
        }
        cell = sqlaccess::CellValue{};
        cell.kind = sqlaccess::CellValue::Kind::Other;
        cell.typeCode = step.cooked;
        return true;
    }
    cell = *general;
    if (record.typed) cell.typeCode = step.cooked;
    return true;
}

namespace {

// Where the writing of a row's fields stopped: the end of the text, the index of the value it
// stopped before and the place of that value's bytes; and whether the record ended there too.
struct FieldsWritten {
    char* end;
    size_t next;
    size_t at;
    bool ended;
};

// A separator is written by one store of CsvStyle::sepWord: a dialect's is one character, which
// UTF-8 gives at most four bytes. The bytes past it are room the next field overwrites.
constexpr size_t kSeparatorStore = sizeof CsvStyle::sepWord;

// Value `i` runs past the row's end: `needed` bytes where `remaining` are left.
[[gnu::noinline, gnu::cold]] void shortValue(Status& st, const ErrorOrigin* origin, size_t i, uint64_t needed, size_t remaining) {
    st = fail(rowwire::malformedRow(origin, i + 1, needed, remaining));
}

// Where a field left the text and the row. Returned rather than moved through references, so
// that the loop's cursors stay in registers across the call.
struct FieldEnd {
    // Null when the row's fields stop before the field.
    char* end;
    size_t at;
};

// The field of value `i` of a column the usual ones leave, or of a usual date outside the common
// ones, at `p` with the bounds valueBytes checks and its errors, its bytes at `at`. The row's
// fields stop before it when a value fails decoding (`st` set) or is one the general writers take:
// bytes, a generic value, a number of another width or a wider decimal, which the cells write as
// they would be written here. `at` is then left where valueBytes left it, or at the value's start.
[[gnu::noinline]] FieldEnd writeOtherField(char* p, std::span<const uint8_t> row, std::span<const columnMetadata> columns,
                                           const RowDecodePlan::Step& step, size_t i, bool present, const CsvStyle& style,
                                           size_t at, Status& st, const ErrorOrigin* origin) {
    using View = RowDecodePlan::View;
    switch (step.view) {
        case View::Text: case View::Smallint: case View::Byteint: case View::Date: break;
        default: return {nullptr, at};
    }
    const size_t before = at;
    std::span<const uint8_t> bytes;
    if (st = valueBytes(row, columns, step, i, present, at, bytes, origin); !st) return {nullptr, at};
    if (!present) return {p, at};
    size_t n = 0;
    switch (step.view) {
        case View::Text:
            return {writeCsvField(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), style), at};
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
        default: break;
    }
    if (n == 0) return {nullptr, before};
    return {p + n, at};
}

// writeDecimal of the 8 bytes at `bytes` at a scale of 2, the usual scale of money, inline where a
// row's fields are written when the whole part has 32 bits; otherwise writeDecimal itself.
[[gnu::always_inline]] inline size_t centsText(char* out, const uint8_t* bytes) {
    const auto v = static_cast<int64_t>(readBigEndian<8>(bytes));
    char* p = out;
    uint64_t magnitude = static_cast<uint64_t>(v);
    if (v < 0) {
        *p++ = '-';
        magnitude = 0 - magnitude;
    }
    const uint64_t whole = magnitude / 100;
    if (whole > 0xffffffff) return writeDecimal(out, std::span<const uint8_t>(bytes, 8), 2);
    // No whole part is no digit before the point.
    if (whole != 0) p = writeDigits32(p, static_cast<uint32_t>(whole));
    p[0] = '.';
    writePair(p + 1, static_cast<uint32_t>(magnitude % 100));
    return static_cast<size_t>(p + 3 - out);
}

// Writes the field of value `i` at `p`, with the bounds valueBytes checks and its errors, and the
// separator behind it; `p` and `at` move past both. False when the row's fields stop before it,
// as writeOtherField says. One switch a value: its case settles the length, the check and the
// writer together.
[[gnu::always_inline]] inline bool writeField(char*& p, std::span<const uint8_t> row, std::span<const columnMetadata> columns,
                                              const RowDecodePlan::Step& step, size_t i, bool present, const CsvStyle& style,
                                              uint32_t sepWord, size_t sepSize, size_t& at, Status& st, const ErrorOrigin* origin) {
    using Csv = RowDecodePlan::Csv;
    const uint8_t* const value = row.data() + at;
    const size_t remaining = row.size() - at;
    // Short of the value's bytes, or of a text's length field.
    const auto tooShort = [&](size_t needed) __attribute__((always_inline)) {
        shortValue(st, origin, i, needed, remaining);
        return false;
    };
    // The field the general way, or the row's fields stop before it.
    const auto otherField = [&]() __attribute__((always_inline)) {
        const FieldEnd other = writeOtherField(p, row, columns, step, i, present, style, at, st, origin);
        at = other.at;
        if (other.end == nullptr) return false;
        p = other.end;
        return true;
    };
    switch (step.csv) {
        case Csv::Integer4:
            if (remaining < 4) return tooShort(4);
            if (present) p += csvIntegerText(p, static_cast<int32_t>(readBigEndian<4>(value)));
            at += 4;
            break;
        case Csv::Bigint8:
            if (remaining < 8) return tooShort(8);
            if (present) p += csvIntegerText(p, static_cast<int64_t>(readBigEndian<8>(value)));
            at += 8;
            break;
        case Csv::Float8:
            if (remaining < 8) return tooShort(8);
            if (present) p += csvDoubleText(p, std::bit_cast<double>(readBigEndian<8>(value)));
            at += 8;
            break;
        case Csv::Date4:
            if (remaining < 4) return tooShort(4);
            if (present) {
                const size_t n = commonDateText(p, value);
                // A date outside the common ones takes the general way, from its start.
                if (n == 0) {
                    if (!otherField()) return false;
                    break;
                }
                p += n;
            }
            at += 4;
            break;
        case Csv::Decimal: {
            const auto length = static_cast<size_t>(step.byteCount);
            if (remaining < length) return tooShort(length);
            if (present) {
                const size_t n = length == 8 && step.scale == 2 ? centsText(p, value)
                                                               : writeDecimal(p, std::span<const uint8_t>(value, length), step.scale);
                if (n == 0) return false;
                p += n;
            }
            at += length;
            break;
        }
        case Csv::Text16: {
            if (remaining < 2) return tooShort(2);
            const size_t text = readBigEndian<2>(value);
            if (text > remaining - 2) {
                shortValue(st, origin, i, text, remaining - 2);
                at += 2;
                return false;
            }
            if (present) p = writeCsvText(p, std::string_view(reinterpret_cast<const char*>(value + 2), text), style);
            at += 2 + text;
            break;
        }
        case Csv::Other:
            if (!otherField()) return false;
            break;
    }
    std::memcpy(p, &sepWord, kSeparatorStore);
    p += sepSize;
    return true;
}

// Writes the row's fields from the first as CSV text at `p`, which has room for them all and
// kSeparatorStore bytes more, for as long as they are values whose text is written here. Stops
// before the first value of another kind, or of a form the general writers take; a value that
// fails decoding sets `st`. Its state is kept in locals: a write through `p` could change any
// value it reads through a reference.
FieldsWritten writeFieldsAt(char* p, std::span<const uint8_t> row, std::span<const columnMetadata> columns,
                            std::span<const RowDecodePlan::Step> steps, const CsvStyle& style, size_t at, Status& st,
                            const ErrorOrigin* origin) {
    const uint32_t sepWord = style.sepWord;
    const size_t sepSize = style.dialect.sep.size();
    const uint8_t* const nulls = row.data();
    const RowDecodePlan::Step* const plan = steps.data();
    const size_t count = steps.size();
    // The row holds all the indicators: its length was checked against the column count.
    const uint64_t absent = absentBits(nulls, nullIndicatorByteCount(count));
    size_t i = 0;
    while (i < count && writeField(p, row, columns, plan[i], i, presentIn(absent, nulls, i), style, sepWord, sepSize, at, st, origin))
        ++i;
    // Each field written is followed by its separator; the last of them goes, or becomes the line
    // end of a whole row that ends with its last value.
    if (i == 0) return {p, i, at, false};
    p -= sepSize;
    if (i != count || at != row.size()) return {p, i, at, false};
    *p++ = '\n';
    return {p, i, at, true};
}

// Writes the row's fields from the first as CSV text straight behind `csv`'s records, in room made
// once for the row: a text's field takes at most twice its wire bytes and two quotes, any other at
// most kDecimalTextSize, each its separator. `at` and `next` are left at the value it stopped
// before; the values before it are the row's fields so far, as if each had been handed over as a
// cell, and a whole row that ends with its last value has its line end too. A value that fails
// decoding fails the row there, as it would in the general loop.
Status writeCsvFields(std::span<const uint8_t> row, std::span<const columnMetadata> columns, std::span<const RowDecodePlan::Step> steps,
                      CsvRecordText& csv, size_t& at, size_t& next, const ErrorOrigin* origin) {
    static_assert(kDecimalTextSize >= kCsvNumberTextSize);
    const CsvStyle& style = csv.style;
    // A longer separator than a dialect has: the fields go as cells.
    if (style.dialect.sep.size() > kSeparatorStore) {
        next = 0;
        return {};
    }
    const size_t start = csv.records.size();
    const size_t room = style.mostFieldBytes(row.size()) + steps.size() * (style.dialect.sep.size() + kDecimalTextSize) + kSeparatorStore;
    Status st;
    FieldsWritten written{nullptr, 0, at, false};
    csv.records.resize_and_overwrite(start + room, [&](char* buf, size_t) {
        written = writeFieldsAt(buf + start, row, columns, steps, style, at, st, origin);
        return static_cast<size_t>(written.end - buf);
    });
    csv.fields = written.next;
    csv.ended = written.ended;
    next = written.next;
    at = written.at;
    return st;
}

}  // namespace

size_t writeCsvRecordRun(std::span<const uint8_t>& parcels, std::span<const columnMetadata> columns,
                         std::span<const RowDecodePlan::Step> steps, CsvRecordText& csv, uint64_t most, const ErrorOrigin* origin) {
    // Room asked for at least once per run: far more than a row of the usual widths takes, so that
    // the records grow by few and large steps where their text has no room kept yet.
    constexpr size_t kRunRoom = 64 * 1024;
    // A parcel's flavor and length of 16 bits each.
    constexpr size_t kShortHeader = 4;
    const CsvStyle& style = csv.style;
    const size_t sepSize = style.dialect.sep.size();
    if (columns.empty() || steps.size() != columns.size() || csv.width != steps.size() || csv.fields != 0 || csv.ended ||
        sepSize > kSeparatorStore)
        return 0;
    const size_t indicatorBytes = nullIndicatorByteCount(columns.size());
    // The room of a row less its text's part, as writeCsvFields makes it.
    const size_t fieldsRoom = steps.size() * (sepSize + kDecimalTextSize) + kSeparatorStore;
    std::span<const uint8_t> view = parcels;
    uint64_t written = 0;
    // The room the row that found too little of it needs; none while every row found enough.
    size_t needed = 0;
    do {
        const std::string& records = csv.records;
        const size_t start = records.size();
        const size_t room = std::max({records.capacity() - start, kRunRoom, needed});
        needed = 0;
        csv.records.resize_and_overwrite(start + room, [&](char* buf, size_t size) {
            char* p = buf + start;
            char* const end = buf + size;
            while (written < most) {
                // A record parcel of the short header that is not its message's last and is not
                // joined to the parcels after it: the cursor's step would move the view past it
                // and decode its body. Read here rather than by the parcel readers, whose use in
                // one more place would change how the step itself is compiled; anything else,
                // a parcel of the long header or one that may be a part, is left to the step.
                if (view.size() < kShortHeader || (view[0] << 8 | view[1]) != rqflavor::PCLRECORD) break;
                const size_t total = static_cast<size_t>(view[2] << 8 | view[3]);
                if (total < kShortHeader || total >= view.size()) break;
                const std::span<const uint8_t> rest = view.subspan(total);
                if (rest.size() >= 2 && ((rest[0] << 8 | rest[1]) & 0x7fff) == rqflavor::PCLMULTIPARTRECORD) break;
                const std::span<const uint8_t> row = view.subspan(kShortHeader, total - kShortHeader);
                if (row.size() < indicatorBytes) break;
                const size_t rowRoom = style.mostFieldBytes(row.size()) + fieldsRoom;
                if (static_cast<size_t>(end - p) < rowRoom) {
                    needed = rowRoom;
                    break;
                }
                Status st;
                const FieldsWritten fields = writeFieldsAt(p, row, columns, steps, style, indicatorBytes, st, origin);
                // Anything short of a whole record is left for the cursor's step to write again
                // from the row's start, which settles it (and its failure) the one way it always has.
                if (!fields.ended) break;
                p = fields.end;
                view = rest;
                ++written;
            }
            return static_cast<size_t>(p - buf);
        });
    } while (needed != 0 && written < most);
    parcels = view;
    return static_cast<size_t>(written);
}

void RowDecodePlan::prepare(std::span<const columnMetadata> columns) {
    if (planFits(steps(), columns)) return;
    // A thread mostly runs the same queries again, each with a new plan: the steps it made last
    // are taken over when they fit, rather than made anew.
    thread_local RowDecodePlan last;
    if (planFits(last.steps(), columns)) {
        m_steps = last.m_steps;
        return;
    }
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
        s.csv = csvOf(s);
        *out++ = s;
    }
    last.m_steps = m_steps;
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

namespace {

// The values from `first` on handed to the sink one by one. The row's ways each take a function
// of their own, so that each loop has the registers to itself.
[[gnu::noinline]] Status cellsIntoSink(const PlannedRecord& record, size_t first, sqlaccess::RowSink& sink) {
    return decodePlannedCells(record, first, [&sink](const sqlaccess::CellValue& c) { sink.cell(c); });
}

// A row for CSV records: as many of its first fields as the decoder writes itself go straight into
// them (when the row has their width), the rest to the sink one by one.
[[gnu::noinline]] Status csvRow(PlannedRecord record, CsvRecordText& csv, sqlaccess::RowSink& sink) {
    size_t first = 0;
    if (csv.width == record.steps.size())
        if (auto st = writeCsvFields(record.row, record.columns, record.steps, csv, record.at, first, record.origin); !st) return st;
    if (first == record.steps.size()) return recordEndsAt(record, record.at);
    return cellsIntoSink(record, first, sink);
}

}  // namespace

Status decodePlannedRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, const RowDecodePlan& plan,
                            sqlaccess::RowSink& sink, bool typed, std::string& scratch, const ErrorOrigin* origin) {
    if (columns.empty()) return fail(rowwire::noColumns(origin, row.size()));
    const size_t indicatorBytes = nullIndicatorByteCount(columns.size());
    if (row.size() < indicatorBytes) return fail(rowwire::shortIndicators(origin, row.size(), columns.size()));
    const PlannedRecord record{row, indicatorBytes, columns, plan.steps(), indicatorBytes, typed, &scratch, origin};
    if (sqlaccess::DirectRows* direct = sink.directRows()) {
        auto& way = static_cast<DriverDirectRows&>(*direct);
        if (way.way == DriverDirectRows::Way::PlannedCells) return static_cast<PlannedCellWriter&>(way).writeCells(record);
        return csvRow(record, static_cast<CsvRecordText&>(way), sink);
    }
    return cellsIntoSink(record, 0, sink);
}

}  // namespace vellamar::driver
