// A request that binds the records of a CSV file: read a segment at a time, each segment sent in
// one Start request or more.
#include <algorithm>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/batch_request.hpp"
#include "driver/requests/batch_segments.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/bind_row.hpp"
#include "driver/values/data_files.hpp"

namespace vellamar::driver {

namespace {

std::vector<bindMetadata> textMetadata(size_t columns) {
    return std::vector<bindMetadata>(columns, bindMetadata{TYPE_VARCHAR, static_cast<uint16_t>(TYPE_VARCHAR + 1)});
}

// Records of a CSV file measured as the request sends them: VARCHARs, and a text too long to go
// inline as the token of a deferred CLOB.
class CsvRecordMeasure final : public RecordMeasure {
public:
    explicit CsvRecordMeasure(const VellamarRows& rows) : m_rows(rows) {}
    uint64_t roomForRecords(size_t fields) const override {
        if (fields != m_fields) {
            m_fields = fields;
            m_room = segmentRoomForRows(m_rows, textMetadata(fields));
        }
        return m_room;
    }
    uint64_t recordSize(const ImportedRow& record) const override {
        uint64_t body = record.empty() ? 1 : (record.size() + 7) / 8;
        for (const auto& v : record) {
            const bool deferred = v.m_bPresent && v.m_abyValue.size() > kMaxInlineText;
            const uint16_t type = deferred ? TYPE_CLOB_DEFERRED : TYPE_VARCHAR;
            body += segmentPrefixOrNullSize(type, v.m_bPresent, v.m_uByteCount);
            if (v.m_bPresent) body += deferred ? kDeferredTokenSize : v.m_abyValue.size();
        }
        return recordParcelSize(body, m_rows.m_bUseLOB);
    }
    uint64_t recordSize(std::span<const PackedValue> record) const override {
        // Every record is measured: the prefixes are looked up once.
        uint64_t body = record.empty() ? 1 : (record.size() + 7) / 8;
        for (const PackedValue& v : record) {
            if (!v.present())
                body += m_nullSize;
            else if (v.size > kMaxInlineText)
                body += m_deferredSize;
            else
                body += m_textPrefix + v.size;
        }
        return recordParcelSize(body, m_rows.m_bUseLOB);
    }

private:
    static constexpr uint64_t kDeferredTokenSize = 4;
    const VellamarRows& m_rows;
    const uint64_t m_nullSize = segmentPrefixOrNullSize(TYPE_VARCHAR, false, 0);
    const uint64_t m_textPrefix = segmentPrefixOrNullSize(TYPE_VARCHAR, true, 0);
    const uint64_t m_deferredSize = segmentPrefixOrNullSize(TYPE_CLOB_DEFERRED, true, 0) + kDeferredTokenSize;
    mutable size_t m_fields = SIZE_MAX;
    mutable uint64_t m_room = 0;
};

// Sends the records of a CSV segment, packed by the reader, in one Start request or more.
class CsvSegmentSender {
public:
    explicit CsvSegmentSender(VellamarRows& rows) : m_rows(rows) {
        // Packed rows are written straight into the messages when nothing needs them as values:
        // no log of each value or parcel, no forced type and the segments' ordinary messages.
        if (PackedSegmentMessages::apply(rows) && !rows.hasDebug() && rows.m_mapParameterDataTypes.empty()) m_messages.emplace();
    }

    // Sends the segment; a segment that does not type leaves its error in `invalid` and sends
    // nothing.
    Status send(const Context* ctx, const PackedStore& segment, const CsvRecordMeasure& measure, std::optional<Error>& invalid) {
        if (segment.hasFailures()) {
            invalid = unstored(segment);
            return {};
        }
        if (m_messages && alike(segment)) return sendPacked(ctx, segment, measure);
        return sendValues(ctx, segment, invalid);
    }

private:
    // The first field the reader could not keep (its store had no room for the record's bytes).
    Error unstored(const PackedStore& segment) {
        for (size_t r = 0; r < segment.rowCount(); ++r)
            for (size_t i = 0; i < segment.rowLength(r); ++i)
                if (const Error* failed = segment.failure(segment.valueIndex(r, i)))
                    return makeDriverError(&m_rows.con(), *failed,
                                           formatText("Record %v of a CSV segment field %v is an invalid value", r + 1, i + 1));
        return *segment.firstFailure();
    }

    // Whether the segment types as validateImportedFileValues would type it without changing a
    // value: every row as long as the first, no text long enough to go as a deferred CLOB.
    bool alike(const PackedStore& segment) const {
        const size_t n = segment.rowLength(0);
        if (n > kMaxBoundValues) return false;
        for (size_t r = 0; r < segment.rowCount(); ++r) {
            if (segment.rowLength(r) != n) return false;
            for (const PackedValue& v : segment.row(r))
                if (v.size > kMaxInlineText) return false;
        }
        return true;
    }

    // Each parameter a VARCHAR as long as its longest text, as validateImportedFileValues
    // describes a segment of short texts and NULLs.
    Status sendPacked(const Context* ctx, const PackedStore& segment, const CsvRecordMeasure& measure) {
        const size_t n = segment.rowLength(0);
        m_metadata.assign(n, bindMetadata{TYPE_VARCHAR, static_cast<uint16_t>(TYPE_VARCHAR + 1)});
        for (size_t r = 0; r < segment.rowCount(); ++r) {
            const auto row = segment.row(r);
            for (size_t i = 0; i < n; ++i) m_metadata[i].m_uByteCount = std::max<uint64_t>(m_metadata[i].m_uByteCount, row[i].size);
        }
        m_messages->describeAnew();
        // The reader cut the segment by the sizes these rows take, to the room of a description
        // of as many VARCHARs; where this one leaves as much room, it is cut already.
        const uint64_t room = segmentRoomForRows(m_rows, m_metadata);
        std::vector<int64_t> parts{0, static_cast<int64_t>(segment.rowCount())};
        if (room < measure.roomForRecords(n)) parts = calculateBatchSegmentSizes(segment, room, m_rows.m_bUseLOB);
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            auto message = m_messages->build(m_rows, segment, static_cast<size_t>(parts[k]), static_cast<size_t>(parts[k + 1]), m_metadata);
            if (!message) return fail(message.error());
            if (auto st = m_rows.executeStartMessage(ctx, **message); !st) return st;
        }
        m_rows.releaseDeferredLobs();
        return {};
    }

