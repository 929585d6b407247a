// A batch buffer's rows as packed rows: where the walk found them handed to the packer, which reads
// them into packed stores, or writes them as data parcels, when the request asks for them.
#include "capi/bind_batch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "capi/bind_batch_internal.hpp"
#include "capi/bindside_log.hpp"
#include "capi/fixed_run.hpp"
#include "common/format.hpp"
#include "driver/core/types.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

namespace {

void putBE(uint8_t* out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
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

    void prefetchRow(size_t r) const override {
        if (r >= m_starts.size()) return;
        const uint8_t* const d = m_buf->bytes().data();
        const auto [from, next] = m_starts.bounds(r, SIZE_MAX);
        const size_t to = next == SIZE_MAX ? from + 1 : next;
        for (size_t at = from & ~size_t{63}; at < to; at += 64) __builtin_prefetch(d + at);
    }

    // As packRow reads a row, every check alike, but with each value written where it goes.
    Written writeRow(size_t r, const uint8_t* prefixes, size_t columns, uint8_t* nulls, uint8_t*& out,
                     const uint8_t* end) const override {
        const std::span<const uint8_t> b = m_buf->bytes();
        if (r >= m_starts.size()) return Written::Failed;
        const auto [start, limit] = m_starts.bounds(r, b.size());
        if (columns == m_columns.size()) {
            Step steps[RowShapes::kMaxWidth];
            stepsOf(prefixes, steps);
            if (const std::optional<Written> written = writeAsWalked<false>(b, start, limit, steps, columns, out, end)) return *written;
        }
        return writeAnyRow(b, start, limit, prefixes, columns, nulls, out, end);
    }

    // As writeRow writes each row, with the rows' framing around it, in one call for the run.
    Written writeParcels(const ParcelRun& run, const uint8_t* base, uint8_t*& w, const uint8_t* end,
                         std::vector<uint32_t>& ends) const override {
        const uint8_t* const prefixes = run.prefixes.data();
        const size_t columns = run.prefixes.size();
        if (columns == m_columns.size() && columns > 0 && run.step > 0 &&
            std::all_of(prefixes, prefixes + columns, [](uint8_t prefix) { return prefix <= 4; }))
            return writeParcelsAsWalked(run, base, w, end, ends);
        // Calls the compiler makes directly, the class being final.
        return driver::writeParcelRun(
            run, base, w, end, ends,
            [&](size_t r, uint8_t* start, uint8_t*& at, const uint8_t* stop) {
                if (size_t(stop - at) > kBytesAhead) __builtin_prefetch(at + kBytesAhead, 1);
                return writeRow(r, prefixes, columns, start + 4, at, stop);
            },
            [&](size_t r) { prefetchRow(r); });
    }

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
    Written writeParcelsAsWalked(const ParcelRun& run, const uint8_t* base, uint8_t*& w, const uint8_t* end,
                                 std::vector<uint32_t>& ends) const {
        constexpr size_t kRowsAhead = 8;
        const std::span<const uint8_t> b = m_buf->bytes();
        const uint8_t* const d = b.data();
        const uint8_t* const prefixes = run.prefixes.data();
        const size_t columns = run.prefixes.size();
        const size_t rows = m_starts.size();
        const size_t width = columns + (run.firstNumber ? 1 : 0);
        const size_t bitmap = (width + 7) / 8;
        Step steps[RowShapes::kMaxWidth];
        stepsOf(prefixes, steps);
        Plan plan;
        planOf(steps, plan);
        // The parcel's header, its bitmap, its number and the values' prefixes.
        const size_t framing = 4 + bitmap + 4 + std::accumulate(prefixes, prefixes + columns, size_t{0}) + kRoomPastValues;
        // The rows are asked for in rising order, each row's end being the next one's start.
        RowStartPieces::Cursor start(m_starts), startAhead(m_starts);
        for (size_t k = 0; k < run.count; ++k) {
            const size_t r = run.first + k * run.step;
            if (r >= rows) return Written::Failed;
            // A row some rows ahead is asked for by the lines of its first bytes, which hold the
            // whole of a row of the usual size; the lines of a longer one follow one another.
            if (k + kRowsAhead < run.count) {
                const size_t ahead = r + kRowsAhead * run.step;
                if (ahead < rows) {
                    const uint8_t* const line = d + startAhead(ahead);
                    __builtin_prefetch(line);
                    __builtin_prefetch(line + 64);
                    __builtin_prefetch(line + 127);
                }
            }
            const size_t from = start(r), limit = r + 1 < rows ? start(r + 1) : b.size();
            uint8_t* const parcel = w;
            uint8_t* at = driver::beginDataParcel(parcel, end, width);
            if (!at) return Written::NoRoom;
            if (size_t(end - at) > kBytesAhead) __builtin_prefetch(at + kBytesAhead, 1);
            std::optional<Written> written;
            if (size_t(end - parcel) >= framing && size_t(end - parcel) - framing >= limit - from)
                written = writeAsWalked<true>(b, from, limit, plan.steps, plan.count, at, end, plan.runs);
            if (!written) {
                written = writeAsWalked<false>(b, from, limit, steps, columns, at, end);
                if (!written) written = writeAnyRow(b, from, limit, prefixes, columns, parcel + 4, at, end);
            }
            if (*written != Written::Row) return *written;
            const std::optional<int32_t> number =
                run.firstNumber ? std::optional<int32_t>(*run.firstNumber + int32_t(k * run.step)) : std::nullopt;
            const size_t length = driver::finishDataParcel(parcel, at, end, number, run.flavor);
            if (length == 0) return Written::NoRoom;
            w = parcel + length;
            ends.push_back(static_cast<uint32_t>(w - base));
        }
        return Written::Row;
    }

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
    void stepsOf(const uint8_t* prefixes, Step* steps) const {
        for (size_t i = 0; i < m_columns.size(); ++i)
            steps[i] = Step{m_columns[i], prefixes[i], static_cast<uint8_t>(prefixes[i] <= 4 ? 8 * (4 - prefixes[i]) : 0)};
    }
    // The steps of a write with the room known: two or more columns side by side whose values are
    // sent as the host wrote them, of a size their column settles and with no prefix, are one
    // step, of a FixedRun in `runs`: its first tag, Read::Run, and its place in `runs` for shift.
    struct Plan {
        Step steps[RowShapes::kMaxWidth];
        size_t count = 0;
        FixedRun runs[RowShapes::kMaxWidth / 2];
    };
    void planOf(const Step* steps, Plan& plan) const {
        auto fixedSize = [](const Step& s) -> size_t {
            if (s.prefix != 0) return 0;
            return s.column.read == Read::AsIs4 ? 4 : s.column.read == Read::AsIs8 ? 8 : 0;
        };
        size_t runs = 0;
        for (size_t i = 0, columns = m_columns.size(); i < columns;) {
            FixedRun run;
            size_t j = i;
            while (j < columns && fixedSize(steps[j]) != 0 && run.add(steps[j].column.tag, fixedSize(steps[j]))) ++j;
            if (j - i < 2) {
                plan.steps[plan.count++] = steps[i++];
                continue;
            }
            plan.runs[runs] = run;
            plan.steps[plan.count++] = Step{Column{run.tags[0], Read::Run}, 0, static_cast<uint8_t>(runs++)};
            i = j;
        }
    }

    // Writes a value the load sends converted from the host's text, behind its `prefix`: a BIGINT
    // given as text ('L' in a little-endian buffer) or a number text ('M'). Nothing for a number
    // text the short reading does not take, which is for the general parser; Failed for a BIGINT
    // text that does not parse. `before` bytes in front of `data` may be read.
    [[gnu::always_inline]] static std::optional<Written> putConverted(uint8_t tag, const uint8_t* data, size_t length, size_t before,
                                                                      size_t prefix, uint8_t*& w, const uint8_t* end) {
        const std::string_view text(reinterpret_cast<const char*>(data), length);
        // Room for a number's bytes (10 at most) and for the widest copy of them.
        uint8_t be[16];
        size_t n = 8;
        if (tag == 'M') {
            const auto small = driver::writeSmallNumber(be, text, before);
            if (!small) return std::nullopt;
            n = *small;
        } else {
            const auto value = parseLongText(text);
            if (!value) return Written::Failed;
            putBE(be, static_cast<uint64_t>(*value), 8);
        }
        return driver::putWireSmall(w, end, prefix, be, n) ? Written::Row : Written::NoRoom;
    }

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
                                         uint8_t*& out, const uint8_t* end, const FixedRun* runs = nullptr) const {
        const uint8_t* const d = b.data();
        const bool swapLengths = (m_order == ByteOrder::BigEndian) == (std::endian::native == std::endian::little);
        uint8_t* w = out;
        uint8_t be[16];
        // Held apart from the packer: a byte written may be any of its members for all the
        // compiler knows, which it would read again after every value otherwise.
        const ByteOrder order = m_order;
        // Each payload ends before `limit`, which leaves the next tag (or the row's end) readable.
        for (size_t i = 0; i < width; ++i) {
            const Step step = steps[i];
            const Column c = step.column;
            if (d[index] != c.tag) return std::nullopt;
            const size_t prefix = step.prefix;
            // A value of `size` bytes behind its prefix, where the room is known: the prefix as the
            // four bytes a big-endian length of `prefix` bytes begins.
            auto putPrefix = [&w, &step](size_t size) {
                const uint32_t word = std::byteswap(static_cast<uint32_t>(uint64_t{size} << step.shift));
                std::memcpy(w, &word, 4);
                w += step.prefix;
            };
            bool fits = true;
            // A value of `n` bytes, as the host wrote it or swapped: each size apart, so that its
            // copy is a move of its size.
            auto fixed = [&]<size_t n, bool swapped>() {
                if (limit - index <= n + 1) return false;
                const uint8_t* value = d + index + 1;
                if constexpr (swapped) {
                    putBE(be, readOrdered(value, n, order), n);
                    value = be;
                }
                if constexpr (kRoomKnown) {
                    // Such a value mostly has none.
                    if (prefix != 0) putPrefix(n);
                    std::memcpy(w, value, n);
                    w += n;
                } else {
                    fits = driver::putWireValue(w, end, prefix, value, n);
                }
                index += n + 1;
                return true;
            };
            switch (c.read) {
                case Read::AsIs4:
                    if (!fixed.template operator()<4, false>()) return Written::Failed;
                    break;
                case Read::Swapped4:
                    if (!fixed.template operator()<4, true>()) return Written::Failed;
                    break;
                case Read::AsIs8:
                    if (!fixed.template operator()<8, false>()) return Written::Failed;
                    break;
                case Read::Swapped8:
                    if (!fixed.template operator()<8, true>()) return Written::Failed;
                    break;
                case Read::Run:
                    // A run that does not read as the rows the walk found is read again value by
                    // value by the caller, each value with its own checks and results.
                    if constexpr (kRoomKnown) {
                        if (!runs[step.shift].write(d, index, limit, w)) return std::nullopt;
                        break;
                    } else {
                        return std::nullopt;
                    }
                default: {
                    if (limit - index <= 9) return Written::Failed;
                    uint64_t length;
                    std::memcpy(&length, d + index + 1, 8);
                    if (swapLengths) length = std::byteswap(length);
                    const size_t offset = index + 9;
                    if (limit - offset <= length) return Written::Failed;
                    const uint8_t* const data = d + offset;
                    if constexpr (kRoomKnown) {
                        if (c.read == Read::Text) {
                            putPrefix(length);
                            copyFewBytes(w, data, length);
                            w += length;
                        } else if (c.read == Read::Number) {
                            // Ten bytes at most, copied whole: the text that gives them takes ten
                            // at least in the host's buffer, its tag and length included.
                            const auto small =
                                driver::writeSmallNumber(be, std::string_view(reinterpret_cast<const char*>(data), length), offset);
                            if (!small) return std::nullopt;
                            putPrefix(*small);
                            std::memcpy(w, be, driver::kMostSmallNumberBytes);
                            w += *small;
                        } else {
                            const auto value = parseLongText(std::string_view(reinterpret_cast<const char*>(data), length));
                            if (!value) return Written::Failed;
                            putPrefix(8);
                            putBE(w, static_cast<uint64_t>(*value), 8);
                            w += 8;
                        }
                    } else if (c.read == Read::Text) {
                        fits = driver::putWireValue(w, end, prefix, data, length);
                    } else {
                        const std::optional<Written> put = putConverted(c.tag, data, length, offset, prefix, w, end);
                        if (!put) return std::nullopt;
                        if (*put == Written::Failed) return Written::Failed;
                        fits = *put == Written::Row;
                    }
                    index = offset + length;
                    break;
                }
            }
            if (!kRoomKnown && !fits) return Written::NoRoom;
        }
        if (d[index] != kRowEnd) return Written::Failed;
        out = w;
        return Written::Row;
    }

