// Reading the tagged bind format: which tags there are, where a value's payload lies, and the walk
// over a buffer's rows. The decoder of single rows and the packer of batches both read a buffer
// through these, so that they accept the same buffers and refuse the rest with the same texts.
// The format itself is described in tagged_values.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/types.hpp"

namespace vellamar::capi {

enum class ByteOrder { BigEndian, LittleEndian };

// Why one value could not be read; the walk adds row, column, tag and offset.
struct DecodeFailure {
    enum class Kind { CutShort, NegativeLength, NotAnInteger } kind = Kind::CutShort;
    uint64_t needed = 0;     // CutShort: bytes the payload needs
    uint64_t remaining = 0;  // CutShort: bytes left in the buffer
    int64_t length = 0;      // NegativeLength
    std::string text;        // NotAnInteger
};

// The text of a failure to read the value whose tag stands at `offset` (row and column from 1).
Error decodeError(const DecodeFailure& f, size_t row, size_t column, uint8_t tag, size_t offset);

// A 64-bit integer written as decimal text, with an optional sign; nothing for any other text.
// The by-reference family writes its 64-bit integers so, and one that is no 64-bit integer is
// refused: binding 0 or a clipped limit in its place would store a value the host never gave.
std::optional<int64_t> parseLongText(std::string_view s);

inline constexpr uint8_t kRowEnd = 'Z';

inline uint64_t readOrdered(const uint8_t* p, size_t n, ByteOrder order) {
    uint64_t v = 0;
    if (order == ByteOrder::BigEndian) {
        for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    } else {
        for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    }
    return v;
}

// What follows a tag: payloadSize gives the size of a fixed payload, or one of these.
inline constexpr int kLengthPrefixed = -1;
inline constexpr int kUnknownTag = -2;

// "N", "I", "D" and, in a big-endian buffer, "L" carry a fixed-size payload; "B", "M", "S", "U" to
// "Y" and, in a little-endian buffer (decimal text), "L" a length-prefixed one.
inline int payloadSize(uint8_t tag, ByteOrder order) {
    switch (tag) {
        case 'N': return 0;
        case 'I': return 4;
        case 'D': return 8;
        case 'L': return order == ByteOrder::BigEndian ? 8 : kLengthPrefixed;
        case 'B': case 'M': case 'S': case 'U': case 'V': case 'W': case 'X': case 'Y': return kLengthPrefixed;
        default: return kUnknownTag;
    }
}

// The cooked type that a length-prefixed text or byte array ("S", "B", "U" to "Y") is bound as.
inline uint16_t textTagType(uint8_t tag) {
    switch (tag) {
        case 'S': return driver::TYPE_VARCHAR;
        case 'B': return driver::TYPE_VARBYTE;
        case 'U': return driver::TYPE_DATE_ANSI;
        case 'V': return driver::TYPE_TIME;
        case 'W': return driver::TYPE_TIME_WITH_TIME_ZONE;
        case 'X': return driver::TYPE_TIMESTAMP;
        case 'Y': return driver::TYPE_TIMESTAMP_WITH_TIME_ZONE;
        default: return 0;
    }
}

inline std::unexpected<DecodeFailure> cutShort(uint64_t needed, uint64_t remaining) {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::CutShort;
    f.needed = needed;
    f.remaining = remaining;
    return std::unexpected(std::move(f));
}

inline DecodeFailure notAnInteger(std::string_view text) {
    DecodeFailure f;
    f.kind = DecodeFailure::Kind::NotAnInteger;
    f.text = std::string(text);
    return f;
}

// Where one value's payload lies in the buffer.
struct TaggedPayload {
    size_t offset = 0;
    size_t length = 0;
    size_t end() const { return offset + length; }
};

// The payload behind the tag at `index`, `size` being the tag's payloadSize (not kUnknownTag).
inline std::expected<TaggedPayload, DecodeFailure> payloadAt(std::span<const uint8_t> b, size_t index, int size,
                                                             ByteOrder order) {
    const size_t start = index + 1;
    const size_t left = b.size() > start ? b.size() - start : 0;
    if (size != kLengthPrefixed) {
        const auto n = static_cast<size_t>(size);
        if (left < n) return cutShort(n, left);
        return TaggedPayload{start, n};
    }
    if (left < 8) return cutShort(8, left);
    const auto length = static_cast<int64_t>(readOrdered(b.data() + start, 8, order));
    if (length < 0) {
        DecodeFailure f;
        f.kind = DecodeFailure::Kind::NegativeLength;
        f.length = length;
        return std::unexpected(std::move(f));
    }
    const size_t after = left - 8;
    if (static_cast<uint64_t>(length) > after) return cutShort(static_cast<uint64_t>(length), after);
    return TaggedPayload{start + 8, static_cast<size_t>(length)};
}

// Walks the rows of a bind buffer. For each value calls onValue(row, column, tag, offset, payload)
// (row and column from 1, the tag's offset), whose failure ends the walk; after
// each row's "Z", onRowEnd(). A buffer that ends without its final "Z", an unknown tag (with a
// DEBUG line when the log asks) and a payload that does not fit fail with the walk's own texts.
template <class OnValue, class OnRowEnd>
Status walkBindRows(std::span<const uint8_t> b, ByteOrder order, LogBits log, OnValue&& onValue, OnRowEnd&& onRowEnd) {
    size_t index = 0;
    size_t rows = 0;
    auto endsEarly = [&](size_t row, size_t column) {
        return Error::fromText(formatText("Bind row %v column %v at byte offset %v: bind values end without the final Z", row,
                                          column, index));
    };
    for (;;) {
        if (index >= b.size()) return fail(endsEarly(rows + 1, 1));
        if (b[index] == kRowEnd) return {};
        const size_t rowNumber = rows + 1;
        for (size_t column = 1;; ++column) {
            if (index >= b.size()) return fail(endsEarly(rowNumber, column));
            const uint8_t tag = b[index];
            if (tag == kRowEnd) {
                ++index;
                break;
            }
            const int size = payloadSize(tag, order);
            if (size == kUnknownTag) {
                if (log.debug())
                    vellamar::logMsg(kTagBindSide, "DEBUG",
                                     formatText("createRows bind row %v column %v unrecognized bind type %v at byte offset %v",
                                                rowNumber, column, tag, index));
                return fail(Error::fromText(formatText("Bind row %v column %v unrecognized bind type %v at byte offset %v",
                                                  rowNumber, column, tag, index)));
            }
            auto payload = payloadAt(b, index, size, order);
            if (!payload) return fail(decodeError(payload.error(), rowNumber, column, tag, index));
            if (auto st = onValue(rowNumber, column, tag, index, *payload); !st) return st;
            index = payload->end();
        }
        onRowEnd();
        ++rows;
    }
}

}  // namespace vellamar::capi
