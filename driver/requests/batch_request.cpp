#include "driver/requests/batch_request.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/batch_segments.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/values/data_files.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"
#include "driver/values/bind_row.hpp"

namespace vellamar::driver {

namespace {

constexpr size_t kShortParcelHeader = 4;
constexpr size_t kLongParcelHeader = 8;
constexpr size_t kMaxShortParcel = 65535;
// The response-size parcel that closes every Start request: its 4-byte limit.
constexpr uint64_t kResponseSizeParcel = kShortParcelHeader + 4;

uint64_t parcelSize(uint64_t body) {
    return body + (body + kShortParcelHeader > kMaxShortParcel ? kLongParcelHeader : kShortParcelHeader);
}

// What a Start request holds besides its data parcels: header, options, text, the description
// of the values and the response size.
uint64_t fixedRequestSize(const VellamarRows& rows, const std::vector<bindMetadata>& metadata) {
    const Bytes options = rows.composeOptionsParcel(rows.con().m_config, rows.m_bProcessingBatchRequest, rows.m_bWantBigRows);
    uint64_t n = kMessageHeaderSize + parcelSize(options.size()) + parcelSize(rows.m_sNativeSQL.size()) + kResponseSizeParcel;
    if (rows.m_bSendSIP)
        n += rows.composeStatementInfoParcel(metadata).size() + kShortParcelHeader;
    else
        n += rows.composeDataInfoParcel(metadata).size();
    return n;
}

uint64_t roomForRows(const VellamarRows& rows, const std::vector<bindMetadata>& metadata) {
    const uint64_t fixed = fixedRequestSize(rows, metadata);
    const uint64_t limit = rows.m_uRequestLimit;
    return limit > fixed ? limit - fixed : 0;
}

bool wasInterrupted(const VellamarRows& rows, const Context* ctx) { return (ctx && ctx->done()) || rows.m_bAbortSent; }

std::optional<Error> contextErr(const Context* ctx) { return ctx ? ctx->err() : std::nullopt; }

// The per-row texts that VELLAMAR_GET_ERRORS returns for the request's text.
void savePerRowErrors(VellamarRows& rows, uint64_t rowCount) {
    auto& c = rows.con();
    std::vector<std::string> texts;
    const size_t entries = rows.m_batchStatementErrorMap.size();
    for (auto it = rows.m_batchStatementErrorMap.lower_bound(1);
         it != rows.m_batchStatementErrorMap.end() && it->first <= rowCount; ++it) {
        const uint64_t s = it->first;
        const batchStatementError& e = it->second;
        if (e.m_uErrorCode == 529) {
            texts.push_back(makeDriverErrorCode(&c, std::nullopt, 529,
                                                formatText("Batch request failed to execute %v of %v batched statements. Batched "
                                                         "statement %v failed to execute because of Vellamar SQL Driver error "
                                                         "%v, %v",
                                                         entries, rowCount, s, 529, e.m_sErrorMsg))
                                .text());
        } else {
            texts.push_back(formatError(std::nullopt,
                                        formatText("[Version %v] [Session %v] [Vellamar Database] [Error %v] %v", versionNumber(),
                                                 c.m_uSessionNumber, e.m_uErrorCode,
                                                 formatText("Batch request failed to execute %v of %v batched statements. "
                                                          "Batched statement %v failed to execute because of Vellamar Database "
                                                          "error %v, %v",
                                                          entries, rowCount, s, e.m_uErrorCode, e.m_sErrorMsg)))
                                .text());
        }
    }
    c.m_mapRequestToErrors[rows.m_sNativeSQL] = std::move(texts);
}

}  // namespace

namespace {

uint64_t prefixOrNullSize(uint16_t type, bool present, uint64_t nullSize) {
    const int prefix = dataTypeInfo(type).prefixByteCount;
    if (!present) return prefix > 0 ? static_cast<uint64_t>(prefix) : nullSize;
    return static_cast<uint64_t>(std::max(prefix, 0));
}

// Cuts rows into segments one row at a time: where a segment ends depends only on the rows
// before the cut and the row that makes it.
class SegmentCutter {
public:
    explicit SegmentCutter(uint64_t room) : m_room(room) {}
    // Takes in row r, whose data parcel takes `size` bytes: the cut it makes, before it (r) or
    // after it (r + 1), or -1.
    int64_t add(int64_t r, uint64_t size) {
        m_running += size;
        if (r > 0 && m_running > m_room && m_last != r) {
            m_running = size;
            return m_last = r;
        }
        if (r % kMaxRowsPerSegment == kMaxRowsPerSegment - 1) {
            m_running = 0;
            return m_last = r + 1;
        }
        return -1;
    }

private:
    uint64_t m_room;
    uint64_t m_running = 0;
    int64_t m_last = 0;
};

// The boundaries for rows whose data parcel sizes `sizeOf` gives.
template <typename SizeOf>
std::vector<int64_t> segmentBoundaries(int64_t count, uint64_t room, SizeOf sizeOf) {
    std::vector<int64_t> boundaries{0};
    SegmentCutter cutter(room);
    for (int64_t r = 0; r < count; ++r)
        if (const int64_t cut = cutter.add(r, sizeOf(static_cast<size_t>(r))); cut >= 0) boundaries.push_back(cut);
    if (boundaries.back() != count) boundaries.push_back(count);
    return boundaries;
}

// A column's length prefix, looked up again only when the column's type changes from the row
// before: a batch's values are read a column at a time for every row.
class PrefixCache {
public:
    int prefix(size_t column, uint16_t type) {
        if (column >= m_types.size()) widen(column + 1);
        if (m_types[column] != type) {
            m_types[column] = type;
            m_prefixes[column] = dataTypeInfo(type).prefixByteCount;
        }
        return m_prefixes[column];
    }

