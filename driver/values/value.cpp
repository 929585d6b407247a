/*
 * Turns database values between their big-endian wire bytes and the forms a host program uses:
 * native integers and doubles, decimal and date text, or a cell that views its source. A value
 * pairs a type code and a scale with a ByteView, and the type code decides how the bytes are read.
 * The NewVellamarValue functions encode or wrap the input, while AsNativeType, String and
 * plainCell decode it, sharing the same type tests, big-endian readers and text writer. The
 * readers do no bounds checking, so the decoding functions compare the length with the type's
 * width or layout first. A NULL holds no bytes and records the size it would occupy, from which
 * the scale of a time or timestamp can be worked out.
 */
#include "driver/values/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/hex_text.hpp"
#include "driver/values/bigint.hpp"

namespace vellamar::driver {

// ---- ByteView ----

ByteView::ByteView(Bytes bytes) {
    // Empty input leaves the default view, a null pointer with size 0, and allocates no owner.
    if (bytes.empty()) return;
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    // The pointer and size are taken before the owner is moved into the member, because the local
    // shared pointer is null after that move.
    m_data = owned->data();
    m_size = owned->size();
    m_owner = std::move(owned);
}

ByteView::ByteView(SharedBytes owner, size_t offset, size_t length) {
    // Testing the offset first keeps the subtraction below from wrapping around. With a 10-byte
    // buffer, offset 8 and length 5 give a 2-byte view, while offset 10 gives an empty view that
    // holds no owner.
    if (!owner || offset >= owner->size()) return;
    m_size = std::min(length, owner->size() - offset);
    if (m_size == 0) return;
    m_data = owner->data() + offset;
    m_owner = std::move(owner);
}

bool ByteView::operator==(const ByteView& o) const {
    // Equality is by content, so two views with different owners can be equal. The size test in
    // front keeps memcmp from being handed the null pointer of an empty view.
    return m_size == o.m_size && (m_size == 0 || std::memcmp(m_data, o.m_data, m_size) == 0);
}

// ---- type names and plain kinds ----

ScanType NativeTypeFromDatabaseTypeName(std::string_view typeName) {
    // Names are matched exactly, including case and the words in parentheses. A name that matches
    // nothing here falls through to String, so DECIMAL is scanned as text, which agrees with what
    // AsNativeType returns for it.
    static constexpr std::string_view kByteNames[] = {
        "BLOB",          "BYTE",          "VARBYTE",      "LONG VARBYTE",   "LOCATOR(BLOB)",
        "LOCATOR(CLOB)", "LOCATOR(XML)",  "LOCATOR(JSON)", "DATASET STORAGE FORMAT CSV", "DATASET STORAGE FORMAT AVRO",
    };
    for (auto n : kByteNames)
        if (typeName == n) return ScanType::ByteSlice;
    if (typeName == "FLOAT") return ScanType::Float64;
    if (typeName == "BYTEINT") return ScanType::Int8;
    if (typeName == "SMALLINT") return ScanType::Int16;
    if (typeName == "INTEGER") return ScanType::Int32;
    if (typeName == "BIGINT") return ScanType::Int64;
    return ScanType::String;
}

// ---- helpers over wire bytes ----

namespace {

// Reads the first n bytes, most significant first: 01 02 gives 1 * 256 + 2 = 258. The span's
// length is not checked, so the caller must have made sure of n bytes, and n above 8 would push
// the leading bytes out of the result.
uint64_t beUnsigned(std::span<const uint8_t> b, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
}
// The narrowing cast turns the unsigned pattern into its two's complement value: FF FE reads as
// 65534 and becomes -2. The 32- and 64-bit readers work the same way.
int16_t be16(std::span<const uint8_t> b) { return static_cast<int16_t>(beUnsigned(b, 2)); }
int32_t be32(std::span<const uint8_t> b) { return static_cast<int32_t>(beUnsigned(b, 4)); }
int64_t be64(std::span<const uint8_t> b) { return static_cast<int64_t>(beUnsigned(b, 8)); }

// The inverse of beUnsigned: the first byte gets the highest of the n low-order bytes of v. For n
// = 2 and v = 258 the shifts are 8 and 0, giving 01 02. n must not exceed 8, or the shift would
// reach the width of v.
Bytes beBytes(uint64_t v, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    return out;
}

bool isBytesType(uint16_t t) {
    // LOB locators count as raw bytes even for character data. The deferred LOB types are not
    // listed, so their four-byte token is shown as hex text.
    switch (t) {
        case TYPE_BLOB: case TYPE_BLOB_LOCATOR: case TYPE_CLOB_LOCATOR: case TYPE_VARBYTE:
        case TYPE_BYTE: case TYPE_LONG_VARBYTE: case TYPE_XML_LOCATOR: case TYPE_JSON_LOCATOR:
            return true;
        default:
            return false;
    }
}

bool isTextType(uint16_t t) {
    // Dates in ANSI form, times, timestamps and intervals travel as characters, so their bytes are
    // the finished text and need no formatting.
    switch (t) {
        case TYPE_CLOB: case TYPE_VARCHAR: case TYPE_CHAR: case TYPE_LONG_VARCHAR: case TYPE_DATE_ANSI:
        case TYPE_TIME: case TYPE_TIMESTAMP: case TYPE_TIME_WITH_TIME_ZONE: case TYPE_TIMESTAMP_WITH_TIME_ZONE:
        case TYPE_XML: case TYPE_JSON:
            return true;
        default:
            return isIntervalType(t);
    }
}

// Width of the fixed-size numeric types; 0 for the others.
size_t numericWidth(uint16_t t) {
    // Callers use the result as a condition, so 0 means "not one of these". DECIMAL and NUMBER are
    // left out because their length varies from value to value.
    switch (t) {
        case TYPE_FLOAT: case TYPE_BIGINT: return 8;
        case TYPE_INTEGER: return 4;
        case TYPE_SMALLINT: return 2;
        case TYPE_BYTEINT: return 1;
        default: return 0;
    }
}


void appendSigned(std::string& out, int64_t v) {
    // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
    // room and its error code needs no test.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// "%d" zero-padded to at least `width` digits, the sign in front of the padding.
void appendPadded(std::string& out, int64_t v, size_t width) {
    if (v < 0) out += '-';
    char buf[24];
    // The magnitude is computed in unsigned arithmetic, since negating the smallest int64_t as a
    // signed number would overflow.
    auto res = std::to_chars(buf, buf + sizeof buf, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    const size_t digits = static_cast<size_t>(res.ptr - buf);
    // The sign uses up one place of the width, as in printf: -5 at width 4 becomes "-005".
    size_t w = v < 0 && width > 0 ? width - 1 : width;
    if (digits < w) out.append(w - digits, '0');
    out.append(buf, res.ptr);
}

void appendIntegerDate(std::string& out, int32_t n) {
    // The wire integer counts from year 1900 as (year - 1900) * 10000 + month * 100 + day. For
    // example 1240315 becomes 20240315 and prints as 2024-03-15. The sum is made in 64 bits so
    // that a large input cannot overflow.
    int64_t v = int64_t{n} + 19000000;
    appendPadded(out, v / 10000, 4);
    out += '-';
    appendPadded(out, (v % 10000) / 100, 2);
    out += '-';
    appendPadded(out, v % 100, 2);
}

std::string integerDateText(int32_t n) {
    std::string out;
    out.reserve(10);
    appendIntegerDate(out, n);
    return out;
}

// Bytes of one bound of each period type.
size_t periodBoundSize(uint16_t t) {
    // A time bound is four bytes of seconds and microseconds plus an hour and a minute byte. A
    // zone adds two bytes, and a timestamp adds four for year, month and day. The 0 for other
    // types tells appendValueText that the type is not a period.
    switch (t) {
        case TYPE_PERIOD_DATE: return 4;
        case TYPE_PERIOD_TIME: return 6;
        case TYPE_PERIOD_TIME_WITH_TIME_ZONE: return 8;
        case TYPE_PERIOD_TIMESTAMP: return 10;
        case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE: return 12;
        default: return 0;
    }
}

std::string periodBoundText(uint16_t t, std::span<const uint8_t> b, bool scaled) {
    if (t == TYPE_PERIOD_DATE) return integerDateText(be32(b));
    // Seconds and microseconds share one integer: 30500000 splits into 30 seconds and 500000
    // microseconds. The caller must pass a span of at least periodBoundSize bytes.
    int32_t field = be32(b);
    int32_t seconds = field / 1000000;
    int32_t micros = field % 1000000;
    std::string out;
    // Offset of the hour byte: right after the seconds field for a time, but behind year, month
    // and day for a timestamp. The minute and zone bytes are found relative to it.
    size_t at = 4;
    if (t == TYPE_PERIOD_TIMESTAMP || t == TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE) {
        out = formatText("%04d-%02d-%02d ", be16(b.subspan(4)), b[6], b[7]);
        at = 8;
    }
    out += formatText("%02d:%02d:%02d", b[at], b[at + 1], seconds);
    // The field counts microseconds whatever the scale, so the fraction is written with six digits
    // or left out altogether.
    if (scaled) out += formatText(".%06d", micros);
    if (t == TYPE_PERIOD_TIME_WITH_TIME_ZONE || t == TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE) {
        uint8_t zh = b[at + 2];
        // The zone hour is stored with its sign folded in: from 16 up it is positive after
        // subtracting 16, below 16 it is the size of a negative hour. So 21 prints as +05 and 5 as
        // -05.
        int zoneHour = zh >= 16 ? zh - 16 : -int{zh};
        out += formatText("%+03d:%02d", zoneHour, b[at + 3]);
    }
    return out;
}

}  // namespace


namespace {

// The decimal digits of a magnitude placed around the decimal point of `scale` ("5" at scale 2 is
// ".05", at scale -2 "500").
void appendWithScale(std::string& out, std::string_view digits, bool negative, int scale) {
    // The digits come without a sign, which is passed separately so that it lands in front of a
    // leading point or zeros.
    const int count = static_cast<int>(digits.size());
    if (negative) out += '-';
    if (scale < 0) {
        out += digits;
        out.append(static_cast<size_t>(-scale), '0');
    } else if (scale >= count) {
        out += '.';
        out.append(static_cast<size_t>(scale - count), '0');
        out += digits;
    } else if (scale > 0) {
        out += digits.substr(0, static_cast<size_t>(count - scale));
        out += '.';
        out += digits.substr(static_cast<size_t>(count - scale));
    } else {
        out += digits;
    }
}

// Most decimals fit 64 bits; those skip the arbitrary-precision round trip.
void appendScaled(std::string& out, std::span<const uint8_t> twos, int scale) {
    if (twos.size() <= 8) {
        // Starting from all ones for a negative number extends its sign over the missing upper
        // bytes. FF 38 thus becomes -200, and at scale 2 the text is "-2.00". The first byte is
        // read without a test, so callers must handle empty input themselves.
        uint64_t v = (twos[0] & 0x80) ? ~uint64_t{0} : 0;
        for (uint8_t b : twos) v = (v << 8) | b;
        const int64_t n = static_cast<int64_t>(v);
        // Negating the unsigned pattern gives the right magnitude even for the smallest 64-bit
        // value, which has no positive signed counterpart.
        const uint64_t mag = n < 0 ? 0 - v : v;
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, mag);
        appendWithScale(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), n < 0, scale);
        return;
    }
    // Longer numbers, such as a 16-byte DECIMAL, go through BigInt but share the same point
    // placement, so both paths give the same format.
    const BigInt big = BigInt::fromSignedBytes(twos);
    appendWithScale(out, big.absDecimal(), big.negative(), scale);
}

}  // namespace

std::string formatBigIntWithScale(const BigInt& n, int scale) {
    std::string out;
    // Uses the same placement as the wire decoding above, so a BigInt and a decoded DECIMAL of
    // equal value and scale read alike.
    appendWithScale(out, n.absDecimal(), n.negative(), scale);
    return out;
}

std::string formatFloat(double v) {
    // NaN and the infinities are answered first, because their to_chars text has no exponent for
    // the parsing below to find.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // The shortest round-trip digits come from to_chars in scientific form: d[.ddd]e±XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool neg = !sci.empty() && sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    size_t e = sci.find('e');
    // The point is dropped and its position kept in the exponent. 1234.5 arrives as 1.2345e+03,
    // giving digits "12345" and exponent 3.
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view expText = sci.substr(e + 1);
    // from_chars accepts a minus sign but rejects a plus, which to_chars writes for exponents from
    // 0 up.
    if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exp);

