/*
 * Parses text into the byte forms of numbers, dates, times and periods, and widens such forms to a
 * requested size. The parsers build on each other: readDate and readTime check the text, the
 * parseBinary functions lay out the bytes, withZone appends a zone, and parsePeriod joins two
 * bounds. Those layers return a Result, and the ParseVellamarValue functions turn its error into a
 * value that carries it. The adjust functions work on finished values, so the scale of a decimal
 * has to be settled before its length.
 */
#include "driver/values/codecs.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "driver/core/decimal_parsers.hpp"
#include "driver/core/fixed_width.hpp"

namespace vellamar::driver {

namespace {

constexpr size_t kMaxDecimalDigits = 38;
constexpr size_t kMaxFractionDigits = 255;


bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so callers check the length themselves.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), isDigit);
}

// Expects digits only and does not check for overflow; the callers pass at most six.
int digitsValue(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Writes the low n bytes of v, most significant first: 1000000 in 4 bytes becomes 00 0F 42 40.
void putBE(Bytes& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1 to 12.
int daysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

struct DateParts {
    int year = 0, month = 0, day = 0;
};
struct TimeParts {
    int hour = 0, minute = 0, second = 0, micros = 0;
};

// Accepts exactly ten characters, with leading zeros written out. The month is checked before the
// day because daysInMonth needs a valid one.
Result<DateParts> readDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !allDigits(s.substr(0, 4)) || !allDigits(s.substr(5, 2)) ||
        !allDigits(s.substr(8, 2)))
        return fail(formatError(std::nullopt, "Date %v does not have the form YYYY-MM-DD", s));
    DateParts d{digitsValue(s.substr(0, 4)), digitsValue(s.substr(5, 2)), digitsValue(s.substr(8, 2))};
    if (d.month < 1 || d.month > 12) return fail(formatError(std::nullopt, "Date %v has month %v out of range", s, d.month));
    if (d.day < 1 || d.day > daysInMonth(d.year, d.month))
        return fail(formatError(std::nullopt, "Date %v has day %v out of range", s, d.day));
    return d;
}

// The hour may have one or two digits, so 7:05:09 is accepted, but minutes and seconds need two
// each. The fraction may follow a point or a comma and needs at least one digit. Second 60 is
// refused, so leap seconds cannot be bound.
Result<TimeParts> readTime(std::string_view s) {
    const std::string_view whole = s;
    auto bad = [&] { return fail(formatError(std::nullopt, "Time %v does not have the form HH:MM:SS[.ffffff]", whole)); };
    size_t colon = s.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > 2 || !allDigits(s.substr(0, colon))) return bad();
    TimeParts t;
    t.hour = digitsValue(s.substr(0, colon));
    s.remove_prefix(colon + 1);
    if (s.size() < 5 || s[2] != ':' || !allDigits(s.substr(0, 2)) || !allDigits(s.substr(3, 2))) return bad();
    t.minute = digitsValue(s.substr(0, 2));
    t.second = digitsValue(s.substr(3, 2));
    s.remove_prefix(5);
    if (!s.empty()) {
        if (s.front() != '.' && s.front() != ',') return bad();
        s.remove_prefix(1);
        if (s.empty() || !allDigits(s)) return bad();
        // Microseconds: the first six digits, cut and not rounded.
        std::string_view six = s.substr(0, 6);
        t.micros = digitsValue(six);
        // Scales a short fraction up to microseconds: .5 is read as 5 and becomes 500000.
        for (size_t i = six.size(); i < 6; ++i) t.micros *= 10;
    }
    if (t.hour > 23) return fail(formatError(std::nullopt, "Time %v has hour %v out of range", whole, t.hour));
    if (t.minute > 59) return fail(formatError(std::nullopt, "Time %v has minute %v out of range", whole, t.minute));
    if (t.second > 59) return fail(formatError(std::nullopt, "Time %v has second %v out of range", whole, t.second));
    return t;
}

// Seconds and fraction share one integer: 59.5 seconds give 59500000. The largest, 59999999, fits
// easily in 32 bits.
void putTimeField(Bytes& out, const TimeParts& t) {
    putBE(out, static_cast<uint32_t>(t.second * 1000000 + t.micros), 4);
}

