// A batch's rows packed into stores, each value a small record over the host's bytes.
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "capi/bind_batch_packer.hpp"
#include "driver/core/types.hpp"
#include "driver/values/codecs.hpp"

namespace vellamar::capi {

TaggedRowPacker::TaggedRowPacker(std::shared_ptr<BorrowedBuffer> buf, ByteOrder order, RowStartPieces starts,
                                 const RowShapes& shapes)
    : m_buf(std::move(buf)), m_order(order), m_starts(std::move(starts)) {
    if (!shapes.alike || shapes.width == 0) return;
    // A text or byte array packs as the host wrote it; a number packs to its own bytes
    // whatever its text's length.
    m_longest.emplace(shapes.width, 0);
    for (size_t k = 0; k < shapes.width; ++k)
        if (textTagType(shapes.tags[k]) != 0) (*m_longest)[k] = shapes.longest[k];
    // Every row holds the first row's kinds of value, so each column's reading is settled
    // once for all of them.
    const bool bigEndian = order == ByteOrder::BigEndian;
    m_columns.resize(shapes.width);
    for (size_t k = 0; k < shapes.width; ++k) {
        const uint8_t tag = shapes.tags[k];
        Column& c = m_columns[k];
        c.tag = tag;
        switch (tag) {
            case 'I': c.read = bigEndian ? Read::AsIs4 : Read::Swapped4; break;
            case 'D': c.read = bigEndian ? Read::AsIs8 : Read::Swapped8; break;
            case 'L': c.read = bigEndian ? Read::AsIs8 : Read::LongText; break;
            case 'M': c.read = Read::Number; break;
            default: c.read = Read::Text; break;
        }
    }
}

driver::PackedStore TaggedRowPacker::newStore(size_t rows) const {
    driver::PackedStore store(m_buf->bytes(), m_buf);
    // About forty bytes a value is typical; the guess saves most of the growing. The arena
    // takes the values that are not sent as the host wrote them and what typing the batch
    // converts (a date text becomes four bytes, a decimal text its integer): a quarter of the
    // rows' bytes leaves it room to fill without being moved while it grows.
    const size_t bytes = m_starts.size() == 0 ? 0 : m_buf->bytes().size() / m_starts.size() * rows;
    store.reserve(rows, bytes / 8, bytes / 4);
    return store;
}

void TaggedRowPacker::packRows(size_t first, size_t step, size_t count, driver::PackedStore& store) const {
    // A session's rows lie apart in the host's buffer, which no hardware prefetcher follows
    // (rows differ in length): the lines of a row some rows ahead are asked for now.
    constexpr size_t kRowsAhead = 8;
    const std::span<const uint8_t> b = m_buf->bytes();
    const uint8_t* const d = b.data();
    RowStartPieces::Cursor start(m_starts), startAhead(m_starts);
    const size_t rows = m_starts.size();
    auto limitOf = [&](size_t r) { return r + 1 < rows ? start(r + 1) : b.size(); };
    // Rows one after another: where a row ends is where the next one starts, looked up once.
    size_t at = count > 0 ? start(first) : 0;
    for (size_t k = 0; k < count; ++k) {
        if (step > 1 && k + kRowsAhead < count) {
            const size_t ahead = first + (k + kRowsAhead) * step;
            const size_t from = startAhead(ahead), to = ahead + 1 < rows ? startAhead(ahead + 1) : from + 1;
            for (size_t line = from & ~size_t{63}; line < to; line += 64) __builtin_prefetch(d + line);
        }
        const size_t r = first + k * step;
        if (step != 1) at = start(r);
        const size_t limit = limitOf(r);
        packRow(b, at, limit, store);
        at = limit;
    }
}

inline void TaggedRowPacker::packRow(std::span<const uint8_t> b, size_t index, size_t limit, driver::PackedStore& store) const {
    const bool bigEndian = m_order == ByteOrder::BigEndian;
    auto changed = [&] {
        store.appendFailure(Error::fromText("The bind values changed while the request read them"));
        store.endRow();
    };
    store.beginRow();
    while (b[index] != kRowEnd) {
        const uint8_t tag = b[index];
        const auto read = payloadWithin(b, index, limit);
        if (!read) return changed();
        const TaggedPayload p = *read;
        const uint8_t* data = b.data() + p.offset;
        uint8_t be[8];
        switch (tag) {
            case 'N': store.appendNull(); break;
            case 'I':
            case 'D':
                if (bigEndian) {
                    store.appendHost(tag == 'I' ? driver::TYPE_INTEGER : driver::TYPE_FLOAT, p.offset, p.length);
                } else {
                    putBE(be, readOrdered(data, p.length, m_order), p.length);
                    store.appendArena(tag == 'I' ? driver::TYPE_INTEGER : driver::TYPE_FLOAT, 0, std::span(be, p.length));
                }
                break;
            case 'L':
                if (bigEndian) {
                    store.appendHost(driver::TYPE_BIGINT, p.offset, p.length);
                } else {
                    const auto value = parseLongText(std::string_view(reinterpret_cast<const char*>(data), p.length));
                    if (!value) return changed();
                    putBE(be, static_cast<uint64_t>(*value), 8);
                    store.appendArena(driver::TYPE_BIGINT, 0, std::span(be, 8));
                }
                break;
            case 'M': {
                // Written straight into the arena; a text the short reading does not take goes
                // to the general parser.
                const std::string_view text(reinterpret_cast<const char*>(data), p.length);
                if (!store.appendWritten(driver::TYPE_NUMBER, driver::kMostSmallNumberBytes,
                                         [&](uint8_t* at) { return driver::writeSmallNumber(at, text, p.offset); }))
                    store.append(driver::ParseVellamarValueNumber(text));
                break;
            }
            default: store.appendHost(textTagType(tag), p.offset, p.length); break;
        }
        index = p.end();
    }
    store.endRow();
}

}  // namespace vellamar::capi
