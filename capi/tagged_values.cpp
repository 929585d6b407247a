/*
 * Turns the tagged bytes of bound values into typed values, and typed values, result cells and
 * column descriptions into tagged bytes. On the way in, payloadAt or the row walk first settles
 * where a payload lies, and valueOf then builds the value from that range. On the way out, a value
 * passes from serializeRow through serializeValue to the writer for its kind, while a cell goes
 * through writeCellIn. Both ways out must yield the same bytes for the same value. Byte order
 * decides more than the layout of numbers: under tag "L" it also chooses between binary and
 * decimal text, so encoder and decoder must change together.
 */
#include "capi/tagged_values.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "driver/values/codecs.hpp"

namespace vellamar::capi {

using driver::ByteView;
using driver::VellamarValue;

namespace {

// Room for `n` more bytes at the end of `out`, written by the caller: one growth per value.
uint8_t* extend(Bytes& out, size_t n) {
    // The old size is kept as an index because resize may move the storage; the address is taken
    // only afterwards. The returned pointer holds until `out` next grows.
    const size_t at = out.size();
    out.resize(at + n);
    return out.data() + at;
}

// The low `n` bytes (4 or 8) of `v` in `order`.
uint8_t* putOrdered(uint8_t* p, uint64_t v, size_t n, ByteOrder order) {
    // With n = 4, the upper half of `v` is dropped; the value 1 in big-endian order becomes the
    // bytes 0, 0, 0, 1.
    if (n == 8) {
        const uint64_t x = order == ByteOrder::BigEndian ? std::byteswap(v) : v;
        // Copied rather than stored through a cast pointer, since `p` usually follows a one-byte
        // tag and has no particular alignment.
        std::memcpy(p, &x, 8);
    } else if (n == 4) {
        const auto w = static_cast<uint32_t>(v);
        const uint32_t x = order == ByteOrder::BigEndian ? std::byteswap(w) : w;
        std::memcpy(p, &x, 4);
    } else {
        // Other widths go byte by byte. For n = 2 in big-endian order, 0x0102 is shifted by 8 and
        // then by 0, giving 01 and 02.
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (order == ByteOrder::BigEndian ? 8 * (n - 1 - i) : 8 * i));
    }
    return p + n;
}

void writeOrdered(Bytes& out, uint64_t v, size_t n, ByteOrder order) { putOrdered(extend(out, n), v, n, order); }

// A tag, its value in `n` bytes of `order`, written at `p`; the end of what was written.
uint8_t* putTaggedAt(uint8_t* p, uint8_t tag, uint64_t v, size_t n, ByteOrder order) {
    *p = tag;
    return putOrdered(p + 1, v, n, order);
}

// The same at the end of `out`.
void putTagged(Bytes& out, uint8_t tag, uint64_t v, size_t n, ByteOrder order) { putTaggedAt(extend(out, 1 + n), tag, v, n, order); }

// A tag, the 8-byte length and the bytes, written at `p`; the end of what was written.
uint8_t* putPrefixedAt(uint8_t* p, uint8_t tag, const void* data, size_t size, ByteOrder order) {
    *p = tag;
    // The length always takes 8 bytes, so the data begins 9 bytes after the tag's position.
    p = putOrdered(p + 1, size, 8, order);
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(p, data, size);
    return p + size;
}

// The same at the end of `out`.
void putPrefixed(Bytes& out, uint8_t tag, const void* data, size_t size, ByteOrder order) {
    // The 9 is one tag byte and eight length bytes. The text "abc" therefore takes 12 bytes in one
    // growth.
    putPrefixedAt(extend(out, 9 + size), tag, data, size, order);
}

// The payload behind the tag at `index`, moving the index past it.
std::expected<TaggedPayload, DecodeFailure> takePayload(const SharedBytes& buf, size_t& index, int size, ByteOrder order) {
    // On failure the index stays at the tag, so the caller can still report where the value began.
    auto p = payloadAt(*buf, index, size, order);
    if (p) index = p->end();
    return p;
}

// The offset counts from the start of the buffer, not from the tag. The view copies nothing and
// must not outlive the buffer.
std::string_view payloadText(const SharedBytes& buf, TaggedPayload p) {
    return std::string_view(reinterpret_cast<const char*>(buf->data()) + p.offset, p.length);
}

Decoded longFromText(std::string_view s) {
    // The failure carries the text itself, which decodeError puts into its message.
    if (auto v = parseLongText(s)) return TaggedValue{*v};
    return std::unexpected(notAnInteger(s));
}

// The value of a known tag's payload.
Decoded valueOf(const SharedBytes& buf, uint8_t tag, TaggedPayload p, ByteOrder order) {
    // No bounds are checked from here on: the payload must have been located for this same tag and
    // order, so that the 4- and 8-byte reads below stay within it.
    const uint8_t* data = buf->data() + p.offset;
    switch (tag) {
        case 'N': return TaggedValue{std::monostate{}};
        case 'I': return TaggedValue{static_cast<int32_t>(readOrdered(data, 4, order))};
        // The eight bytes are the double's bit pattern, not a number to convert; serializeDouble
        // does the reverse.
        case 'D': return TaggedValue{std::bit_cast<double>(readOrdered(data, 8, order))};
        case 'L':
            // In little-endian order the payload is decimal text of varying length, which is why
            // payloadSize is given the order as well as the tag. This is the one case here that
            // can return a failure.
            if (order == ByteOrder::LittleEndian) return longFromText(payloadText(buf, p));
            return TaggedValue{static_cast<int64_t>(readOrdered(data, 8, order))};
        case 'M': return TaggedValue{driver::ParseVellamarValueNumber(payloadText(buf, p))};
        // Text is copied out of the buffer, whereas the byte string in the next case is a view
        // that shares the buffer's ownership.
        case 'S': return TaggedValue{std::string(payloadText(buf, p))};
        case 'B': return TaggedValue{ByteView(buf, p.offset, p.length)};
        default:
            // The text is bound as the host wrote it; the driver checks it when it binds the value.
            return TaggedValue{driver::newVellamarValue(textTagType(tag), 0, ByteView(buf, p.offset, p.length))};
    }
}

// The value whose tag stands at `index`, read as `tag`; moves the index past it once it is read.
Decoded decodeAs(uint8_t tag, const SharedBytes& buf, size_t& index, ByteOrder order) {
    // The byte at `index` is not compared with `tag`; the caller's choice decides how the payload
    // is read. `buf` is dereferenced, so it must not be null.
    auto p = payloadAt(*buf, index, payloadSize(tag, order), order);
    if (!p) return std::unexpected(p.error());
    auto value = valueOf(buf, tag, *p, order);
    // Moved only after the value is built. A payload that is complete but holds a malformed
    // integer text leaves the index unchanged.
    if (value) index = p->end();
    return value;
}

// Bytes are listed in decimal with single spaces between them: 1 and 255 give "[1 255]", and no
// bytes give "[]".
std::string bytesText(std::span<const uint8_t> b) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(b[i]);
    }
    return out + "]";
}

}  // namespace