// 1999-12-31 gives 99 * 10000 + 1231 = 991231. Years before 1900 give negative numbers: 1899-12-31
// is -10000 + 1231 = -8769, and the caller's cast to 32 bits keeps the two's complement pattern.
int32_t integerDate(const DateParts& d) { return (d.year - 1900) * 10000 + d.month * 100 + d.day; }

// Decimal exponent of the leading significant digit of a syntactically valid float text, to
// tell an overflow from an underflow.
long leadingExponent(std::string_view s) {
    // The sign of the number has no bearing on its size. For example, 123e5 has leading exponent 2
    // + 5 = 7, and 0.00123 has -3.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    size_t e = s.find_first_of("eE");
    long exp = 0;
    if (e != std::string_view::npos) {
        std::string_view et = s.substr(e + 1);
        bool neg = !et.empty() && et.front() == '-';
        if (!et.empty() && (et.front() == '+' || et.front() == '-')) et.remove_prefix(1);
        // The cap stops a very long exponent from growing further; the caller asks only whether
        // the result is above 0.
        for (char c : et) exp = std::min<long>(exp * 10 + (c - '0'), 1L << 40);
        if (neg) exp = -exp;
        s = s.substr(0, e);
    }
    size_t dot = s.find('.');
    std::string_view ip = s.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) return static_cast<long>(ip.size() - nz - 1) + exp;
    size_t fz = fp.find_first_not_of('0');
    // Only zeros in the mantissa: the smallest result makes the caller treat the value as tiny,
    // not as an overflow.
    if (fz == std::string_view::npos) return std::numeric_limits<long>::min();
    return exp - static_cast<long>(fz + 1);
}

}  // namespace

// ---- decimals ----

Result<ParsedDecimal> parseDecimal(std::string_view inputText, bool powerOf2Length) {
    // The value is kept as an integer made of all digits plus a scale: 12.50 becomes 1250 with
    // scale 2. Characters other than the point are not checked here; BigInt::fromDecimal has to
    // refuse them.
    size_t dot = inputText.find('.');
    std::string_view intPart = inputText.substr(0, dot);
    std::string_view fracPart;
    if (dot != std::string_view::npos) {
        fracPart = inputText.substr(dot + 1);
        if (fracPart.find('.') != std::string_view::npos)
            return fail(formatError(std::nullopt, "Value must contain one decimal point at most: %v", inputText));
    }
    if (fracPart.size() > kMaxFractionDigits) return fail(formatError(std::nullopt, "Invalid decimal value %v", inputText));
    int scale = static_cast<int>(fracPart.size());
    std::string digits;
    digits.reserve(intPart.size() + fracPart.size());
    digits.append(intPart).append(fracPart);

    if (!powerOf2Length) {
        // Drops trailing zeros and lowers the scale by as many: 1200 becomes 12 with scale -2, and
        // 1.50 becomes 15 with scale 1. Looking at the digit before the zero keeps the last digit
        // in place, so 0 and -0 still hold a number.
        size_t end = digits.size();
        while (end >= 2 && digits[end - 1] == '0' && isDigit(digits[end - 2])) --end;
        scale -= static_cast<int>(digits.size() - end);
        digits.resize(end);
        // The scale travels as a signed 16-bit number; a wrapped scale would send another value.
        if (scale < std::numeric_limits<int16_t>::min())
            return fail(formatError(std::nullopt, "Number value has too many trailing zeros: %v", inputText));
    } else {
        // Leading zeros count towards the 38 as well. The limit also keeps the scale at 38 or
        // less, so ParseVellamarValueDecimal can narrow it to 8 bits.
        size_t count = digits.size() - (!digits.empty() && digits.front() == '-' ? 1 : 0);
        if (count > kMaxDecimalDigits) return fail(formatError(std::nullopt, "Decimal value is too large: %v", inputText));
    }

    auto n = BigInt::fromDecimal(digits);
    if (!n) return fail(formatError(std::nullopt, "Invalid decimal value %v", inputText));
    ParsedDecimal out;
    out.abyOutput = convertBigIntToByteSlice(*n);
    if (powerOf2Length) {
        // The width must cover the scale as well as the digits: 0.001 has one significant digit
        // but needs room for 3. Padding with the sign byte keeps the two's complement value, so -5
        // goes from FB to FF FB.
        size_t width = decimalWidth(std::max<size_t>(static_cast<size_t>(scale), n->digitCount()));
        uint8_t sign = n->negative() ? 0xFF : 0x00;
        if (out.abyOutput.size() < width) out.abyOutput.insert(out.abyOutput.begin(), width - out.abyOutput.size(), sign);
    }
    out.uScale = static_cast<uint16_t>(scale);
    return out;
}

