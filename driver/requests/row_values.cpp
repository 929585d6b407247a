#include "driver/requests/row_values.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/context.hpp"
#include "common/format.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// How a column of a cooked type sits in the row.
enum class WireForm { Prefix16, Prefix64, Prefix8, Fixed, NotDecodable };

struct ColumnForm {
    WireForm form = WireForm::NotDecodable;
    bool keepsScale = false;  // a present value carries the column's scale
};

ColumnForm columnForm(uint16_t cooked) {
    switch (cooked) {
        case 448: case 456: case 408: case 424: case 688: case 696: case 860: case 884:
            return {WireForm::Prefix16, false};
        case 844: case 848:
            return {WireForm::Prefix16, true};
        case 400: case 416: case 852: case 880:
            return {WireForm::Prefix64, false};
        case 604:
            return {WireForm::Prefix8, false};
        case 484: case 836: case 840:
            return {WireForm::Fixed, true};
        case 480: case 496: case 500: case 600: case 692: case 752: case 756: case 832:
        case 452: case 748: case 760: case 764: case 768: case 772:
            return {WireForm::Fixed, false};
        default:
            if (isIntervalType(cooked)) return {WireForm::Fixed, false};
            return {};
    }
}

// NULL values keep the column's scale for the types whose scale says how wide their seconds are.
bool nullKeepsScale(uint16_t cooked) {
    switch (cooked) {
        case 484: case 800: case 812: case 820: case 824: case 836: case 840: case 844: case 848: return true;
        default: return false;
    }
}

Error malformedRow(const ErrorOrigin* origin, size_t column, uint64_t needed, size_t remaining) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Malformed row: column %v needs %v bytes but only %v remain", column, needed,
                                    remaining));
}

// The byte count of the value of column `i` (from 0), read from its prefix when it has one; the
// reader moves past the prefix. A count beyond what remains is a malformed row.
Result<uint64_t> valueLength(ByteReader& r, const columnMetadata& col, size_t i, bool present, const ErrorOrigin* origin) {
    uint64_t length = 0;
    switch (columnForm(col.M_uCookedDataType).form) {
        case WireForm::NotDecodable:
            return fail(makeDriverError(origin, std::nullopt,
                                        formatText("Column %v unsupported data type %v", i + 1, col.M_uCookedDataType)));
        case WireForm::Prefix8: {
            auto n = r.u8();
            if (!n) return fail(malformedRow(origin, i + 1, 1, r.remaining()));
            length = *n;
            break;
        }
        case WireForm::Prefix16: {
            auto n = r.u16();
            if (!n) return fail(malformedRow(origin, i + 1, 2, r.remaining()));
            length = *n;
            break;
        }
        case WireForm::Prefix64: {
            auto n = r.u64();
            if (!n) return fail(malformedRow(origin, i + 1, 8, r.remaining()));
            // A NULL inline large object is its length field alone, whatever that holds.
            length = present ? *n : 0;
            break;
        }
        case WireForm::Fixed: length = col.M_uByteCount; break;
    }
    if (length > r.remaining()) return fail(malformedRow(origin, i + 1, length, r.remaining()));
    return length;
}

Error noColumns(const ErrorOrigin* origin, size_t length) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Malformed result: a record of %v bytes arrived, but the column metadata declares no columns",
                                    length));
}

Error shortIndicators(const ErrorOrigin* origin, size_t length, size_t columnCount) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Malformed row: %v bytes are fewer than the %v null-indicator bytes", length,
                                    nullIndicatorByteCount(columnCount)));
}

// Bytes left over mean the record holds more values than the metadata has columns, or a length
// inside it is wrong: every value read so far may be shifted.
Error bytesLeftOver(const ErrorOrigin* origin, size_t remaining, size_t length, size_t columnCount) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Malformed row: %v of its %v bytes remain after the last of its %v columns", remaining,
                                    length, columnCount));
}

VellamarValue nullValue(const columnMetadata& col) {
    VellamarValue v;
    v.m_bPresent = false;
    v.m_uCookedDataType = col.M_uCookedDataType;
    v.m_uScale = nullKeepsScale(col.M_uCookedDataType) ? col.M_uScale : 0;
    v.m_uByteCount = dataTypeInfo(col.M_uCookedDataType).prefixByteCount == 0 ? col.M_uByteCount : 0;
    return v;
}

bool exportRefused(uint16_t cooked, const RowDecodeOptions& opts) {
    if (opts.m_nFileExporterType != 1) return false;
    switch (cooked) {
        case 400: case 692: return true;
        case 408: case 688: case 696: return opts.m_fileExporterOpen;
        default: return false;
    }
}

