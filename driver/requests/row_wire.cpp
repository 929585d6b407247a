/*
 * Knows how each column type sits in a record and which calendar values are possible, and words
 * the errors for rows that break those rules. The row walkers call valueLength once per column, in
 * order; it picks the form through columnForm, consumes any length prefix and leaves the reader at
 * the body, which the caller must skip. validCalendarValue then judges a body's bytes by its type,
 * and invalidCalendarValue describes one that was refused. No state is kept between calls except
 * the reader's position.
 */
#include "driver/requests/row_wire.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/format.hpp"
#include "driver/core/types.hpp"
#include "driver/requests/row_values.hpp"

namespace vellamar::driver::rowwire {

// Gives where a value's length comes from (a prefix of 1, 2 or 8 bytes, or the column's metadata)
// and whether a present value carries the column's scale. A type in none of the groups, and not an
// interval, gets a default-made form.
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

// The column is counted from 1, so callers pass i + 1.
Error malformedRow(const ErrorOrigin* origin, size_t column, uint64_t needed, size_t remaining) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Malformed row: column %v needs %v bytes but only %v remain", column, needed,
                                    remaining));
}

// Returns the body's length without its prefix. Prefixes of one and two bytes and fixed widths
// count for a NULL as well, so the caller skips those bytes whether or not the value is present.
Result<uint64_t> valueLength(ByteReader& r, const columnMetadata& col, size_t i, bool present, const ErrorOrigin* origin) {
    uint64_t length = 0;
    switch (columnForm(col.M_uCookedDataType).form) {
        case WireForm::NotDecodable:
            // Fails for a NULL too: without a known form there is no telling where the next column
            // starts.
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
    // Callers rely on this bound when they narrow the length to size_t and skip. A prefix saying 5
    // with 4 bytes left fails as needing 5 bytes.
    if (length > r.remaining()) return fail(malformedRow(origin, i + 1, length, r.remaining()));
    return length;
}

Error noColumns(const ErrorOrigin* origin, size_t length) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Malformed result: a record of %v bytes arrived, but the column metadata declares no columns",
                                    length));
}

Error shortIndicators(const ErrorOrigin* origin, size_t length, size_t columnCount) {
    // The count comes from the function that decodeRow sizes its read with, so the message names
    // what was really asked for.
    return makeDriverError(origin, std::nullopt,
                           formatText("Malformed row: %v bytes are fewer than the %v null-indicator bytes", length,
                                    nullIndicatorByteCount(columnCount)));
}

Error bytesLeftOver(const ErrorOrigin* origin, size_t remaining, size_t length, size_t columnCount) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Malformed row: %v of its %v bytes remain after the last of its %v columns", remaining,
                                    length, columnCount));
}

