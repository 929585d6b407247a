#include <algorithm>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/request_channel.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/result_export.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

constexpr size_t kMaxElicitations = 100000;

}  // namespace

Bytes VellamarRows::buildStartMessage(std::span<const std::vector<VellamarValue>> rows,
                                      const std::vector<bindMetadata>& bindMetadataValue) {
    auto& c = con();
    const std::string& partition = c.m_params.M_sPartition;
    const bool rushfill = iequals(partition, "RUSHFILL");
    const bool monitor = iequals(partition, "MONITOR");
    const bool exportPartition = iequals(partition, "EXPORT");
    const bool described = !rows.empty() && !rushfill && !monitor;

    // The parcels go one after another behind the room for the header, which is written last
    // into the same buffer: the message is built where it is sent from.
    Bytes body = c.channel().takeMessageRoom();
    body.reserve(kMessageHeaderSize + 64 + m_sNativeSQL.size());
    body.resize(kMessageHeaderSize);
    // Parcels made here wait in a short list and go in together, with one growth of the buffer;
    // a parcel made elsewhere goes in behind those before it. What they view lives to the end.
    std::array<ParcelPart, 4> waiting;
    size_t waitingCount = 0;
    auto flush = [&] {
        appendParcels(body, std::span<const ParcelPart>(waiting.data(), waitingCount));
        waitingCount = 0;
    };
    auto add = [&](uint16_t flavor, std::span<const uint8_t> parcelBody) {
        if (waitingCount == waiting.size()) flush();
        waiting[waitingCount++] = ParcelPart{flavor, parcelBody};
    };
    auto addParcel = [&](const Bytes& parcel) {
        flush();
        body.insert(body.end(), parcel.begin(), parcel.end());
    };
    std::array<uint8_t, 21> options;
    if (exportPartition) {
        add(rqflavor::PCLREQUEST, asBytes(m_sNativeSQL));
    } else if (!rushfill) {
        if (!monitor) add(rqflavor::PCLOPTIONS, composeOptionsParcel(c.m_config, m_bProcessingBatchRequest, m_bWantBigRows, options));
        if (m_bSendRunStartupParcel)
            add(rqflavor::PCLRUNSTARTUP, {});
        else
            add(rqflavor::PCLINDICREQ, asBytes(m_sNativeSQL));
    }
    if (described) {
        if (m_bSendSIP) {
            addParcel(composeStatementInfoParcel(bindMetadataValue));
            add(rqflavor::PCLSTATEMENTINFOEND, {});
        } else {
            addParcel(composeDataInfoParcel(bindMetadataValue));
        }
    }
    if (m_bProcessingBatchRequest) c.m_nRushFillCurrentRow = 0;
    // In the load partition the rows that do not fit are sent later by the load job; the
    // response-size parcel's room is kept free.
    uint32_t room = m_uRequestLimit;
    constexpr uint32_t kRespParcelLength = 6;
    int64_t placed = 0;
    for (const auto& row : rows) {
        const Bytes p = composeDataParcel(row);
        if (rushfill) {
            if (p.size() > static_cast<size_t>(room >= kRespParcelLength ? room - kRespParcelLength : 0)) {
                c.m_nRushFillCurrentRow = placed;
                break;
            }
            room -= static_cast<uint32_t>(p.size());
        }
        addParcel(p);
        if (m_bUseLOB) add(rqflavor::PCLENDMULTIPARTINDICDATA, {});
        ++placed;
    }
    static constexpr uint8_t kResp[2] = {0xFE, 0x50};
    const uint8_t limit[4] = {static_cast<uint8_t>(m_uResponseLimit >> 24), static_cast<uint8_t>(m_uResponseLimit >> 16),
                              static_cast<uint8_t>(m_uResponseLimit >> 8), static_cast<uint8_t>(m_uResponseLimit)};
    if (rushfill)
        add(rqflavor::PCLRESP, kResp);
    else
        add(keepsResponse() ? rqflavor::PCLBIGKEEPRESP : rqflavor::PCLBIGRESP, limit);
    flush();
    if (m_bReceiveOnly) return {};
    // Cannot fail: the buffer holds the header's room from the start.
    if (!c.makeMessageInPlace(msgclass::Request, msgkind::Start, kNextRequestNumber, body)) return {};
    return body;
}