VellamarValue ParseVellamarValueDecimal(std::string_view text) {
    auto r = parseDecimal(text, true);
    if (!r) return newVellamarValueError(r.error());
    return newVellamarValue(TYPE_DECIMAL, static_cast<uint8_t>(r->uScale), std::move(r->abyOutput));
}

// The bytes are a 16-bit scale followed by the integer: 1200 gives FF FE 0C, which is scale -2 and
// 12, and 1.5 gives 00 01 0F. Zero is stored with no bytes at all, which differs from a null
// because the value is still present.
VellamarValue ParseVellamarValueNumber(std::string_view text) {
    auto r = parseDecimal(text, false);
    if (!r) return newVellamarValueError(r.error());
    if (r->abyOutput.size() == 1 && r->abyOutput[0] == 0) return newVellamarValue(TYPE_NUMBER, 0, Bytes{});
    Bytes b;
    b.reserve(2 + r->abyOutput.size());
    putBE(b, r->uScale, 2);
    b.insert(b.end(), r->abyOutput.begin(), r->abyOutput.end());
    return newVellamarValue(TYPE_NUMBER, 0, std::move(b));
}

VellamarValue ParseVellamarValueFloat(std::string_view text) {
    std::string_view s = text;
    // from_chars takes no "+"; a "+" before another sign is no number.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') s = "x";
    }
    double v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be consumed, so trailing characters are refused. Out of range is let
    // through here because it still means a well-formed number.
    if (s.empty() || res.ptr != s.data() + s.size() || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range))
        return newVellamarValueError(formatError(std::nullopt, "Invalid float value %v", text));
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow with the same code, so the exponent decides:
        // 1e400 is refused, while 1e-400 becomes 0 and -1e-400 becomes -0.
        if (leadingExponent(s) > 0) return newVellamarValueError(formatError(std::nullopt, "Float value %v is out of range", text));
        v = !s.empty() && s.front() == '-' ? -0.0 : 0.0;
    }
    return NewVellamarValueFloat(v);
}

// ---- dates, times, zones ----

Result<Bytes> parseIntegerDate(std::string_view text) {
    auto d = readDate(text);
    if (!d) return fail(formatError(d.error(), "Invalid date value %v", text));
    Bytes out;
    out.reserve(4);
    putBE(out, static_cast<uint32_t>(integerDate(*d)), 4);
    return out;
}

Result<Bytes> parseBinaryTime(std::string_view text) {
    auto t = readTime(text);
    if (!t) return fail(formatError(t.error(), "Invalid time value %v", text));
    Bytes out;
    // Two bytes more than the time needs, so that withZone can append the zone without a
    // reallocation; parseBinaryTimestamp does the same with 12.
    out.reserve(8);
    putTimeField(out, *t);
    out.push_back(static_cast<uint8_t>(t->hour));
    out.push_back(static_cast<uint8_t>(t->minute));
    return out;
}