    std::string out = neg ? "-" : "";
    // Outside 1e-4 up to 1e6 the exponent form is used, with at least two exponent digits: 1000000
    // gives "1e+06" and 0.000025 gives "2.5e-05".
    if (exp < -4 || exp >= 6) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exp < 0 ? "e-" : "e+";
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (exp < 0) {
        // The zeros between the point and the first digit number one less than the exponent's
        // size: 0.00123 has exponent -3, so two zeros precede "123".
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        // With exponent 3 there are four integer digits. The digits "15" are filled up to "1500",
        // while "12345" is split into "1234.5".
        size_t intLen = static_cast<size_t>(exp) + 1;
        if (digits.size() <= intLen) {
            out += digits + std::string(intLen - digits.size(), '0');
        } else {
            out += digits.substr(0, intLen) + "." + digits.substr(intLen);
        }
    }
    return out;
}

// ---- time ranges ----

TimeRange timeRanges(uint16_t t) {
    // Byte counts of the text forms, without and with a fraction. "HH:MM:SS" takes 8, and a point
    // with one to six digits makes 10 to 15. The interval rows span one to four leading digits
    // plus a sign place, hence minimum and maximum differ by 3 there. Other types get zeros and no
    // fraction.
    switch (t) {
        case TYPE_TIME: return {8, 8, true, 10, 15};
        case TYPE_TIMESTAMP: return {19, 19, true, 21, 26};
        case TYPE_TIME_WITH_TIME_ZONE: return {14, 14, true, 16, 21};
        case TYPE_TIMESTAMP_WITH_TIME_ZONE: return {25, 25, true, 27, 32};
        case TYPE_INTERVAL_YEAR: case TYPE_INTERVAL_MONTH: case TYPE_INTERVAL_DAY: case TYPE_INTERVAL_HOUR:
        case TYPE_INTERVAL_MINUTE:
            return {2, 5, false, 0, 0};
        case TYPE_INTERVAL_YEAR_TO_MONTH: case TYPE_INTERVAL_DAY_TO_HOUR: case TYPE_INTERVAL_HOUR_TO_MINUTE:
            return {5, 8, false, 0, 0};
        case TYPE_INTERVAL_DAY_TO_MINUTE: return {8, 11, false, 0, 0};
        case TYPE_INTERVAL_DAY_TO_SECOND: return {11, 14, true, 13, 21};
        case TYPE_INTERVAL_HOUR_TO_SECOND: return {8, 11, true, 10, 18};
        case TYPE_INTERVAL_MINUTE_TO_SECOND: return {5, 8, true, 7, 15};
        case TYPE_INTERVAL_SECOND: return {2, 5, true, 4, 12};
        default: return {};
    }
}

