// The values of a batch as small records over the bytes that hold them: the host's bind buffer
// where a value travels as the host wrote it, an arena for the rest. A batch of a million rows
// thus costs a few allocations, not several per value.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

struct PackedValue {
    uint32_t offset = 0;  // into the host's bytes or the arena
    uint32_t size = 0;    // bytes of a present value; the wire size of a NULL
    uint16_t type = 0;    // cooked data type; 0 for a NULL that has no type yet
    uint8_t scale = 0;
    uint8_t flags = 0;

    static constexpr uint8_t kPresent = 1, kInArena = 2;
    bool present() const { return (flags & kPresent) != 0; }
};

// From this size on an array comes straight from the system, and goes back to a few kept for the
// next batch; smaller ones come from the heap.
inline constexpr size_t kLargeArrayBytes = size_t{1} << 20;

// An allocator for the store's large arrays: from 1 MiB on they come straight from the system,
// marked for huge pages where the system grants them on request, so that filling millions of
// values does not take a page fault every 4 KiB.
template <typename T>
struct LargeArrayAllocator {
    using value_type = T;
    LargeArrayAllocator() = default;
    template <typename U>
    LargeArrayAllocator(const LargeArrayAllocator<U>&) {}
    T* allocate(size_t n);
    void deallocate(T* p, size_t n) noexcept;
    template <typename U>
    bool operator==(const LargeArrayAllocator<U>&) const {
        return true;
    }
};

// The same for arrays that are written before they are read: growing one leaves the new elements
// as they come, rather than clearing megabytes that are written over at once.
template <typename T>
struct LargeScratchAllocator : LargeArrayAllocator<T> {
    LargeScratchAllocator() = default;
    template <typename U>
    LargeScratchAllocator(const LargeScratchAllocator<U>&) {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};

// Asks the system for huge pages over the whole 2 MiB stretches of an anonymous mapping that have
// not been touched yet; where it does not grant them, nothing changes.
void preferHugePages(void* p, size_t bytes) noexcept;
void* allocateLargeArray(size_t bytes);
void deallocateLargeArray(void* p, size_t bytes) noexcept;
// Gives back a large array of `bytes` bytes that a smart pointer holds.
struct LargeArrayRelease {
    size_t bytes = 0;
    void operator()(void* p) const noexcept { deallocateLargeArray(p, bytes); }
};

template <typename T>
T* LargeArrayAllocator<T>::allocate(size_t n) {
    return static_cast<T*>(allocateLargeArray(n * sizeof(T)));
}
template <typename T>
void LargeArrayAllocator<T>::deallocate(T* p, size_t n) noexcept {
    deallocateLargeArray(p, n * sizeof(T));
}

class PackedStore {
public:
    PackedStore() = default;
    explicit PackedStore(SharedBytes host)
        : m_host(host ? std::span<const uint8_t>(*host) : std::span<const uint8_t>()), m_hostKeep(std::move(host)) {}
    // Over host bytes that `keep` keeps valid, or, with no `keep`, that the caller keeps valid for
    // as long as the store and its copies are used.
    PackedStore(std::span<const uint8_t> host, std::shared_ptr<const void> keep) : m_host(host), m_hostKeep(std::move(keep)) {}

    size_t rowCount() const { return m_rowStarts.empty() ? 0 : m_rowStarts.size() - 1; }
    size_t valueCount() const { return m_values.size(); }
    size_t rowLength(size_t r) const { return m_rowStarts[r + 1] - m_rowStarts[r]; }
    PackedValue& at(size_t r, size_t i) { return m_values[m_rowStarts[r] + i]; }
    const PackedValue& at(size_t r, size_t i) const { return m_values[m_rowStarts[r] + i]; }
    std::span<const PackedValue> row(size_t r) const { return {m_values.data() + m_rowStarts[r], rowLength(r)}; }
    size_t valueIndex(size_t r, size_t i) const { return m_rowStarts[r] + i; }

    // Inline: a bulk load asks for every value of every row it sends.
    std::span<const uint8_t> bytes(const PackedValue& p) const {
        if (!p.present() || p.size == 0) return {};
        const uint8_t* base = (p.flags & PackedValue::kInArena) ? m_arena.data() : m_host.data();
        return {base + p.offset, p.size};
    }
    // The value as a typed value that borrows its bytes: valid while this store lives and until
    // the next `store` or `append` adds to the arena.
    VellamarValue view(const PackedValue& p) const;
    // Puts a typed value into a slot: bytes that lie in this store stay where they are, others
    // are copied into the arena. Fails, leaving the slot as it was, when the arena has no room
    // for them.
    [[nodiscard]] Status store(PackedValue& slot, const VellamarValue& v);

