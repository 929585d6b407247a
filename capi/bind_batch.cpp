#include "capi/bind_batch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "capi/bindside_log.hpp"
#include "common/side_by_side.hpp"
#include "common/format.hpp"
#include "driver/core/types.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

namespace {

// Where each row of a batch buffer starts. A buffer of 2^32 bytes or more is no batch (see
// packBindBatch), and four bytes a row fault in half the fresh pages that eight would.
using RowStarts = std::vector<uint32_t, driver::LargeScratchAllocator<uint32_t>>;

// The row starts of a batch in the pieces its walks found them in: the rows of a part read side by
// side stay where that part's walk wrote them, instead of being copied after the rows before them
// into as many fresh pages again.
class RowStartPieces {
public:
    RowStartPieces() { m_pieces.emplace_back(); }
    RowStarts& last() { return m_pieces.back().starts; }
    // The starts of a further piece, from its `skip`-th on.
    void add(RowStarts&& starts, size_t skip) { m_pieces.push_back(Piece{std::move(starts), skip}); }
    void clear() {
        m_pieces.clear();
        m_pieces.emplace_back();
    }
    // Once every piece is in: where each piece's rows end in the batch.
    void seal() {
        m_ends.clear();
        size_t rows = 0;
        for (const Piece& piece : m_pieces) m_ends.push_back(rows += piece.starts.size() - piece.skip);
    }
    size_t size() const { return m_ends.empty() ? 0 : m_ends.back(); }
    // The start of row `r`, asked for in any order: a batch is read in a few pieces at most.
    size_t at(size_t r) const {
        size_t piece = 0, before = 0;
        while (r >= m_ends[piece]) before = m_ends[piece++];
        return m_pieces[piece].starts[r - before + m_pieces[piece].skip];
    }

    // Reads the starts of rows asked for in rising order.
    class Cursor {
    public:
        explicit Cursor(const RowStartPieces& s) : m_s(&s) {}
        size_t operator()(size_t r) {
            while (r >= m_s->m_ends[m_piece]) ++m_piece;
            const Piece& piece = m_s->m_pieces[m_piece];
            const size_t before = m_piece == 0 ? 0 : m_s->m_ends[m_piece - 1];
            return piece.starts[r - before + piece.skip];
        }