uint8_t timeScale(uint16_t t, uint64_t byteCount) {
    switch (t) {
        case TYPE_TIME: case TYPE_TIMESTAMP: case TYPE_TIME_WITH_TIME_ZONE: case TYPE_TIMESTAMP_WITH_TIME_ZONE: {
            uint64_t minScaled = timeRanges(t).uMinScaledByteCount;
            if (byteCount < minScaled) return 0;
            // One byte past the plain form's point is scale 1, so a 12-byte TIME such as
            // "12:34:56.789" has scale 12 - 10 + 1 = 3. The cap keeps an overlong text from
            // wrapping in the 8-bit result.
            return static_cast<uint8_t>(std::min<uint64_t>(byteCount - minScaled + 1, 255));
        }
        default:
            return 0;
    }
}

// ---- VellamarValue ----

uint8_t VellamarValue::Scale() const {
    switch (m_uCookedDataType) {
        case TYPE_TIME: case TYPE_TIMESTAMP: case TYPE_TIME_WITH_TIME_ZONE: case TYPE_TIMESTAMP_WITH_TIME_ZONE:
            // Works for NULLs too, since ByteCount() then returns the size recorded by
            // newVellamarBoundNull.
            return timeScale(m_uCookedDataType, ByteCount());
        case TYPE_INTERVAL_DAY_TO_SECOND: case TYPE_INTERVAL_HOUR_TO_SECOND: case TYPE_INTERVAL_MINUTE_TO_SECOND:
        case TYPE_INTERVAL_SECOND: {
            // An interval's length does not settle its scale, because the leading field varies: a
            // 13-byte day-to-second text may have three day digits and no fraction, or one of
            // each. A present value is therefore scanned for its point, and a NULL uses the stored
            // scale.
            if (!m_bPresent) return m_uScale;
            std::string_view s = m_abyValue.text();
            size_t dot = s.find('.');
            if (dot == std::string_view::npos) return 0;
            return static_cast<uint8_t>(std::min<size_t>(s.size() - dot - 1, 255));
        }
        case TYPE_DECIMAL: case TYPE_PERIOD_TIME: case TYPE_PERIOD_TIME_WITH_TIME_ZONE: case TYPE_PERIOD_TIMESTAMP:
        case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            return m_uScale;
        default:
            return 0;
    }
}