    // Building, row by row.
    void beginRow() {
        if (m_rowStarts.empty()) m_rowStarts.push_back(0);
    }
    void endRow() { m_rowStarts.push_back(static_cast<uint32_t>(m_values.size())); }
    // Inline: a batch appends most of its values this way.
    void appendHost(uint16_t type, size_t offset, size_t size) {
        m_values.push_back(PackedValue{static_cast<uint32_t>(offset), static_cast<uint32_t>(size), type, 0, PackedValue::kPresent});
    }
    // A value whose bytes the arena has no room for is appended as a failure.
    void appendArena(uint16_t type, uint8_t scale, std::span<const uint8_t> bytes);
    void appendNull() { m_values.push_back(PackedValue{}); }
    // A value whose bytes, at most `most` of them, `write(uint8_t* at)` puts straight into the
    // arena, giving how many (std::optional<size_t>). False, with nothing appended, when it
    // gives nothing; a value the arena has no room for is appended as a failure.
    template <typename Write>
    bool appendWritten(uint16_t type, size_t most, Write write) {
        const size_t at = m_arena.size();
        if (most > kMostArenaBytes - at) {
            appendFailure(arenaFull());
            return true;
        }
        m_arena.resize(at + most);
        const std::optional<size_t> n = write(m_arena.data() + at);
        m_arena.resize(at + (n ? *n : 0));
        if (!n) return false;
        m_values.push_back(PackedValue{static_cast<uint32_t>(at), static_cast<uint32_t>(*n), type, 0,
                                       static_cast<uint8_t>(PackedValue::kPresent | PackedValue::kInArena)});
        return true;
    }
    // Several values over bytes copied into the arena once: appendArenaBytes gives where the
    // bytes begin in it (nothing when it has no room for them), appendInArena adds a value of
    // `size` bytes at an offset into the arena.
    std::optional<uint32_t> appendArenaBytes(std::span<const uint8_t> bytes) { return arenaOffset(bytes); }
    void appendInArena(uint16_t type, uint32_t offset, uint32_t size) {
        m_values.push_back(PackedValue{offset, size, type, 0, static_cast<uint8_t>(PackedValue::kPresent | PackedValue::kInArena)});
    }
    void append(const VellamarValue& v);
    // A value that could not be read; the typing of the batch reports it where it meets it.
    void appendFailure(Error err);
    const Error* failure(size_t valueIndex) const;
    bool hasFailures() const { return !m_failures.empty(); }
    // The failure of the lowest value index, or nothing.
    const Error* firstFailure() const { return m_failures.empty() ? nullptr : &m_failures.begin()->second; }
    // Empties the store and keeps its room, for the next rows over the same host's bytes.
    void clear() {
        m_rowStarts.clear();
        m_values.clear();
        m_arena.clear();
        m_failures.clear();
    }
    void reserve(size_t rows, size_t values, size_t arenaBytes = 0) {
        m_rowStarts.reserve(rows + 1);
        m_values.reserve(values);
        m_arena.reserve(arenaBytes);
    }

    // A row that indexes like a row of typed values (`rows[r][i]`), for callers that look at a
    // few values.
    struct RowView {
        const PackedStore* store;
        size_t r;
        VellamarValue operator[](size_t i) const { return store->view(store->at(r, i)); }
        size_t size() const { return store->rowLength(r); }
    };
    RowView operator[](size_t r) const { return RowView{this, r}; }
    size_t size() const { return rowCount(); }
    struct RowIterator {
        const PackedStore* store;
        size_t r;
        RowView operator*() const { return RowView{store, r}; }
        RowIterator& operator++() {
            ++r;
            return *this;
        }
        bool operator!=(const RowIterator& o) const { return r != o.r; }
    };
    RowIterator begin() const { return {this, 0}; }
    RowIterator end() const { return {this, rowCount()}; }

    // The most bytes the arena holds: a value's place in it is a 32-bit offset.
    static constexpr uint64_t kMostArenaBytes = UINT32_MAX;
    // Why a value could not be stored past that.
    static Error arenaFull();

private:
    std::optional<uint32_t> arenaOffset(std::span<const uint8_t> bytes);