Result<Bytes> parseBinaryTimestamp(std::string_view text) {
    std::optional<Error> cause;
    DateParts d;
    TimeParts t;
    // The size test guards the access to text[10]. A text of exactly 11 characters passes it and
    // then fails in readTime, which gets an empty time.
    if (text.size() < 11 || text[10] != ' ') {
        cause = formatError(std::nullopt, "Timestamp %v does not have the form YYYY-MM-DD HH:MM:SS[.ffffff]", text);
    } else if (auto dr = readDate(text.substr(0, 10)); !dr) {
        cause = dr.error();
    } else if (auto tr = readTime(text.substr(11)); !tr) {
        cause = tr.error();
    } else {
        d = *dr;
        t = *tr;
    }
    if (cause) return fail(formatError(cause, "Invalid timestamp value %v", text));
    Bytes out;
    out.reserve(12);
    putTimeField(out, t);
    putBE(out, static_cast<uint16_t>(d.year), 2);
    out.push_back(static_cast<uint8_t>(d.month));
    out.push_back(static_cast<uint8_t>(d.day));
    out.push_back(static_cast<uint8_t>(t.hour));
    out.push_back(static_cast<uint8_t>(t.minute));
    return out;
}

// Reads the zone from the last six characters, a sign and HH:MM, and leaves the rest to the
// caller. For example, +05:30 gives the bytes 21 and 30, and -08:00 gives 8 and 0. The lead is a
// view into the input, so it is valid only as long as that text.
Result<ParsedTimeZone> parseBinaryTimeZone(std::string_view inputText) {
    const size_t n = inputText.size();
    if (n < 6 || (inputText[n - 6] != '+' && inputText[n - 6] != '-') || inputText[n - 3] != ':')
        return fail(formatError(std::nullopt, "Missing time zone %v", inputText));
    auto hour = parse10Uint8(inputText.substr(n - 5, 2));
    if (hour.err) return fail(formatError(hour.err, "Invalid time zone hour %v", inputText));
    auto minute = parse10Uint8(inputText.substr(n - 2, 2));
    if (minute.err) return fail(formatError(minute.err, "Invalid time zone minute %v", inputText));
    ParsedTimeZone z;
    z.sLead = inputText.substr(0, n - 6);
    z.abyTimeZone = {static_cast<uint8_t>(inputText[n - 6] == '+' ? hour.value + 16 : hour.value), minute.value};
    return z;
}

namespace {
// The zone has to be split off first, because readTime refuses any text after the fraction.
Result<Bytes> withZone(std::string_view text, Result<Bytes> (*lead)(std::string_view)) {
    auto z = parseBinaryTimeZone(text);
    if (!z) return fail(z.error());
    auto b = lead(z->sLead);
    if (!b) return b;
    b->insert(b->end(), z->abyTimeZone.begin(), z->abyTimeZone.end());
    return b;
}
}  // namespace

Result<Bytes> parseBinaryTimeWithTimeZone(std::string_view text) { return withZone(text, parseBinaryTime); }
Result<Bytes> parseBinaryTimestampWithTimeZone(std::string_view text) { return withZone(text, parseBinaryTimestamp); }

VellamarValue ParseVellamarValueDateInteger(std::string_view text) {
    auto b = parseIntegerDate(text);
    if (!b) return newVellamarValueError(b.error());
    return newVellamarValue(TYPE_DATE_INTEGER, 0, std::move(*b));
}

// ---- periods ----

namespace {

// The bounds are taken exactly as written, so a blank after the comma makes the second one fail.
// As the comma separates the bounds, their fractions can only use a point, although readTime alone
// would also take a comma.
VellamarValue parsePeriod(std::string_view inputText, uint16_t periodType, uint16_t boundType,
                          Result<Bytes> (*bound)(std::string_view)) {
    size_t comma = inputText.find(',');
    if (comma == std::string_view::npos || inputText.find(',', comma + 1) != std::string_view::npos)
        return newVellamarValueError(formatError(std::nullopt, "Period value must contain one comma: %v", inputText));
    std::string_view first = inputText.substr(0, comma);
    std::string_view second = inputText.substr(comma + 1);
    auto a = bound(first);
    if (!a) return newVellamarValueError(a.error());
    auto b = bound(second);
    if (!b) return newVellamarValueError(b.error());
    a->insert(a->end(), b->begin(), b->end());
    // The scale counts characters of the written bounds, as the bound types' byte counts do.
    uint8_t scale = 0;
    // Dates pass bound type 0 and keep scale 0. Otherwise the period has one scale for both
    // bounds, the larger of the two.
    if (boundType != 0) scale = std::max(timeScale(boundType, first.size()), timeScale(boundType, second.size()));
    return newVellamarValue(periodType, scale, std::move(*a));
}

}  // namespace

