#include <optional>
#include <vector>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/bulk_jobs.hpp"
#include "driver/requests/request_channel.hpp"
#include "driver/requests/planned_cells.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/requests/rows_registry.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"
#include "driver/values/csv_text.hpp"

namespace vellamar::driver {

namespace {

// A Continue message of one parcel, written in place.
Result<Bytes> continueMessage(vellamarConnection& c, uint32_t requestNumber, uint16_t flavor, std::span<const uint8_t> body) {
    Bytes message(kMessageHeaderSize);
    message.reserve(kMessageHeaderSize + 8 + body.size());
    appendParcel(message, flavor, body);
    if (auto st = c.makeMessageInPlace(msgclass::Request, msgkind::Continue, requestNumber, message); !st) return fail(st.error());
    return message;
}

// A Continue whose reply must come, sent as every owed message is: its wait is bounded like the
// connection's other such waits, and a reply that does not come leaves the connection closed. Only
// a Continue reply of this request ends it; any other closes the connection too, since the stream
// can no longer be trusted to be in step.
Result<SharedBytes> continueWithin(vellamarConnection& c, RequestChannel& channel, const Bytes& message) {
    auto reply = channel.sendAndReceiveOwed(message);
    if (!reply) return fail(reply.error());
    if (!*reply) return fail(c.channel().abandonConnection(makeDriverError(&c, std::nullopt, "The Continue exchange returned no reply")));
    if (auto st = c.channel().checkReplyFits(**reply, message, {msgkind::Continue}); !st) return fail(c.channel().abandonConnection(st.error()));
    return *reply;
}

}  // namespace

namespace {

// The parcel at the front of `view` when its header is whole and its length fits the view; none
// otherwise, and the careful readers then tell what is wrong.
std::optional<ParcelHeader> wellFormedParcel(std::span<const uint8_t> view) {
    auto h = peekParcelHeader(view);
    if (!h || h->totalLength > view.size()) return std::nullopt;
    return h;
}

struct ParcelWalk {
    uint16_t firstFlavor = 0;
    bool endRequest = false;
};

// Walks the parcels of a message body as the list of response parcels does; none when the walk
// does not end exactly where the body ends (the list then tells where and why).
std::optional<ParcelWalk> walkParcels(std::span<const uint8_t> body) {
    if (body.empty()) return std::nullopt;
    ParcelWalk walk;
    std::span<const uint8_t> rest = body;
    for (;;) {
        const auto h = peekParcelHeader(rest);
        if (!h || h->totalLength > rest.size()) return std::nullopt;
        if (rest.data() == body.data()) walk.firstFlavor = h->cookedFlavor;
        if (h->cookedFlavor == rqflavor::PCLENDREQUEST) {
            if (h->totalLength != rest.size()) return std::nullopt;
            walk.endRequest = true;
        }
        if (h->totalLength == rest.size()) return walk;
        rest = rest.subspan(h->totalLength);
    }
}

}  // namespace

Status VellamarRows::fetchNextParcel() {
    auto leave = traceEnterLeave(hasTrace(), "fetchNextParcel", [this] { return String(); });
    // A header that reads is taken as it is; only one that does not is read again for its fault.
    std::optional<ParcelHeader> header = peekParcelHeader(m_abyCurrentParcelHeader);
    if (!header) {
        auto read = readParcelHeader(m_abyCurrentParcelHeader);
        if (!read) return fail(makeDriverError(&con(), read.error(), "The Vellamar Database sent a malformed response parcel"));
        header = *read;
    }
    if (header->totalLength > m_abyCurrentParcelHeader.size())
        return fail(malformed(formatText("parcel %v claims %v bytes but its message holds %v", flavorName(header->cookedFlavor),
                                  header->totalLength, m_abyCurrentParcelHeader.size())));
    if (header->totalLength < m_abyCurrentParcelHeader.size()) {
        m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(header->totalLength);
        return {};
    }

    const uint8_t limit[4] = {static_cast<uint8_t>(m_uResponseLimit >> 24), static_cast<uint8_t>(m_uResponseLimit >> 16),
                              static_cast<uint8_t>(m_uResponseLimit >> 8), static_cast<uint8_t>(m_uResponseLimit)};
    const auto message =
        continueMessage(con(), m_uRequestNumber, keepsResponse() ? rqflavor::PCLBIGKEEPRESP : rqflavor::PCLBIGRESP, limit);
    if (!message) return fail(message.error());
    // Fetching rows is never interrupted by a cancel request, but its wait is bounded.
    auto reply = continueWithin(con(), channel(), *message);
    if (!reply) return fail(reply.error());
    const SharedBytes& response = *reply;
    if (!response || response->size() < kMessageHeaderSize)
        return fail(malformed(formatText("Continue response of %v bytes is shorter than its header", response ? response->size() : 0)));
    const std::span<const uint8_t> body = std::span<const uint8_t>(*response).subspan(kMessageHeaderSize);
    // One walk of the parcels does what the success check and the list of parcel views below do:
    // every header must be readable, only a Success, Failure or Error parcel in front has
    // anything to say, and an EndRequest parcel anywhere frees the spool. A reply that fails the
    // walk or leads with one of those parcels takes the careful path.
    if (auto walked = walkParcels(body); walked && walked->firstFlavor != rqflavor::PCLSUCCESS &&
                                         walked->firstFlavor != rqflavor::PCLFAILURE && walked->firstFlavor != rqflavor::PCLERROR) {
        if (walked->endRequest && !keepsResponse()) noteSpoolFree();
        standAt(response, body);
        if (hasDebug()) {
            if (auto list = getResponseParcels(body)) debugLogParcelHeaders("fetchNextParcel", *list);
        }
        return {};
    }
    if (auto st = con().processMessageSuccessOrError(*response, false); !st) return fail(st.error());
    auto list = getResponseParcels(body);
    if (!list) {
        // Nothing of a damaged response becomes rows, and nothing after it is fetched.
        stop();
        Error err = makeDriverError(&con(), list.error(), "The Vellamar Database sent a malformed Continue response");
        return fail(*concatErrors(err, "Followed by ", close()));
    }
    debugLogParcelHeaders("fetchNextParcel", *list);
    processEndRequest(*list);
    standAt(response, list->front());
    return {};
}

// One step of the cursor: the next record handed to `decode` (its bytes and the buffer that
// holds them), the fake row to `fake`, or the end of the result set's rows.
template <typename DecodeFn, typename FakeFn>
Status VellamarRows::stepRecord(DecodeFn&& decode, FakeFn&& fake) {
    if (fakeRowPending()) {
        if (auto st = fake(); !st) return st;
        markFakeRowDelivered();
        return {};
    }
    if (fakeRowDelivered()) return fail(endOfData());
    if (m_abyCurrentParcelHeader.empty() || warningEndsRows()) return fail(endOfData());
    uint16_t f = parcelCookedFlavor(m_abyCurrentParcelHeader);
    if (f == rqflavor::PCLENDMULTIPARTRECORD) {
        if (auto st = fetchNextParcel(); !st) return st;
        f = parcelCookedFlavor(m_abyCurrentParcelHeader);
    }
    switch (f) {
        case rqflavor::PCLRECORD:
        case rqflavor::PCLMULTIPARTRECORD: {
            // The row's bytes live in the message that holds them; advancing may replace the
            // current message, so before it does the message is kept alive until the row is
            // decoded.
            SharedBytes holder;
            std::span<const uint8_t> row;
            Bytes joined;
            if (auto whole = wellFormedParcel(m_abyCurrentParcelHeader);
                whole && whole->totalLength < m_abyCurrentParcelHeader.size()) {
                // A record that is not its message's last parcel: the next one follows in the
                // same message, so the step is a move of the view.
                row = m_abyCurrentParcelHeader.subspan(whole->headerSize, whole->totalLength - whole->headerSize);
                m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(whole->totalLength);
            } else {
                auto body = parcelBody(m_abyCurrentParcelHeader);
                if (!body) return fail(makeDriverError(&con(), body.error(), "The Vellamar Database sent a malformed record parcel"));
                row = *body;
                holder = m_currentMessage;
                if (auto st = fetchNextParcel(); !st) return st;
            }
            while (parcelCookedFlavor(m_abyCurrentParcelHeader) == rqflavor::PCLMULTIPARTRECORD) {
                auto piece = parcelBody(m_abyCurrentParcelHeader);
                if (!piece) return fail(makeDriverError(&con(), piece.error(), "The Vellamar Database sent a malformed record parcel"));
                if (joined.empty()) joined.assign(row.begin(), row.end());
                joined.insert(joined.end(), piece->begin(), piece->end());
                if (!holder) holder = m_currentMessage;
                if (auto st = fetchNextParcel(); !st) return st;
            }
            if (!joined.empty()) {
                holder = std::make_shared<const Bytes>(std::move(joined));
                row = *holder;
            }
            // Without a holder the row lies in the current message, which nothing replaced.
            if (auto st = decode(holder ? holder : m_currentMessage, row); !st) {
                // A damaged record never becomes data, and nothing after it is read.
                stop();
                return fail(*concatErrors(st, "Followed by ", close()));
            }
            return {};
        }
        case rqflavor::PCLENDSTATEMENT:
            if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == rqflavor::PCLENDREQUEST) {
                if (hasDebug()) debugLog(formatText("Rows.Next: %v end of the last statement", String()));
                if (auto st = fetchNextParcel(); !st) return st;
            } else if (hasDebug()) {
                debugLog(formatText("Rows.Next: %v end of statement, another statement follows", String()));
            }
            return fail(endOfData());
        case rqflavor::PCLENDREQUEST:
            if (hasDebug()) debugLog(formatText("Rows.Next: %v end of request", String()));
            return fail(endOfData());
        case rqflavor::PCLSTMTSTATUS: return fail(endOfData());
        default:
            return fail(makeDriverError(&con(), std::nullopt,
                                   formatText("The Vellamar Database provided unexpected data parcel %v %v", flavorName(f), f)));
    }
}

