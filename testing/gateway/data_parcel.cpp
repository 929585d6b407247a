/*
 * Turns a request's parameter descriptions into ParamDesc entries, then uses them to cut a data
 * parcel into typed values. Either parseStatementInfo or parseDataInfo supplies the list, and
 * decodeDataParcel walks it in order, asking the small type helpers how wide each value is. Values
 * carry no type of their own, so one wrong width would shift all that follow. The parsers
 * therefore reject short input and leftover parcel bytes with a message instead of guessing.
 */
#include "testing/gateway/data_parcel.hpp"

namespace vellamar::gateway {

// For example, 449 becomes 448, while 949 first loses 500 and then gives the same 448.
uint16_t baseType(uint16_t code) {
    if (code >= 900) code = static_cast<uint16_t>(code - 500);
    return static_cast<uint16_t>(code & ~3u);
}

// Zero means that the width comes from the type or its description, whereas -1 makes
// decodeDataParcel refuse the parameter. Deferred LOBs belong to the zero group because their
// value is a fixed four bytes, not the content.
int lengthPrefix(uint16_t t) {
    switch (t) {
        case dtype::Blob:
        case dtype::Clob:
        case dtype::Xml:
        case dtype::Json: return 8;
        case dtype::BlobLocator:
        case dtype::ClobLocator:
        case dtype::Varchar:
        case dtype::LongVarchar:
        case dtype::Varbyte:
        case dtype::LongVarbyte:
        case dtype::PeriodTimestamp:
        case dtype::PeriodTimestampTz:
        case dtype::XmlLocator:
        case dtype::JsonLocator: return 2;
        case dtype::Number: return 1;
        case dtype::BlobDeferred:
        case dtype::ClobDeferred:
        case dtype::XmlDeferred:
        case dtype::JsonDeferred:
        case dtype::Char:
        case dtype::Float:
        case dtype::Decimal:
        case dtype::Integer:
        case dtype::Smallint:
        case dtype::Bigint:
        case dtype::Byte:
        case dtype::DateText:
        case dtype::Date:
        case dtype::Byteint:
        case dtype::Time:
        case dtype::Timestamp:
        case dtype::TimeTz:
        case dtype::TimestampTz:
        case dtype::PeriodDate:
        case dtype::PeriodTime:
        case dtype::PeriodTimeTz: return 0;
        default: return isInterval(t) ? 0 : -1;
    }
}

bool isDeferredLob(uint16_t t) {
    return t == dtype::BlobDeferred || t == dtype::ClobDeferred || t == dtype::XmlDeferred || t == dtype::JsonDeferred;
}

// Interval codes lie four apart, so the remainder test rejects codes in the range that still have
// low bits set.
bool isInterval(uint16_t t) { return t >= dtype::IntervalYear && t <= dtype::IntervalSecond && t % 4 == 0; }

// A result of 0 is no error: decodeDataParcel then takes the width from the description's
// byteCount, as for CHAR or TIMESTAMP.
size_t fixedWidth(uint16_t t) {
    switch (t) {
        case dtype::Byteint: return 1;
        case dtype::Smallint: return 2;
        case dtype::Integer:
        case dtype::Date:
        case dtype::BlobDeferred:
        case dtype::ClobDeferred:
        case dtype::XmlDeferred:
        case dtype::JsonDeferred: return 4;
        case dtype::Float:
        case dtype::Bigint:
        case dtype::PeriodDate: return 8;
        case dtype::PeriodTime: return 12;
        case dtype::PeriodTimeTz: return 16;
        case dtype::DateText: return 10;
        default: return 0;
    }
}

// Each step is the largest digit count that fits the integer size: 9 digits take 4 bytes, 10 take
// 8, and 19 or more take 16.
size_t decimalWidth(unsigned digits) {
    if (digits <= 2) return 1;
    if (digits <= 4) return 2;
    if (digits <= 9) return 4;
    if (digits <= 18) return 8;
    return 16;
}

namespace {

std::unexpected<std::string> bad(std::string why) { return std::unexpected(std::move(why)); }

// In data information these types carry precision and scale in place of a length, so their
// byteCount stays 0. The range test relies on the five PERIOD codes being consecutive, 832 to 848.
bool hasPrecisionAndScale(uint16_t t) {
    return t == dtype::Decimal || t == dtype::Number || (t >= dtype::PeriodDate && t <= dtype::PeriodTimestampTz);
}

}  // namespace

DecodeResult parseStatementInfo(std::span<const uint8_t> body) {
    std::vector<ParamDesc> out;
    ByteReader r(body);
    while (!r.atEnd()) {
        // Each item starts with a six-byte header whose length counts only the bytes after it.
        auto layout = r.u16(), content = r.u16(), length = r.u16();
        if (!layout || !content || !length) return bad("statement information item header is cut short");
        auto item = r.bytes(*length);
        if (!item) return bad("statement information item runs past its parcel");
        // Checked before the content code, so an end item may carry any. It must be the last item,
        // and a body without one, even an empty body, is refused.
        if (*layout == 4) {
            if (!r.atEnd()) return bad("statement information continues after its end item");
            return out;
        }
        if (*content != 8 || (*layout != 2 && *layout != 5)) return bad("statement information item is not a parameter value");
        // A reader over this item alone keeps a short item from borrowing bytes from the next one.
        // Bytes beyond the fields read here are ignored.
        ByteReader ir(*item);
        ParamDesc d;
        auto type = ir.u16();
        auto count = ir.u64();
        auto precision = ir.u16(), digits = ir.u16(), scale = ir.u16();
        if (!type || !count || !precision || !digits || !scale) return bad("parameter value item is cut short");
        d.type = *type;
        d.byteCount = *count;
        d.precision = static_cast<uint8_t>(*precision);
        d.intervalDigits = *digits;
        d.scale = static_cast<uint8_t>(*scale);
        // Layout 5 extends layout 2: six skipped bytes, then the server's type, making at least 24
        // bytes instead of 16. With layout 2, serverType stays 0.
        if (*layout == 5) {
            if (!ir.skip(6)) return bad("parameter value item is cut short");
            auto server = ir.u16();
            if (!server) return bad("parameter value item is cut short");
            d.serverType = *server;
        }
        out.push_back(d);
    }
    return bad("statement information has no end item");
}

DecodeResult parseDataInfo(std::span<const uint8_t> body, bool extended) {
    ByteReader r(body);
    uint32_t n = 0;
    if (extended) {
        auto v = r.u32();
        if (!v) return bad("data information is cut short");
        n = *v;
    } else {
        auto v = r.u16();
        if (!v) return bad("data information is cut short");
        n = *v;
    }
    // Every field takes at least four bytes, so a count larger than that is a lie.
    if (n > r.remaining() / 4) return bad("data information counts more fields than it holds");
    // The check above bounds this reservation by the real input: with 8 bytes left, a count of 3
    // has already been refused.
    std::vector<ParamDesc> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        ParamDesc d;
        auto type = r.u16();
        if (!type) return bad("data information is cut short");
        d.type = *type;
        if (hasPrecisionAndScale(d.base())) {
            std::optional<uint32_t> p, s;
            // Precision must be read before scale; the comma keeps that order.
            if (extended) p = r.u32(), s = r.u32();
            else p = r.u8(), s = r.u8();
            if (!p || !s) return bad("data information is cut short");
            d.precision = static_cast<uint8_t>(*p);
            d.scale = static_cast<uint8_t>(*s);
        } else {
            std::optional<uint64_t> count;
            if (extended) count = r.u64();
            else if (auto c = r.u16()) count = *c;
            if (!count) return bad("data information is cut short");
            d.byteCount = *count;
        }
        out.push_back(d);
    }
    if (!r.atEnd()) return bad("data information has bytes after its last field");
    return out;
}