    // The first `n` columns' types and prefixes as they stand, the cache widened to hold them:
    // valid until a lookup of a column of another type, which changes only that column's.
    struct Columns {
        PrefixCache* cache;
        const uint32_t* types;
        const int* prefixes;

        // Column `i`'s prefix for a value of `type`: one comparison when the column had that type before.
        int prefix(size_t i, uint16_t type) const { return types[i] == type ? prefixes[i] : cache->prefix(i, type); }
    };
    Columns columns(size_t n) {
        if (m_types.size() < n) widen(n);
        return {this, m_types.data(), m_prefixes.data()};
    }

    // The body of a row's data parcel: the NULL bitmap, then each value with its length prefix
    // (a NULL's zeros where it has no prefix).
    uint64_t body(std::span<const PackedValue> row) {
        const size_t n = row.size();
        const Columns known = columns(n);
        uint64_t body = n == 0 ? 1 : (n + 7) / 8;
        for (size_t i = 0; i < n; ++i) {
            const PackedValue& v = row[i];
            const int prefix = known.prefix(i, v.type);
            if (!v.present())
                body += prefix > 0 ? static_cast<uint64_t>(prefix) : v.size;
            else
                body += static_cast<uint64_t>(std::max(prefix, 0)) + v.size;
        }
        return body;
    }

private:
    void widen(size_t columns) {
        m_types.resize(columns, kNoType);
        m_prefixes.resize(columns, 0);
    }