    private:
        const RowStartPieces* m_s;
        size_t m_piece = 0;
    };

private:
    struct Piece {
        RowStarts starts;
        size_t skip = 0;
    };
    std::vector<Piece> m_pieces;
    std::vector<size_t> m_ends;
};

void putBE(uint8_t* out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// The end of the row that starts at `index`, or nothing when it cannot be read to its "Z".
std::optional<size_t> rowEnd(std::span<const uint8_t> b, size_t index, ByteOrder order) {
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

// Copies below this size are cheap enough to allocate afresh; above the upper bound a kept buffer
// would hold more memory than reusing it saves.
constexpr size_t kReusedFrom = size_t{1} << 20;
constexpr size_t kReusedUpTo = size_t{1} << 30;

// The one spare buffer. Never destroyed, so that a copy released while the process exits still
// finds it.
struct SpareBuffer {
    std::mutex mu;
    std::unique_ptr<Bytes> bytes;
};
SpareBuffer& spareBuffer() {
    static auto* spare = new SpareBuffer;
    return *spare;
}

void releaseBindCopy(const Bytes* released) {
    std::unique_ptr<Bytes> owned(const_cast<Bytes*>(released));
    if (owned->capacity() > kReusedUpTo) return;
    SpareBuffer& spare = spareBuffer();
    std::lock_guard lock(spare.mu);
    // The larger of the two is kept; the other is freed when `owned` goes.
    if (!spare.bytes || spare.bytes->capacity() < owned->capacity()) spare.bytes.swap(owned);
}

// One thread copies about 5 GB/s on the machines this runs on, a few together about three times
// that: the copy of a batch of tens of megabytes is otherwise the longest wait before its rows are
// read.
void copyInParts(uint8_t* to, const uint8_t* from, size_t size) {
    constexpr size_t kPartBytes = size_t{8} << 20;
    constexpr size_t kMaxParts = 4;
    const size_t parts = std::min(kMaxParts, size / kPartBytes);
    if (parts <= 1) {
        std::memcpy(to, from, size);
        return;
    }
    const size_t part = size / parts;
    runSideBySide(parts, [=](size_t p) {
        const size_t begin = p * part, end = p + 1 == parts ? size : begin + part;
        std::memcpy(to + begin, from + begin, end - begin);
    });
}

}  // namespace

SharedBytes copyBindValues(const void* data, size_t size) {
    const auto* from = static_cast<const uint8_t*>(data);
    if (size == 0) return std::make_shared<const Bytes>();
    if (size < kReusedFrom) return std::make_shared<const Bytes>(from, from + size);
    std::unique_ptr<Bytes> buffer;
    {
        SpareBuffer& spare = spareBuffer();
        std::lock_guard lock(spare.mu);
        buffer = std::move(spare.bytes);
    }
    if (!buffer) buffer = std::make_unique<Bytes>();
    if (buffer->capacity() < size) {
        // Fresh pages: on huge pages a few faults rather than one every 4 KiB.
        buffer->clear();
        buffer->reserve(size);
        driver::preferHugePages(buffer->data(), buffer->capacity());
        buffer->assign(from, from + size);
    } else {
        // Copied over what the buffer held: no fresh pages, and only bytes beyond the last copy's
        // end are cleared first.
        buffer->resize(size);
        copyInParts(buffer->data(), from, size);
    }
    return SharedBytes(buffer.release(), releaseBindCopy);
}

bool holdsSeveralRows(std::span<const uint8_t> buf, ByteOrder order) {
    if (buf.empty() || buf[0] == kRowEnd) return false;
    auto end = rowEnd(buf, 0, order);
    return end && *end < buf.size() && buf[*end] != kRowEnd;
}

namespace {

// What a walk found of the rows it read: whether each held values of the same kinds as the first
// (no NULL among them, every number text a small one), and the longest payload of each value.
struct RowShapes {
    static constexpr size_t kMaxWidth = 64;
    bool alike = true;
    size_t width = 0;  // none read yet while 0
    uint8_t tags[kMaxWidth];
    uint64_t longest[kMaxWidth];

    // Takes in a row of `width` values of these tags and payload sizes.
    void add(const uint8_t* rowTags, const uint64_t* lengths, size_t rowWidth) {
        if (!alike) return;
        if (width == 0) {
            width = rowWidth;
            std::copy_n(rowTags, rowWidth, tags);
            std::copy_n(lengths, rowWidth, longest);
            alike = std::find(tags, tags + width, kNullTag) == tags + width;
            return;
        }
        if (rowWidth != width || !std::equal(rowTags, rowTags + width, tags)) {
            alike = false;
            return;
        }
        for (size_t k = 0; k < width; ++k) longest[k] = std::max(longest[k], lengths[k]);
    }
    void add(const RowShapes& o) {
        if (!o.alike) alike = false;
        if (o.width > 0) add(o.tags, o.longest, o.width);
    }
    static constexpr uint8_t kNullTag = 'N';
};

// Whether a number text packs as a small number (see TaggedRowPacker::packRow). A sign, digits
// and a point at most, with up to 18 digits, always does; a longer text is read as the packing
// reads it.
bool smallNumber(const uint8_t* text, size_t length, Bytes& scratch) {
    size_t digits = 0, points = 0;
    for (size_t i = length > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0; i < length; ++i) {
        if (static_cast<unsigned>(text[i] - '0') <= 9)
            ++digits;
        else if (text[i] == '.')
            ++points;
        else
            return false;
    }
    if (points > 1 || digits == 0) return false;
    if (digits <= 18) return true;
    scratch.clear();
    return driver::appendSmallNumber(scratch, std::string_view(reinterpret_cast<const char*>(text), length));
}

// A batch buffer whose rows are packed when the request asks for them: all at once for an
// ordinary batch, or each bulk-load session's own rows on that session's thread. The walk that
// made it has read every row by the rules of the format, so packing a row cannot fail (a number
// text that does not parse is kept as a failure for the typing, as before).
class TaggedRowPacker final : public driver::RowPacker {
public:
    TaggedRowPacker(std::shared_ptr<BorrowedBuffer> buf, ByteOrder order, RowStartPieces starts, const RowShapes& shapes)
        : m_buf(std::move(buf)), m_order(order), m_starts(std::move(starts)) {
        if (!shapes.alike || shapes.width == 0) return;
        // A text or byte array packs as the host wrote it; a number packs to its own bytes
        // whatever its text's length.
        m_longest.emplace(shapes.width, 0);
        for (size_t k = 0; k < shapes.width; ++k)
            if (textTagType(shapes.tags[k]) != 0) (*m_longest)[k] = shapes.longest[k];
    }

    size_t rowCount() const override { return m_starts.size(); }
    std::optional<std::vector<uint64_t>> longestValues() const override { return m_longest; }

    driver::PackedStore newStore(size_t rows) const override {
        driver::PackedStore store(m_buf->bytes(), m_buf);
        // About forty bytes a value is typical; the guess saves most of the growing. The arena
        // takes the values that are not sent as the host wrote them and what typing the batch
        // converts (a date text becomes four bytes, a decimal text its integer): a quarter of the
        // rows' bytes leaves it room to fill without being moved while it grows.
        const size_t bytes = m_starts.size() == 0 ? 0 : m_buf->bytes().size() / m_starts.size() * rows;
        store.reserve(rows, bytes / 8, bytes / 4);
        return store;
    }

    void packRows(size_t first, size_t step, size_t count, driver::PackedStore& store) const override {
        // A session's rows lie apart in the host's buffer, which no hardware prefetcher follows
        // (rows differ in length): the lines of a row some rows ahead are asked for now.
        constexpr size_t kRowsAhead = 8;
        const std::span<const uint8_t> b = m_buf->bytes();
        const uint8_t* const d = b.data();
        RowStartPieces::Cursor start(m_starts), startAhead(m_starts);
        for (size_t k = 0; k < count; ++k) {
            if (step > 1 && k + kRowsAhead < count) {
                const size_t ahead = first + (k + kRowsAhead) * step;
                const size_t from = startAhead(ahead), to = ahead + 1 < m_starts.size() ? startAhead(ahead + 1) : from + 1;
                for (size_t at = from & ~size_t{63}; at < to; at += 64) __builtin_prefetch(d + at);
            }
            const size_t r = first + k * step;
            const size_t at = start(r);
            packRow(b, at, r + 1 < m_starts.size() ? start(r + 1) : b.size(), store);
        }
    }

    void prefetchRow(size_t r) const override {
        if (r >= m_starts.size()) return;
        const uint8_t* const d = m_buf->bytes().data();
        const size_t from = m_starts.at(r), to = r + 1 < m_starts.size() ? m_starts.at(r + 1) : from + 1;
        for (size_t at = from & ~size_t{63}; at < to; at += 64) __builtin_prefetch(d + at);
    }

    // As packRow reads a row, every check alike, but with each value written where it goes.
    Written writeRow(size_t r, const uint8_t* prefixes, size_t columns, uint8_t* nulls, uint8_t*& out,
                     const uint8_t* end) const override {
        const std::span<const uint8_t> b = m_buf->bytes();
        if (r >= m_starts.size()) return Written::Failed;
        size_t index = m_starts.at(r);
        const size_t limit = r + 1 < m_starts.size() ? m_starts.at(r + 1) : b.size();
        const bool bigEndian = m_order == ByteOrder::BigEndian;
        uint8_t* w = out;
        size_t i = 0;
        for (; b[index] != kRowEnd; ++i) {
            if (i == columns) return Written::Failed;
            const uint8_t tag = b[index];
            const int size = payloadSize(tag, m_order);
            if (size == kUnknownTag) return Written::Failed;
            TaggedPayload p{index + 1, static_cast<size_t>(size)};
            if (size == kLengthPrefixed) {
                if (limit - index <= 9) return Written::Failed;
                uint64_t length;
                std::memcpy(&length, b.data() + index + 1, 8);
                if (bigEndian == (std::endian::native == std::endian::little)) length = std::byteswap(length);
                p = TaggedPayload{index + 9, static_cast<size_t>(length)};
            }
            if (p.offset >= limit || limit - p.offset <= p.length) return Written::Failed;
            const uint8_t* data = b.data() + p.offset;
            const size_t prefix = prefixes[i];
            // Room for a number's bytes (10 at most) and for the widest copy of them.
            uint8_t be[16];
            bool fits = true;
            switch (tag) {
                case 'N': fits = driver::putWireNull(w, end, prefix, 0, nulls, i); break;
                case 'I':
                case 'D':
                    if (bigEndian) {
                        fits = driver::putWireValue(w, end, prefix, data, p.length);
                    } else {
                        putBE(be, readOrdered(data, p.length, m_order), p.length);
                        fits = driver::putWireSmall(w, end, prefix, be, p.length);
                    }
                    break;
                case 'L':
                    if (bigEndian) {
                        fits = driver::putWireValue(w, end, prefix, data, p.length);
                    } else {
                        const auto value = parseLongText(std::string_view(reinterpret_cast<const char*>(data), p.length));
                        if (!value) return Written::Failed;
                        putBE(be, static_cast<uint64_t>(*value), 8);
                        fits = driver::putWireSmall(w, end, prefix, be, 8);
                    }
                    break;
                case 'M': {
                    const std::string_view text(reinterpret_cast<const char*>(data), p.length);
                    if (const auto n = driver::writeSmallNumber(be, text)) {
                        fits = driver::putWireSmall(w, end, prefix, be, *n);
                        break;
                    }
                    const driver::VellamarValue v = driver::ParseVellamarValueNumber(text);
                    if (v.m_err) return Written::Failed;
                    const auto bytes = v.m_abyValue.span();
                    fits = v.m_bPresent ? driver::putWireValue(w, end, prefix, bytes.data(), bytes.size())
                                        : driver::putWireNull(w, end, prefix, v.m_uByteCount, nulls, i);
                    break;
                }
                default: fits = driver::putWireValue(w, end, prefix, data, p.length); break;
            }
            if (!fits) return Written::NoRoom;
            index = p.end();
        }
        if (i != columns) return Written::Failed;
        out = w;
        return Written::Row;
    }

private:
    // Packs the row that starts at `index` and whose bytes end before `limit`. The walk read it
    // whole, but from the host's buffer, which the packing reads again: a host that changed it
    // meanwhile gets a failure for the typing to report, never a read past the row.
    void packRow(std::span<const uint8_t> b, size_t index, size_t limit, driver::PackedStore& store) const {
        const bool bigEndian = m_order == ByteOrder::BigEndian;
        auto changed = [&] {
            store.appendFailure(Error::fromText("The bind values changed while the request read them"));
            store.endRow();
        };
        store.beginRow();
        while (b[index] != kRowEnd) {
            const uint8_t tag = b[index];
            const int size = payloadSize(tag, m_order);
            if (size == kUnknownTag) return changed();
            TaggedPayload p{index + 1, static_cast<size_t>(size)};
            if (size == kLengthPrefixed) {
                if (limit - index <= 9) return changed();
                uint64_t length;
                std::memcpy(&length, b.data() + index + 1, 8);
                if ((m_order == ByteOrder::BigEndian) == (std::endian::native == std::endian::little))
                    length = std::byteswap(length);
                p = TaggedPayload{index + 9, static_cast<size_t>(length)};
            }
            // Room for the payload and a byte after it, the row's end at the least.
            if (p.offset >= limit || limit - p.offset <= p.length) return changed();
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
                                             [&](uint8_t* at) { return driver::writeSmallNumber(at, text); }))
                        store.append(driver::ParseVellamarValueNumber(text));
                    break;
                }
                default: store.appendHost(textTagType(tag), p.offset, p.length); break;
            }
            index = p.end();
        }
        store.endRow();
    }

    std::shared_ptr<BorrowedBuffer> m_buf;
    ByteOrder m_order;
    RowStartPieces m_starts;
    std::optional<std::vector<uint64_t>> m_longest;
};