Status VellamarRows::executeSQLRequest(const Context* ctx, std::span<const std::vector<VellamarValue>> rows,
                                           const std::vector<bindMetadata>& bindMetadataValue) {
    Bytes message = buildStartMessage(rows, bindMetadataValue);
    Status sent = executeStartMessage(ctx, message);
    con().channel().returnMessageRoom(std::move(message));
    return sent;
}

Status VellamarRows::executeStartMessage(const Context* ctx, const Bytes& message) {
    auto& c = con();
    SharedBytes response;
    if (m_bSendOnly) {
        auto st = channel().send(message);
        if (!st) return fail(st.error());
        return {};
    }
    if (m_bReceiveOnly) {
        auto r = channel().receiveWithin(ctx);
        if (!r) return fail(r.error());
        response = *r;
    } else if (c.m_params.M_uConnectFunction != 0) {
        // A bulk job's session sends no Abort, yet its steps end at the job's deadline.
        auto r = channel().sendAndReceive(message, ctx, false);
        if (!r) return fail(ctx && ctx->done() ? c.channel().deadlinePassed(*ctx) : r.error());
        response = r->message;
    } else {
        auto r = channel().sendAndReceiveAbortable(message, ctx);
        m_bAbortSent = r.bAbortSent;
        if (!r.reply) return fail(r.reply.error());
        response = r.reply->message;
    }
    if (auto st = readResponse(ctx, response); !st) return st;
    if (auto st = warningIsReallyError(c); !st) return st;
    if (!m_sExportPathName.empty()) return exportResultSets(*this);
    return {};
}

Status VellamarRows::readResponse(const Context* ctx, const SharedBytes& response) {
    if (!response || response->size() < kMessageHeaderSize)
        return fail(malformed(formatText("response message of %v bytes is shorter than its header", response ? response->size() : 0)));
    ByteReader r(*response);
    r.skip(32);
    m_uRequestNumber = *r.u32();
    // The list of the reply's parcels is the channel's lent one, handed back below once nothing
    // views the reply through it; an elicited upload's reply takes a fresh list.
    auto parcels = adoptResponse(response, "newVellamarRows", con().channel().takeParcelRoom());
    if (!parcels) return fail(parcels.error());
    auto firstFlavor = [&] { return parcels->empty() ? uint16_t{0} : parcelCookedFlavor(parcels->front()); };
    // Each answer takes the server one step on; a server that asks without end is not answering.
    size_t elicitations = 0;
    auto tooMany = [&]() -> Status {
        if (++elicitations <= kMaxElicitations) return {};
        return fail(abortElicitation(makeDriverError(
            &con(), std::nullopt,
            formatText("The Vellamar Database asked for more than %v uploads in one request", kMaxElicitations))));
    };
    std::optional<Error> fileErr;
    while (firstFlavor() == rqflavor::PCLELICITFILE) {
        if (auto st = tooMany(); !st) return st;
        ElicitOutcome out = processElicitFileParcel(ctx, parcels->front());
        if (out.err) return fail(*out.err);
        *parcels = std::move(out.parcels);
        fileErr = out.fileErr;
    }
    while (firstFlavor() == rqflavor::PCLELICITDATA) {
        if (auto st = tooMany(); !st) return st;
        ElicitOutcome out = processElicitDataParcel(ctx, parcels->front());
        if (out.err) return fail(*out.err);
        *parcels = std::move(out.parcels);
        fileErr.reset();
    }
    processEndRequest(*parcels);
    Status bundled = processResponseBundle(fileErr, *parcels);
    con().channel().returnParcelRoom(std::move(*parcels));
    if (!bundled) return bundled;
    return fetchMessagesFromResultSet();
}

Status RequestExchange::warningIsReallyError(const ErrorOrigin& origin) const {
    if (m_uWarningCode != 5526 && m_uWarningCode != 5603 && m_uWarningCode != 7980) return {};
    std::optional<Error> cause;
    if (!m_sWarningMsg.empty()) cause = Error::fromText(m_sWarningMsg);
    Error err = formatError(cause, "[Version %v] [Session %v] [Vellamar Database] [Error %v] %v", versionNumber(),
                            origin.errorSessionNumber(), m_uWarningCode, m_sRawWarningMsg);
    if (origin.errorLogBits().debug()) debugLog(formatText("warningIsReallyError: %v %v", origin.debugText(), err.text()));
    return fail(err);
}

}  // namespace vellamar::driver