    Written writeAnyRow(std::span<const uint8_t> b, size_t index, size_t limit, const uint8_t* prefixes, size_t columns,
                        uint8_t* nulls, uint8_t*& out, const uint8_t* end) const {
        const bool bigEndian = m_order == ByteOrder::BigEndian;
        uint8_t* w = out;
        size_t i = 0;
        for (; b[index] != kRowEnd; ++i) {
            if (i == columns) return Written::Failed;
            const uint8_t tag = b[index];
            const auto read = payloadWithin(b, index, limit);
            if (!read) return Written::Failed;
            const TaggedPayload p = *read;
            const uint8_t* data = b.data() + p.offset;
            const size_t prefix = prefixes[i];
            // Room for a number's bytes (10 at most) and for the widest copy of them.
            uint8_t be[16];
            bool fits = true;
            switch (tag) {
                case 'N':
                    // A NULL in a column without a length prefix takes its type's size, which only
                    // the typing knows: the walk found no NULL there, so the host changed the row.
                    if (prefix == 0) return Written::Failed;
                    fits = driver::putWireNull(w, end, prefix, 0, nulls, i);
                    break;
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
                case 'M': {
                    if (tag == 'L' && bigEndian) {
                        fits = driver::putWireValue(w, end, prefix, data, p.length);
                        break;
                    }
                    if (const std::optional<Written> put = putConverted(tag, data, p.length, p.offset, prefix, w, end)) {
                        if (*put == Written::Failed) return Written::Failed;
                        fits = *put == Written::Row;
                        break;
                    }
                    const driver::VellamarValue v =
                        driver::ParseVellamarValueNumber(std::string_view(reinterpret_cast<const char*>(data), p.length));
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
    void packRow(std::span<const uint8_t> b, size_t index, size_t limit, driver::PackedStore& store) const {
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

    std::shared_ptr<BorrowedBuffer> m_buf;
    ByteOrder m_order;
    RowStartPieces m_starts;
    std::optional<std::vector<uint64_t>> m_longest;
    std::vector<Column> m_columns;  // none unless every row holds the first row's kinds of value
};

void logBindValue(LogBits log, size_t rowNumber, size_t column, uint8_t tag, size_t offset) {
    if (log.debug())
        logMsg("DEBUG", formatText("createRows bind row %v column %v byte offset %v type %v", rowNumber, column, offset, tag));
}

}  // namespace

Result<PackedBatch> packBindBatch(std::shared_ptr<BorrowedBuffer> buf, ByteOrder order, LogBits log) {
    const std::span<const uint8_t> b = buf->bytes();
    RowStartPieces starts;
    starts.last().reserve(b.size() / 64);
    size_t rowStart = 0;
    bool atRowStart = true;
    // The text of a refusal comes from the walk, and the values' DEBUG lines from a walk of their
    // own beside the rows found: every log level finds the rows the same way.
    Status walked;
    RowShapes shapes;
    if (!findRowStarts(b, order, starts, shapes)) {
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
                logBindValue(log, rowNumber, column, tag, offset);
                return {};
            },
            [&] {
                // A "Z" where a row would start ends the list, so every row has a first value.
                starts.last().push_back(static_cast<uint32_t>(rowStart));
                atRowStart = true;
            });
    } else if (log.debug()) {
        (void)walkBindRows(
            b, order, log,
            [&](size_t rowNumber, size_t column, uint8_t tag, size_t offset, TaggedPayload) -> Status {
                logBindValue(log, rowNumber, column, tag, offset);
                return {};
            },
            [] {});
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
