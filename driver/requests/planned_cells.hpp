// The loop that turns a record into plain cells by the plan of its columns. The decoder runs it
// for a sink's `cell`; a sink that writes cells into a buffer of its own runs it itself, through
// PlannedCellWriter, so that each cell is written inline rather than through a call per value.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/core/errors.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/requests/row_wire.hpp"
#include "driver/values/direct_rows.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// One record to decode, checked as far as its null indicators (`indicatorBytes` of them, which the
// row holds): its values start at `at`.
struct PlannedRecord {
    std::span<const uint8_t> row;
    size_t indicatorBytes = 0;
    std::span<const columnMetadata> columns;
    std::span<const RowDecodePlan::Step> steps;
    size_t at = 0;
    bool typed = false;
    std::string* scratch = nullptr;
    const ErrorOrigin* origin = nullptr;
};

// A sink that decodes each record's cells itself, by running decodePlannedCells with a writer of
// its own; what it returns is the row's outcome, as decodePlannedRowInto's would be.
class PlannedCellWriter : public DriverDirectRows {
public:
    PlannedCellWriter() : DriverDirectRows(Way::PlannedCells) {}
    virtual Status writeCells(const PlannedRecord& record) = 0;

protected:
    ~PlannedCellWriter() = default;
};

struct CsvRecordText;

// Writes the rows of the record parcels at the front of `parcels` as whole CSV records behind
// `csv`'s records, at most `most` of them, each exactly as the cursor's step and the row's decoder
// would write it, and moves `parcels` past them; their count. Stops before a parcel the step would
// treat otherwise (another flavor, its message's last parcel, one joined to the parcels after it)
// and before a row that is not written whole here (a value of another form, or one that fails),
// leaving nothing of it: the step then takes that row from its start. The records' owner closes
// the rows written as it closes one the decoder wrote whole. `steps` is fitted to `columns`.
size_t writeCsvRecordRun(std::span<const uint8_t>& parcels, std::span<const columnMetadata> columns,
                         std::span<const RowDecodePlan::Step> steps, CsvRecordText& csv, uint64_t most, const ErrorOrigin* origin);