std::expected<Row, std::string> decodeDataParcel(std::span<const uint8_t> body, const std::vector<ParamDesc>& params) {
    ByteReader r(body);
    const size_t n = params.size();
    // One bit per parameter, rounded up to whole bytes: 8 parameters take one byte and 9 take two.
    // Without parameters one byte is still expected.
    auto bitmap = r.bytes(n == 0 ? 1 : (n - 1) / 8 + 1);
    if (!bitmap) return bad("data parcel is shorter than its null indicators");
    Row row;
    row.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const ParamDesc& d = params[i];
        WireValue v;
        v.type = d.base();
        v.scale = d.scale;
        v.precision = d.precision;
        // Bits run from the high end of each byte: the tenth parameter (i = 9) is bit 0x40 of the
        // second byte.
        v.null = ((*bitmap)[i / 8] & (0x80 >> (i % 8))) != 0;
        const int prefix = lengthPrefix(v.type);
        // Messages count parameters from 1 and show the type code as sent, not its base form.
        if (prefix < 0) return bad("parameter " + std::to_string(i + 1) + " has a type the database cannot take: " + std::to_string(d.type));
        uint64_t length = 0;
        if (prefix == 1) {
            auto l = r.u8();
            if (!l) return bad("parameter " + std::to_string(i + 1) + " length is cut short");
            length = *l;
        } else if (prefix == 2) {
            auto l = r.u16();
            if (!l) return bad("parameter " + std::to_string(i + 1) + " length is cut short");
            length = *l;
        } else if (prefix == 8) {
            auto l = r.u64();
            if (!l) return bad("parameter " + std::to_string(i + 1) + " length is cut short");
            length = *l;
        } else if (v.type == dtype::Decimal) {
            // Data information leaves byteCount at 0 for DECIMAL, so the width then follows from
            // the precision: 12 digits give 8 bytes. A width stated by statement information takes
            // precedence.
            length = d.byteCount ? d.byteCount : decimalWidth(d.precision);
        } else if (size_t w = fixedWidth(v.type)) {
            length = w;
        } else {
            length = d.byteCount;
        }
        // A NULL with a length prefix must state length 0. A NULL without a prefix still fills its
        // full width, so a NULL INTEGER occupies four bytes that have to be passed over.
        if (v.null && prefix > 0) {
            if (length != 0) return bad("parameter " + std::to_string(i + 1) + " is NULL but has a length");
        }
        // Compared as 64-bit values before the cast to size_t, so a huge LOB length is refused;
        // this check is also why the result of the read below is used without a test.
        if (length > r.remaining()) return bad("parameter " + std::to_string(i + 1) + " runs past the data parcel");
        auto bytes = r.bytes(static_cast<size_t>(length));
        // NULL and an empty value both end up with no bytes; only the null flag tells them apart.
        if (!v.null) v.bytes.assign(bytes->begin(), bytes->end());
        row.push_back(std::move(v));
    }
    // Leftover bytes mean that the descriptions and the data disagree, so the values already cut
    // are not returned.
    if (!r.atEnd()) return bad("data parcel has bytes after its last value");
    return row;
}

}  // namespace vellamar::gateway
