// The tagged value encoding: bound values entering through the C interface, result rows and
// column metadata leaving through it.
//
// Every value is one ASCII tag letter followed by a fixed-size payload or by an 8-byte signed
// length and that many bytes; "Z" ends a row and, where a row would begin, the list. The plain
// and JavaScript families use big-endian buffers; the by-reference family uses little-endian
// ones and carries 64-bit integers as decimal text. The metadata buffer is big-endian always.
//
// No state: each call works on its own buffer.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capi/tagged_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "driver/core/types.hpp"
#include "driver/values/value.hpp"

namespace vellamar::capi {

// A value of a kind that has no tag; rows write it as a null.
struct OtherValue {
    std::string typeName;
    std::string text;
};

// One value as it crosses the C interface: null, text, bytes, double, 8-, 16-, 32- or 64-bit
// integer, a typed database value, or a value of another kind.
using TaggedValue = std::variant<std::monostate, std::string, driver::ByteView, double, int8_t, int16_t, int32_t, int64_t,
                                 driver::VellamarValue, OtherValue>;
using BindRow = std::vector<TaggedValue>;

// Go's "%T" and "%v" of a value, for the DEBUG lines of the encoders and decoders.
std::string valueTypeName(const TaggedValue& v);
std::string valueText(const TaggedValue& v);

// ---- decoding ----

using Decoded = std::expected<TaggedValue, DecodeFailure>;

// Each takes the buffer, the index of the tag byte and the byte order, and moves the index past
// the payload. A view of the buffer (bytes, typed values) shares its ownership.
Decoded deserializeBytes(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeDouble(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeInt(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeLong(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeLongFromStr(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeNumber(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeNull(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeString(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeDate(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeTime(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeTimeWithTimeZone(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeTimestamp(const SharedBytes& buf, size_t& index, ByteOrder order);
Decoded deserializeTimestampWithTimeZone(const SharedBytes& buf, size_t& index, ByteOrder order);
// The length prefix at `index` and the bytes behind it; moves the index past them.
std::expected<std::string_view, DecodeFailure> deserializeCharacterValue(const SharedBytes& buf, size_t& index,
                                                                         ByteOrder order);

// The whole bind buffer (the library's own copy) into rows of values. With DEBUG set, writes a
// line per decoded value and one for an unrecognized tag.
Result<std::vector<BindRow>> deserializeBindValues(const SharedBytes& buf, ByteOrder order, LogBits log = {});

// ---- encoding ----

void fourBytes(Bytes& out, uint32_t v, ByteOrder order);
void eightBytes(Bytes& out, uint64_t v, ByteOrder order);

void serializeCharacterValue(Bytes& out, char tag, std::string_view text, ByteOrder order);
void serializeString(Bytes& out, std::string_view text, ByteOrder order);
void serializeNumber(Bytes& out, std::string_view text, ByteOrder order);
void serializeDate(Bytes& out, std::string_view text, ByteOrder order);
void serializeTime(Bytes& out, std::string_view text, ByteOrder order);
void serializeTimestamp(Bytes& out, std::string_view text, ByteOrder order);
void serializeTimeWithTimeZone(Bytes& out, std::string_view text, ByteOrder order);
void serializeTimestampWithTimeZone(Bytes& out, std::string_view text, ByteOrder order);
void serializeInt(Bytes& out, int32_t v, ByteOrder order);
void serializeLong(Bytes& out, int64_t v, ByteOrder order);
void serializeLongAsStr(Bytes& out, int64_t v, ByteOrder order);
void serializeBytes(Bytes& out, std::span<const uint8_t> bytes, ByteOrder order);
void serializeDouble(Bytes& out, double v, ByteOrder order);
void serializeNull(Bytes& out);
void serializeBool(Bytes& out, bool v);
void serializeTerminator(Bytes& out);

// One row: each value by its kind (typed values through their plain form, the tag of a text
// chosen by its cooked data type), then "Z". Never fails: a value without a tag is written "N".
void serializeRow(Bytes& out, size_t columnCount, std::span<const TaggedValue> values, bool debug, ByteOrder order);
// The DEBUG line of one cell of a row (column from 1) as serializeRow writes it for a value.
void logSerializedCell(size_t column, size_t columnCount, const sqlaccess::CellValue& c);
// One value of a row (column from 1) as serializeRow writes it, without the "Z".
void serializeValue(Bytes& out, size_t column, size_t columnCount, const TaggedValue& value, bool debug, ByteOrder order);
// One plain view of a row value as serializeRow writes the typed or plain value behind it: the
// tag of a text chosen by the view's type code, a value of another kind written "N".
void serializeCell(Bytes& out, const sqlaccess::CellValue& cell, ByteOrder order);
// The tag of a text by the driver's type of the value it stands for: "M" for numbers, "U" to "Y"
// for dates and times, "S" for the rest. A table over the span of the types that have a tag of
// their own, as a row may hold many texts.
inline char textTag(uint16_t cookedType) noexcept {
    constexpr uint16_t kLeast = driver::TYPE_DECIMAL;
    constexpr uint16_t kMost = driver::TYPE_TIMESTAMP_WITH_TIME_ZONE;
    static constexpr auto kTags = [] {
        std::array<char, kMost - kLeast + 1> tags{};
        tags.fill('S');
        const std::pair<uint16_t, char> own[] = {
            {driver::TYPE_DECIMAL, 'M'},        {driver::TYPE_NUMBER, 'M'},
            {driver::TYPE_DATE_ANSI, 'U'},      {driver::TYPE_DATE_INTEGER, 'U'},
            {driver::TYPE_TIME, 'V'},           {driver::TYPE_TIMESTAMP, 'X'},
            {driver::TYPE_TIME_WITH_TIME_ZONE, 'W'}, {driver::TYPE_TIMESTAMP_WITH_TIME_ZONE, 'Y'}};
        for (const auto& [type, tag] : own) tags.at(type - kLeast) = tag;
        return tags;
    }();
    const auto at = static_cast<size_t>(cookedType) - kLeast;
    return at < kTags.size() ? kTags[at] : 'S';
}
// The most bytes a cell of a fixed size takes: the little-endian BIGINT, its tag, length and up to
// 24 bytes of text. A text or byte string takes at most this and its own length.
inline constexpr size_t kFixedCellRoom = 9 + 24;
// The most bytes serializeCell writes for the cell.
inline size_t cellRoom(const sqlaccess::CellValue& cell) noexcept {
    using Kind = sqlaccess::CellValue::Kind;
    switch (cell.kind) {
        case Kind::Text: return 9 + cell.text.size();
        case Kind::Bytes: return 9 + cell.bytes.size();
        // A BIGINT in little-endian order goes as its decimal text.
        case Kind::Int64: return kFixedCellRoom;
        default: return 9;
    }
}
// Writes the cell as serializeCell appends it, into room of at least cellRoom(cell) bytes at
// `p`; the end of what it wrote. A row of cells is written without a growth of its buffer per value.
uint8_t* writeCell(uint8_t* p, const sqlaccess::CellValue& cell, ByteOrder order) noexcept;
// A BIGINT as its decimal text behind the tag "L", at `p` with room for kFixedCellRoom bytes.
uint8_t* writeLongText(uint8_t* p, int64_t v, ByteOrder order) noexcept;

namespace cells {

// The tag and `v` in `Order`.
template <ByteOrder Order, typename U>
inline uint8_t* putNumber(uint8_t* p, uint8_t tag, U v) noexcept {
    *p = tag;
    if constexpr ((Order == ByteOrder::BigEndian) != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    std::memcpy(p + 1, &v, sizeof v);
    return p + 1 + sizeof v;
}

// The tag, the 8-byte length in `Order` and the bytes.
template <ByteOrder Order>
inline uint8_t* putPrefixed(uint8_t* p, uint8_t tag, const void* data, size_t n) noexcept {
    p = putNumber<Order>(p, tag, uint64_t{n});
    // The texts of a row (numbers, dates, names) are mostly short: copied without a call.
    copyFewBytes(p, data, n);
    return p + n;
}

}  // namespace cells

// writeCell for one byte order, for a writer that knows its order for a whole batch.
// Inlined where a cell's kind is known, so that only its own case is left.
template <ByteOrder Order>
[[gnu::always_inline]] inline uint8_t* writeCellIn(uint8_t* p, const sqlaccess::CellValue& c) noexcept {
    using Kind = sqlaccess::CellValue::Kind;
    switch (c.kind) {
        case Kind::Int8:
        case Kind::Int16:
        case Kind::Int32: return cells::putNumber<Order>(p, 'I', static_cast<uint32_t>(static_cast<int32_t>(c.integer)));
        case Kind::Int64:
            if constexpr (Order == ByteOrder::LittleEndian) return writeLongText(p, c.integer, Order);
            else return cells::putNumber<Order>(p, 'L', static_cast<uint64_t>(c.integer));
        case Kind::Double: return cells::putNumber<Order>(p, 'D', std::bit_cast<uint64_t>(c.real));
        case Kind::Text: return cells::putPrefixed<Order>(p, static_cast<uint8_t>(textTag(c.typeCode)), c.text.data(), c.text.size());
        case Kind::Bytes: return cells::putPrefixed<Order>(p, 'B', c.bytes.data(), c.bytes.size());
        case Kind::Null:
        case Kind::Other: break;
    }
    *p = 'N';
    return p + 1;
}

// The one-letter type of a result column: "b", "d", "i", "l", "m", "s", "u", "v", "w", "x", "y".
std::string typeCode(driver::ScanType scanType, std::string_view databaseTypeName);

// A result column as the metadata buffer describes it.
struct ColumnDescription {
    std::string name;
    std::string typeName;  // the database type name
    driver::ScanType scanType = driver::ScanType::String;
    int64_t length = 0;
    bool hasPrecisionScale = false;
    int64_t precision = 0;
    int64_t scale = 0;
    bool nullable = false;
};

// Seven items per column (name, type name, type letter, length, precision, scale, nullability),
// then "Z"; big-endian in every family.
void serializeColumnMetadata(Bytes& out, std::span<const ColumnDescription> columns);

}  // namespace vellamar::capi
