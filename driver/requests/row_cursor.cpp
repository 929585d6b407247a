#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/rushoutput_job.hpp"
#include "driver/requests/request_channel.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/rows_registry.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// A Continue whose reply must come: bounded like the connection's other such waits, and only a
// Continue reply of this request ends it. Otherwise the connection is closed, since the stream
// can no longer be trusted to be in step.
Result<SharedBytes> continueWithin(vellamarConnection& c, RequestChannel& channel, const Bytes& message) {
    const auto bound = c.replyWaitBound();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), bound);
    auto reply = channel.sendAndReceive(message, &ctx, false);
    cancel();
    if (!reply) {
        if (reply.error().isBadConnection()) return fail(c.abandonConnection(reply.error()));
        return fail(c.abandonConnection(makeDriverError(
            &c, reply.error(), goFormat("No reply to the %v message within %v", MessageTitle(message), formatDuration(bound)))));
    }
    if (!reply->message) return fail(c.abandonConnection(makeDriverError(&c, std::nullopt, "The Continue exchange returned no reply")));
    if (auto e = c.checkReplyFits(*reply->message, message, {msgkind::Continue})) return fail(c.abandonConnection(*e));
    return reply->message;
}

}  // namespace

MaybeError VellamarRows::fetchNextParcel() {
    EnterLeave leave;
    if (hasTrace()) {
        leave.enter(goFormat("> enter fetchNextParcel %v", String()), [this] { return goFormat("< leave fetchNextParcel %v", String()); });
    }
    auto header = readParcelHeader(m_abyCurrentParcelHeader);
    if (!header) return makeDriverError(&con(), header.error(), "The Vellamar Database sent a malformed response parcel");
    if (header->totalLength > m_abyCurrentParcelHeader.size())
        return malformed(goFormat("parcel %v claims %v bytes but its message holds %v", flavorName(header->cookedFlavor),
                                  header->totalLength, m_abyCurrentParcelHeader.size()));
    if (header->totalLength < m_abyCurrentParcelHeader.size()) {
        m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(header->totalLength);
        return std::nullopt;
    }

    Bytes limit;
    ByteWriter(limit).u32(m_uResponseLimit);
    std::vector<Bytes> parcels{makeParcelEx(
        false, m_bUseLOB && m_byLOBSelect != 'I' ? rqflavor::PCLBIGKEEPRESP : rqflavor::PCLBIGRESP, {std::span<const uint8_t>(limit)})};
    Bytes message = con().makeMessage(msgclass::Request, msgkind::Continue, m_uRequestNumber, parcels);
    // Fetching rows is never interrupted by a cancel request, but its wait is bounded.
    auto reply = continueWithin(con(), channel(), message);
    if (!reply) return reply.error();
    const SharedBytes& response = *reply;
    if (!response || response->size() < kMessageHeaderSize)
        return malformed(goFormat("Continue response of %v bytes is shorter than its header", response ? response->size() : 0));
    if (auto err = con().processMessageSuccessOrError(*response, false)) return err;
    auto list = getParcelHeadersFromCurrent(std::span<const uint8_t>(*response).subspan(kMessageHeaderSize));
    if (!list) return makeDriverError(&con(), list.error(), "The Vellamar Database sent a malformed Continue response");
    debugLogParcelHeaders("fetchNextParcel", *list);
    processEndRequest(*list);
    m_currentMessage = response;
    m_abyCurrentParcelHeader = list->front();
    return std::nullopt;
}