namespace {
// Built in place: a temporary variant moved into the expected trips GCC's uninitialised-use
// analysis.
template <typename T, typename... A>
Result<NativeValue> native(A&&... a) {
    // The alternative is named by type so that each integer width keeps its own variant member
    // instead of being picked by conversion.
    return Result<NativeValue>(std::in_place, std::in_place_type<T>, std::forward<A>(a)...);
}
}  // namespace

Result<NativeValue> VellamarValue::AsNativeType() const {
    // A value that carries an error is also not present, so it comes out as null here. Callers
    // must look at Err() to tell the two apart.
    if (!m_bPresent) return native<std::monostate>();
    const uint16_t t = m_uCookedDataType;
    // The result shares the value's bytes; nothing is copied. For a borrowed view it is therefore
    // valid only as long as the bytes it was borrowed from.
    if (isBytesType(t)) return native<ByteView>(m_abyValue);
    if (size_t width = numericWidth(t)) {
        auto b = m_abyValue.span();
        // This test must precede the reads below, which trust the length. Bytes beyond the width
        // are ignored.
        if (b.size() < width)
            return fail(formatError(std::nullopt, "Value of data type %v has %v bytes, fewer than its width %v", t, b.size(),
                                    width));
        switch (t) {
            case TYPE_FLOAT: return native<double>(std::bit_cast<double>(beUnsigned(b, 8)));
            case TYPE_BIGINT: return native<int64_t>(be64(b));
            case TYPE_INTEGER: return native<int32_t>(be32(b));
            case TYPE_SMALLINT: return native<int16_t>(be16(b));
            // BYTEINT is the one type with a nonzero width not named above.
            default: return native<int8_t>(static_cast<int8_t>(b[0]));
        }
    }
    // DECIMAL, NUMBER, dates, times, periods and types unknown here all reach the host as their
    // text.
    return native<std::string>(String());
}