std::string valueTypeName(const TaggedValue& v) {
    // Each integer width has its own overload. Without the one for int8_t, promotion to int would
    // pick the int32_t overload and the log would name the wrong type.
    struct {
        std::string operator()(std::monostate) const { return "<nil>"; }
        std::string operator()(const std::string&) const { return "string"; }
        std::string operator()(const ByteView&) const { return "[]uint8"; }
        std::string operator()(double) const { return "float64"; }
        std::string operator()(int8_t) const { return "int8"; }
        std::string operator()(int16_t) const { return "int16"; }
        std::string operator()(int32_t) const { return "int32"; }
        std::string operator()(int64_t) const { return "int64"; }
        std::string operator()(const VellamarValue&) const { return "VellamarValue"; }
        std::string operator()(const OtherValue& o) const { return o.typeName; }
    } visitor;
    return std::visit(visitor, v);
}

std::string valueText(const TaggedValue& v) {
    struct {
        std::string operator()(std::monostate) const { return "<nil>"; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const ByteView& b) const { return bytesText(b.span()); }
        std::string operator()(double d) const { return driver::formatFloat(d); }
        // to_string takes the promoted int, so the value 65 is logged as "65" and not as a
        // character.
        std::string operator()(int8_t i) const { return std::to_string(i); }
        std::string operator()(int16_t i) const { return std::to_string(i); }
        std::string operator()(int32_t i) const { return std::to_string(i); }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(const VellamarValue& x) const { return x.String(); }
        std::string operator()(const OtherValue& o) const { return o.text; }
    } visitor;
    return std::visit(visitor, v);
}