    std::span<const uint8_t> m_host;
    std::shared_ptr<const void> m_hostKeep;
    // Written before it is read: growing it clears nothing.
    std::vector<uint8_t, LargeScratchAllocator<uint8_t>> m_arena;
    std::vector<PackedValue, LargeArrayAllocator<PackedValue>> m_values;
    std::vector<uint32_t, LargeArrayAllocator<uint32_t>> m_rowStarts;
    std::map<size_t, Error> m_failures;  // by value index
};

// Rows of a host's batch that are packed when asked for. The exported interface reads the host's
// buffer through once when the request is made (refusing what it cannot read) and packs its rows
// later: all of them for an ordinary batch, or each bulk-load session's own rows on that
// session's thread.
class RowPacker {
public:
    virtual ~RowPacker() = default;
    virtual size_t rowCount() const = 0;
    // An empty store over the host's bytes, with room for about `rows` rows.
    virtual PackedStore newStore(size_t rows) const = 0;
    // Appends `count` rows to a store that newStore made: row `first` (from 0) and every `step`-th
    // row after it. Several threads may pack rows at once, each into a store of its own.
    virtual void packRows(size_t first, size_t step, size_t count, PackedStore& into) const = 0;
    // When the reading of the rows found every row to hold values of the kinds the first row
    // holds, each packing as the first row's does (no NULL, no number text for the general
    // parser): for each value, the most bytes it takes packed in any row where that depends on
    // the row (texts and byte arrays), and 0 where it takes what it takes in the first row.
    // Nothing when not known.
    virtual std::optional<std::vector<uint64_t>> longestValues() const { return std::nullopt; }

    // What writeRow came to.
    enum class Written : uint8_t { Row, NoRoom, Failed };
    // Writes row `r` (from 0) as a bulk load sends it, without packing it first: each value with
    // the bytes packRows gives it, behind a big-endian length prefix of `prefixes[i]` bytes (0, 2
    // or 4) for the column it stands in; a NULL as zeros, as many as its prefix or else as its
    // wire size, with its bit set in `nulls` (value i's is 0x80 >> i % 8 in byte i / 8), which the
    // caller has cleared. Writes from `w` on and never at or past `end`, and leaves `w` after what
    // it wrote. Failed for a row that packs with a failure or with other than `columns` values.
    // Several threads may write rows at once.
    virtual Written writeRow(size_t r, const uint8_t* prefixes, size_t columns, uint8_t* nulls, uint8_t*& w,
                             const uint8_t* end) const;
    // Asks for the bytes of row `r`, which writeRow is about to be asked for.
    virtual void prefetchRow(size_t) const {}