namespace cellwriting {

// The largest scale whose text the decimal writer places in its buffer, and the buffer's size.
inline constexpr size_t kMaxDirectScale = 40;
inline constexpr size_t kDecimalTextSize = kMaxDirectScale + 24;

// The N bytes at `p` as a big-endian number, read by one load.
template <size_t N>
inline uint64_t readBigEndian(const uint8_t* p) {
    using Word = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
    static_assert(sizeof(Word) == N);
    Word v;
    std::memcpy(&v, p, N);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
}

// The "YYYY-MM-DD" text of an integer date whose year has four digits; 0 when it has not (the
// general writer then pads and signs it).
size_t writeIntegerDate(char* out, int32_t n);
// The text of an integer date of the years 1 to 9999 whose day is one every month has (1 to 28),
// read once for the check and the text; 0 for any other value, which the full calendar check
// settles.
size_t writeCommonDate(char* out, std::span<const uint8_t> bytes);
// The text of a decimal of at most 8 bytes at `scale` (at most kMaxDirectScale), digits placed as
// the general writer places them; 0 when the value takes the general writer.
size_t writeDecimal(char* out, std::span<const uint8_t> twos, uint8_t scale);

inline bool presentAt(const uint8_t* nulls, size_t i) { return (nulls[i / 8] & (0x80 >> (i % 8))) == 0; }

// The indicator bits of the first 64 columns in one word, the first column's the highest, from the
// `count` indicator bytes at `nulls`.
inline uint64_t absentBits(const uint8_t* nulls, size_t count) {
    uint64_t absent = 0;
    for (size_t b = 0; b < 8 && b < count; ++b) absent |= uint64_t{nulls[b]} << (56 - 8 * b);
    return absent;
}

// Whether value `i` is present, by the word absentBits made for its first 64 columns.
inline bool presentIn(uint64_t absent, const uint8_t* nulls, size_t i) {
    return i < 64 ? ((absent << i) >> 63) == 0 : presentAt(nulls, i);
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

// A value the common writers do not take, in its general plain form (or, in typed mode, as a
// value of another kind when it has none); false with `st` set when the row fails there.
bool generalCell(const RowDecodePlan::Step& step, size_t i, std::span<const uint8_t> bytes, const PlannedRecord& record,
                 sqlaccess::CellValue& cell, Status& st);

// The record's outcome once its last value ended at `at`: it must end there too.
inline Status recordEndsAt(const PlannedRecord& record, size_t at) {
    if (at != record.row.size())
        return fail(rowwire::bytesLeftOver(record.origin, record.row.size() - at, record.row.size(), record.columns.size()));
    return {};
}

// How a present value went through the common writers: written, left to the general writer, or
// not a calendar value its type allows (the row fails there).
enum class CommonCell : uint8_t { Written, General, BadCalendar };

// The present value `bytes` of `step` handed to `emit` by one of the common writers, each cell
// emitted where it is made; `text` is the room of the texts they write.
template <typename Emit>
[[gnu::always_inline]] inline CommonCell writeCommonCell(const RowDecodePlan::Step& step, std::span<const uint8_t> bytes,
                                                         bool typed, char* text, Emit& emit) {
    using Kind = sqlaccess::CellValue::Kind;
    using View = RowDecodePlan::View;
    sqlaccess::CellValue cell;
    if (typed) cell.typeCode = step.cooked;
    const auto emitInteger = [&](Kind kind, int64_t v) __attribute__((always_inline)) {
        cell.kind = kind;
        cell.integer = v;
        emit(cell);
        return CommonCell::Written;
    };
    // A date or decimal the writers above put into `text`.
    const auto emitNumericText = [&](size_t n) __attribute__((always_inline)) {
        cell.kind = Kind::Text;
        cell.text = std::string_view(text, n);
        cell.numericText = true;
        emit(cell);
        return CommonCell::Written;
    };
    switch (step.view) {
        case View::Text:
            cell.kind = Kind::Text;
            cell.text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            emit(cell);
            return CommonCell::Written;
        case View::Bytes:
            cell.kind = Kind::Bytes;
            cell.bytes = bytes;
            emit(cell);
            return CommonCell::Written;
        case View::Float:
            if (bytes.size() < 8) break;
            cell.kind = Kind::Double;
            cell.real = std::bit_cast<double>(readBigEndian<8>(bytes.data()));
            emit(cell);
            return CommonCell::Written;
        case View::Bigint:
            if (bytes.size() < 8) break;
            return emitInteger(Kind::Int64, static_cast<int64_t>(readBigEndian<8>(bytes.data())));
        case View::Integer:
            if (bytes.size() < 4) break;
            return emitInteger(Kind::Int32, static_cast<int32_t>(readBigEndian<4>(bytes.data())));
        case View::Smallint:
            if (bytes.size() < 2) break;
            return emitInteger(Kind::Int16, static_cast<int16_t>(readBigEndian<2>(bytes.data())));
        case View::Byteint:
            if (bytes.empty()) break;
            return emitInteger(Kind::Int8, static_cast<int8_t>(bytes[0]));
        case View::Date: {
            size_t n = writeCommonDate(text, bytes);
            if (n == 0) {
                if (!rowwire::validCalendarValue(rowwire::kDateInteger, bytes)) return CommonCell::BadCalendar;
                n = bytes.size() >= 4 ? writeIntegerDate(text, static_cast<int32_t>(readBigEndian<4>(bytes.data()))) : 0;
            }
            if (n == 0) break;
            return emitNumericText(n);
        }
        case View::Decimal: {
            const size_t n = writeDecimal(text, bytes, step.scale);
            if (n == 0) break;
            return emitNumericText(n);
        }
        case View::Generic:
            if (rowwire::isCalendarType(step.cooked) && !rowwire::validCalendarValue(step.cooked, bytes))
                return CommonCell::BadCalendar;
            break;
    }
    return CommonCell::General;
}

}  // namespace cellwriting

// Hands `emit` each value of the record from value `first` on as its plain view, in column order,
// then checks that the record ends with the last value. Each cell is emitted where it is made, so
// that a writer inlined here sees which kind it holds.
template <typename Emit>
[[gnu::always_inline]] inline Status decodePlannedCells(const PlannedRecord& record, size_t first, Emit&& emit) {
    using namespace cellwriting;
    const std::span<const uint8_t> row = record.row;
    const uint8_t* const nulls = row.data();
    const auto steps = record.steps;
    const bool typed = record.typed;
    size_t at = record.at;
    const uint64_t absent = absentBits(nulls, record.indicatorBytes);
    char text[kDecimalTextSize];
    for (size_t i = first; i < steps.size(); ++i) {
        const auto& step = steps[i];
        const bool present = presentIn(absent, nulls, i);
        std::span<const uint8_t> bytes;
        if (auto st = valueBytes(row, record.columns, step, i, present, at, bytes, record.origin); !st) return st;
        if (!present) {
            emit(sqlaccess::CellValue{});
            continue;
        }
        switch (writeCommonCell(step, bytes, typed, text, emit)) {
            case CommonCell::Written: continue;
            case CommonCell::General: break;
            case CommonCell::BadCalendar: {
                const uint16_t type = step.view == RowDecodePlan::View::Date ? rowwire::kDateInteger : step.cooked;
                return fail(rowwire::invalidCalendarValue(record.origin, i + 1, type, bytes));
            }
        }
        // Made apart from the common writers' cell, which then never leaves the loop's registers.
        sqlaccess::CellValue general;
        Status st;
        if (!generalCell(step, i, bytes, record, general, st)) return st;
        emit(general);
    }
    return recordEndsAt(record, at);
}

}  // namespace vellamar::driver