// ---- decoders ----

std::optional<int64_t> parseLongText(std::string_view s) {
    std::string_view digits = s;
    // from_chars accepts a leading minus but no plus, so one plus is removed by hand: "+7" gives
    // 7.
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    int64_t v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    // The emptiness test comes first because front() needs a character. The sign test refuses
    // "+-5", which would otherwise pass as -5 once the plus is gone. The last two tests refuse
    // values beyond 64 bits and trailing characters, as in "12a".
    if (digits.empty() || (plus && digits.front() == '-') || res.ec != std::errc() ||
        res.ptr != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

Error decodeError(const DecodeFailure& f, size_t row, size_t column, uint8_t tag, size_t offset) {
    switch (f.kind) {
        case DecodeFailure::Kind::NegativeLength:
            return Error::fromText(formatText("Bind row %v column %v bind type %v at byte offset %v has negative length %v",
                                            row, column, tag, offset, f.length));
        case DecodeFailure::Kind::NotAnInteger:
            return Error::fromText(formatText("Bind row %v column %v bind type %v at byte offset %v is not a 64-bit integer: %v",
                                            row, column, tag, offset, f.text));
        // Leaves the switch for the return below it, so the function has a result on every path.
        case DecodeFailure::Kind::CutShort:
            break;
    }
    return Error::fromText(formatText(
        "Bind row %v column %v bind type %v at byte offset %v is cut short: %v bytes needed, %v bytes remain", row, column,
        tag, offset, f.needed, f.remaining));
}

std::expected<std::string_view, DecodeFailure> deserializeCharacterValue(const SharedBytes& buf, size_t& index,
                                                                         ByteOrder order) {
    // The fixed kLengthPrefixed size is used whatever the tag byte is. The view returned below
    // points into `buf`, so the caller must keep the buffer alive while using the text.
    auto p = takePayload(buf, index, kLengthPrefixed, order);
    if (!p) return std::unexpected(p.error());
    return payloadText(buf, *p);
}

Decoded deserializeBytes(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('B', buf, index, order); }
Decoded deserializeDouble(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('D', buf, index, order); }
Decoded deserializeInt(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('I', buf, index, order); }
// Follows the order as valueOf does: eight binary bytes in big-endian, decimal text in
// little-endian. deserializeLongFromStr reads text in both.
Decoded deserializeLong(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('L', buf, index, order); }
Decoded deserializeNumber(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('M', buf, index, order); }
Decoded deserializeNull(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('N', buf, index, order); }
Decoded deserializeString(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('S', buf, index, order); }
Decoded deserializeDate(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('U', buf, index, order); }
Decoded deserializeTime(const SharedBytes& buf, size_t& index, ByteOrder order) { return decodeAs('V', buf, index, order); }
Decoded deserializeTimeWithTimeZone(const SharedBytes& buf, size_t& index, ByteOrder order) {
    return decodeAs('W', buf, index, order);
}
Decoded deserializeTimestamp(const SharedBytes& buf, size_t& index, ByteOrder order) {
    return decodeAs('X', buf, index, order);
}
Decoded deserializeTimestampWithTimeZone(const SharedBytes& buf, size_t& index, ByteOrder order) {
    return decodeAs('Y', buf, index, order);
}

Decoded deserializeLongFromStr(const SharedBytes& buf, size_t& index, ByteOrder order) {
    // Works on a copy of the index, since takePayload moves it before the digits are parsed. The
    // caller's index changes only if the text is a valid integer.
    size_t at = index;
    auto p = takePayload(buf, at, kLengthPrefixed, order);
    if (!p) return std::unexpected(p.error());
    auto value = longFromText(payloadText(buf, *p));
    if (value) index = at;
    return value;
}

Result<std::vector<BindRow>> deserializeBindValues(const SharedBytes& buf, ByteOrder order, LogBits log) {
    std::vector<BindRow> rows;
    // Stands in for a null `buf`, so the walk below can dereference its buffer. Being static, it
    // outlives the reference bound to it.
    static const SharedBytes kEmpty = std::make_shared<const Bytes>();
    const SharedBytes& b = buf ? buf : kEmpty;
    // Gathers the values of the row being read. The end-of-row callback moves it into `rows` and
    // leaves an empty one for the next row.
    BindRow row;
    auto walked = walkBindRows(
        *b, order, log,
        [&](size_t rowNumber, size_t column, uint8_t tag, size_t offset, TaggedPayload p) -> Status {
            auto value = valueOf(b, tag, p, order);
            // valueOf knows only what is wrong with the payload; the row, column and offset of the
            // message are added here, where the walk supplies them.
            if (!value) return fail(decodeError(value.error(), rowNumber, column, tag, offset));
            if (log.debug())
                logMsg(kTagBindSide, "DEBUG",
                       formatText("createRows bind row %v column %v byte offset %v type %v value %v", rowNumber, column, offset,
                                  tag, valueText(*value)));
            // Must follow the DEBUG line, which still reads the value that is moved away here.
            row.push_back(std::move(*value));
            return {};
        },
        [&] { rows.push_back(std::exchange(row, {})); });
    // A failure anywhere discards the rows already decoded, so the caller gets either the complete
    // list or an error.
    if (!walked) return fail(walked.error());
    return rows;
}

// ---- encoders ----

void fourBytes(Bytes& out, uint32_t v, ByteOrder order) { writeOrdered(out, v, 4, order); }
void eightBytes(Bytes& out, uint64_t v, ByteOrder order) { writeOrdered(out, v, 8, order); }

// The text is written as given, without a check that it suits the tag. An empty text is still a
// value of 9 bytes, distinct from the single byte of a null.
void serializeCharacterValue(Bytes& out, char tag, std::string_view text, ByteOrder order) {
    putPrefixed(out, static_cast<uint8_t>(tag), text.data(), text.size(), order);
}

void serializeString(Bytes& out, std::string_view text, ByteOrder order) { serializeCharacterValue(out, 'S', text, order); }
void serializeNumber(Bytes& out, std::string_view text, ByteOrder order) { serializeCharacterValue(out, 'M', text, order); }
void serializeDate(Bytes& out, std::string_view text, ByteOrder order) { serializeCharacterValue(out, 'U', text, order); }
void serializeTime(Bytes& out, std::string_view text, ByteOrder order) { serializeCharacterValue(out, 'V', text, order); }
void serializeTimestamp(Bytes& out, std::string_view text, ByteOrder order) { serializeCharacterValue(out, 'X', text, order); }
void serializeTimeWithTimeZone(Bytes& out, std::string_view text, ByteOrder order) {
    serializeCharacterValue(out, 'W', text, order);
}
void serializeTimestampWithTimeZone(Bytes& out, std::string_view text, ByteOrder order) {
    serializeCharacterValue(out, 'Y', text, order);
}

// The unsigned cast keeps the 32-bit pattern of a negative number: -1 goes out as four bytes of
// 255.
void serializeInt(Bytes& out, int32_t v, ByteOrder order) { putTagged(out, 'I', static_cast<uint32_t>(v), 4, order); }

void serializeLong(Bytes& out, int64_t v, ByteOrder order) {
    // Mirrors the "L" case of valueOf, which expects text in this order.
    if (order == ByteOrder::LittleEndian) return serializeLongAsStr(out, v, order);
    putTagged(out, 'L', static_cast<uint64_t>(v), 8, order);
}

// Apart from the other cells, so that they are written without room for its text.
uint8_t* writeLongText(uint8_t* p, int64_t v, ByteOrder order) noexcept {
    // The longest 64-bit integer, the least negative-signed one, has 20 characters with its sign.
    // to_chars therefore cannot run out of room, and its error code needs no test.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminator; the length comes from its end pointer. The value 42 becomes
    // the tag, a length of 2 and two digits, 11 bytes in all.
    return putPrefixedAt(p, 'L', buf, static_cast<size_t>(res.ptr - buf), order);
}

void serializeLongAsStr(Bytes& out, int64_t v, ByteOrder order) {
    const size_t at = out.size();
    // Makes room for the largest case first, then cuts back to the end actually written. For 42,
    // 33 bytes are added and 11 remain.
    out.resize(at + kFixedCellRoom);
    out.resize(static_cast<size_t>(writeLongText(out.data() + at, v, order) - out.data()));
}

void serializeBytes(Bytes& out, std::span<const uint8_t> bytes, ByteOrder order) {
    putPrefixed(out, 'B', bytes.data(), bytes.size(), order);
}

void serializeDouble(Bytes& out, double v, ByteOrder order) { putTagged(out, 'D', std::bit_cast<uint64_t>(v), 8, order); }

void serializeNull(Bytes& out) { out.push_back('N'); }
// The letter itself is the value; no payload follows it.
void serializeBool(Bytes& out, bool v) { out.push_back(v ? 'T' : 'F'); }
void serializeTerminator(Bytes& out) { out.push_back(kRowEnd); }

namespace {

void serializeUnknown(Bytes& out, size_t column, size_t columnCount, const TaggedValue& v, bool debug) {
    // A null is still written so that the row keeps one item per column and later values stay in
    // their places.
    serializeNull(out);
    if (debug)
        logMsg(kTagBindSide, "DEBUG",
               formatText("serializeRow column %v of %v serialize null for unknown type %v value %v\n", column, columnCount,
                        valueTypeName(v), valueText(v)));
}

}  // namespace

void logSerializedCell(size_t column, size_t columnCount, const sqlaccess::CellValue& c) {
    using Kind = sqlaccess::CellValue::Kind;
    // Rebuilt as a TaggedValue so that the line takes its type name and text from the same
    // functions as serializeValue. A null or a value of another kind leaves it empty, logged as
    // "<nil>".
    TaggedValue v;
    switch (c.kind) {
        // `integer` holds every width, so the cast restores the cell's own one and with it the
        // type name in the log.
        case Kind::Int8: v = static_cast<int8_t>(c.integer); break;
        case Kind::Int16: v = static_cast<int16_t>(c.integer); break;
        case Kind::Int32: v = static_cast<int32_t>(c.integer); break;
        case Kind::Int64: v = c.integer; break;
        case Kind::Double: v = c.real; break;
        case Kind::Text: v = std::string(c.text); break;
        case Kind::Bytes: v = ByteView::borrowed(c.bytes); break;
        case Kind::Null:
        case Kind::Other: break;
    }
    logMsg(kTagBindSide, "DEBUG",
           formatText("serializeRow column %v of %v type %v value %v\n", column, columnCount, valueTypeName(v), valueText(v)));
}

void serializeValue(Bytes& out, size_t column, size_t columnCount, const TaggedValue& original, bool debug, ByteOrder order) {
    // Points at the value to encode, first the caller's and later perhaps `plain`, so a plain
    // value is encoded without a copy.
    const TaggedValue* value = &original;
    if (debug)
        logMsg(kTagBindSide, "DEBUG",
               formatText("serializeRow column %v of %v type %v value %v\n", column, columnCount, valueTypeName(*value),
                        valueText(*value)));
    uint16_t cookedType = 0;
    // Declared outside the branch because `value` may point at it until the final visit is done.
    TaggedValue plain;
    if (const auto* typed = std::get_if<VellamarValue>(value)) {
        // Taken before the value is unwrapped: a plain string no longer tells a date from a
        // number, and textTag needs the type to choose between them.
        cookedType = typed->CookedDataType();
        auto native = typed->AsNativeType();
        // `value` still points at the typed original here, so the DEBUG line names that one.
        if (!native) return serializeUnknown(out, column, columnCount, *value, debug);
        // Moves whichever alternative the native form holds into the matching alternative of
        // TaggedValue.
        std::visit([&](auto&& n) { plain = TaggedValue{std::move(n)}; }, std::move(*native));
        value = &plain;
        if (debug)
            logMsg(kTagBindSide, "DEBUG",
                   formatText("serializeRow column %v of %v changed to type %v value %v\n", column, columnCount,
                            valueTypeName(*value), valueText(*value)));
    }
    std::visit(
        [&](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                serializeCharacterValue(out, textTag(cookedType), v, order);
            } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t>) {
                // The narrower integers are widened here, so an int8_t of 5 takes the same 5 bytes
                // as an int32_t: the tag and four bytes.
                serializeInt(out, v, order);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                serializeLong(out, v, order);
            } else if constexpr (std::is_same_v<T, ByteView>) {
                serializeBytes(out, v.span(), order);
            } else if constexpr (std::is_same_v<T, double>) {
                serializeDouble(out, v, order);
            } else if constexpr (std::is_same_v<T, std::monostate>) {
                serializeNull(out);
            } else {
                // Reached by kinds that have no encoder of their own, such as OtherValue.
                serializeUnknown(out, column, columnCount, *value, debug);
            }
        },
        *value);
}