Status VellamarRows::Next(std::span<sqlaccess::Value> dest) {
    Status result;
    auto leave = traceEnterLeave(hasTrace(), "Rows.Next", [this] { return String(); }, [this, &result] {
        return formatText("%v err=%v", String(), result ? std::string("<nil>") : result.error().text());
    });
    // The control rows of a bulk export read the blocks of the export sessions.
    if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1) {
        result = m_rushoutputManager->nextRow(dest);
        return result;
    }
    result = stepRecord(
        [&](const SharedBytes& holder, std::span<const uint8_t> row) { return decodeRow(holder, row, dest, rowDecodeOptions()); },
        [&] { return deliverFakeRow(dest); });
    return result;
}

Status VellamarRows::NextInto(sqlaccess::RowSink& sink, size_t columnCount) {
    // The control rows of a bulk export hand on the rows of the blocks, which take this path in turn.
    if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1) {
        Status result;
        auto leave = traceEnterLeave(hasTrace(), "Rows.Next", [this] { return String(); }, [this, &result] {
            return formatText("%v err=%v", String(), result ? std::string("<nil>") : result.error().text());
        });
        result = m_rushoutputManager->nextRowInto(sink, columnCount);
        return Status(result);
    }
    // Rows written to a file take the slot path, which writes them.
    if (m_rushoutputManager || writesRowsToFile() || fakeResultSetCurrent() ||
        columnCount != m_metadata.m_aColumnMetadata.size()) {
        std::vector<sqlaccess::Value> row(columnCount, sqlaccess::Value(sqlaccess::Null{}));
        if (auto st = Next(row); !st) return st;
        for (const auto& v : row) sink.value(v);
        sink.endRow();
        return {};
    }
    Status result;
    auto leave = traceEnterLeave(hasTrace(), "Rows.Next", [this] { return String(); }, [this, &result] {
        return formatText("%v err=%v", String(), result ? std::string("<nil>") : result.error().text());
    });
    result = stepIntoSink(sink);
    // Returned as a copy: the leave line reads `result` after the return, and a moved-out error
    // would leave it nothing to read.
    return Status(result);
}

