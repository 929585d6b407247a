// A batch's rows written as data parcels straight from the host's buffer, where a load sends them
// without packing them first.
#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "capi/bind_batch_packer.hpp"
#include "driver/values/codecs.hpp"

namespace vellamar::capi {

namespace {

using Written = driver::RowPacker::Written;


// Writes a value the load sends converted from the host's text, behind its `prefix`: a BIGINT
// given as text ('L' in a little-endian buffer) or a number text ('M'). Nothing for a number
// text the short reading does not take, which is for the general parser; Failed for a BIGINT
// text that does not parse. `before` bytes in front of `data` may be read.
[[gnu::always_inline]] inline std::optional<Written> putConverted(uint8_t tag, const uint8_t* data, size_t length, size_t before,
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

}  // namespace

template <bool kRoomKnown, size_t n, bool kSwapped>
inline bool TaggedRowPacker::writeFixed(const uint8_t* d, size_t& index, size_t limit, const Step& step, ByteOrder order,
                                        uint8_t*& w, const uint8_t* end, bool& fits) {
    if (limit - index <= n + 1) return false;
    const uint8_t* value = d + index + 1;
    uint8_t be[n];
    if constexpr (kSwapped) {
        putBE(be, readOrdered(value, n, order), n);
        value = be;
    }
    if constexpr (kRoomKnown) {
        // Such a value mostly has none.
        if (step.prefix != 0) putPrefix(w, step, n);
        std::memcpy(w, value, n);
        w += n;
    } else {
        fits = driver::putWireValue(w, end, step.prefix, value, n);
    }
    index += n + 1;
    return true;
}

template <bool kRoomKnown>
inline std::optional<Written> TaggedRowPacker::writeSized(const uint8_t* d, size_t& index, size_t limit, const Step& step,
                                                          bool swapLengths, uint8_t*& w, const uint8_t* end, bool& fits) {
    const Column c = step.column;
    if (limit - index <= 9) return Written::Failed;
    uint64_t length;
    std::memcpy(&length, d + index + 1, 8);
    if (swapLengths) length = std::byteswap(length);
    const size_t offset = index + 9;
    if (limit - offset <= length) return Written::Failed;
    const uint8_t* const data = d + offset;
    if constexpr (kRoomKnown) {
        if (c.read == Read::Text) {
            putPrefix(w, step, length);
            copyFewBytes(w, data, length);
            w += length;
        } else if (c.read == Read::Number) {
            // Ten bytes at most, copied whole: the text that gives them takes ten at least in the
            // host's buffer, its tag and length included.
            uint8_t be[16];
            const auto small = driver::writeSmallNumber(be, std::string_view(reinterpret_cast<const char*>(data), length), offset);
            if (!small) return std::nullopt;
            putPrefix(w, step, *small);
            std::memcpy(w, be, driver::kMostSmallNumberBytes);
            w += *small;
        } else {
            const auto value = parseLongText(std::string_view(reinterpret_cast<const char*>(data), length));
            if (!value) return Written::Failed;
            putPrefix(w, step, 8);
            putBE(w, static_cast<uint64_t>(*value), 8);
            w += 8;
        }
    } else if (c.read == Read::Text) {
        fits = driver::putWireValue(w, end, step.prefix, data, length);
    } else {
        const std::optional<Written> put = putConverted(c.tag, data, length, offset, step.prefix, w, end);
        if (!put) return std::nullopt;
        if (*put == Written::Failed) return Written::Failed;
        fits = *put == Written::Row;
    }
    index = offset + length;
    return Written::Row;
}

template <bool kRoomKnown>
std::optional<Written> TaggedRowPacker::writeAsWalked(std::span<const uint8_t> b, size_t index, size_t limit, const Step* steps,
                                                      size_t width, uint8_t*& out, const uint8_t* end, const FixedRun* runs) const {
    const uint8_t* const d = b.data();
    const bool swapLengths = (m_order == ByteOrder::BigEndian) == (std::endian::native == std::endian::little);
    uint8_t* w = out;
    // Held apart from the packer: a byte written may be any of its members for all the
    // compiler knows, which it would read again after every value otherwise.
    const ByteOrder order = m_order;
    // Each payload ends before `limit`, which leaves the next tag (or the row's end) readable.
    for (size_t i = 0; i < width; ++i) {
        const Step step = steps[i];
        const Column c = step.column;
        if (d[index] != c.tag) return std::nullopt;
        bool fits = true;
        switch (c.read) {
            case Read::AsIs4:
                if (!writeFixed<kRoomKnown, 4, false>(d, index, limit, step, order, w, end, fits)) return Written::Failed;
                break;
            case Read::Swapped4:
                if (!writeFixed<kRoomKnown, 4, true>(d, index, limit, step, order, w, end, fits)) return Written::Failed;
                break;
            case Read::AsIs8:
                if (!writeFixed<kRoomKnown, 8, false>(d, index, limit, step, order, w, end, fits)) return Written::Failed;
                break;
            case Read::Swapped8:
                if (!writeFixed<kRoomKnown, 8, true>(d, index, limit, step, order, w, end, fits)) return Written::Failed;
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
            default:
                if (const std::optional<Written> took = writeSized<kRoomKnown>(d, index, limit, step, swapLengths, w, end, fits);
                    took != Written::Row)
                    return took;
                break;
        }
        if (!kRoomKnown && !fits) return Written::NoRoom;
    }
    if (d[index] != kRowEnd) return Written::Failed;
    out = w;
    return Written::Row;
}

inline Written TaggedRowPacker::writeAnyRow(std::span<const uint8_t> b, size_t index, size_t limit, const uint8_t* prefixes,
                                     size_t columns, uint8_t* nulls, uint8_t*& out, const uint8_t* end) const {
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

Written TaggedRowPacker::writeRow(size_t r, const uint8_t* prefixes, size_t columns, uint8_t* nulls, uint8_t*& out,
                                  const uint8_t* end) const {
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

Written TaggedRowPacker::writeParcels(const ParcelRun& run, const uint8_t* base, uint8_t*& w, const uint8_t* end,
                                      std::vector<uint32_t>& ends) const {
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

inline void TaggedRowPacker::stepsOf(const uint8_t* prefixes, Step* steps) const {
    for (size_t i = 0; i < m_columns.size(); ++i)
        steps[i] = Step{m_columns[i], prefixes[i], static_cast<uint8_t>(prefixes[i] <= 4 ? 8 * (4 - prefixes[i]) : 0)};
}

inline void TaggedRowPacker::planOf(const Step* steps, Plan& plan) const {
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

inline Written TaggedRowPacker::writeParcelsAsWalked(const ParcelRun& run, const uint8_t* base, uint8_t*& w, const uint8_t* end,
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

}  // namespace vellamar::capi