// How a walk over rows ended: at the first row start at or past the place it was told to stop
// at (not recorded), at the "Z" that ends the list, or at something the walk refuses.
struct WalkEnd {
    enum class Kind { Stopped, Ended, Refused } kind = Kind::Refused;
    size_t at = 0;
};

// Walks the rows of a buffer from the row start `i`, appending where each row starts, as the
// value-by-value walk below reads them but without a call per value. With `shapes`, what it reads
// of each row is also taken in there.
//
// The walk is a chain of loads, each value's place read from the one before. Rows of a batch
// mostly repeat the one before them, so a row is first read as that one was: its tags are then
// only checked, off the chain, and the chain holds just the length of each length-prefixed value.
// A row that reads otherwise is read again value by value, and its shape is kept for the next.
// Where it ends depends on nothing but where it starts.
WalkEnd walkRows(std::span<const uint8_t> b, ByteOrder order, size_t i, size_t stop, size_t maxRows, RowStarts& starts,
                 RowShapes* shapes = nullptr) {
    const uint8_t* d = b.data();
    const size_t n = b.size();
    const bool swapLengths = (order == ByteOrder::BigEndian) == (std::endian::native == std::endian::little);
    // The last row read value by value: its tags and their payload sizes (kLengthPrefixed for a
    // length-prefixed one). None while `width` is 0.
    constexpr size_t kMaxShape = RowShapes::kMaxWidth;
    uint8_t shapeTags[kMaxShape];
    int shapeSizes[kMaxShape];
    uint64_t lengths[kMaxShape];
    Bytes number;
    size_t width = 0;
    // Written through a pointer, so that the position stays in a register.
    size_t rows = starts.size();
    const size_t rowsAtStart = rows;
    starts.resize(std::max(starts.capacity(), rows + 1024));
    uint32_t* out = starts.data();
    auto ended = [&](WalkEnd::Kind kind, size_t at) {
        starts.resize(rows);
        return WalkEnd{kind, at};
    };
    // The length behind a length-prefixed tag at `at`, when the buffer holds it and its payload.
    auto lengthAt = [&](size_t at, uint64_t& length) {
        const size_t left = n - at - 1;
        if (left < 8) return false;
        std::memcpy(&length, d + at + 1, 8);
        if (swapLengths) length = std::byteswap(length);
        if (length > left - 8) return false;
        return !(d[at] == 'L' && !parseLongText(std::string_view(reinterpret_cast<const char*>(d + at + 9), length)));
    };
    for (;;) {
        if (i >= n) return ended(WalkEnd::Kind::Refused, i);
        if (d[i] == kRowEnd) return ended(WalkEnd::Kind::Ended, i);
        if (i >= stop || rows - rowsAtStart == maxRows) return ended(WalkEnd::Kind::Stopped, i);
        if (rows == starts.size()) {
            starts.resize(2 * rows + 1024);
            out = starts.data();
        }
        out[rows++] = static_cast<uint32_t>(i);
        // The chain of loads leaves the prefetcher no time to bring the buffer in.
        __builtin_prefetch(d + i + 1024);
        if (width > 0) {
            size_t j = i;
            size_t k = 0;
            for (; k < width; ++k) {
                if (j >= n || d[j] != shapeTags[k]) break;
                if (shapeSizes[k] != kLengthPrefixed) {
                    const auto size = static_cast<size_t>(shapeSizes[k]);
                    if (n - j - 1 < size) break;
                    j += 1 + size;
                } else {
                    uint64_t length;
                    if (!lengthAt(j, length)) break;
                    lengths[k] = length;
                    if (shapes && shapeTags[k] == 'M' && !smallNumber(d + j + 9, length, number)) shapes->alike = false;
                    j += 9 + length;
                }
            }
            if (k == width && j < n && d[j] == kRowEnd) {
                if (shapes) shapes->add(shapeTags, lengths, width);
                i = j + 1;
                continue;
            }
        }
        width = 0;
        bool shaped = true;
        do {
            const uint8_t tag = d[i];
            const int size = payloadSize(tag, order);
            if (size == kUnknownTag) return ended(WalkEnd::Kind::Refused, i);
            if (width < kMaxShape) {
                shapeTags[width] = tag;
                shapeSizes[width] = size;
                lengths[width] = size == kLengthPrefixed ? 0 : static_cast<uint64_t>(size);
                ++width;
            } else {
                shaped = false;
            }
            if (size != kLengthPrefixed) {
                if (n - i - 1 < static_cast<size_t>(size)) return ended(WalkEnd::Kind::Refused, i);
                i += 1 + static_cast<size_t>(size);
            } else {
                uint64_t length;
                if (!lengthAt(i, length)) return ended(WalkEnd::Kind::Refused, i);
                if (shaped) lengths[width - 1] = length;
                if (shapes && tag == 'M' && !smallNumber(d + i + 9, length, number)) shapes->alike = false;
                i += 9 + length;
            }
            if (i >= n) return ended(WalkEnd::Kind::Refused, i);
        } while (d[i] != kRowEnd);
        if (!shaped) width = 0;
        if (shapes) {
            if (shaped)
                shapes->add(shapeTags, lengths, width);
            else
                shapes->alike = false;
        }
        ++i;
    }
}