namespace {

int32_t be32(const uint8_t* p) {
    // Big-endian. Each byte is widened to unsigned before the shift, so a high first byte does not
    // overflow a signed int; FF FF FF FF gives -1.
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

// The year is bounded before it is narrowed to int, and ok() applies month lengths and leap years:
// 2024-02-29 passes, 2023-02-29 does not. Callers pass months and days of at most 99.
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
    // The size test comes first because the indexing after it relies on ten bytes.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    const int hi = twoDigits(&s[0]), lo = twoDigits(&s[2]), month = twoDigits(&s[5]), day = twoDigits(&s[8]);
    if (hi < 0 || lo < 0 || month < 0 || day < 0) return false;
    // The year is joined from its two halves: "2024" gives 20 * 100 + 24.
    return validDay(hi * 100 + lo, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// HH:MM:SS, then a point and its fraction digits when the type has a scale.
bool validTimeText(std::span<const uint8_t> s) {
    if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
    const int hour = twoDigits(&s[0]), minute = twoDigits(&s[3]), second = twoDigits(&s[6]);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    if (s.size() == 8) return true;
    // A lone point (9 bytes) is refused, and 15 bytes allow at most six fraction digits, as in
    // 12:30:45.123456.
    if (s[8] != '.' || s.size() == 9 || s.size() > 15) return false;
    return std::all_of(s.begin() + 9, s.end(), [](uint8_t c) { return c >= '0' && c <= '9'; });
}

// A sign, HH:MM.
bool validZoneText(std::span<const uint8_t> s) {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
    const int hour = twoDigits(&s[1]), minute = twoDigits(&s[4]);
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

std::string_view calendarTypeName(uint16_t cooked) {
    switch (cooked) {
        case kTime: return "TIME";
        case kTimestamp: return "TIMESTAMP";
        case kTimeZoned: return "TIME WITH TIME ZONE";
        case kTimestampZoned: return "TIMESTAMP WITH TIME ZONE";
        // Both date forms, integer and text, end up here.
        default: return "DATE";
    }
}

// The value as the error shows it: an integer date as year-month-day of its number, text with
// every byte outside printable ASCII as \xNN.
std::string calendarValueText(uint16_t cooked, std::span<const uint8_t> b) {
    char buf[48];
    if (cooked == kDateInteger) {
        // Reads on in the error as "value of 3 bytes is not a valid DATE", there being no number
        // to show.
        if (b.size() != 4) return formatText("of %v bytes", b.size());
        const int64_t n = be32(b.data());
        // The number counts from 1900 in its year digits: 1240229 becomes 20240229 and is shown as
        // "1240229 (2024-02-29)".
        const int64_t v = n + 19000000;
        std::snprintf(buf, sizeof buf, "%lld (%04lld-%02lld-%02lld)", static_cast<long long>(n), static_cast<long long>(v / 10000),
                      static_cast<long long>(v % 10000 / 100), static_cast<long long>(v % 100));
        return buf;
    }
    std::string out = "\"";
    for (uint8_t c : b) {
        // Quotes and backslashes are escaped as well, so the closing quote and the \x marks cannot
        // be mistaken for bytes of the value.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace

bool validCalendarValue(uint16_t cooked, std::span<const uint8_t> b) {
    switch (cooked) {
        case kDateInteger: {
            if (b.size() != 4) return false;
            // Added in 64 bits, as a large number plus 19000000 would overflow 32.
            const int64_t v = int64_t{be32(b.data())} + 19000000;
            // A negative sum is turned away before its parts are cast to unsigned. The number 0
            // gives 19000000, whose month 0 fails in validDay.
            return v >= 0 && validDay(v / 10000, static_cast<unsigned>(v % 10000 / 100), static_cast<unsigned>(v % 100));
        }
        case kDateText: return validDateText(b);
        case kTime: return validTimeText(b);
        // The zone is always the last 6 bytes, so the time's length follows from the total; the
        // size test keeps the subtraction from wrapping.
        case kTimeZoned: return b.size() >= 6 && validTimeText(b.first(b.size() - 6)) && validZoneText(b.last(6));
        case kTimestamp: return b.size() >= 11 && validDateText(b.first(10)) && b[10] == ' ' && validTimeText(b.subspan(11));
        case kTimestampZoned:
            // 17 is the date's 10 bytes, one space and the zone's 6. A value of 25 bytes leaves 8
            // for the time, and one of exactly 17 leaves none, which validTimeText refuses.
            return b.size() >= 17 && validDateText(b.first(10)) && b[10] == ' ' && validTimeText(b.subspan(11, b.size() - 17)) &&
                   validZoneText(b.last(6));
        // Types without calendar rules pass, whatever their bytes.
        default: return true;
    }
}

// Meant for a value that validCalendarValue refused; it makes no check of its own.
Error invalidCalendarValue(const ErrorOrigin* origin, size_t column, uint16_t cooked, std::span<const uint8_t> b) {
    return makeDriverError(origin, std::nullopt,
                           formatText("Column %v value %v is not a valid %v", column, calendarValueText(cooked, b), calendarTypeName(cooked)));
}

}  // namespace vellamar::driver::rowwire