Status VellamarRows::stepIntoSink(sqlaccess::RowSink& sink, bool planReady) {
    return stepRecord(
        [&](const SharedBytes&, std::span<const uint8_t> row) -> Status {
            if (!planReady) m_decodePlan.prepare(m_metadata.m_aColumnMetadata);
            if (hasDebug()) [[unlikely]]
                debugLogRowColumns(row, m_metadata.m_aColumnMetadata, &con());
            if (auto st = decodePlannedRowInto(row, m_metadata.m_aColumnMetadata, m_decodePlan, sink, m_bVellamarValues, m_cellText, &con());
                !st)
                return st;
            sink.endRow();
            return {};
        },
        [] { return Status{}; });
}

bool VellamarRows::rowsGoStraightToSink(size_t columnCount) const {
    return !m_rushoutputManager && !writesRowsToFile() &&
           !fakeResultSetCurrent() && columnCount == m_metadata.m_aColumnMetadata.size();
}

Status VellamarRows::close() {
    auto leave = traceEnterLeave(hasTrace(), "Rows.Close", [this] { return String(); });
    // The control rows of a bulk export may be shared by several results: the job ends with the
    // last of them.
    if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1) {
        std::shared_ptr<bulkExport> job = m_rushoutputManager;
        if (hasDebug()) debugLog(formatText("found rows.m_rushoutputManager=%v", job->String()));
        bool ended = false;
        Status released = job->releaseResult(ended);
        if (ended) {
            m_bClosed = true;
            if (hasDebug()) debugLog(formatText("delete rows.m_rushoutputManager=%v", job->String()));
        }
        return released;
    }
    if (m_bClosed.exchange(true)) return {};
    if (m_uRowsHandle != 0) unregisterRowsHandle(m_uRowsHandle, this);
    // The exported interface may have marked the spool freed from another thread meanwhile.
    if (m_bFreedSpool.exchange(true)) return {};
    const auto message = continueMessage(con(), m_uRequestNumber, rqflavor::PCLCANCEL, {});
    if (!message) return fail(message.error());
    auto reply = continueWithin(con(), channel(), *message);
    if (!reply) return fail(reply.error());
    if (auto st = con().processMessageSuccessOrError(**reply, false); !st) return st;
    if (auto list = getParcelHeadersFromCurrent(std::span<const uint8_t>(**reply).subspan(kMessageHeaderSize)))
        debugLogParcelHeaders("Rows.Close", *list);
    return {};
}