namespace {

// The text form of a present value of type `t` over its bytes `b`, appended to `out`. A value
// shorter than its type's layout can only come from a damaged buffer; its bytes are shown as
// they are rather than read past their end.
void appendValueText(std::string& out, uint16_t t, uint8_t scale, std::span<const uint8_t> b) {
    if (isTextType(t)) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return;
    }
    if (size_t width = numericWidth(t)) {
        if (b.size() < width) return appendHexText(out, b);
        switch (t) {
            case TYPE_FLOAT: out += formatFloat(std::bit_cast<double>(beUnsigned(b, 8))); return;
            case TYPE_BIGINT: return appendSigned(out, be64(b));
            case TYPE_INTEGER: return appendSigned(out, be32(b));
            case TYPE_SMALLINT: return appendSigned(out, be16(b));
            default: return appendSigned(out, static_cast<int8_t>(b[0]));
        }
    }
    switch (t) {
        case TYPE_DECIMAL:
            // A DECIMAL without bytes yields empty text, and the guard also protects appendScaled,
            // which reads the first byte at once.
            if (b.empty()) return;
            return appendScaled(out, b, scale);
        case TYPE_NUMBER:
            if (b.empty()) {
                out += '0';
                return;
            }
            // A NUMBER needs its two scale bytes and at least one byte of digits.
            if (b.size() < 3) return appendHexText(out, b);
            // The signed 16-bit scale comes first and the two's complement digits follow: 00 01 7B
            // is 123 at scale 1, shown as "12.3". The scale argument of this function plays no
            // part.
            return appendScaled(out, b.subspan(2), be16(b));
        case TYPE_DATE_INTEGER:
            if (b.size() < 4) return appendHexText(out, b);
            return appendIntegerDate(out, be32(b));
        default:
            break;
    }
    if (size_t bound = periodBoundSize(t)) {
        // Both bounds lie back to back and are checked together, so the two periodBoundText calls
        // need no tests of their own.
        if (b.size() < 2 * bound) return appendHexText(out, b);
        bool scaled = t != TYPE_PERIOD_DATE && scale != 0;
        out += periodBoundText(t, b.first(bound), scaled);
        out += ',';
        out += periodBoundText(t, b.subspan(bound, bound), scaled);
        return;
    }
    // Byte types, deferred LOB tokens and unlisted type codes end here.
    appendHexText(out, b);
}

}  // namespace