void serializeRow(Bytes& out, size_t columnCount, std::span<const TaggedValue> values, bool debug, ByteOrder order) {
    // The number of items written comes from `values`; `columnCount` appears only in the log
    // lines, which count columns from 1.
    for (size_t i = 0; i < values.size(); ++i) serializeValue(out, i + 1, columnCount, values[i], debug, order);
    serializeTerminator(out);
}

uint8_t* writeCell(uint8_t* p, const sqlaccess::CellValue& c, ByteOrder order) noexcept {
    // Turns the run-time order into the template argument, so that both routes share writeCellIn
    // and cannot drift apart.
    return order == ByteOrder::BigEndian ? writeCellIn<ByteOrder::BigEndian>(p, c) : writeCellIn<ByteOrder::LittleEndian>(p, c);
}

void serializeCell(Bytes& out, const sqlaccess::CellValue& c, ByteOrder order) {
    const size_t at = out.size();
    // cellRoom is an upper bound, and writeCell does no checking against it. The second resize
    // trims the excess: a little-endian BIGINT of 7 gets 33 bytes and keeps 10.
    out.resize(at + cellRoom(c));
    out.resize(static_cast<size_t>(writeCell(out.data() + at, c, order) - out.data()));
}

std::string typeCode(driver::ScanType scanType, std::string_view databaseTypeName) {
    using driver::ScanType;
    ScanType kind = scanType;
    // Typed columns are told apart by exact, case-sensitive database type name, because the scan
    // type is the same for all of them. "DECIMAL" gives "m" here; names not listed are reduced to
    // a native kind for the switch below.
    if (scanType == ScanType::VellamarValue) {
        if (databaseTypeName == "DATE") return "u";
        if (databaseTypeName == "TIME") return "v";
        if (databaseTypeName == "NUMBER" || databaseTypeName == "DECIMAL") return "m";
        if (databaseTypeName == "TIMESTAMP") return "x";
        if (databaseTypeName == "TIME WITH TIME ZONE") return "w";
        if (databaseTypeName == "TIMESTAMP WITH TIME ZONE") return "y";
        kind = driver::NativeTypeFromDatabaseTypeName(databaseTypeName);
    }
    switch (kind) {
        case ScanType::ByteSlice: return "b";
        case ScanType::Float64: return "d";
        // One letter serves all three widths, as their values all go out under the tag "I".
        case ScanType::Int8: case ScanType::Int16: case ScanType::Int32: return "i";
        case ScanType::Int64: return "l";
        default: return "s";
    }
}

void serializeColumnMetadata(Bytes& out, std::span<const ColumnDescription> columns) {
    // Fixed, so the integers below are always written as eight binary bytes and not as decimal
    // text.
    constexpr ByteOrder kOrder = ByteOrder::BigEndian;
    for (const auto& c : columns) {
        serializeString(out, c.name, kOrder);
        serializeString(out, c.typeName, kOrder);
        serializeString(out, typeCode(c.scanType, c.typeName), kOrder);
        serializeLong(out, c.length, kOrder);
        if (c.hasPrecisionScale) {
            serializeLong(out, c.precision, kOrder);
            serializeLong(out, c.scale, kOrder);
        } else {
            // Two nulls take the places of precision and scale, so each column keeps seven items
            // and a reader can count its way through.
            serializeNull(out);
            serializeNull(out);
        }
        serializeBool(out, c.nullable);
    }
    // Written even when there are no columns, in which case it is the only byte added.
    serializeTerminator(out);
}

}  // namespace vellamar::capi