// A place in [from, to) where rows seem to start: a few whole rows read from it. Only a guess, as
// a value's bytes can look like rows; nothing when none is found close to `from`.
std::optional<size_t> likelyRowStart(std::span<const uint8_t> b, ByteOrder order, size_t from, size_t to) {
    constexpr size_t kRowsRead = 4;
    constexpr size_t kSearched = size_t{64} << 10;
    RowStarts scratch;
    for (size_t p = from; p < std::min({to, b.size(), from + kSearched}); ++p) {
        if (payloadSize(b[p], order) == kUnknownTag) continue;
        scratch.clear();
        if (walkRows(b, order, p, SIZE_MAX, kRowsRead, scratch).kind == WalkEnd::Kind::Stopped) return p;
    }
    return std::nullopt;
}

// Finds where each row starts in a buffer that reads without a fault: the one pass over a batch
// that the request's thread waits for before the rows are packed. False at anything the
// value-by-value walk would refuse, which then tells why.
//
// A large buffer is read in parts side by side: each part from a place where rows seem to start,
// up to the first row start past its end. A part is taken only from where the walk before it
// lands on one of its row starts, since the walk from there is the same whoever makes it; where
// the walks do not meet, the part is read again from where the one before it landed.
[[gnu::noinline]] bool findRowStarts(std::span<const uint8_t> b, ByteOrder order, RowStartPieces& pieces, RowShapes& shapes) {
    RowStarts& starts = pieces.last();
    constexpr size_t kPartBytes = size_t{4} << 20;
    constexpr size_t kMaxParts = 4;
    const size_t n = b.size();
    const size_t parts = std::min(kMaxParts, n / kPartBytes);
    if (parts <= 1) return walkRows(b, order, 0, SIZE_MAX, SIZE_MAX, starts, &shapes).kind == WalkEnd::Kind::Ended;

    auto bound = [&](size_t p) { return p == parts ? SIZE_MAX : n / parts * p; };
    // What a part found of its first row apart from the rest: a part seldom starts on a row, and
    // what it reads before it meets the walk before it is not a row.
    struct Part {
        RowStarts starts;
        WalkEnd end;
        RowShapes firstShape, shapes;
        bool walked = false;
    };
    std::vector<Part> read(parts);
    auto readPart = [&](size_t p) {
        // A part that cannot be read here is read again from where the walk before it lands.
        try {
            auto from = likelyRowStart(b, order, bound(p), bound(p + 1));
            if (!from) return;
            read[p].starts.reserve((std::min(n, bound(p + 1)) - *from) / 64 + 16);
            Part& part = read[p];
            part.end = walkRows(b, order, *from, bound(p + 1), 1, part.starts, &part.firstShape);
            if (part.end.kind == WalkEnd::Kind::Stopped && part.starts.size() == 1)
                part.end = walkRows(b, order, part.end.at, bound(p + 1), SIZE_MAX, part.starts, &part.shapes);
            read[p].walked = true;
        } catch (const std::bad_alloc&) {
            read[p] = Part{};
        }
    };
    WalkEnd at;
    runSideBySide(parts, [&](size_t p) {
        if (p == 0)
            at = walkRows(b, order, 0, bound(1), SIZE_MAX, starts, &shapes);
        else
            readPart(p);
    });
    for (size_t p = 1; p < parts && at.kind == WalkEnd::Kind::Stopped; ++p) {
        Part& part = read[p];
        auto met = part.walked ? std::lower_bound(part.starts.begin(), part.starts.end(), at.at) : part.starts.end();
        // The rows a part read before the walks meet are not rows, and their values would tell
        // nothing of the batch's: a part that met the walk only after its first row is read
        // again, unless the rows are known not to be alike anyway.
        const bool metEarly = met - part.starts.begin() <= 1;
        if (met != part.starts.end() && *met == at.at && (metEarly || !shapes.alike)) {
            if (met == part.starts.begin()) shapes.add(part.firstShape);
            if (metEarly) shapes.add(part.shapes);
            pieces.add(std::move(part.starts), static_cast<size_t>(met - part.starts.begin()));
            at = part.end;
        } else {
            at = walkRows(b, order, at.at, bound(p + 1), SIZE_MAX, pieces.last(), &shapes);
        }
    }
    return at.kind == WalkEnd::Kind::Ended;
}

}  // namespace