    Status sendValues(const Context* ctx, const PackedStore& segment, std::optional<Error>& invalid) {
        // The values borrow the segment's bytes; a text that goes as a deferred CLOB is copied
        // when it is registered.
        m_segment.resize(segment.rowCount());
        for (size_t r = 0; r < segment.rowCount(); ++r) {
            auto& row = m_segment[r];
            row.clear();
            for (const PackedValue& p : segment.row(r)) row.push_back(segment.view(p));
        }
        auto metadata = m_rows.validateImportedFileValues(m_segment);
        if (!metadata) {
            invalid = metadata.error();
            return {};
        }
        // The reader measures each text as it reads it; should a column turn into deferred
        // CLOBs as a whole and so take the segment past the request limit, it goes in parts.
        const auto parts = calculateBatchSegmentSizes(m_segment, segmentRoomForRows(m_rows, *metadata), m_rows.m_bUseLOB);
        Status sent;
        for (size_t k = 0; k + 1 < parts.size() && sent; ++k) {
            const auto from = static_cast<size_t>(parts[k]);
            const auto to = static_cast<size_t>(parts[k + 1]);
            sent = m_rows.executeSQLRequest(ctx, std::span(m_segment).subspan(from, to - from), *metadata);
        }
        m_rows.releaseDeferredLobs();
        return sent;
    }

    VellamarRows& m_rows;
    std::optional<PackedSegmentMessages> m_messages;
    std::vector<bindMetadata> m_metadata;
    BoundRows m_segment;
};

}  // namespace

Status executeCSVImport(VellamarRows& rows, const Context* ctx) {
    auto& c = rows.con();
    const bool debug = rows.hasDebug();
    const bool ansi = c.isAnsiMode();
    fileImporter& importer = *rows.m_fileImporter;
    std::optional<Error> requestErr;
    int64_t startRow = 1;
    size_t columns = 0;
    const CsvRecordMeasure measure(rows);
    PackedStore segment;
    CsvSegmentSender sender(rows);
    for (;;) {
        PackedSegment seg = importer.getPackedSegment(measure, segment);
        const size_t count = segment.rowCount();
        if (count > 0) columns = segment.rowLength(0);
        const auto maxSegmentSize = static_cast<uint32_t>(std::min<uint64_t>(measure.roomForRecords(columns), UINT32_MAX));
        if (debug)
            debugLog(formatText("Reading bind values (%v): maxSegmentSize=%v, nLastRecordProcessed=%v, startRow=%v, records "
                              "returned=%v, readErr=%v",
                              importer.String(), maxSegmentSize, seg.lastRecordNumber, startRow, count,
                              seg.err ? seg.err->text() : std::string("<nil>")));
        if (count > 0 && rows.m_bAbortSent) {
            requestErr = makeDriverErrorCode(
                &c, makeInterruptError(&c, ctx ? ctx->err() : std::nullopt, true), 528,
                formatText("A failure occurred while executing row %v of a batch request and the remaining batch request failed.",
                         startRow));
            break;
        }
        if (seg.err && !seg.parseError) {
            requestErr = concatErrors(requestErr, "Followed by ",
                                      makeDriverErrorCode(&c, requestErr, 541, formatText("Read error: %v", seg.err->text())));
            break;
        }
        std::optional<Error> e;
        if (count > 0) {
            std::optional<Error> invalid;
            if (auto st = sender.send(ctx, segment, measure, invalid); !st) e = st.error();
            if (invalid) {
                requestErr = concatErrors(requestErr, "Followed by ", invalid);
                break;
            }
        } else if (!seg.err) {
            break;  // the end of the file
        }
        if (e || seg.err) {
            const std::optional<Error> f = concatErrors(e, "Followed by ", seg.err);
            const int64_t last = seg.lastRecordNumber;
            const bool done = ctx && ctx->done();
            auto rowsFailed = [&](std::string_view format) {
                return makeDriverErrorCode(&c, f, 528, formatText(format, startRow, last));
            };
            if (e && ((done && rows.m_bAbortSent && ansi) || (!ansi && !rows.m_bCommitRequest))) {
                requestErr = concatErrors(
                    rowsFailed("A failure occurred while executing rows %v through %v and the entire batch request failed."),
                    "Followed by ", requestErr);
                break;
            }
            if (done || rows.m_bAbortSent) {
                requestErr = concatErrors(rowsFailed("A failure occurred while executing rows %v through %v and the remaining "
                                                     "rows in the batch request failed"),
                                          "Followed by ", requestErr);
                break;
            }
            if (e) {
                requestErr = concatErrors(requestErr, "Followed by ",
                                          rowsFailed("A failure occurred while executing rows %v through %v of a batch request "
                                                     "and none of these rows were inserted."));
            } else {
                requestErr = concatErrors(
                    requestErr, "Followed by ",
                    rowsFailed("A failure occurred while reading rows %v through %v from a batch file and one or more of these "
                               "rows were not inserted. Details of the failures can be found in this error message."));
            }
        }
        startRow = seg.lastRecordNumber + 1;
    }
    return statusOf(requestErr);
}

}  // namespace vellamar::driver