std::string VellamarValue::String() const {
    // The marker cannot be told from a VARCHAR holding the same four letters; Valid() makes the
    // difference.
    if (!m_bPresent) return "NULL";
    std::string out;
    appendValueText(out, m_uCookedDataType, m_uScale, m_abyValue.span());
    return out;
}

// The caller deals with NULL beforehand, since there is no way to pass one in. The returned cell
// may point into b or into scratch, so it must be used before those bytes go away and before
// scratch is reused for another cell.
Result<sqlaccess::CellValue> plainCell(uint16_t t, uint8_t scale, std::span<const uint8_t> b, std::string& scratch) {
    using Kind = sqlaccess::CellValue::Kind;
    sqlaccess::CellValue c;
    if (isBytesType(t)) {
        c.kind = Kind::Bytes;
        c.bytes = b;
        return c;
    }
    if (size_t width = numericWidth(t)) {
        // Same test and message as AsNativeType, so a short value fails alike on both paths,
        // whereas its text form would show hex.
        if (b.size() < width)
            return fail(formatError(std::nullopt, "Value of data type %v has %v bytes, fewer than its width %v", t, b.size(),
                                    width));
        switch (t) {
            case TYPE_FLOAT: c.kind = Kind::Double; c.real = std::bit_cast<double>(beUnsigned(b, 8)); break;
            case TYPE_BIGINT: c.kind = Kind::Int64; c.integer = be64(b); break;
            case TYPE_INTEGER: c.kind = Kind::Int32; c.integer = be32(b); break;
            case TYPE_SMALLINT: c.kind = Kind::Int16; c.integer = be16(b); break;
            default: c.kind = Kind::Int8; c.integer = static_cast<int8_t>(b[0]); break;
        }
        return c;
    }
    c.kind = Kind::Text;
    if (isTextType(t)) {
        c.text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        return c;
    }
    scratch.clear();
    appendValueText(scratch, t, scale, b);
    // The view is taken after the text is complete, because appending may move the string's
    // storage.
    c.text = scratch;
    return c;
}

// ---- constructors ----

VellamarValue newVellamarValue(uint16_t cookedDataType, uint8_t scale, ByteView bytes) {
    // The length is not checked against the type; that is left to the decoding functions. Empty
    // bytes still make a present value, distinct from NULL. m_uByteCount stays 0, as ByteCount()
    // reads the view's size for a present value.
    VellamarValue v;
    v.m_bPresent = true;
    v.m_uCookedDataType = cookedDataType;
    v.m_uScale = scale;
    v.m_abyValue = std::move(bytes);
    return v;
}

VellamarValue newVellamarValue(uint16_t cookedDataType, uint8_t scale, Bytes bytes) {
    return newVellamarValue(cookedDataType, scale, ByteView(std::move(bytes)));
}

VellamarValue newVellamarValueError(Error err) {
    VellamarValue v;
    v.m_err = std::move(err);
    return v;
}