Result<bool> VellamarRows::readRow(std::span<sqlaccess::Value> dest) {
    auto st = Next(dest);
    if (isEndOfData(st)) return false;
    if (!st) return fail(st.error());
    return true;
}

Result<bool> VellamarRows::readRowInto(sqlaccess::RowSink& sink, size_t columnCount) {
    auto st = NextInto(sink, columnCount);
    if (isEndOfData(st)) return false;
    if (!st) return fail(st.error());
    return true;
}

Result<bool> VellamarRows::readRowsInto(sqlaccess::RowSink& sink, size_t columnCount, uint64_t maxRows, uint64_t& taken) {
    // The control rows of a bulk export hand on the blocks' rows, a batch at a time.
    if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1)
        return m_rushoutputManager->readRowsInto(sink, columnCount, maxRows, taken);
    // Nothing a batch reads changes the log level or where the rows go: that is settled once,
    // not for every row.
    if (!rowsGoStraightToSink(columnCount)) return sqlaccess::DriverRows::readRowsInto(sink, columnCount, maxRows, taken);
    // Nor the columns: the plan is fitted to them once for the batch.
    m_decodePlan.prepare(m_metadata.m_aColumnMetadata);
    // CSV records take the rows of a message's record parcels in one run, without the step, the
    // decoder's checks and the records' room made again for each; the step takes the row the run
    // stops before. Records offered at the batch's start may be withdrawn within it (a value
    // failed), so they are asked for again before each run; a sink that offers none at the start
    // offers none within the batch, and its rows take the step alone.
    const auto csvRecords = [&sink]() -> CsvRecordText* {
        sqlaccess::DirectRows* direct = sink.directRows();
        if (!direct || static_cast<DriverDirectRows&>(*direct).way != DriverDirectRows::Way::CsvRecords) return nullptr;
        return &static_cast<CsvRecordText&>(static_cast<DriverDirectRows&>(*direct));
    };
    // A traced batch writes each step's lines beside the same step.
    const bool trace = hasTrace();
    const auto step = [this, &sink, trace] {
        if (!trace) [[likely]]
            return stepIntoSink(sink, true);
        Status result;
        auto leave = traceEnterLeave(true, "Rows.Next", [this] { return String(); }, [this, &result] {
            return formatText("%v err=%v", String(), result ? std::string("<nil>") : result.error().text());
        });
        result = stepIntoSink(sink, true);
        return Status(result);
    };
    if (csvRecords() == nullptr) {
        while (taken < maxRows) {
            auto st = step();
            if (isEndOfData(st)) return true;
            if (!st) return fail(st.error());
            ++taken;
        }
        return false;
    }
    while (taken < maxRows) {
        if (CsvRecordText* records = csvRecords();
            records && !m_abyCurrentParcelHeader.empty() && !warningEndsRows()) {
            CsvRecordText& csv = *records;
            if (const size_t run = writeCsvRecordRun(m_abyCurrentParcelHeader, m_metadata.m_aColumnMetadata, m_decodePlan.steps(), csv,
                                                     maxRows - taken, &con())) {
                csv.ended = true;
                sink.endRow();
                taken += run;
                if (taken == maxRows) break;
            }
        }
        auto st = step();
        if (isEndOfData(st)) return true;
        if (!st) return fail(st.error());
        ++taken;
    }
    return false;
}


}  // namespace vellamar::driver
