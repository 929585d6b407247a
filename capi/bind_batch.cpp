#include "capi/bind_batch.hpp"

#include <memory>

#include "capi/bindside_log.hpp"
#include "common/format.hpp"
#include "driver/core/types.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

namespace {

void putBE(uint8_t* out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// The end of the row that starts at `index`, or nothing when it cannot be read to its "Z".
std::optional<size_t> rowEnd(const Bytes& b, size_t index, ByteOrder order) {
    while (index < b.size()) {
        const uint8_t tag = b[index];
        if (tag == kRowEnd) return index + 1;
        const int size = payloadSize(tag, order);
        if (size == kUnknownTag) return std::nullopt;
        auto p = payloadAt(b, index, size, order);
        if (!p) return std::nullopt;
        index = p->end();
    }
    return std::nullopt;
}

}  // namespace

bool holdsSeveralRows(const Bytes& buf, ByteOrder order) {
    if (buf.empty() || buf[0] == kRowEnd) return false;
    auto end = rowEnd(buf, 0, order);
    return end && *end < buf.size() && buf[*end] != kRowEnd;
}

Result<PackedBatch> packBindBatch(const SharedBytes& buf, ByteOrder order, LogBits log) {
    const Bytes& b = *buf;
    driver::PackedStore store(buf);
    // About forty bytes a value is typical; the guess saves most of the growing.
    store.reserve(b.size() / 64, b.size() / 8);
    store.beginRow();
    size_t rows = 0;
    Bytes number;
    const bool bigEndian = order == ByteOrder::BigEndian;
    auto walked = walkBindRows(
        b, order, log,
        [&](size_t rowNumber, size_t column, uint8_t tag, size_t offset, TaggedPayload p) -> Status {
            const uint8_t* data = b.data() + p.offset;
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
                        const std::string_view s(reinterpret_cast<const char*>(data), p.length);
                        const auto v = parseLongText(s);
                        if (!v) return fail(decodeError(notAnInteger(s), rowNumber, column, tag, offset));
                        putBE(be, static_cast<uint64_t>(*v), 8);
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
                default: store.appendHost(textTagType(tag), p.offset, p.length); break;
            }
            if (log.debug())
                logMsg("DEBUG", formatText("createRows bind row %v column %v byte offset %v type %v", rowNumber, column, offset, tag));
            return {};
        },
        [&] {
            store.endRow();
            ++rows;
        });
    if (!walked) return fail(walked.error());
    PackedBatch out;
    out.rows = rows;
    sqlaccess::Batch batch;
    batch.packed = std::make_shared<const driver::PackedRows>(std::move(store));
    out.argument = sqlaccess::Value(std::make_shared<const sqlaccess::Batch>(std::move(batch)));
    return out;
}

}  // namespace vellamar::capi
