// The values of the columns: what a data parcel's value means, the one form a column stores it in,
// and that form as a result row carries it; and the type of a result column from its values.
#include "testing/gateway/sql_types.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "testing/gateway/sql_types_internal.hpp"

namespace vellamar::gateway {

namespace {

using sqltext::trim;
using sql_types_detail::canonicalInterval;
using sql_types_detail::canonicalTime;
using sql_types_detail::dateText;
using sql_types_detail::digitCount;
using sql_types_detail::fromIntDate;
using sql_types_detail::intDate;
using sql_types_detail::intervalShape;
using sql_types_detail::parseDate;
using sql_types_detail::periodFromText;
using sql_types_detail::rescale;

// Gives the shortest text that reads back as the same double, so 0.1 becomes "0.1" and not its
// long binary expansion. Large and small values may come out with an exponent. No double needs as
// many as 64 characters, so the conversion cannot run out of room.
std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Reads a big-endian two's complement number of 1 to 16 bytes; b must not be empty, as its first
// byte gives the sign. Starting from -1 extends that sign: FF 38 goes from -1 to -1 and then to
// -200. The shift is done unsigned because the value may be negative.
__int128 readTwos(std::span<const uint8_t> b) {
    __int128 v = (b[0] & 0x80) ? -1 : 0;
    for (uint8_t x : b) v = static_cast<__int128>((static_cast<unsigned __int128>(v) << 8) | x);
    return v;
}

// Writes the low width bytes of v, highest first. Higher bytes are dropped without an error, so
// the caller must know that v fits.
void writeTwos(ByteWriter& w, __int128 v, size_t width) {
    for (size_t i = width; i-- > 0;) w.u8(static_cast<uint8_t>(static_cast<unsigned __int128>(v) >> (8 * i)));
}

// The fewest bytes that hold v in two's complement.
Bytes minimalTwos(__int128 v) {
    size_t width = 1;
    // Widths are tried from one byte up: 127 and -128 fit in one, while 128 needs two, 00 80.
    // Width 16 is taken without a test, since its upper bound would need 2^127, which a signed
    // 128-bit number cannot hold.
    while (width < 16) {
        __int128 lo = -(static_cast<__int128>(1) << (8 * width - 1));
        __int128 hi = (static_cast<__int128>(1) << (8 * width - 1)) - 1;
        if (v >= lo && v <= hi) break;
        ++width;
    }
    Bytes b;
    ByteWriter w(b);
    writeTwos(w, v, width);
    return b;
}

DbError overflow(std::string_view column) {
    return {2616, "Numeric overflow occurred during computation of " + std::string(column) + "."};
}
DbError badCharacter(std::string_view column) {
    return {2620, "The format or data of " + std::string(column) + " contains a bad character."};
}
DbError illegalConversion(std::string_view column) {
    return {3532, "Conversion between BYTE data and other types is illegal for " + std::string(column) + "."};
}
DbError truncation(std::string_view column) {
    return {3996, "Right truncation of string data in " + std::string(column) + "."};
}
DbError badDate(std::string_view column) { return {2665, "Invalid date supplied for " + std::string(column) + "."}; }
DbError badTime(std::string_view column) {
    return {6760, "Invalid time or timestamp supplied for " + std::string(column) + "."};
}
DbError badInterval(std::string_view column) {
    return {7454, "Invalid interval supplied for " + std::string(column) + "."};
}
// Names no column, since fromWire works on a value without knowing where it goes.
DbError badParcel() { return {2673, "The source parcel length does not match data that was defined."}; }

// Types whose bytes are characters; times and intervals belong here because their values travel as
// text. The range test relies on the time codes lying between Time and TimestampTz, as the padding
// choice in encodeValue does.
bool isText(uint16_t c) {
    return c == dtype::Varchar || c == dtype::Char || c == dtype::LongVarchar || c == dtype::Clob || c == dtype::Json ||
           c == dtype::Xml || c == dtype::DateText || (c >= dtype::Time && c <= dtype::TimestampTz) || isInterval(c) ||
           c == dtype::ClobDeferred || c == dtype::XmlDeferred || c == dtype::JsonDeferred;
}
// Locators count as bytes even when the object they refer to is character data.
bool isBytes(uint16_t c) {
    return c == dtype::Varbyte || c == dtype::Byte || c == dtype::LongVarbyte || c == dtype::Blob || c == dtype::BlobLocator ||
           c == dtype::ClobLocator || c == dtype::XmlLocator || c == dtype::JsonLocator || c == dtype::BlobDeferred;
}
bool isPeriod(uint16_t c) { return c >= dtype::PeriodDate && c <= dtype::PeriodTimestampTz; }

// Counts characters by skipping continuation bytes, which have the form 10xxxxxx. A two-byte
// letter such as é counts once.
size_t utf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

// The common path to an exact number for the integer, DECIMAL and NUMBER columns. Dates, periods
// and byte strings are refused here, so a date cannot slip into a number column through its
// integer form.
std::expected<Dec, DbError> toDec(const Scalar& v, std::string_view column) {
    switch (v.kind) {
        case Scalar::Kind::Int: return Dec{v.i, 0};
        case Scalar::Kind::Dec: return v.dec;
        case Scalar::Kind::Real: {
            if (!std::isfinite(v.d)) return std::unexpected(overflow(column));
            // Going through the shortest text makes 0.1 the decimal 0.1. A finite double that
            // parseDec cannot represent is reported as an overflow, not as a bad character,
            // because the text itself is well formed.
            auto d = parseDec(shortest(v.d));
            if (!d) return std::unexpected(overflow(column));
            return *d;
        }
        case Scalar::Kind::Text: {
            auto d = parseDec(v.s);
            if (!d) return std::unexpected(badCharacter(column));
            return *d;
        }
        default: return std::unexpected(illegalConversion(column));
    }
}

// Gives the text that a character column stores for a value. A date is written out as a date, not
// as its internal integer, and one that does not decode is an error.
std::expected<std::string, DbError> toText(const Scalar& v, std::string_view column) {
    switch (v.kind) {
        case Scalar::Kind::Text: return v.s;
        case Scalar::Kind::Int: return std::to_string(v.i);
        case Scalar::Kind::Real: return shortest(v.d);
        case Scalar::Kind::Dec: return formatDec(v.dec);
        case Scalar::Kind::DateInt:
            if (auto d = fromIntDate(v.i)) return dateText(*d);
            return std::unexpected(badDate(column));
        default: return std::unexpected(illegalConversion(column));
    }
}

}  // namespace

// Interprets a value by its type code and checks that its length suits that code. Ranges and
// column limits are left to canonical, which is the next step before storing.
std::expected<Scalar, DbError> fromWire(const WireValue& v) {
    Scalar s;
    if (v.null) return s;
    const auto& b = v.bytes;
    auto integer = [&](size_t width) -> std::expected<Scalar, DbError> {
        // The length must match exactly, because readTwos takes the sign from the first byte it is
        // given.
        if (b.size() != width) return std::unexpected(badParcel());
        s.kind = Scalar::Kind::Int;
        s.i = static_cast<int64_t>(readTwos(b));
        return s;
    };
    switch (v.type) {
        case dtype::Byteint: return integer(1);
        case dtype::Smallint: return integer(2);
        case dtype::Integer: return integer(4);
        case dtype::Bigint: return integer(8);
        case dtype::Float: {
            if (b.size() != 8) return std::unexpected(badParcel());
            uint64_t bits = 0;
            // Shifting the bytes in, highest first, gives the right bits on a host of any byte
            // order; they are then copied unchanged into the double.
            for (uint8_t x : b) bits = (bits << 8) | x;
            s.kind = Scalar::Kind::Real;
            std::memcpy(&s.d, &bits, 8);
            return s;
        }
        case dtype::Decimal: {
            if (b.size() != 1 && b.size() != 2 && b.size() != 4 && b.size() != 8 && b.size() != 16) return std::unexpected(badParcel());
            s.kind = Scalar::Kind::Dec;
            // The bytes carry just the unscaled integer, and the scale comes beside them. Bytes 30
            // 39 with scale 2 are 12345 and so mean 123.45.
            s.dec = {readTwos(b), v.scale};
            return s;
        }
        case dtype::Number: {
            s.kind = Scalar::Kind::Dec;
            // encodeValue writes a zero NUMBER with length 0, so an empty value is legal and keeps
            // the default number.
            if (b.empty()) return s;
            // Two bytes of scale come first, followed by 1 to 16 bytes of unscaled integer.
            if (b.size() < 3 || b.size() > 18) return std::unexpected(badParcel());
            s.dec = {readTwos(std::span(b).subspan(2)), static_cast<int16_t>((b[0] << 8) | b[1])};
            // A negative scale stands for trailing zeros, as encodeValue writes them: 1200 travels
            // as 12 with scale -2. Rescaling to 0 restores 1200, and fails if the zeros no longer
            // fit.
            if (s.dec.scale < 0) {
                auto r = rescale(s.dec, 0);
                if (!r) return std::unexpected(DbError{2616, "Numeric overflow occurred during computation."});
                s.dec = *r;
            }
            return s;
        }
        case dtype::Date: {
            if (b.size() != 4) return std::unexpected(badParcel());
            s.kind = Scalar::Kind::DateInt;
            // The number is taken as it is. Whether it names a real day is checked later, when
            // canonical or toText decodes it.
            s.i = static_cast<int32_t>(readTwos(b));
            return s;
        }
        default: break;
    }
    if (isPeriod(v.type)) {
        s.kind = Scalar::Kind::Period;
        // The exact period type is kept because canonical takes a period just for a column of the
        // same type.
        s.periodType = v.type;
        s.s.assign(b.begin(), b.end());
        return s;
    }
    if (isText(v.type)) {
        s.kind = Scalar::Kind::Text;
        s.s.assign(b.begin(), b.end());
        return s;
    }
    if (isBytes(v.type)) {
        s.kind = Scalar::Kind::Bytes;
        s.s.assign(b.begin(), b.end());
        return s;
    }
    return std::unexpected(DbError{3532, "The data type " + std::to_string(v.type) + " cannot be used for a value."});
}

// Converts a value to the single form that columns of type t store, or explains why it does not
// fit. encodeValue reads fields of the result without looking at its kind, so values should pass
// through here first. A null stays null for every type.
std::expected<Scalar, DbError> canonical(const ColumnType& t, const Scalar& v, std::string_view column) {
    if (v.isNull()) return Scalar{};
    Scalar out;
    switch (t.code) {
        case dtype::Byteint:
        case dtype::Smallint:
        case dtype::Integer:
        case dtype::Bigint: {
            auto d = toDec(v, column);
            if (!d) return std::unexpected(d.error());
            auto r = rescale(*d, 0);
            const int bits = static_cast<int>(8 * fixedWidth(t.code));
            // The limit is 2^(bits-1), so BYTEINT has 128 and accepts -128 to 127. In 128 bits
            // even the 2^63 of BIGINT can be held and compared.
            const __int128 limit = static_cast<__int128>(1) << (bits - 1);
            if (!r || r->unscaled < -limit || r->unscaled >= limit) return std::unexpected(overflow(column));
            out.kind = Scalar::Kind::Int;
            out.i = static_cast<int64_t>(r->unscaled);
            return out;
        }
        case dtype::Float: {
            out.kind = Scalar::Kind::Real;
            if (v.kind == Scalar::Kind::Real) out.d = v.d;
            else if (v.kind == Scalar::Kind::Int) out.d = static_cast<double>(v.i);
            else if (v.kind == Scalar::Kind::Text && parseDec(v.s)) {
                // A number text reads as the nearest double, also one too small or too large for
                // an exact decimal.
                out.d = std::strtod(std::string(trim(v.s)).c_str(), nullptr);
            } else {
                auto d = toDec(v, column);
                if (!d) {
                    // Texts may also spell infinities and NaN.
                    if (v.kind != Scalar::Kind::Text) return std::unexpected(d.error());
                    std::string text(trim(v.s));
                    char* end = nullptr;
                    out.d = std::strtod(text.c_str(), &end);
                    // The whole text must be used up, so "inf" passes and "inf x" fails. Empty
                    // text needs its own test, because strtod then stops at the terminator and
                    // looks finished.
                    if (text.empty() || *end) return std::unexpected(d.error());
                    return out;
                }
                // Going through decimal text rounds once. Dividing the unscaled number by a power
                // of ten could round both operands and the result.
                out.d = std::strtod(formatDec(*d).c_str(), nullptr);
            }
            return out;
        }
        case dtype::Decimal:
        case dtype::Number: {
            auto d = toDec(v, column);
            if (!d) return std::unexpected(d.error());
            Dec r = *d;
            // A fixed scale is applied before the digits are counted, since it can add some. In
            // DECIMAL(5,2), 123.4 becomes 12340 and fits, while 1234.5 becomes 123450, six digits,
            // and overflows. A NUMBER without a scale keeps the one its value has.
            if (t.code == dtype::Decimal || t.hasNumberScale) {
                auto x = rescale(r, t.scale);
                if (!x) return std::unexpected(overflow(column));
                r = *x;
                if (digitCount(r.unscaled) > t.precision) return std::unexpected(overflow(column));
            } else if (digitCount(r.unscaled) > 38) {
                return std::unexpected(overflow(column));
            }
            out.kind = Scalar::Kind::Dec;
            out.dec = r;
            return out;
        }
        case dtype::Char:
        case dtype::Varchar:
        case dtype::LongVarchar:
        case dtype::Clob:
        case dtype::Json:
        case dtype::Xml: {
            auto s = toText(v, column);
            if (!s) return std::unexpected(s.error());
            if (t.code == dtype::Char) {
                // Surplus trailing blanks may go, but other characters may not: CHAR(3) takes "abc
                // " as "abc" and refuses "abcd". The view points into *s, so a new string is built
                // from it before *s is replaced.
                std::string_view kept(*s);
                while (kept.size() > t.byteCount && kept.back() == ' ') kept.remove_suffix(1);
                if (kept.size() > t.byteCount) return std::unexpected(truncation(column));
                *s = std::string(kept);
                // Short values are filled up with blanks, so CHAR(3) stores "ab" as "ab ". The
                // length is in bytes, matching the fixed width that encodeValue writes.
                s->resize(t.byteCount, ' ');
            } else if ((t.code == dtype::Varchar || t.code == dtype::LongVarchar) && utf8Length(*s) > t.byteCount) {
                return std::unexpected(truncation(column));
            }
            out.kind = Scalar::Kind::Text;
            out.s = std::move(*s);
            return out;
        }
        case dtype::Byte:
        case dtype::Varbyte:
        case dtype::LongVarbyte:
        case dtype::Blob: {
            if (v.kind != Scalar::Kind::Bytes) return std::unexpected(illegalConversion(column));
            out.kind = Scalar::Kind::Bytes;
            out.s = v.s;
            if ((t.code == dtype::Byte || t.code == dtype::Varbyte || t.code == dtype::LongVarbyte) && out.s.size() > t.byteCount)
                return std::unexpected(truncation(column));
            // BYTE is filled with zero bytes, the counterpart of the blanks in CHAR.
            if (t.code == dtype::Byte) out.s.resize(t.byteCount, '\0');
            return out;
        }
        case dtype::Date: {
            out.kind = Scalar::Kind::DateInt;
            // An integer is read as a date in its internal form, so it has to decode to a real
            // day. Text is parsed and brought to the same integer.
            if (v.kind == Scalar::Kind::DateInt || v.kind == Scalar::Kind::Int) {
                if (!fromIntDate(v.i)) return std::unexpected(badDate(column));
                out.i = v.i;
                return out;
            }
            if (v.kind != Scalar::Kind::Text) return std::unexpected(badDate(column));
            auto d = parseDate(trim(v.s));
            if (!d) return std::unexpected(badDate(column));
            out.i = intDate(*d);
            return out;
        }
        case dtype::Time:
        case dtype::Timestamp:
        case dtype::TimeTz:
        case dtype::TimestampTz: {
            std::string text;
            if (v.kind == Scalar::Kind::Text) text = v.s;
            else if (v.kind == Scalar::Kind::DateInt && (t.code == dtype::Timestamp || t.code == dtype::TimestampTz)) {
                auto d = fromIntDate(v.i);
                if (!d) return std::unexpected(badDate(column));
                text = dateText(*d);
            } else {
                return std::unexpected(badTime(column));
            }
            auto c = canonicalTime(text, t.code, t.scale);
            if (!c) return std::unexpected(badTime(column));
            out.kind = Scalar::Kind::Text;
            out.s = std::move(*c);
            return out;
        }
        default: break;
    }
    if (isInterval(t.code)) {
        std::string text;
        if (v.kind == Scalar::Kind::Text) text = v.s;
        else if (v.kind == Scalar::Kind::Int && intervalShape(t.code)->limits.size() == 1) text = std::to_string(v.i);
        else return std::unexpected(badInterval(column));
        auto c = canonicalInterval(text, t);
        if (!c) return std::unexpected(badInterval(column));
        out.kind = Scalar::Kind::Text;
        out.s = std::move(*c);
        return out;
    }
    if (isPeriod(t.code)) {
        out.kind = Scalar::Kind::Period;
        out.periodType = t.code;
        // Bytes are accepted as the image of a period if they have the column's exact width, for
        // instance 8 for PERIOD(DATE). A period of another type is not converted and ends in the
        // error below.
        if ((v.kind == Scalar::Kind::Period && v.periodType == t.code) || v.kind == Scalar::Kind::Bytes) {
            if (v.s.size() != t.byteCount) return std::unexpected(badParcel());
            out.s = v.s;
            return out;
        }
        if (v.kind == Scalar::Kind::Text) {
            auto b = periodFromText(v.s, t.code);
            if (!b) return std::unexpected(badTime(column));
            out.s.assign(b->begin(), b->end());
            return out;
        }
        return std::unexpected(illegalConversion(column));
    }
    return std::unexpected(DbError{3532, "Column " + std::string(column) + " has a type the emulator cannot store."});
}

// Writes one field of a result row in the layout of t. A null still takes its place, as zeros or a
// zero length, and looks the same as a real zero or empty value, so the caller has to mark it
// elsewhere.
std::expected<void, DbError> encodeValue(ByteWriter& w, const ColumnType& t, const Scalar& v) {
    const bool null = v.isNull();
    switch (t.code) {
        case dtype::Byteint:
        case dtype::Smallint:
        case dtype::Integer:
        case dtype::Bigint: writeTwos(w, null ? 0 : v.i, fixedWidth(t.code)); return {};
        case dtype::Float: {
            uint64_t bits = 0;
            if (!null) std::memcpy(&bits, &v.d, 8);
            w.u64(bits);
            return {};
        }
        // The scale is not written, so the value must already have the column's scale, which
        // canonical sees to.
        case dtype::Decimal: writeTwos(w, null ? 0 : v.dec.unscaled, decimalWidth(t.precision)); return {};
        case dtype::Number: {
            // Zero has to leave before the loop below, which strips trailing zeros and would not
            // end for it.
            if (null || v.dec.unscaled == 0) {
                w.u8(0);
                return {};
            }
            // Fewer digits need fewer bytes, so 1.50 goes from 150 with scale 2 to 15 with scale
            // 1. It is sent as length 3, scale 00 01 and the single byte 0F. The scale may drop
            // below 0, which fromWire undoes.
            Dec d = v.dec;
            while (d.unscaled % 10 == 0) d.unscaled /= 10, --d.scale;
            Bytes b = minimalTwos(d.unscaled);
            w.u8(static_cast<uint8_t>(b.size() + 2));
            w.u16(static_cast<uint16_t>(static_cast<int16_t>(d.scale)));
            w.bytes(b);
            return {};
        }
        case dtype::Date: w.u32(null ? 0 : static_cast<uint32_t>(static_cast<int32_t>(v.i))); return {};
        case dtype::Varchar:
        case dtype::LongVarchar:
        case dtype::Varbyte:
        case dtype::LongVarbyte:
        case dtype::PeriodTimestamp:
        case dtype::PeriodTimestampTz:
            // The length has to fit the two bytes that come before the data; a longer value would
            // have its length cut. The timestamp periods share this form, while the other periods
            // have a fixed width.
            if (!null && v.s.size() > 65535) return std::unexpected(DbError{3577, "Row size or sort key size overflow."});
            w.u16(static_cast<uint16_t>(null ? 0 : v.s.size()));
            if (!null) w.text(v.s);
            return {};
        case dtype::Clob:
        case dtype::Blob:
        case dtype::Json:
        case dtype::Xml:
            // Large objects carry an eight-byte length, so the limit of the shorter strings does
            // not apply.
            w.u64(null ? 0 : v.s.size());
            if (!null) w.text(v.s);
            return {};
        default: break;
    }
    // Fixed-width forms: texts padded with blanks, bytes with zeros.
    const size_t width = static_cast<size_t>(t.byteCount);
    if (null) {
        w.zeros(width);
        return {};
    }
    // The field must fill exactly width bytes or everything after it in the row would shift, so
    // the value is both cut and padded to that size.
    std::string s = v.s.substr(0, width);
    const bool text = t.code == dtype::Char || (t.code >= dtype::Time && t.code <= dtype::TimestampTz) || isInterval(t.code);
    s.resize(width, text ? ' ' : '\0');
    w.text(s);
    return {};
}

// Picks a type wide enough for the whole column: text wins over bytes, bytes over floating point,
// and that over integers. Values may still be of another kind than the result, such as an integer
// in a FLOAT column, and need canonical before encodeValue, which would read the wrong field.
ColumnType inferredType(const std::vector<Scalar>& values) {
    bool text = false, bytes = false, real = false, wide = false, integer = false;
    // Starting at 1 keeps a column of empty strings from getting length 0, which parseColumnType
    // would refuse as well. Lengths are counted in bytes, which is at least the number of
    // characters.
    uint64_t longest = 1;
    for (const auto& v : values) {
        switch (v.kind) {
            case Scalar::Kind::Text: text = true, longest = std::max<uint64_t>(longest, v.s.size()); break;
            case Scalar::Kind::Bytes: bytes = true, longest = std::max<uint64_t>(longest, v.s.size()); break;
            case Scalar::Kind::Real: real = true; break;
            case Scalar::Kind::Int:
                integer = true;
                // One value outside 32 bits is enough: with 1 and 3000000000 in the column, both
                // are sent as BIGINT.
                if (v.i < INT32_MIN || v.i > INT32_MAX) wide = true;
                break;
            // Nulls have no say in the type, so a column of nulls alone, or one without rows,
            // becomes INTEGER.
            default: break;
        }
    }
    ColumnType t;
    // A text longer than a VARCHAR holds comes back as the large object it must have been.
    if (text && longest > 64000) t = {dtype::Clob, 2097088000, 0, 0, 0, false, "CLOB"};
    else if (text) t = {dtype::Varchar, std::max<uint64_t>(longest, 1), 0, 0, 0, false, "VARCHAR"};
    else if (bytes) t = {dtype::Varbyte, std::max<uint64_t>(longest, 1), 0, 0, 0, false, "VARBYTE"};
    else if (real) t = {dtype::Float, 8, 0, 0, 0, false, "FLOAT"};
    else if (integer && wide) t = {dtype::Bigint, 8, 0, 0, 0, false, "BIGINT"};
    else t = {dtype::Integer, 4, 0, 0, 0, false, "INTEGER"};
    return t;
}

}  // namespace vellamar::gateway