bool isTextLocator(uint16_t cooked) { return cooked == 424 || cooked == 860 || cooked == 884; }

// ---- calendar values: a DATE, TIME or TIMESTAMP whose bytes name no day or no time of day was
// changed on its way, and is refused rather than handed on as data.

constexpr uint16_t kDateText = 748, kDateInteger = 752, kTime = 760, kTimestamp = 764, kTimeZoned = 768, kTimestampZoned = 772;

int32_t be32(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

bool isCalendarType(uint16_t cooked) { return cooked == kDateText || cooked == kDateInteger || (cooked >= kTime && cooked <= kTimestampZoned); }

bool validDay(int64_t year, unsigned month, unsigned day) {
    if (year < 1 || year > 9999) return false;
    return std::chrono::year_month_day(std::chrono::year(static_cast<int>(year)), std::chrono::month(month), std::chrono::day(day)).ok();
}

// The value of the two decimal digits at `p`, or -1.
int twoDigits(const uint8_t* p) {
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

bool validDateText(std::span<const uint8_t> s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    const int hi = twoDigits(&s[0]), lo = twoDigits(&s[2]), month = twoDigits(&s[5]), day = twoDigits(&s[8]);
    if (hi < 0 || lo < 0 || month < 0 || day < 0) return false;
    return validDay(hi * 100 + lo, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// HH:MM:SS, then a point and its fraction digits when the type has a scale.
bool validTimeText(std::span<const uint8_t> s) {
    if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
    const int hour = twoDigits(&s[0]), minute = twoDigits(&s[3]), second = twoDigits(&s[6]);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    if (s.size() == 8) return true;
    if (s[8] != '.' || s.size() == 9 || s.size() > 15) return false;
    return std::all_of(s.begin() + 9, s.end(), [](uint8_t c) { return c >= '0' && c <= '9'; });
}

// A sign, HH:MM.
bool validZoneText(std::span<const uint8_t> s) {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
    const int hour = twoDigits(&s[1]), minute = twoDigits(&s[4]);
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

bool validCalendarValue(uint16_t cooked, std::span<const uint8_t> b) {
    switch (cooked) {
        case kDateInteger: {
            if (b.size() != 4) return false;
            const int64_t v = int64_t{be32(b.data())} + 19000000;
            return v >= 0 && validDay(v / 10000, static_cast<unsigned>(v % 10000 / 100), static_cast<unsigned>(v % 100));
        }
        case kDateText: return validDateText(b);
        case kTime: return validTimeText(b);
        case kTimeZoned: return b.size() >= 6 && validTimeText(b.first(b.size() - 6)) && validZoneText(b.last(6));
        case kTimestamp: return b.size() >= 11 && validDateText(b.first(10)) && b[10] == ' ' && validTimeText(b.subspan(11));
        case kTimestampZoned:
            return b.size() >= 17 && validDateText(b.first(10)) && b[10] == ' ' && validTimeText(b.subspan(11, b.size() - 17)) &&
                   validZoneText(b.last(6));
        default: return true;
    }
}

std::string_view calendarTypeName(uint16_t cooked) {
    switch (cooked) {
        case kTime: return "TIME";
        case kTimestamp: return "TIMESTAMP";
        case kTimeZoned: return "TIME WITH TIME ZONE";
        case kTimestampZoned: return "TIMESTAMP WITH TIME ZONE";
        default: return "DATE";
    }
}

// The value as the error shows it: an integer date as year-month-day of its number, text with
// every byte outside printable ASCII as \xNN.
std::string calendarValueText(uint16_t cooked, std::span<const uint8_t> b) {
    char buf[48];
    if (cooked == kDateInteger) {
        if (b.size() != 4) return formatText("of %v bytes", b.size());
        const int64_t n = be32(b.data());
        const int64_t v = n + 19000000;
        std::snprintf(buf, sizeof buf, "%lld (%04lld-%02lld-%02lld)", static_cast<long long>(n), static_cast<long long>(v / 10000),
                      static_cast<long long>(v % 10000 / 100), static_cast<long long>(v % 100));
        return buf;
    }
    std::string out = "\"";
    for (uint8_t c : b) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

Error invalidCalendarValue(const ErrorOrigin* origin, size_t column, uint16_t cooked, std::span<const uint8_t> b) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Column %v value %v is not a valid %v", column, calendarValueText(cooked, b), calendarTypeName(cooked)));
}

}  // namespace

Result<sqlaccess::Value> plainResultValue(const VellamarValue& v) {
    auto native = v.AsNativeType();
    if (!native) return fail(native.error());
    struct Convert {
        sqlaccess::Value operator()(std::monostate) const { return sqlaccess::Null{}; }
        sqlaccess::Value operator()(const ByteView& b) const { return b.copy(); }
        sqlaccess::Value operator()(double d) const { return d; }
        sqlaccess::Value operator()(int8_t i) const { return i; }
        sqlaccess::Value operator()(int16_t i) const { return i; }
        sqlaccess::Value operator()(int32_t i) const { return i; }
        sqlaccess::Value operator()(int64_t i) const { return i; }
        sqlaccess::Value operator()(const std::string& s) const { return s; }
    };
    return std::visit(Convert{}, *native);
}

size_t nullIndicatorByteCount(size_t columnCount) { return columnCount == 0 ? 1 : (columnCount - 1) / 8 + 1; }

Status decodeRow(const SharedBytes& buffer, size_t offset, size_t length, std::span<const columnMetadata> columns,
                 std::span<sqlaccess::Value> dest, const RowDecodeOptions& opts) {
    if (dest.size() < columns.size())
        return fail(makeDriverError(opts.origin, std::nullopt,
                                    formatText("Row destination has %v slots for %v columns", dest.size(), columns.size())));
    const size_t bufferSize = buffer ? buffer->size() : 0;
    if (offset > bufferSize || length > bufferSize - offset)
        return fail(makeDriverError(opts.origin, std::nullopt,
                                    formatText("Malformed row: %v bytes at offset %v exceed the %v bytes received", length,
                                             offset, bufferSize)));
    std::span<const uint8_t> row = buffer ? std::span<const uint8_t>(*buffer).subspan(offset, length)
                                          : std::span<const uint8_t>();
    if (columns.empty()) return fail(noColumns(opts.origin, length));
    ByteReader r(row);
    auto indicators = r.bytes(nullIndicatorByteCount(columns.size()));
    if (!indicators) return fail(shortIndicators(opts.origin, length, columns.size()));
    const bool typed = opts.m_bVellamarValues && opts.m_sExportPathName.empty();
    std::optional<Error> clobFailure;

    for (size_t i = 0; i < columns.size(); ++i) {
        const columnMetadata& col = columns[i];
        const uint16_t cooked = col.M_uCookedDataType;
        const bool present = ((*indicators)[i / 8] & (0x80 >> (i % 8))) == 0;
        if (opts.log.debug())
            debugLog(formatText("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v uColumnScale=%v "
                              "bPresent=%v len(abyColumnValues)=%v",
                              i, cooked, col.M_uByteCount, col.M_uScale, present, r.remaining()));
        if (!present) {
            if (typed) dest[i] = makeTypedResultValue(nullValue(col));
            else dest[i] = sqlaccess::Null{};
        }

        const ColumnForm form = columnForm(cooked);
        auto counted = valueLength(r, col, i, present, opts.origin);
        if (!counted) return fail(counted.error());
        const uint64_t valueLength = *counted;
        const size_t valueOffset = offset + r.position();
        r.skip(static_cast<size_t>(valueLength));
        if (!present) continue;

        if (exportRefused(cooked, opts))
            return fail(makeDriverErrorCode(opts.origin, std::nullopt, 546,
                                            formatText(msg::k546, opts.m_sExportPathName, col.M_sTypeName, cooked, i + 1,
                                                     col.M_sDatabaseName, col.M_sObjectName)));

        if (isCalendarType(cooked)) {
            const auto b = row.subspan(valueOffset - offset, static_cast<size_t>(valueLength));
            if (!validCalendarValue(cooked, b)) return fail(invalidCalendarValue(opts.origin, i + 1, cooked, b));
        }

        VellamarValue v;
        v.m_bPresent = true;
        v.m_uCookedDataType = cooked;
        v.m_uScale = form.keepsScale ? col.M_uScale : 0;
        v.m_abyValue = ByteView(buffer, valueOffset, static_cast<size_t>(valueLength));

        if (opts.m_fileExporterOpen && isTextLocator(cooked)) {
            std::string text;
            if (opts.fetchClob) {
                auto fetched = opts.fetchClob(v.m_abyValue, cooked, i);
                if (fetched) text = std::move(*fetched);
                else clobFailure = fetched.error();
            } else {
                clobFailure = makeDriverError(opts.origin, std::nullopt,
                                              formatText("Column %v large object text cannot be fetched", i + 1));
            }
            dest[i] = std::move(text);
            continue;
        }
        if (typed) {
            dest[i] = makeTypedResultValue(std::move(v));
            continue;
        }
        auto plain = plainResultValue(v);
        if (!plain) return fail(makeDriverError(opts.origin, plain.error(), formatText("Column %v value", i + 1)));
        dest[i] = std::move(*plain);
    }
    if (r.remaining() != 0) return fail(bytesLeftOver(opts.origin, r.remaining(), length, columns.size()));
    if (clobFailure) return fail(*clobFailure);
    return {};
}

namespace {

RowDecodePlan::Length lengthOf(WireForm form) {
    switch (form) {
        case WireForm::Fixed: return RowDecodePlan::Length::Fixed;
        case WireForm::Prefix8: return RowDecodePlan::Length::Prefix8;
        case WireForm::Prefix16: return RowDecodePlan::Length::Prefix16;
        case WireForm::Prefix64: return RowDecodePlan::Length::Prefix64;
        case WireForm::NotDecodable: break;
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

uint64_t readBigEndian(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Two digits of 0..99.
char* putTwo(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The "YYYY-MM-DD" text of an integer date whose year has four digits; 0 when it has not (the
// general writer then pads and signs it).
size_t writeIntegerDate(char* out, int32_t n) {
    const int64_t v = int64_t{n} + 19000000;
    if (v < 0 || v / 10000 > 9999) return 0;
    const auto year = static_cast<unsigned>(v / 10000);
    char* p = putTwo(out, year / 100);
    p = putTwo(p, year % 100);
    *p++ = '-';
    p = putTwo(p, static_cast<unsigned>(v % 10000 / 100));
    *p++ = '-';
    p = putTwo(p, static_cast<unsigned>(v % 100));
    return static_cast<size_t>(p - out);
}

// The largest scale whose text the decimal writer below places in its buffer.
constexpr size_t kMaxDirectScale = 40;
constexpr size_t kDecimalTextSize = kMaxDirectScale + 24;

// The text of a decimal of at most 8 bytes at `scale`, digits placed as the general writer
// places them; 0 when the value takes the general writer.
size_t writeDecimal(char* out, std::span<const uint8_t> twos, uint8_t scale) {
    if (twos.empty() || twos.size() > 8 || scale > kMaxDirectScale) return 0;
    uint64_t v = (twos[0] & 0x80) ? ~uint64_t{0} : 0;
    for (uint8_t b : twos) v = (v << 8) | b;
    const bool negative = static_cast<int64_t>(v) < 0;
    const uint64_t magnitude = negative ? 0 - v : v;
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, magnitude);
    const size_t count = static_cast<size_t>(res.ptr - digits);
    char* p = out;
    if (negative) *p++ = '-';
    if (scale >= count) {
        *p++ = '.';
        std::memset(p, '0', scale - count);
        p += scale - count;
        std::memcpy(p, digits, count);
        p += count;
    } else if (scale > 0) {
        std::memcpy(p, digits, count - scale);
        p += count - scale;
        *p++ = '.';
        std::memcpy(p, digits + (count - scale), scale);
        p += scale;
    } else {
        std::memcpy(p, digits, count);
        p += count;
    }
    return static_cast<size_t>(p - out);
}

}  // namespace

void RowDecodePlan::prepare(std::span<const columnMetadata> columns) {
    if (planFits(m_steps, columns)) return;
    m_steps.clear();
    m_steps.reserve(columns.size());
    for (const auto& c : columns) {
        const ColumnForm form = columnForm(c.M_uCookedDataType);
        Step s;
        s.cooked = c.M_uCookedDataType;
        s.scale = form.keepsScale ? c.M_uScale : 0;
        s.length = lengthOf(form.form);
        s.view = viewOf(c.M_uCookedDataType);
        s.byteCount = c.M_uByteCount;
        s.columnScale = c.M_uScale;
        m_steps.push_back(s);
    }
}

Status decodeRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, sqlaccess::RowSink& sink,
                     bool typed, std::string& scratch, const ErrorOrigin* origin) {
    thread_local RowDecodePlan plan;
    return decodeRowInto(row, columns, plan, sink, typed, scratch, origin);
}

Status decodeRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, RowDecodePlan& plan,
                     sqlaccess::RowSink& sink, bool typed, std::string& scratch, const ErrorOrigin* origin) {
    using Kind = sqlaccess::CellValue::Kind;
    using Length = RowDecodePlan::Length;
    using View = RowDecodePlan::View;
    if (columns.empty()) return fail(noColumns(origin, row.size()));
    plan.prepare(columns);
    const auto steps = plan.steps();
    const size_t indicatorBytes = nullIndicatorByteCount(columns.size());
    if (row.size() < indicatorBytes) return fail(shortIndicators(origin, row.size(), columns.size()));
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
                if (remaining < 2) return fail(malformedRow(origin, i + 1, 2, remaining));
                length = readBigEndian(base + at, 2);
                at += 2;
                break;
            case Length::Prefix8:
                if (remaining < 1) return fail(malformedRow(origin, i + 1, 1, remaining));
                length = base[at];
                at += 1;
                break;
            case Length::Prefix64:
                if (remaining < 8) return fail(malformedRow(origin, i + 1, 8, remaining));
                // A NULL inline large object is its length field alone, whatever that holds.
                length = present ? readBigEndian(base + at, 8) : 0;
                at += 8;
                break;
            case Length::NotDecodable: {
                ByteReader r(row.subspan(at));
                auto counted = valueLength(r, columns[i], i, present, origin);
                if (!counted) return fail(counted.error());
                length = *counted;
                break;
            }
        }
        if (length > row.size() - at) return fail(malformedRow(origin, i + 1, length, row.size() - at));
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
                    cell.real = std::bit_cast<double>(readBigEndian(bytes.data(), 8));
                }
                break;
            case View::Bigint:
                if ((made = bytes.size() >= 8)) {
                    cell.kind = Kind::Int64;
                    cell.integer = static_cast<int64_t>(readBigEndian(bytes.data(), 8));
                }
                break;
            case View::Integer:
                if ((made = bytes.size() >= 4)) {
                    cell.kind = Kind::Int32;
                    cell.integer = static_cast<int32_t>(readBigEndian(bytes.data(), 4));
                }
                break;
            case View::Smallint:
                if ((made = bytes.size() >= 2)) {
                    cell.kind = Kind::Int16;
                    cell.integer = static_cast<int16_t>(readBigEndian(bytes.data(), 2));
                }
                break;
            case View::Byteint:
                if ((made = !bytes.empty())) {
                    cell.kind = Kind::Int8;
                    cell.integer = static_cast<int8_t>(bytes[0]);
                }
                break;
            case View::Date: {
                if (!validCalendarValue(kDateInteger, bytes)) return fail(invalidCalendarValue(origin, i + 1, kDateInteger, bytes));
                const size_t n = bytes.size() >= 4 ? writeIntegerDate(text, static_cast<int32_t>(readBigEndian(bytes.data(), 4))) : 0;
                if ((made = n != 0)) {
                    cell.kind = Kind::Text;
                    cell.text = std::string_view(text, n);
                }
                break;
            }
            case View::Decimal: {
                const size_t n = writeDecimal(text, bytes, step.scale);
                if ((made = n != 0)) {
                    cell.kind = Kind::Text;
                    cell.text = std::string_view(text, n);
                }
                break;
            }
            case View::Generic:
                if (isCalendarType(step.cooked) && !validCalendarValue(step.cooked, bytes))
                    return fail(invalidCalendarValue(origin, i + 1, step.cooked, bytes));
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
    if (at != row.size()) return fail(bytesLeftOver(origin, row.size() - at, row.size(), columns.size()));
    return {};
}

Result<std::string> fetchClobForExport(const ClobQuery& query, ByteView locator, uint16_t cookedDataTypeValue,
                                       size_t columnIndex, const ErrorOrigin* origin) {
    const sqlaccess::Value args[] = {makeTypedResultValue(newVellamarValue(cookedDataTypeValue, 0, locator))};
    auto rows = query("{fn vellamar_bypass_tx_commands}SELECT ?", args);
    if (!rows) return fail(rows.error());
    sqlaccess::Value slot[1];
    auto got = (*rows)->readRow(slot);
    // Closing sends the look-up's Cancel, so that the database keeps no spool for it.
    auto closed = (*rows)->close();
    if (!got) return fail(got.error());
    if (!closed) return fail(closed.error());
    if (const VellamarValue* typed = typedResultValue(slot[0])) return typed->String();
    if (const auto* text = std::get_if<std::string>(&slot[0])) return *text;
    return fail(makeDriverError(origin, std::nullopt,
                                formatText("No large object text was returned for column %v", columnIndex + 1)));
}

Result<std::string> fetchClobForExport(sqlaccess::DriverConn& con, ByteView locator, uint16_t cookedDataTypeValue,
                                       size_t columnIndex, const ErrorOrigin* origin) {
    // Never interrupted: the row that needs this text is already being read.
    ClobQuery query = [&con](std::string_view text, std::span<const sqlaccess::Value> args) {
        return con.queryContext(Context::background(), text, args);
    };
    return fetchClobForExport(query, locator, cookedDataTypeValue, columnIndex, origin);
}

}  // namespace vellamar::driver
