// The packer of a batch buffer's rows, which the walk found: each row read where the host's buffer
// holds it, into packed stores (bind_batch_pack.cpp) or as data parcels (bind_batch_write.cpp).
// The members marked inline are defined in the file that calls them, in line in their loops.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capi/bind_batch.hpp"
#include "capi/bind_batch_internal.hpp"
#include "capi/fixed_run.hpp"
#include "capi/tagged_values.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

inline void putBE(uint8_t* out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// A batch buffer whose rows are packed when the request asks for them: all at once for an
// ordinary batch, or each bulk-load session's own rows on that session's thread. The walk that
// made it has read every row by the rules of the format, so packing a row cannot fail (a number
// text that does not parse is kept as a failure for the typing, as before).
class TaggedRowPacker final : public driver::RowPacker {
public:
    TaggedRowPacker(std::shared_ptr<BorrowedBuffer> buf, ByteOrder order, RowStartPieces starts, const RowShapes& shapes);

    size_t rowCount() const override { return m_starts.size(); }
    std::optional<std::vector<uint64_t>> longestValues() const override { return m_longest; }

    driver::PackedStore newStore(size_t rows) const override;

    void packRows(size_t first, size_t step, size_t count, driver::PackedStore& store) const override;

    void prefetchRow(size_t r) const override {
        if (r >= m_starts.size()) return;
        const uint8_t* const d = m_buf->bytes().data();
        const auto [from, next] = m_starts.bounds(r, SIZE_MAX);
        const size_t to = next == SIZE_MAX ? from + 1 : next;
        for (size_t at = from & ~size_t{63}; at < to; at += 64) __builtin_prefetch(d + at);
    }

    // As packRow reads a row, every check alike, but with each value written where it goes.
    Written writeRow(size_t r, const uint8_t* prefixes, size_t columns, uint8_t* nulls, uint8_t*& out,
                     const uint8_t* end) const override;

    // As writeRow writes each row, with the rows' framing around it, in one call for the run.
    Written writeParcels(const ParcelRun& run, const uint8_t* base, uint8_t*& w, const uint8_t* end,
                         std::vector<uint32_t>& ends) const override;

private:
    // The lines the rows are about to be written to are asked for too: a message that has not
    // been written for a while has them out of the cache, and a row takes about one.
    static constexpr size_t kBytesAhead = 1024;
    // Room past a row's values that a write with the room known may touch: a prefix is written as
    // four bytes whatever its own size.
    static constexpr size_t kRoomPastValues = 4;

    // writeParcels for rows whose columns the walk settled, each given a prefix of four bytes at
    // most. The writes and their order are writeParcelRun's; a row with room for its bytes in the
    // host's buffer and every byte its parcel adds to them is written without asking each value
    // whether it fits, and only a row short of that room, or one that reads otherwise than its
    // columns, is written as writeRow writes it.
    inline Written writeParcelsAsWalked(const ParcelRun& run, const uint8_t* base, uint8_t*& w, const uint8_t* end,
                                 std::vector<uint32_t>& ends) const;

    // How a column's values are read in every row of a batch whose rows are all alike; Run stands
    // for the columns of a FixedRun in a Plan.
    enum class Read : uint8_t { AsIs4, AsIs8, Swapped4, Swapped8, LongText, Number, Text, Run };
    struct Column {
        uint8_t tag = 0;
        Read read = Read::Text;
    };
    // A column as a write of rows reads it: with its prefix, and where that is four bytes at most,
    // the shift that puts a length of its size at the top of four bytes.
    struct Step {
        Column column;
        uint8_t prefix = 0;
        uint8_t shift = 0;
    };
    inline void stepsOf(const uint8_t* prefixes, Step* steps) const;
    // The steps of a write with the room known: two or more columns side by side whose values are
    // sent as the host wrote them, of a size their column settles and with no prefix, are one
    // step, of a FixedRun in `runs`: its first tag, Read::Run, and its place in `runs` for shift.
    struct Plan {
        Step steps[RowShapes::kMaxWidth];
        size_t count = 0;
        FixedRun runs[RowShapes::kMaxWidth / 2];
    };
    inline void planOf(const Step* steps, Plan& plan) const;


    // The row that starts at `index` written as its columns read in the rows the walk found: the
    // same bytes and checks as writeAnyRow, with each value's reading settled by its column.
    // Nothing, with no byte of `nulls` touched, when a value reads otherwise (a tag the host
    // changed, or a number text for the general parser): writeAnyRow writes the row then.
    //
    // With `kRoomKnown`, the caller has seen to room for the row's own bytes in the host's buffer,
    // each value's prefix and kRoomPastValues more (see writeParcels): no value can take more than
    // its bytes there and its prefix, so no value asks whether it fits. A prefix is then written as
    // four bytes at once, and a converted value where it goes; what such a write leaves past the
    // value is written over by what follows it, or lies past the parcels.
    template <bool kRoomKnown>
    std::optional<Written> writeAsWalked(std::span<const uint8_t> b, size_t index, size_t limit, const Step* steps, size_t width,
                                         uint8_t*& out, const uint8_t* end, const FixedRun* runs = nullptr) const;

    // The steps of writeAsWalked, each in line in it. A value's prefix where the room is known:
    // the four bytes a big-endian length of `step.prefix` bytes begins.
    [[gnu::always_inline]] static void putPrefix(uint8_t*& w, const Step& step, size_t size) {
        const uint32_t word = std::byteswap(static_cast<uint32_t>(uint64_t{size} << step.shift));
        std::memcpy(w, &word, 4);
        w += step.prefix;
    }
    // A value of `n` bytes, as the host wrote it or swapped: each size apart, so that its copy is
    // a move of its size. False when the row holds no such value.
    template <bool kRoomKnown, size_t n, bool kSwapped>
    [[gnu::always_inline]] static inline bool writeFixed(const uint8_t* d, size_t& index, size_t limit, const Step& step,
                                                         ByteOrder order, uint8_t*& w, const uint8_t* end, bool& fits);
    // A length-prefixed value: Row when written, Failed when the row holds no such value, nothing
    // when it reads otherwise than its column.
    template <bool kRoomKnown>
    [[gnu::always_inline]] static inline std::optional<Written> writeSized(const uint8_t* d, size_t& index, size_t limit,
                                                                           const Step& step, bool swapLengths, uint8_t*& w,
                                                                           const uint8_t* end, bool& fits);

    inline Written writeAnyRow(std::span<const uint8_t> b, size_t index, size_t limit, const uint8_t* prefixes, size_t columns,
                        uint8_t* nulls, uint8_t*& out, const uint8_t* end) const;

    // The payload of the value whose tag is at `index`, in a row whose bytes end before `limit`:
    // nothing for an unknown tag, or a payload that leaves no byte after it (the row's end at the
    // least) before `limit`. The walk read the row whole, but from the host's buffer, which is read
    // again here: a host that changed it meanwhile gets nothing, never a read past the row.
    std::optional<TaggedPayload> payloadWithin(std::span<const uint8_t> b, size_t index, size_t limit) const {
        const int size = payloadSize(b[index], m_order);
        if (size == kUnknownTag) return std::nullopt;
        TaggedPayload p{index + 1, static_cast<size_t>(size)};
        if (size == kLengthPrefixed) {
            if (limit - index <= 9) return std::nullopt;
            uint64_t length;
            std::memcpy(&length, b.data() + index + 1, 8);
            if ((m_order == ByteOrder::BigEndian) == (std::endian::native == std::endian::little)) length = std::byteswap(length);
            p = TaggedPayload{index + 9, static_cast<size_t>(length)};
        }
        if (p.offset >= limit || limit - p.offset <= p.length) return std::nullopt;
        return p;
    }

    // Packs the row that starts at `index` and whose bytes end before `limit`; a row the host
    // changed since the walk read it becomes a failure for the typing to report.
    inline void packRow(std::span<const uint8_t> b, size_t index, size_t limit, driver::PackedStore& store) const;

    std::shared_ptr<BorrowedBuffer> m_buf;
    ByteOrder m_order;
    RowStartPieces m_starts;
    std::optional<std::vector<uint64_t>> m_longest;
    std::vector<Column> m_columns;  // none unless every row holds the first row's kinds of value
};

}  // namespace vellamar::capi