VellamarValue newVellamarBoundNull(uint16_t t, uint8_t precision, uint64_t d, uint8_t scale, uint64_t byteCount) {
    VellamarValue v;
    v.m_uCookedDataType = t;
    v.m_uScale = scale;
    const uint64_t s = scale;
    // The caller's byte count stands for types without a case below, such as VARCHAR and the
    // timestamp periods.
    uint64_t n = byteCount;
    switch (t) {
        case TYPE_BLOB_DEFERRED: case TYPE_CLOB_DEFERRED: case TYPE_XML_DEFERRED: case TYPE_JSON_DEFERRED:
        case TYPE_INTEGER: case TYPE_DATE_INTEGER:
            n = 4; break;
        case TYPE_FLOAT: case TYPE_BIGINT: case TYPE_PERIOD_DATE: n = 8; break;
        case TYPE_DECIMAL: n = decimalWidth(precision); break;
        case TYPE_SMALLINT: n = 2; break;
        case TYPE_BYTEINT: n = 1; break;
        case TYPE_DATE_ANSI: n = 10; break;
        // A fraction costs its digits plus the point: scale 3 gives 9 + 3 = 12, from which
        // timeScale recovers 3.
        case TYPE_TIME: n = s ? 9 + s : 8; break;
        case TYPE_TIMESTAMP: n = s ? 20 + s : 19; break;
        case TYPE_TIME_WITH_TIME_ZONE: n = s ? 15 + s : 14; break;
        case TYPE_TIMESTAMP_WITH_TIME_ZONE: n = s ? 26 + s : 25; break;
        case TYPE_INTERVAL_YEAR: case TYPE_INTERVAL_MONTH: case TYPE_INTERVAL_DAY: case TYPE_INTERVAL_HOUR:
        case TYPE_INTERVAL_MINUTE:
            // One place for the sign in addition to the d leading digits. The compound intervals
            // add three for each further field, a separator and two digits: day to second is 1 + d
            // + 9, and a fraction adds s + 1 more.
            n = d + 1; break;
        case TYPE_INTERVAL_YEAR_TO_MONTH: case TYPE_INTERVAL_DAY_TO_HOUR: case TYPE_INTERVAL_HOUR_TO_MINUTE:
            n = d + 4; break;
        case TYPE_INTERVAL_DAY_TO_MINUTE: n = d + 7; break;
        case TYPE_INTERVAL_DAY_TO_SECOND: n = s ? d + s + 11 : d + 10; break;
        case TYPE_INTERVAL_HOUR_TO_SECOND: n = s ? d + s + 8 : d + 7; break;
        case TYPE_INTERVAL_MINUTE_TO_SECOND: n = s ? d + s + 5 : d + 4; break;
        case TYPE_INTERVAL_SECOND: n = s ? d + s + 2 : d + 1; break;
        // Two bounds of periodBoundSize bytes: 2 * 6 here and 2 * 8 with a zone.
        case TYPE_PERIOD_TIME: n = 12; break;
        case TYPE_PERIOD_TIME_WITH_TIME_ZONE: n = 16; break;
        default: break;
    }
    // The byte count of a NULL time or timestamp already tells its scale.
    if (t >= TYPE_TIME && t <= TYPE_TIMESTAMP_WITH_TIME_ZONE) v.m_uScale = 0;
    v.m_uByteCount = n;
    return v;
}

