// The walk over a batch buffer that finds where its rows start and what shapes they have, before
// any row is packed.
#include "capi/bind_batch_internal.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "capi/bind_batch.hpp"
#include "common/side_by_side.hpp"
#include "driver/core/vector_lanes.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

namespace {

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

}  // namespace

bool holdsSeveralRows(std::span<const uint8_t> buf, ByteOrder order) {
    if (buf.empty() || buf[0] == kRowEnd) return false;
    auto end = rowEnd(buf, 0, order);
    return end && *end < buf.size() && buf[*end] != kRowEnd;
}

namespace {

// Whether a number text packs as a small number (see TaggedRowPacker::packRow), read a character
// at a time, with `scratch` for a text of more than 18 digits.
[[gnu::noinline]] bool smallNumberText(const uint8_t* text, size_t length, Bytes& scratch) {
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

// The same, in line in the walk over rows, which asks it of every number text: a sign, digits and
// a point at most, with up to 18 digits, always packs so; a longer text is read as the packing
// reads it. `readable` bytes from `text` on may be read.
template <bool kVector = driver::kSse2>
[[gnu::always_inline]] inline bool smallNumber(const uint8_t* text, size_t length, size_t readable, Bytes& scratch) {
    const size_t sign = length > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if constexpr (kVector) {
#if defined(__SSE2__)
        // Up to 16 characters past the sign compared at once, where the buffer holds them: a few
        // instructions where words of eight take dozens, in every row.
        if (const size_t body = length - sign; body - 1 < 16 && readable - sign >= 16) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + sign));
            // A byte past ASCII compares as negative, below '0'.
            const __m128i digit =
                _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
            const __m128i point = _mm_cmpeq_epi8(c, _mm_set1_epi8('.'));
            const auto inText = static_cast<unsigned>((1u << body) - 1);
            const unsigned points = static_cast<unsigned>(_mm_movemask_epi8(point)) & inText;
            const unsigned read = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, point))) & inText;
            // One point at most, and a digit besides.
            return read == inText && (points & (points - 1)) == 0 && body > (points != 0 ? 1u : 0u);
        }
#endif
    } else if constexpr (std::endian::native == std::endian::little) {
        // Up to 16 characters past the sign read as two words, where the buffer holds them.
        const size_t body = length - sign;
        if (body - 1 < 16 && readable - sign >= 16) {
            uint64_t lo, hi;
            std::memcpy(&lo, text + sign, 8);
            std::memcpy(&hi, text + sign + 8, 8);
            uint64_t low = 0, high = 0;
            if (!driver::digitsAndPoints(lo, body, low) || (body > 8 && !driver::digitsAndPoints(hi, body - 8, high))) return false;
            // One point at most, and a digit besides.
            const uint64_t points = low | high;
            return (points & (points - 1)) == 0 && !(low && high) && body > (points != 0 ? 1u : 0u);
        }
    }
    return smallNumberText(text, length, scratch);
}

}  // namespace

bool walkSmallNumber(const uint8_t* text, size_t length, size_t readable) {
    Bytes scratch;
    return smallNumber(text, length, readable, scratch);
}

bool walkSmallNumberPortable(const uint8_t* text, size_t length, size_t readable) {
    Bytes scratch;
    return smallNumber<false>(text, length, readable, scratch);
}