MaybeError VellamarRows::Next(std::span<sqlaccess::Value> dest) {
    MaybeError result;
    EnterLeave leave;
    if (hasTrace()) {
        leave.enter(goFormat("> enter Rows.Next %v", String()), [this, &result] {
            return goFormat("< leave Rows.Next %v err=%v", String(), result ? result->text() : std::string("<nil>"));
        });
    }
    auto run = [&]() -> MaybeError {
        // The control rows of a bulk export read the blocks of the export sessions.
        if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1) return m_rushoutputManager->nextRow(dest);
        if (m_nFakeState == 1) {
            if (auto err = deliverFakeRow(dest)) return err;
            m_nFakeState = 2;
            return std::nullopt;
        }
        if (m_nFakeState == 2) return endOfData();
        if (m_abyCurrentParcelHeader.empty() || m_uWarningCode == 3514 || m_uWarningCode == 3747) return endOfData();
        if (parcelCookedFlavor(m_abyCurrentParcelHeader) == rqflavor::PCLENDMULTIPARTRECORD)
            if (auto err = fetchNextParcel()) return err;
        const uint16_t f = parcelCookedFlavor(m_abyCurrentParcelHeader);
        switch (f) {
            case rqflavor::PCLRECORD:
            case rqflavor::PCLMULTIPARTRECORD: {
                auto body = parcelBody(m_abyCurrentParcelHeader);
                if (!body) return makeDriverError(&con(), body.error(), "The Vellamar Database sent a malformed record parcel");
                // The row's bytes live in the message that holds them; advancing may replace the
                // current message, so it is kept alive until the row is decoded.
                SharedBytes holder = m_currentMessage;
                std::span<const uint8_t> row = *body;
                Bytes joined;
                if (auto err = fetchNextParcel()) return err;
                while (parcelCookedFlavor(m_abyCurrentParcelHeader) == rqflavor::PCLMULTIPARTRECORD) {
                    auto piece = parcelBody(m_abyCurrentParcelHeader);
                    if (!piece) return makeDriverError(&con(), piece.error(), "The Vellamar Database sent a malformed record parcel");
                    if (joined.empty()) joined.assign(row.begin(), row.end());
                    joined.insert(joined.end(), piece->begin(), piece->end());
                    if (auto err = fetchNextParcel()) return err;
                }
                if (!joined.empty()) {
                    holder = std::make_shared<const Bytes>(std::move(joined));
                    row = *holder;
                }
                if (MaybeError err = decodeRow(holder, row, dest)) {
                    // A damaged record never becomes data, and nothing after it is read.
                    m_abyCurrentParcelHeader = {};
                    return concatErrors(err, "Followed by ", Close());
                }
                return std::nullopt;
            }
            case rqflavor::PCLENDSTATEMENT:
                if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == rqflavor::PCLENDREQUEST) {
                    if (hasDebug()) debugLog(goFormat("Rows.Next: %v end of the last statement", String()));
                    if (auto err = fetchNextParcel()) return err;
                } else if (hasDebug()) {
                    debugLog(goFormat("Rows.Next: %v end of statement, another statement follows", String()));
                }
                return endOfData();
            case rqflavor::PCLENDREQUEST:
                if (hasDebug()) debugLog(goFormat("Rows.Next: %v end of request", String()));
                return endOfData();
            case rqflavor::PCLSTMTSTATUS: return endOfData();
            default:
                return makeDriverError(&con(), std::nullopt,
                                       goFormat("The Vellamar Database provided unexpected data parcel %v %v", flavorName(f), f));
        }
    };
    result = run();
    return result;
}

MaybeError VellamarRows::Close() {
    EnterLeave leave;
    if (hasTrace()) {
        leave.enter(goFormat("> enter Rows.Close %v", String()), [this] { return goFormat("< leave Rows.Close %v", String()); });
    }
    // The control rows of a bulk export may be shared by several results: the job ends with the
    // last of them.
    if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1) {
        std::shared_ptr<rushOutputManager> job = m_rushoutputManager;
        bool ended = false;
        MaybeError err = job->releaseResult(ended);
        if (ended) m_bClosed = true;
        return err;
    }
    if (m_bClosed.exchange(true)) return std::nullopt;
    if (m_uRowsHandle != 0) unregisterRowsHandle(m_uRowsHandle, this);
    // The exported interface may have marked the spool freed from another thread meanwhile.
    if (m_bFreedSpool.exchange(true)) return std::nullopt;
    std::vector<Bytes> parcels{makeParcelEx(false, rqflavor::PCLCANCEL, {})};
    Bytes message = con().makeMessage(msgclass::Request, msgkind::Continue, m_uRequestNumber, parcels);
    auto reply = continueWithin(con(), channel(), message);
    if (!reply) return reply.error();
    if (auto err = con().processMessageSuccessOrError(**reply, false)) return err;
    if (auto list = getParcelHeadersFromCurrent(std::span<const uint8_t>(**reply).subspan(kMessageHeaderSize)))
        debugLogParcelHeaders("Rows.Close", *list);
    return std::nullopt;
}

Result<bool> VellamarRows::next(std::span<sqlaccess::Value> dest) {
    auto err = Next(dest);
    if (isEndOfData(err)) return false;
    if (err) return fail(*err);
    return true;
}

Status VellamarRows::close() {
    if (auto err = Close()) return fail(*err);
    return {};
}

}  // namespace vellamar::driver