namespace {
// Copies the characters, so the value does not depend on the caller's string staying alive.
Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

// The integer constructors cast to the unsigned type of the same width and store it big-endian, so
// a SMALLINT of -2 becomes FF FE and be16 reads it back.
VellamarValue NewVellamarValueByteint(int8_t x) { return newVellamarValue(TYPE_BYTEINT, 0, beBytes(static_cast<uint8_t>(x), 1)); }
VellamarValue NewVellamarValueSmallint(int16_t x) { return newVellamarValue(TYPE_SMALLINT, 0, beBytes(static_cast<uint16_t>(x), 2)); }
VellamarValue NewVellamarValueInteger(int32_t x) { return newVellamarValue(TYPE_INTEGER, 0, beBytes(static_cast<uint32_t>(x), 4)); }
VellamarValue NewVellamarValueBigint(int64_t x) { return newVellamarValue(TYPE_BIGINT, 0, beBytes(static_cast<uint64_t>(x), 8)); }
// Stores the bit pattern of the double rather than a converted number, so decoding returns exactly
// the same value.
VellamarValue NewVellamarValueFloat(double x) { return newVellamarValue(TYPE_FLOAT, 0, beBytes(std::bit_cast<uint64_t>(x), 8)); }
// The bytes must already be in wire form, a big-endian two's complement integer; the scale places
// the point when the text is made.
VellamarValue NewVellamarValueDecimal(ByteView b, uint8_t scale) { return newVellamarValue(TYPE_DECIMAL, scale, std::move(b)); }
// Scale 0 is a filler here, because a NUMBER carries its scale in its first two bytes.
VellamarValue NewVellamarValueNumber(ByteView b) { return newVellamarValue(TYPE_NUMBER, 0, std::move(b)); }
VellamarValue NewVellamarValueVarchar(std::string_view s) { return newVellamarValue(TYPE_VARCHAR, 0, textBytes(s)); }
VellamarValue NewVellamarValueChar(std::string_view s) { return newVellamarValue(TYPE_CHAR, 0, textBytes(s)); }
VellamarValue NewVellamarValueLongVarchar(std::string_view s) { return newVellamarValue(TYPE_LONG_VARCHAR, 0, textBytes(s)); }
VellamarValue NewVellamarValueXml(std::string_view s) { return newVellamarValue(TYPE_XML, 0, textBytes(s)); }
VellamarValue NewVellamarValueJson(std::string_view s) { return newVellamarValue(TYPE_JSON, 0, textBytes(s)); }
VellamarValue NewVellamarValueDateANSI(std::string_view s) { return newVellamarValue(TYPE_DATE_ANSI, 0, textBytes(s)); }
// The time and timestamp constructors leave the stored scale at 0, since Scale() works it out from
// the text length: "12:34:56.5" has 10 bytes and so scale 1.
VellamarValue NewVellamarValueTime(std::string_view s) { return newVellamarValue(TYPE_TIME, 0, textBytes(s)); }
VellamarValue NewVellamarValueTimeWithTimeZone(std::string_view s) { return newVellamarValue(TYPE_TIME_WITH_TIME_ZONE, 0, textBytes(s)); }
VellamarValue NewVellamarValueTimestamp(std::string_view s) { return newVellamarValue(TYPE_TIMESTAMP, 0, textBytes(s)); }
VellamarValue NewVellamarValueTimestampWithTimeZone(std::string_view s) {
    return newVellamarValue(TYPE_TIMESTAMP_WITH_TIME_ZONE, 0, textBytes(s));
}
VellamarValue NewVellamarValueVarbyte(ByteView b) { return newVellamarValue(TYPE_VARBYTE, 0, std::move(b)); }
VellamarValue NewVellamarValueByte(ByteView b) { return newVellamarValue(TYPE_BYTE, 0, std::move(b)); }
VellamarValue NewVellamarValueLongVarbyte(ByteView b) { return newVellamarValue(TYPE_LONG_VARBYTE, 0, std::move(b)); }
VellamarValue NewVellamarValueBlobLocator(ByteView b) { return newVellamarValue(TYPE_BLOB_LOCATOR, 0, std::move(b)); }
VellamarValue NewVellamarValueClobLocator(ByteView b) { return newVellamarValue(TYPE_CLOB_LOCATOR, 0, std::move(b)); }
VellamarValue NewVellamarValueXmlLocator(ByteView b) { return newVellamarValue(TYPE_XML_LOCATOR, 0, std::move(b)); }
VellamarValue NewVellamarValueJsonLocator(ByteView b) { return newVellamarValue(TYPE_JSON_LOCATOR, 0, std::move(b)); }
// Expects the four-byte big-endian integer that appendIntegerDate decodes.
VellamarValue NewVellamarValueDateInteger(ByteView b) { return newVellamarValue(TYPE_DATE_INTEGER, 0, std::move(b)); }
VellamarValue NewVellamarValuePeriodDate(ByteView b) { return newVellamarValue(TYPE_PERIOD_DATE, 0, std::move(b)); }
// For the text of a period the scale matters only as zero or nonzero: it decides whether the
// fraction is written.
VellamarValue NewVellamarValuePeriodTime(ByteView b, uint8_t scale) { return newVellamarValue(TYPE_PERIOD_TIME, scale, std::move(b)); }
VellamarValue NewVellamarValuePeriodTimeWithTimeZone(ByteView b, uint8_t scale) {
    return newVellamarValue(TYPE_PERIOD_TIME_WITH_TIME_ZONE, scale, std::move(b));
}
VellamarValue NewVellamarValuePeriodTimestamp(ByteView b, uint8_t scale) {
    return newVellamarValue(TYPE_PERIOD_TIMESTAMP, scale, std::move(b));
}
VellamarValue NewVellamarValuePeriodTimestampWithTimeZone(ByteView b, uint8_t scale) {
    return newVellamarValue(TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE, scale, std::move(b));
}
VellamarValue NewVellamarValueLobDeferred(uint16_t cookedDataType, int32_t token) {
    // The token takes four bytes, the size newVellamarBoundNull gives a NULL of the deferred
    // types.
    return newVellamarValue(cookedDataType, 0, beBytes(static_cast<uint32_t>(token), 4));
}

size_t decimalWidth(uint64_t digits) {
    // Picks the smallest of 1, 2, 4, 8 or 16 bytes whose signed range holds that many digits: 99
    // fits in one byte, 9999 in two, 999999999 in four. Zero digits give 1, and counts above 18
    // give 16 without an upper check.
    if (digits <= 2) return 1;
    if (digits <= 4) return 2;
    if (digits <= 9) return 4;
    if (digits <= 18) return 8;
    return 16;
}

}  // namespace vellamar::driver
