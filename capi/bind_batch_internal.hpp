// What the files of a batch buffer's reading share: where its rows start, as the walk finds them
// and the packer reads them, and the shapes of the rows the walk found.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "capi/tagged_values.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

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
    // Where row `r` starts, and where the row after it does (`last` for the last row): one look
    // for both, as a row read alone needs them.
    std::pair<size_t, size_t> bounds(size_t r, size_t last) const {
        size_t piece = 0, before = 0;
        while (r >= m_ends[piece]) before = m_ends[piece++];
        const Piece& p = m_pieces[piece];
        const size_t at = r - before + p.skip;
        if (r + 1 < m_ends[piece]) return {p.starts[at], p.starts[at + 1]};
        return {p.starts[at], r + 1 < size() ? this->at(r + 1) : last};
    }

    // Reads the starts of rows asked for in rising order: a look into the piece of the row
    // before, which holds it but at the first row of a further piece. A load asks for a few of
    // them a row.
    class Cursor {
    public:
        explicit Cursor(const RowStartPieces& s) : m_s(&s) {
            if (!s.m_ends.empty()) enter();
        }
        [[gnu::always_inline]] size_t operator()(size_t r) {
            if (r >= m_end) [[unlikely]]
                moveTo(r);
            return m_starts[r - m_before];
        }

    private:
        [[gnu::noinline]] void moveTo(size_t r) {
            while (r >= m_s->m_ends[m_piece]) ++m_piece;
            enter();
        }
        void enter() {
            const Piece& piece = m_s->m_pieces[m_piece];
            m_before = m_piece == 0 ? 0 : m_s->m_ends[m_piece - 1];
            m_end = m_s->m_ends[m_piece];
            m_starts = piece.starts.data() + piece.skip;
        }
        const RowStartPieces* m_s;
        size_t m_piece = 0;
        size_t m_before = 0;  // the rows of the pieces before this one
        size_t m_end = 0;     // the rows up to the end of this one
        const uint32_t* m_starts = nullptr;
    };

private:
    struct Piece {
        RowStarts starts;
        size_t skip = 0;
    };
    std::vector<Piece> m_pieces;
    std::vector<size_t> m_ends;
};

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

// Finds where each row starts in a buffer that reads without a fault: the one pass over a batch
// that the request's thread waits for before the rows are packed. False at anything the
// value-by-value walk would refuse, which then tells why.
bool findRowStarts(std::span<const uint8_t> b, ByteOrder order, RowStartPieces& pieces, RowShapes& shapes);

// Whether the walk takes a number text of `length` bytes for one that packs as a small number,
// `readable` bytes from `text` on being readable; and the same without vector instructions, as a
// processor without SSE2 asks it.
bool walkSmallNumber(const uint8_t* text, size_t length, size_t readable);
bool walkSmallNumberPortable(const uint8_t* text, size_t length, size_t readable);

}  // namespace vellamar::capi