namespace {

// How a walk over rows ended: at the first row start at or past the place it was told to stop
// at (not recorded), at the "Z" that ends the list, or at something the walk refuses.
struct WalkEnd {
    enum class Kind { Stopped, Ended, Refused } kind = Kind::Refused;
    size_t at = 0;
};

// The steps of walkRowsAs, each in line in it. The length behind a length-prefixed tag at `at`,
// when the buffer holds it and its payload.
template <bool kSwapLengths>
[[gnu::always_inline]] inline bool lengthAt(const uint8_t* d, size_t n, size_t at, uint64_t& length) {
    const size_t left = n - at - 1;
    if (left < 8) return false;
    std::memcpy(&length, d + at + 1, 8);
    if constexpr (kSwapLengths) length = std::byteswap(length);
    if (length > left - 8) return false;
    return !(d[at] == 'L' && !parseLongText(std::string_view(reinterpret_cast<const char*>(d + at + 9), length)));
}

// The row that starts at `i` read as the last row read value by value (`width` values of
// `shapeTags` with payloads of `shapeSizes`): true, with `end` past its "Z", when it reads so.
//
// Each value is taken only with a byte past it, where the next tag or the row's end lies, so that
// every byte the loop reads lies within the buffer (`i` does, as the row's first). A row that ends
// exactly at the buffer's end is read again value by value, which refuses it as before.
template <bool kShapes, bool kSwapLengths>
[[gnu::always_inline]] inline bool readAsShape(const uint8_t* d, size_t n, size_t i, const uint8_t* shapeTags,
                                               const int* shapeSizes, size_t width, RowShapes* shapes, Bytes& number,
                                               size_t& end) {
    size_t j = i;
    size_t k = 0;
    for (; k < width; ++k) {
        const uint8_t tag = shapeTags[k];
        if (d[j] != tag) break;
        const int size = shapeSizes[k];
        if (size != kLengthPrefixed) {
            if (n - j - 1 <= static_cast<size_t>(size)) break;
            j += 1 + static_cast<size_t>(size);
        } else {
            const size_t left = n - j - 1;
            if (left <= 8) break;
            uint64_t length;
            std::memcpy(&length, d + j + 1, 8);
            if constexpr (kSwapLengths) length = std::byteswap(length);
            if (length >= left - 8) break;
            const uint8_t* const text = d + j + 9;
            if (tag == 'L' && !parseLongText(std::string_view(reinterpret_cast<const char*>(text), length))) break;
            // Taken in at once: a value of a fixed size is as long as in the row before.
            // A row that breaks off after it is read again value by value, and taken in
            // then with the same lengths, or found unlike the rows before.
            if constexpr (kShapes) {
                shapes->longest[k] = std::max(shapes->longest[k], length);
                if (tag == 'M' && !smallNumber(text, length, left - 8, number)) shapes->alike = false;
            }
            j += 9 + length;
        }
    }
    if (k != width || d[j] != kRowEnd) return false;
    end = j + 1;
    return true;
}

// The row that starts at `i` read value by value, its shape kept in `shapeTags`, `shapeSizes`
// and `lengths` for the rows after it (`width` 0 when it has more values than a shape holds):
// true with `i` past its "Z", or false with `i` where the walk refuses the buffer.
template <bool kShapes, bool kSwapLengths>
[[gnu::always_inline]] inline bool readValueByValue(const uint8_t* d, size_t n, ByteOrder order, size_t& i, uint8_t* shapeTags,
                                                    int* shapeSizes, uint64_t* lengths, size_t& width, RowShapes* shapes,
                                                    Bytes& number) {
    constexpr size_t kMaxShape = RowShapes::kMaxWidth;
    width = 0;
    bool shaped = true;
    do {
        const uint8_t tag = d[i];
        const int size = payloadSize(tag, order);
        if (size == kUnknownTag) return false;
        if (width < kMaxShape) {
            shapeTags[width] = tag;
            shapeSizes[width] = size;
            lengths[width] = size == kLengthPrefixed ? 0 : static_cast<uint64_t>(size);
            ++width;
        } else {
            shaped = false;
        }
        if (size != kLengthPrefixed) {
            if (n - i - 1 < static_cast<size_t>(size)) return false;
            i += 1 + static_cast<size_t>(size);
        } else {
            uint64_t length;
            if (!lengthAt<kSwapLengths>(d, n, i, length)) return false;
            if (shaped) lengths[width - 1] = length;
            if constexpr (kShapes)
                if (tag == 'M' && !smallNumber(d + i + 9, length, n - i - 9, number)) shapes->alike = false;
            i += 9 + length;
        }
        if (i >= n) return false;
    } while (d[i] != kRowEnd);
    if (!shaped) width = 0;
    if constexpr (kShapes) {
        if (shaped)
            shapes->add(shapeTags, lengths, width);
        else
            shapes->alike = false;
    }
    ++i;
    return true;
}

// Walks the rows of a buffer from the row start `i`, appending where each row starts, as the
// value-by-value walk (walkBindRows) reads them but without a call per value. With `shapes`, what
// it reads of each row is also taken in there.
//
// The walk is a chain of loads, each value's place read from the one before. Rows of a batch
// mostly repeat the one before them, so a row is first read as that one was: its tags are then
// only checked, off the chain, and the chain holds just the length of each length-prefixed value.
// A row that reads otherwise is read again value by value, and its shape is kept for the next.
// Where it ends depends on nothing but where it starts.
//
// Whether `shapes` is given and whether lengths are swapped are settled once for the walk rather
// than asked of every value: a batch walks millions of them.
template <bool kShapes, bool kSwapLengths>
WalkEnd walkRowsAs(std::span<const uint8_t> b, ByteOrder order, size_t i, size_t stop, size_t maxRows, RowStarts& starts,
                   RowShapes* shapes) {
    const uint8_t* d = b.data();
    const size_t n = b.size();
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
    // The row count the walk stops at, and the room for starts: both held here, where the row's
    // checks read them without going back to memory.
    const size_t rowsEnd = maxRows > SIZE_MAX - rows ? SIZE_MAX : rows + maxRows;
    starts.resize(std::max(starts.capacity(), rows + 1024));
    uint32_t* out = starts.data();
    size_t room = starts.size();
    auto ended = [&](WalkEnd::Kind kind, size_t at) {
        starts.resize(rows);
        return WalkEnd{kind, at};
    };
    for (;;) {
        if (i >= n) return ended(WalkEnd::Kind::Refused, i);
        if (d[i] == kRowEnd) return ended(WalkEnd::Kind::Ended, i);
        if (i >= stop || rows == rowsEnd) return ended(WalkEnd::Kind::Stopped, i);
        if (rows == room) {
            starts.resize(2 * rows + 1024);
            out = starts.data();
            room = starts.size();
        }
        out[rows++] = static_cast<uint32_t>(i);
        // The chain of loads leaves the prefetcher no time to bring the buffer in.
        __builtin_prefetch(d + i + 1024);
        if (width > 0 && readAsShape<kShapes, kSwapLengths>(d, n, i, shapeTags, shapeSizes, width, shapes, number, i)) continue;
        if (!readValueByValue<kShapes, kSwapLengths>(d, n, order, i, shapeTags, shapeSizes, lengths, width, shapes, number))
            return ended(WalkEnd::Kind::Refused, i);
    }
}

WalkEnd walkRows(std::span<const uint8_t> b, ByteOrder order, size_t i, size_t stop, size_t maxRows, RowStarts& starts,
                 RowShapes* shapes = nullptr) {
    const bool swap = (order == ByteOrder::BigEndian) == (std::endian::native == std::endian::little);
    if (shapes) {
        return swap ? walkRowsAs<true, true>(b, order, i, stop, maxRows, starts, shapes)
                    : walkRowsAs<true, false>(b, order, i, stop, maxRows, starts, shapes);
    }
    return swap ? walkRowsAs<false, true>(b, order, i, stop, maxRows, starts, shapes)
                : walkRowsAs<false, false>(b, order, i, stop, maxRows, starts, shapes);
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

}  // namespace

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

}  // namespace vellamar::capi