Result<PackedBatch> packBindBatch(std::shared_ptr<BorrowedBuffer> buf, ByteOrder order, LogBits log) {
    const std::span<const uint8_t> b = buf->bytes();
    RowStartPieces starts;
    starts.last().reserve(b.size() / 64);
    size_t rowStart = 0;
    bool atRowStart = true;
    // The values' DEBUG lines, and the text of a refusal, come from the walk.
    Status walked;
    RowShapes shapes;
    if (log.debug() || !findRowStarts(b, order, starts, shapes)) {
        shapes.alike = false;
        starts.clear();
        walked = walkBindRows(
            b, order, log,
            [&](size_t rowNumber, size_t column, uint8_t tag, size_t offset, TaggedPayload p) -> Status {
                if (atRowStart) {
                    rowStart = offset;
                    atRowStart = false;
                }
                // The one value that can be refused beyond the format: a 64-bit integer text.
                if (tag == 'L' && order == ByteOrder::LittleEndian) {
                    const std::string_view s(reinterpret_cast<const char*>(b.data() + p.offset), p.length);
                    if (!parseLongText(s)) return fail(decodeError(notAnInteger(s), rowNumber, column, tag, offset));
                }
                if (log.debug())
                    logMsg("DEBUG", formatText("createRows bind row %v column %v byte offset %v type %v", rowNumber, column, offset, tag));
                return {};
            },
            [&] {
                // A "Z" where a row would start ends the list, so every row has a first value.
                starts.last().push_back(static_cast<uint32_t>(rowStart));
                atRowStart = true;
            });
    }
    if (!walked) return fail(walked.error());
    starts.seal();
    PackedBatch out;
    out.rows = starts.size();
    sqlaccess::Batch batch;
    batch.packed = std::make_shared<const driver::PackedRows>(
        std::make_shared<const TaggedRowPacker>(std::move(buf), order, std::move(starts), shapes));
    out.argument = sqlaccess::Value(std::make_shared<const sqlaccess::Batch>(std::move(batch)));
    return out;
}

Result<PackedBatch> packBindBatch(const SharedBytes& buf, ByteOrder order, LogBits log) {
    return packBindBatch(std::make_shared<BorrowedBuffer>(*buf, buf), order, log);
}

}  // namespace vellamar::capi