    static constexpr uint32_t kNoType = UINT32_MAX;
    std::vector<uint32_t> m_types;
    std::vector<int> m_prefixes;
};

void putBE(uint8_t* at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

uint8_t* putParcelHeader(uint8_t* at, uint16_t flavor, uint64_t body) {
    if (body + kShortParcelHeader > kMaxShortParcel) {
        putBE(at, static_cast<uint16_t>(flavor | kLongHeaderBit), 2);
        putBE(at + 2, 0, 2);
        putBE(at + 4, static_cast<uint32_t>(body + kLongParcelHeader), 4);
        return at + kLongParcelHeader;
    }
    putBE(at, static_cast<uint16_t>(flavor & 0x7FFF), 2);
    putBE(at + 2, static_cast<uint16_t>(body + kShortParcelHeader), 2);
    return at + kShortParcelHeader;
}

// The Start message of each segment of a batch, written straight from the packed rows into one
// buffer that every segment reuses: the bytes are those that buildStartMessage makes of the same
// rows as values, without a value or a parcel of its own per row.
class SegmentMessages {
public:
    // Whether the request's segments go this way: an ordinary request of the SQL partition,
    // without a trace of each parcel written.
    static bool apply(const VellamarRows& rows) {
        const std::string& partition = rows.con().m_params.M_sPartition;
        return !rows.hasTrace() && !rows.m_bReceiveOnly && !rows.m_bSendOnly && !iequals(partition, "RUSHFILL") &&
               !iequals(partition, "MONITOR") && !iequals(partition, "EXPORT");
    }

    // For segments of another description: the parcels before the rows are written anew.
    void describeAnew() { m_head.clear(); }

    // `bodies`, when given, holds the parcel body of each row from `first` to `end` as
    // PrefixCache::body gives it of these rows in `store`.
    Result<const Bytes*> build(VellamarRows& rows, const PackedStore& store, size_t first, size_t end,
                               const std::vector<bindMetadata>& metadata, const uint64_t* bodies = nullptr) {
        auto& c = rows.con();
        if (m_head.empty()) composeHead(rows, metadata);
        if (rows.m_bProcessingBatchRequest) c.m_nRushFillCurrentRow = 0;
        const bool multipart = rows.m_bUseLOB;
        // The rows' parcel bodies first, from the values' records alone; then every byte once.
        if (!bodies) {
            m_bodies.clear();
            for (size_t r = first; r < end; ++r) m_bodies.push_back(m_prefixes.body(store.row(r)));
            bodies = m_bodies.data();
        }
        uint64_t size = kMessageHeaderSize + m_head.size() + kResponseSizeParcel;
        for (size_t r = first; r < end; ++r) size += parcelSize(bodies[r - first]) + (multipart ? kShortParcelHeader : 0);
        m_message.resize(size);
        uint8_t* at = m_message.data() + kMessageHeaderSize;
        std::memcpy(at, m_head.data(), m_head.size());
        at += m_head.size();
        const uint16_t flavor = multipart ? rqflavor::PCLMULTIPARTINDICDATA : rqflavor::PCLINDICDATA;
        for (size_t r = first; r < end; ++r) {
            const auto row = store.row(r);
            at = putParcelHeader(at, flavor, bodies[r - first]);
            // The bitmap cleared, and the bit of each NULL set as the values are written: most
            // rows have none.
            uint8_t* const nulls = at;
            const size_t bitmap = row.empty() ? 1 : (row.size() + 7) / 8;
            if (bitmap == 1)
                nulls[0] = 0;
            else
                std::memset(nulls, 0, bitmap);
            at += bitmap;
            // The row's columns looked up once, so that a value whose type its column had in the
            // row before takes its prefix with one comparison.
            const size_t width = row.size();
            const PrefixCache::Columns known = m_prefixes.columns(width);
            for (size_t i = 0; i < width; ++i) {
                const PackedValue& v = row[i];
                const int prefix = known.prefix(i, v.type);
                if (!v.present()) {
                    nulls[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
                    const size_t zeros = prefix > 0 ? static_cast<size_t>(prefix) : v.size;
                    std::memset(at, 0, zeros);
                    at += zeros;
                    continue;
                }
                switch (prefix) {
                    case 1: *at++ = static_cast<uint8_t>(v.size); break;
                    case 2:
                        at[0] = static_cast<uint8_t>(v.size >> 8);
                        at[1] = static_cast<uint8_t>(v.size);
                        at += 2;
                        break;
                    case 8:
                        putBE(at, v.size, 8);
                        at += 8;
                        break;
                    default: break;
                }
                const auto bytes = store.bytes(v);
                copyFewBytes(at, bytes.data(), bytes.size());
                at += bytes.size();
            }
            if (multipart) at = putParcelHeader(at, rqflavor::PCLENDMULTIPARTINDICDATA, 0);
        }
        at = putParcelHeader(at, multipart && rows.m_byLOBSelect != 'I' ? rqflavor::PCLBIGKEEPRESP : rqflavor::PCLBIGRESP, 4);
        putBE(at, rows.m_uResponseLimit, 4);
        if (auto st = c.makeMessageInPlace(msgclass::Request, msgkind::Start, kNextRequestNumber, m_message); !st)
            return fail(st.error());
        return &m_message;
    }

private:
    // The parcels before the rows: the same for every segment of the batch.
    void composeHead(const VellamarRows& rows, const std::vector<bindMetadata>& metadata) {
        auto add = [&](uint16_t flavor, std::span<const uint8_t> body) {
            const Bytes parcel = makeParcelEx(false, flavor, {body});
            m_head.insert(m_head.end(), parcel.begin(), parcel.end());
        };
        add(rqflavor::PCLOPTIONS,
            rows.composeOptionsParcel(rows.con().m_config, rows.m_bProcessingBatchRequest, rows.m_bWantBigRows));
        if (rows.m_bSendRunStartupParcel)
            add(rqflavor::PCLRUNSTARTUP, {});
        else
            add(rqflavor::PCLINDICREQ, asBytes(rows.m_sNativeSQL));
        if (rows.m_bSendSIP) {
            const Bytes info = rows.composeStatementInfoParcel(metadata);
            m_head.insert(m_head.end(), info.begin(), info.end());
            add(rqflavor::PCLSTATEMENTINFOEND, {});
        } else {
            const Bytes info = rows.composeDataInfoParcel(metadata);
            m_head.insert(m_head.end(), info.begin(), info.end());
        }
    }

    Bytes m_head;
    Bytes m_message;
    std::vector<uint64_t> m_bodies;
    PrefixCache m_prefixes;
};

}  // namespace

uint64_t dataParcelSize(std::span<const VellamarValue> row, bool multipart) {
    uint64_t body = row.empty() ? 1 : (row.size() + 7) / 8;
    for (const auto& v : row) {
        body += prefixOrNullSize(v.m_uCookedDataType, v.m_bPresent, v.m_uByteCount);
        if (v.m_bPresent) body += v.m_abyValue.size();
    }
    return parcelSize(body) + (multipart ? kShortParcelHeader : 0);
}

uint64_t dataParcelSize(std::span<const PackedValue> row, bool multipart) {
    uint64_t body = row.empty() ? 1 : (row.size() + 7) / 8;
    for (const auto& v : row) {
        body += prefixOrNullSize(v.type, v.present(), v.size);
        if (v.present()) body += v.size;
    }
    return parcelSize(body) + (multipart ? kShortParcelHeader : 0);
}

std::vector<int64_t> calculateBatchSegmentSizes(std::span<const std::vector<VellamarValue>> rows, uint64_t room,
                                                bool multipart) {
    return segmentBoundaries(static_cast<int64_t>(rows.size()), room,
                             [&](size_t r) { return dataParcelSize(rows[r], multipart); });
}

std::vector<int64_t> calculateBatchSegmentSizes(const PackedStore& rows, uint64_t room, bool multipart) {
    return segmentBoundaries(static_cast<int64_t>(rows.rowCount()), room,
                             [&](size_t r) { return dataParcelSize(rows.row(r), multipart); });
}

namespace {

// Sends a batch's rows a segment at a time, each from `sendSegment(first, end)`, which sends
// the segment that starts at row `first` and sets where it ends; keeps the per-row error texts for
// VELLAMAR_GET_ERRORS.
template <typename SendSegment, typename SegmentCount>
Status executeSegments(VellamarRows& rows, const Context* ctx, uint64_t rowCount, SendSegment sendSegment,
                       SegmentCount segmentCount) {
    auto& c = rows.con();
    const bool debug = rows.hasDebug();
    const bool ansi = c.isAnsiMode();
    auto unexecuted = [&](uint64_t s1, uint64_t s2, const std::optional<Error>& base) {
        return rows.generateBatchErrors(&c, rows.m_bTryRushFill, s1, s2, base);
    };
    std::optional<Error> requestErr;
    for (uint64_t first = 0, k = 0, end = 0; first < rowCount; first = end, ++k) {
        rows.m_uBatchSegmentStartRow = first;
        std::optional<Error> e;
        end = first;
        if (auto st = sendSegment(first, end); !st) e = st.error();
        if (end <= first) end = rowCount;  // a segment that could not even be cut ends the batch
        if (!e) {
            if (rows.m_bAbortSent && end < rowCount) {
                const uint64_t from = rows.m_bCommitRequest ? end + 1 : 1;
                requestErr = unexecuted(from, rowCount, makeInterruptError(&c, contextErr(ctx), true));
                break;
            }
            continue;
        }
        const bool done = ctx && ctx->done();
        if (debug)
            debugLog(formatText("Batch request failed while executing segment %v of %v before row %v (m_bTryRushFill = %v, "
                              "isAnsiMode = %v, m_bCommitRequest = %v, wasInterrupted = %v & m_bAbortSent = %v).",
                              k + 1, segmentCount(), first + 1, rows.m_bTryRushFill, ansi, rows.m_bCommitRequest, done,
                              rows.m_bAbortSent));
        if (done && rows.m_bAbortSent && ansi) {
            requestErr = unexecuted(1, rowCount, e);
            break;
        }
        if (!ansi && !rows.m_bCommitRequest) {
            // The failure rolled the whole transaction back: no row of the batch stays.
            requestErr = unexecuted(1, rowCount, e);
            break;
        }
        if (!wasInterrupted(rows, ctx)) {
            requestErr = unexecuted(first + 1, end, e);
            continue;
        }
        if (debug) debugLog(formatText("Interrupted while processing batch segment starting at row %v", first + 1));
        requestErr = unexecuted(first + 1, rowCount, e);
        break;
    }
    savePerRowErrors(rows, rowCount);
    return statusOf(requestErr);
}

// Rows packed at a time while a segment is cut: those past the cut are packed again for the next.
constexpr size_t kRowsPackedAtOnce = 256;

}  // namespace

Status executeBatchRequest(VellamarRows& rows, const Context* ctx, const BoundBatch& batch) {
    rows.m_bProcessingBatchRequest = true;
    const auto boundaries = calculateBatchSegmentSizes(batch.rows, roomForRows(rows, batch.metadata), rows.m_bUseLOB);
    std::optional<SegmentMessages> messages;
    if (SegmentMessages::apply(rows)) messages.emplace();
    std::vector<std::vector<VellamarValue>> segment;
    size_t k = 0;
    auto send = [&](uint64_t first, uint64_t& end) -> Status {
        end = static_cast<uint64_t>(boundaries[++k]);
        if (messages) {
            auto message = messages->build(rows, batch.rows, first, end, batch.metadata);
            if (!message) return fail(message.error());
            return rows.executeStartMessage(ctx, **message);
        }
        // The segment's values borrow the batch's bytes: nothing is copied until the message.
        if (segment.size() < end - first) segment.resize(end - first);
        for (uint64_t r = first; r < end; ++r) {
            auto& row = segment[r - first];
            row.clear();
            row.reserve(batch.metadata.size());
            for (const PackedValue& p : batch.rows.row(r)) row.push_back(batch.rows.view(p));
        }
        return rows.executeSQLRequest(ctx, std::span(segment).first(end - first), batch.metadata);
    };
    return executeSegments(rows, ctx, batch.rows.size(), send, [&] { return boundaries.size() - 1; });
}

std::optional<BatchInParts> typeLikeFirstRowAtLongest(VellamarRows& rows, const RowPacker& packer) {
    const auto longest = packer.longestValues();
    if (packer.rowCount() == 0 || !longest) return std::nullopt;
    // The first row is typed as the first row of the whole batch is; a value long enough to go
    // as a deferred LOB is left to the whole batch, whose typing registers it.
    PackedStore first = packer.newStore(1);
    packer.packRows(0, 1, 1, first);
    if (first.rowCount() != 1 || first.rowLength(0) != longest->size()) return std::nullopt;
    for (const PackedValue& v : first.row(0))
        if (v.present() && v.size > std::min(kMaxInlineText, kMaxInlineBytes)) return std::nullopt;
    // Every later row holds values of the kinds the first holds, none longer than the longest:
    // they type as the first row with each value at its longest does, which gives the types
    // before any row is packed.
    PackedStore largest = first;
    for (size_t i = 0; i < longest->size(); ++i) {
        PackedValue& v = largest.at(0, i);
        if ((*longest)[i] > UINT32_MAX) return std::nullopt;
        v.size = std::max(v.size, static_cast<uint32_t>((*longest)[i]));
    }
    auto typedFirst = rows.validateBatchValues(sqlaccess::Batch{{}, std::make_shared<PackedRows>(std::move(first))});
    if (!typedFirst || !rows.typesInPartsLikeFirstRow(typedFirst->metadata)) return std::nullopt;
    std::vector<uint64_t> byteCounts;
    if (!rows.typeLikeFirstRow(typedFirst->metadata, largest, 0, byteCounts)) return std::nullopt;
    BatchInParts out;
    out.packer = &packer;
    out.first = std::move(typedFirst->rows);
    out.metadata = std::move(typedFirst->metadata);
    for (size_t i = 0; i < out.metadata.size(); ++i)
        out.metadata[i].m_uByteCount = std::max(out.metadata[i].m_uByteCount, byteCounts[i]);
    return out;
}

std::optional<BatchInParts> typeBatchInParts(VellamarRows& rows, const sqlaccess::Batch& batch) {
    const auto* packed = dynamic_cast<const PackedRows*>(batch.packed.get());
    if (!packed || !packed->packer() || !SegmentMessages::apply(rows) || !rows.typesInPartsLikeFirstRow({})) return std::nullopt;
    if (packed->packer()->rowCount() < 2) return std::nullopt;
    return typeLikeFirstRowAtLongest(rows, *packed->packer());
}

Status executeBatchRequest(VellamarRows& rows, const Context* ctx, const BatchInParts& batch) {
    rows.m_bProcessingBatchRequest = true;
    const bool multipart = rows.m_bUseLOB;
    const uint64_t rowCount = batch.packer->rowCount();
    SegmentCutter cutter(roomForRows(rows, batch.metadata));
    uint64_t measured = 0;  // rows the cutter has taken in
    uint64_t segments = 0;
    SegmentMessages messages;
    PackedStore segment = batch.packer->newStore(kRowsPackedAtOnce);
    std::vector<uint64_t> byteCounts;
    // The parcel body of each row of the segment, measured once for the cut and the message. A
    // row typed like the first holds a present value of its parameter's type in each place: its
    // body is the same bitmap and length prefixes as any other such row's, and its values' bytes.
    PrefixCache prefixes;
    std::vector<uint64_t> bodies;
    const size_t width = batch.metadata.size();
    uint64_t typedRowFixed = width == 0 ? 1 : (width + 7) / 8;
    for (const bindMetadata& m : batch.metadata)
        typedRowFixed += static_cast<uint64_t>(std::max(dataTypeInfo(m.m_uCookedDataType).prefixByteCount, 0));
    auto bodyOf = [&](uint64_t r, std::span<const PackedValue> row) {
        if (r == 0) return prefixes.body(row);  // the first row as its typing left it
        uint64_t body = typedRowFixed;
        for (const PackedValue& v : row) body += v.size;
        return body;
    };
    auto send = [&](uint64_t first, uint64_t& end) -> Status {
        ++segments;
        segment.clear();
        bodies.clear();
        uint64_t next = first;  // the next row to pack
        if (first == 0) {
            segment.beginRow();
            for (const PackedValue& v : batch.first.row(0)) segment.append(batch.first.view(v));
            segment.endRow();
            next = 1;
        }
        // Rows are packed and measured until one of them makes a cut; the last row ends the batch.
        for (uint64_t r = first; end == first;) {
            if (r == next) {
                const size_t from = segment.rowCount();
                const uint64_t count = std::min<uint64_t>(kRowsPackedAtOnce, rowCount - next);
                batch.packer->packRows(next, 1, count, segment);
                // Their kinds and lengths were read before: they type like the first row.
                if (segment.rowCount() != from + count || !rows.typeLikeFirstRow(batch.metadata, segment, from, byteCounts))
                    return fail(makeDriverError(&rows.con(), std::nullopt,
                                                formatText("Batch rows %v through %v do not type as they did", next + 1, next + count)));
                next += count;
            }
            // A row the cut before this segment measured is measured again from its packing for
            // this one: the message is written from what the segment holds.
            bodies.push_back(bodyOf(r, segment.row(r - first)));
            if (r >= measured) {
                const int64_t cut = cutter.add(static_cast<int64_t>(r), recordParcelSize(bodies.back(), multipart));
                measured = r + 1;
                if (cut >= 0) end = static_cast<uint64_t>(cut);
            }
            if (++r == rowCount && end == first) end = rowCount;
        }
        auto message = messages.build(rows, segment, 0, end - first, batch.metadata, bodies.data());
        if (!message) return fail(message.error());
        return rows.executeStartMessage(ctx, **message);
    };
    return executeSegments(rows, ctx, rowCount, send, [&] { return segments; });
}

// What a CSV import shares with a batch's segments.
uint64_t segmentRoomForRows(const VellamarRows& rows, const std::vector<bindMetadata>& metadata) {
    return roomForRows(rows, metadata);
}

uint64_t segmentPrefixOrNullSize(uint16_t type, bool present, uint64_t nullSize) {
    return prefixOrNullSize(type, present, nullSize);
}

uint64_t recordParcelSize(uint64_t body, bool multipart) { return parcelSize(body) + (multipart ? kShortParcelHeader : 0); }

namespace {

struct HeldSegmentMessages final : PackedSegmentMessages::Impl {
    SegmentMessages messages;
};

SegmentMessages& messagesOf(PackedSegmentMessages::Impl& impl) { return static_cast<HeldSegmentMessages&>(impl).messages; }

}  // namespace

PackedSegmentMessages::PackedSegmentMessages() : m_impl(std::make_unique<HeldSegmentMessages>()) {}
PackedSegmentMessages::~PackedSegmentMessages() = default;

bool PackedSegmentMessages::apply(const VellamarRows& rows) { return SegmentMessages::apply(rows); }

void PackedSegmentMessages::describeAnew() { messagesOf(*m_impl).describeAnew(); }

Result<const Bytes*> PackedSegmentMessages::build(VellamarRows& rows, const PackedStore& store, size_t first, size_t end,
                                                  const std::vector<bindMetadata>& metadata) {
    return messagesOf(*m_impl).build(rows, store, first, end, metadata);
}

}  // namespace vellamar::driver
