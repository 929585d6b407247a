#include "capi/bind_batch.hpp"

#include <charconv>
#include <memory>

#include "capi/bindside_log.hpp"
#include "common/format.hpp"
#include "driver/core/types.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

namespace {

constexpr uint8_t kEnd = 'Z';

uint64_t readOrdered(const uint8_t* p, size_t n, ByteOrder order) {
    uint64_t v = 0;
    if (order == ByteOrder::BigEndian) {
        for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    } else {
        for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    }
    return v;
}

void putBE(uint8_t* out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

bool fixedTag(uint8_t tag, ByteOrder order, size_t& n) {
    switch (tag) {
        case 'N': n = 0; return true;
        case 'I': n = 4; return true;
        case 'D': n = 8; return true;
        case 'L': n = 8; return order == ByteOrder::BigEndian;
        default: return false;
    }
}

bool prefixedTag(uint8_t tag, ByteOrder order) {
    switch (tag) {
        case 'B': case 'M': case 'S': case 'U': case 'V': case 'W': case 'X': case 'Y': return true;
        case 'L': return order == ByteOrder::LittleEndian;
        default: return false;
    }
}

uint16_t textType(uint8_t tag) {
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

// Where one value's payload lies, or why it cannot be read.
struct Payload {
    size_t offset = 0;
    size_t length = 0;
    std::optional<std::string> failure;  // the text after "... at byte offset N"
};

Payload payloadOf(const Bytes& b, size_t index, uint8_t tag, ByteOrder order) {
    Payload p;
    const size_t start = index + 1;
    const size_t left = b.size() > start ? b.size() - start : 0;
    auto cutShort = [&](uint64_t needed, uint64_t remaining) {
        p.failure = formatText("is cut short: %v bytes needed, %v bytes remain", needed, remaining);
        return p;
    };
    size_t n = 0;
    if (fixedTag(tag, order, n)) {
        if (left < n) return cutShort(n, left);
        p.offset = start;
        p.length = n;
        return p;
    }
    if (left < 8) return cutShort(8, left);
    const auto length = static_cast<int64_t>(readOrdered(b.data() + start, 8, order));
    if (length < 0) {
        p.failure = formatText("has negative length %v", length);
        return p;
    }
    const size_t after = left - 8;
    if (static_cast<uint64_t>(length) > after) return cutShort(static_cast<uint64_t>(length), after);
    p.offset = start + 8;
    p.length = static_cast<size_t>(length);
    return p;
}

// The end of the row that starts at `index`, or nothing when it cannot be read to its "Z".
std::optional<size_t> rowEnd(const Bytes& b, size_t index, ByteOrder order) {
    while (index < b.size()) {
        const uint8_t tag = b[index];
        if (tag == kEnd) return index + 1;
        size_t n = 0;
        if (!fixedTag(tag, order, n) && !prefixedTag(tag, order)) return std::nullopt;
        Payload p = payloadOf(b, index, tag, order);
        if (p.failure) return std::nullopt;
        index = p.offset + p.length;
    }
    return std::nullopt;
}

}  // namespace

bool holdsSeveralRows(const Bytes& buf, ByteOrder order) {
    if (buf.empty() || buf[0] == kEnd) return false;
    auto end = rowEnd(buf, 0, order);
    return end && *end < buf.size() && buf[*end] != kEnd;
}

Result<PackedBatch> packBindBatch(const SharedBytes& buf, ByteOrder order, LogBits log) {
    const Bytes& b = *buf;
    driver::PackedStore store(buf);
    // About forty bytes a value is typical; the guess saves most of the growing.
    store.reserve(b.size() / 64, b.size() / 8);
    store.beginRow();
    size_t index = 0;
    size_t rows = 0;
    Bytes number;
    for (;;) {
        if (index >= b.size())
            return fail(Error::fromText(formatText("Bind row %v column %v at byte offset %v: bind values end without the final Z",
                                                 rows + 1, 1, index)));
        if (b[index] == kEnd) break;
        size_t column = 0;
        for (;;) {
            const size_t rowNumber = rows + 1;
            ++column;
            if (index >= b.size())
                return fail(Error::fromText(formatText(
                    "Bind row %v column %v at byte offset %v: bind values end without the final Z", rowNumber, column, index)));
            const uint8_t tag = b[index];
            if (tag == kEnd) {
                ++index;
                break;
            }
            size_t fixed = 0;
            if (!fixedTag(tag, order, fixed) && !prefixedTag(tag, order)) {
                if (log.debug())
                    logMsg("DEBUG", formatText("createRows bind row %v column %v unrecognized bind type %v at byte offset %v",
                                             rowNumber, column, tag, index));
                return fail(Error::fromText(formatText("Bind row %v column %v unrecognized bind type %v at byte offset %v",
                                                     rowNumber, column, tag, index)));
            }
            const Payload p = payloadOf(b, index, tag, order);
            if (p.failure)
                return fail(Error::fromText(
                    formatText("Bind row %v column %v bind type %v at byte offset %v %v", rowNumber, column, tag, index, *p.failure)));
            const uint8_t* data = b.data() + p.offset;
            const bool bigEndian = order == ByteOrder::BigEndian;
            uint8_t be[8];
            switch (tag) {
                case 'N': store.appendNull(); break;
                case 'I':
                case 'D':
                    if (bigEndian) {
                        store.appendHost(tag == 'I' ? driver::TYPE_INTEGER : driver::TYPE_FLOAT, p.offset, p.length);
                    } else {
                        putBE(be, readOrdered(data, p.length, order), p.length);
                        store.appendArena(tag == 'I' ? driver::TYPE_INTEGER : driver::TYPE_FLOAT, 0, std::span(be, p.length));
                    }
                    break;
                case 'L':
                    if (bigEndian) {
                        store.appendHost(driver::TYPE_BIGINT, p.offset, p.length);
                    } else {
                        // The by-reference family writes 64-bit integers as decimal text; one that is
                        // no 64-bit integer is refused rather than bound as something else.
                        std::string_view s(reinterpret_cast<const char*>(data), p.length);
                        std::string_view digits = s;
                        const bool plus = !digits.empty() && digits.front() == '+';
                        if (plus) digits.remove_prefix(1);
                        int64_t v = 0;
                        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
                        if (digits.empty() || (plus && digits.front() == '-') || res.ec != std::errc() ||
                            res.ptr != digits.data() + digits.size())
                            return fail(Error::fromText(formatText(
                                "Bind row %v column %v bind type %v at byte offset %v is not a 64-bit integer: %v", rowNumber,
                                column, tag, index, s)));
                        putBE(be, static_cast<uint64_t>(v), 8);
                        store.appendArena(driver::TYPE_BIGINT, 0, std::span(be, 8));
                    }
                    break;
                case 'M': {
                    const std::string_view text(reinterpret_cast<const char*>(data), p.length);
                    number.clear();
                    if (driver::appendSmallNumber(number, text))
                        store.appendArena(driver::TYPE_NUMBER, 0, number);
                    else
                        store.append(driver::ParseVellamarValueNumber(text));
                    break;
                }
                default: store.appendHost(textType(tag), p.offset, p.length); break;
            }
            if (log.debug())
                logMsg("DEBUG", formatText("createRows bind row %v column %v byte offset %v type %v", rowNumber, column, index, tag));
            index = p.offset + p.length;
        }
        store.endRow();
        ++rows;
    }
    PackedBatch out;
    out.rows = rows;
    sqlaccess::Batch batch;
    batch.packed = std::make_shared<const driver::PackedRows>(std::move(store));
    out.argument = sqlaccess::Value(std::make_shared<const sqlaccess::Batch>(std::move(batch)));
    return out;
}

}  // namespace vellamar::capi