    // Rows written as a bulk load's data parcels one after another: `count` rows, row `first` and
    // every `step`-th row after it, each value as writeRow writes it behind its column's prefix.
    struct ParcelRun {
        size_t first = 0;
        size_t step = 1;
        size_t count = 0;
        std::span<const uint8_t> prefixes;  // by column
        std::optional<int32_t> firstNumber;  // the first row's number, each next row's `step` on; none: unnumbered
        uint16_t flavor = 0;                 // the parcels' flavor
    };
    // Writes the run's parcels from `w` on, never at or past `end`, leaving `w` after the last
    // one written, and appends where each ends (counted from `base`) to `ends`. Row when every row
    // was written; NoRoom or Failed (as writeRow tells) at the first row that was not. One call a
    // run: a load writes millions of rows.
    virtual Written writeParcels(const ParcelRun& run, const uint8_t* base, uint8_t*& w, const uint8_t* end,
                                 std::vector<uint32_t>& ends) const;
};

// Writes a value of `size` bytes at `w` behind its big-endian `prefix`-byte length, or a NULL of
// the wire size `size` (see RowPacker::writeRow); false when it would not end before `end`.
// Inline in the loop over a row's values: a bulk load writes millions of them.
[[gnu::always_inline]] inline bool putWireValue(uint8_t*& w, const uint8_t* end, size_t prefix, const uint8_t* bytes, size_t size) {
    if (size_t(end - w) < prefix + size) return false;
    switch (prefix) {
        case 0: break;
        case 2:
            w[0] = static_cast<uint8_t>(size >> 8);
            w[1] = static_cast<uint8_t>(size);
            w += 2;
            break;
        default:
            for (size_t i = prefix; i-- > 0;) *w++ = static_cast<uint8_t>(i < sizeof(size) ? size >> (8 * i) : 0);
    }
    copyFewBytes(w, bytes, size);
    w += size;
    return true;
}
// The same for a value of at most 16 bytes that the caller converted into a buffer of 16.
[[gnu::always_inline]] inline bool putWireSmall(uint8_t*& w, const uint8_t* end, size_t prefix, const uint8_t (&bytes)[16], size_t size) {
    return putWireValue(w, end, prefix, bytes, size < 16 ? size : 16);
}
[[gnu::always_inline]] inline bool putWireNull(uint8_t*& w, const uint8_t* end, size_t prefix, size_t size, uint8_t* nulls, size_t i) {
    const size_t zeros = prefix > 0 ? prefix : size;
    if (size_t(end - w) < zeros) return false;
    nulls[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    std::memset(w, 0, zeros);
    w += zeros;
    return true;
}

// A data parcel's framing: the short header first, with the NULL bitmap of a row of `width`
// values (its number included) cleared behind it. Where the values begin, or nothing when that
// would not end before `end`.
[[gnu::always_inline]] inline uint8_t* beginDataParcel(uint8_t* start, const uint8_t* end, size_t width) {
    const size_t bitmap = width == 0 ? 1 : (width + 7) / 8;
    if (size_t(end - start) < 4 + bitmap) return nullptr;
    uint8_t* const bits = start + 4;
    // A row of up to seven values (and its number) has a bitmap of one byte: cleared without a call.
    if (bitmap == 1)
        bits[0] = 0;
    else
        std::memset(bits, 0, bitmap);
    return bits + bitmap;
}
// The long header in front of a parcel of `length` bytes that outgrew the short one.
size_t putLongDataHeader(uint8_t* start, const uint8_t* w, const uint8_t* end, size_t length, uint16_t flavor);
// Ends the parcel at `start` whose values end at `w`: the row's number, then its header in front.
// Its length, or 0 when it would not end before `end`.
[[gnu::always_inline]] inline size_t finishDataParcel(uint8_t* start, uint8_t* w, const uint8_t* end,
                                                      std::optional<int32_t> number, uint16_t flavor) {
    if (number) {
        if (end - w < 4) return 0;
        const auto n = static_cast<uint32_t>(*number);
        w[0] = static_cast<uint8_t>(n >> 24);
        w[1] = static_cast<uint8_t>(n >> 16);
        w[2] = static_cast<uint8_t>(n >> 8);
        w[3] = static_cast<uint8_t>(n);
        w += 4;
    }
    const size_t length = size_t(w - start);
    if (length > 0xFFFF) return putLongDataHeader(start, w, end, length, flavor);
    // Stored at once: a load ends a parcel for every row it sends.
    const uint32_t header = uint32_t{static_cast<uint16_t>(flavor & 0x7FFF)} << 16 | static_cast<uint32_t>(length);
    const uint8_t bytes[4] = {static_cast<uint8_t>(header >> 24), static_cast<uint8_t>(header >> 16), static_cast<uint8_t>(header >> 8),
                              static_cast<uint8_t>(header)};
    std::memcpy(start, bytes, 4);
    return length;
}

// The walk of RowPacker::writeParcels over a run, for a packer's own `writeRow(r, start, at, end)`
// (Written; `start` the parcel's, `at` where its values go, moved past them) and its
// `prefetchRow(r)`, both called directly: a load writes millions of rows.
template <typename WriteRow, typename PrefetchRow>
[[gnu::always_inline]] inline RowPacker::Written writeParcelRun(const RowPacker::ParcelRun& run, const uint8_t* base, uint8_t*& w,
                                                                const uint8_t* end, std::vector<uint32_t>& ends,
                                                                WriteRow writeRow, PrefetchRow prefetchRow) {
    // A session's rows lie apart in the host's buffer, which no hardware prefetcher follows (rows
    // differ in length): the lines of a row some rows ahead are asked for now.
    constexpr size_t kRowsAhead = 8;
    const size_t width = run.prefixes.size() + (run.firstNumber ? 1 : 0);
    for (size_t k = 0; k < run.count; ++k) {
        if (k + kRowsAhead < run.count) prefetchRow(run.first + (k + kRowsAhead) * run.step);
        uint8_t* const start = w;
        uint8_t* at = beginDataParcel(start, end, width);
        if (!at) return RowPacker::Written::NoRoom;
        if (const RowPacker::Written written = writeRow(run.first + k * run.step, start, at, end); written != RowPacker::Written::Row)
            return written;
        const std::optional<int32_t> number =
            run.firstNumber ? std::optional<int32_t>(*run.firstNumber + int32_t(k * run.step)) : std::nullopt;
        const size_t length = finishDataParcel(start, at, end, number, run.flavor);
        if (length == 0) return RowPacker::Written::NoRoom;
        w = start + length;
        ends.push_back(static_cast<uint32_t>(w - base));
    }
    return RowPacker::Written::Row;
}

// Rows of bound values from the exported interface, carried through the SQL-access layer in a
// batch argument: packed already, or packed when asked for.
class PackedRows final : public sqlaccess::OpaqueValue {
public:
    explicit PackedRows(PackedStore rows) : m_store(std::move(rows)) {}
    explicit PackedRows(std::shared_ptr<const RowPacker> packer) : m_packer(std::move(packer)) {}
    std::string_view typeName() const override { return "PackedRows"; }
    std::string text() const override;

    // The rows, for the one request the argument was made for: typing them changes them in
    // place, and a batch of millions of values is not copied for it. A second take finds the
    // rows already gone.
    PackedStore take() const;
    // The rows left in place, for a caller that may hand the request on to one that takes them
    // (a bulk load whose TRY falls back to an ordinary batch).
    PackedStore copy() const;
    // What packs the rows when they are not packed yet (and not taken): a bulk load packs each
    // session's rows with it, leaving the rows in place.
    const RowPacker* packer() const { return m_packer.get(); }

private:
    PackedStore packAll() const;

    mutable PackedStore m_store;
    mutable std::shared_ptr<const RowPacker> m_packer;
};

// The wire bytes of a NUMBER given as decimal text, as ParseVellamarValueNumber makes them,
// without a big-number library for texts of up to 18 digits; nothing for any other text.
bool appendSmallNumber(Bytes& out, std::string_view text);
// The same bytes written at `out`, which has room for kMostSmallNumberBytes: how many, or nothing
// for a text that is not such a number.
inline constexpr size_t kMostSmallNumberBytes = 10;
std::optional<size_t> writeSmallNumber(uint8_t* out, std::string_view text);
// The same for a text in front of which `before` bytes may be read: a text of up to 16 characters
// past its sign is then read eight characters at once, as a bulk load reads a number text in
// every row. Its size comes back as a plain one, kNotSmallNumber for a text that is not such a
// number: an optional comes back from a call through memory, its flag stored as a byte and read
// again as part of a word, which the processor cannot forward and waits out.
inline constexpr size_t kNotSmallNumber = SIZE_MAX;
size_t smallNumberBytes(uint8_t* out, std::string_view text, size_t before);
// The same without vector instructions, as a processor without SSE2 runs it.
size_t smallNumberBytesPortable(uint8_t* out, std::string_view text, size_t before);
inline std::optional<size_t> writeSmallNumber(uint8_t* out, std::string_view text, size_t before) {
    const size_t n = smallNumberBytes(out, text, before);
    return n == kNotSmallNumber ? std::nullopt : std::optional<size_t>(n);
}

// Whether each byte of `t`, characters with the bits of '0' taken off them, held a digit or a
// point, with the high bit of each point's byte set in `points`: eight characters at once.
inline bool digitsOrPoints(uint64_t t, uint64_t& points) {
    constexpr uint64_t k01 = 0x0101010101010101, k7F = 0x7F * k01, k80 = 0x80 * k01;
    // A digit is now 0 to 9 and a point 0x1E.
    const uint64_t notDigit = (((t & k7F) + 0x76 * k01) | t) & k80;
    const uint64_t u = t ^ (0x1E * k01);
    const uint64_t point = ~(((u & k7F) + k7F) | u) & k80;
    points = point;
    return notDigit == point;
}
// The same for the first `n` (at most 8) characters of `w`, as they lie in memory.
inline bool digitsAndPoints(uint64_t w, size_t n, uint64_t& points) {
    const uint64_t keep = n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    // The characters past the text count as digits.
    return digitsOrPoints((w ^ 0x3030303030303030) & keep, points);
}

}  // namespace vellamar::driver