VellamarValue ParseVellamarValuePeriodDate(std::string_view s) { return parsePeriod(s, TYPE_PERIOD_DATE, 0, parseIntegerDate); }
VellamarValue ParseVellamarValuePeriodTime(std::string_view s) {
    return parsePeriod(s, TYPE_PERIOD_TIME, TYPE_TIME, parseBinaryTime);
}
VellamarValue ParseVellamarValuePeriodTimeWithTimeZone(std::string_view s) {
    return parsePeriod(s, TYPE_PERIOD_TIME_WITH_TIME_ZONE, TYPE_TIME_WITH_TIME_ZONE, parseBinaryTimeWithTimeZone);
}
VellamarValue ParseVellamarValuePeriodTimestamp(std::string_view s) {
    return parsePeriod(s, TYPE_PERIOD_TIMESTAMP, TYPE_TIMESTAMP, parseBinaryTimestamp);
}
VellamarValue ParseVellamarValuePeriodTimestampWithTimeZone(std::string_view s) {
    return parsePeriod(s, TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE, TYPE_TIMESTAMP_WITH_TIME_ZONE,
                       parseBinaryTimestampWithTimeZone);
}

// ---- re-sizing ----

Bytes adjustDecimalLength(std::span<const uint8_t> aby, uint8_t uPrecision, uint8_t uScale) {
    uint8_t p = uScale >= uPrecision ? uScale : uPrecision;
    Bytes out(aby.begin(), aby.end());
    size_t width = decimalWidth(p);
    if (out.size() < width) {
        uint8_t sign = !out.empty() && (out.front() & 0x80) ? 0xFF : 0x00;
        out.insert(out.begin(), width - out.size(), sign);
    }
    return out;
}

void adjustDecimalScale(VellamarValue& value, uint8_t desiredPrecision, uint8_t desiredScale) {
    if (!value.m_bPresent) return;
    BigInt n = convertByteSliceToSignedBigInt(value.m_abyValue.span());
    // The desired scale must not be below the current one, because the difference is an unsigned
    // 8-bit count. Each step multiplies by 10: 12.5, held as 125 with scale 1, becomes 12500 at
    // scale 3.
    uint8_t steps = static_cast<uint8_t>(desiredScale - value.Scale());
    for (uint8_t i = 0; i < steps; ++i) n.mulWord(10);
    if (n.digitCount() > kMaxDecimalDigits) {
        // The error is left in the value, whose bytes and scale stay as they were.
        value.m_err = formatError(std::nullopt, "Desired scale %v is too large for decimal value %v", desiredScale,
                                  value.String());
        return;
    }
    value.m_abyValue = ByteView(adjustDecimalLength(convertBigIntToByteSlice(n), desiredPrecision, desiredScale));
    value.m_uScale = desiredScale;
}


// Returns a copy and leaves the argument alone. A null has no bytes to pad and just takes on the
// requested count. Text forms are filled with blanks, BYTE with zero bytes and DECIMAL with its
// sign, where the width follows from precision and scale and uByteCount is ignored. Other types
// come back unchanged.
VellamarValue adjustByteLength(const VellamarValue& value, uint64_t uByteCount, uint8_t uPrecision) {
    VellamarValue out = value;
    if (!value.m_bPresent) {
        out.m_uByteCount = uByteCount;
        return out;
    }
    const uint16_t t = value.m_uCookedDataType;
    if (t == TYPE_CHAR || (t >= TYPE_TIME && t <= TYPE_INTERVAL_SECOND)) {
        out.m_abyValue = ByteView(fixedWidthBytes(value.m_abyValue.text(), uByteCount, ' '));
    } else if (t == TYPE_DECIMAL) {
        out.m_abyValue = ByteView(adjustDecimalLength(value.m_abyValue.span(), uPrecision, value.m_uScale));
    } else if (t == TYPE_BYTE) {
        out.m_abyValue = ByteView(padByteSlice(value.m_abyValue.span(), uByteCount, 0x00));
    }
    return out;
}

}  // namespace vellamar::driver
