/*
 * Reads the parcels of a reply into the rows object: the statement's outcome, its column metadata
 * and its errors. readResponse calls processEndRequest first, then processResponseBundle, and
 * fetchMessagesFromResultSet once the bundle has succeeded. The bundle's first parcel gives the
 * outcome, and readStatementMetadata takes the parcels after it and leaves
 * m_abyCurrentParcelHeader at the place where row reading starts. A batch reply with a statement
 * error goes to gatherBatchStatementErrors instead, which reads no metadata.
 */
#include <algorithm>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// Gives 0 past the end, so callers can ask for the second or third parcel without checking the
// size; a missing parcel then matches no flavor and falls to their default case.
uint16_t cookedFlavorAt(std::span<const std::span<const uint8_t>> parcels, size_t i) {
    return i < parcels.size() ? parcelCookedFlavor(parcels[i]) : 0;
}

// Success and statement-status parcels report a statement's outcome in the same fields.
void keepStatementOutcome(VellamarRows& rows, uint32_t uStatementNumber, uint16_t uActivityType,
                          uint64_t uActivityCount, uint16_t uWarningCode, const std::string& sRawWarningMsg,
                          const std::string& sWarningMsg) {
    rows.m_uStatementNumber = uStatementNumber;
    rows.m_uActivityType = uActivityType;
    rows.m_uActivityCount = uActivityCount;
    rows.m_uWarningCode = uWarningCode;
    rows.m_sRawWarningMsg = sRawWarningMsg;
    rows.m_sWarningMsg = sWarningMsg;
}

// A success parcel's texts go straight from the parcel into the rows: no copy in between.
void keepStatementOutcome(VellamarRows& rows, const SuccessParcelFields& s) {
    rows.m_uStatementNumber = s.uStatementNumber;
    rows.m_uActivityType = s.uActivityType;
    rows.m_uActivityCount = s.uActivityCount;
    rows.m_uWarningCode = s.uWarningCode;
    rows.m_sRawWarningMsg.assign(s.rawWarning);
    rows.m_sWarningMsg = formatWarning(s.uWarningCode, s.rawWarning);
}

// A text of nothing but white space comes back empty, which appendLine then drops.
std::string trimSpace(std::string_view s) {
    auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The newline goes between lines and not after the last: adding "a", "" and "b" to an empty text
// gives "a\nb".
void appendLine(std::string& to, std::string_view line) {
    if (line.empty()) return;
    if (!to.empty()) to += "\n";
    to += line;
}

// The bool branch has to stand before the integral one, because bool is an integral type too and
// true would otherwise come out as "1". A null or an empty opaque pointer gives an empty text.
std::string nativeText(const sqlaccess::Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, sqlaccess::Null>) return "";
            else if constexpr (std::is_same_v<T, std::string>) return x;
            else if constexpr (std::is_same_v<T, Bytes>) return std::string(x.begin(), x.end());
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) return formatFloat(x);
            else if constexpr (std::is_integral_v<T>) return std::to_string(static_cast<int64_t>(x));
            else if constexpr (std::is_same_v<T, std::shared_ptr<const sqlaccess::OpaqueValue>>) return x ? x->text() : "";
            else return "";
        },
        v);
}

}  // namespace

void VellamarRows::processEndRequest(std::span<const std::span<const uint8_t>> parcels) {
    auto leave = traceEnterLeave(hasTrace(), "processEndRequest", [this] { return String(); });
    // A response the server was asked to keep stays in its spool until a Cancel frees it.
    if (keepsResponse()) return;
    // Any one of them will do; the end of the request closes a reply, so it is looked for from
    // the back.
    for (size_t i = parcels.size(); i-- > 0;) {
        // Without this parcel in the reply, the spool is not noted as free here.
        if (cookedFlavorAt(parcels, i) == rqflavor::PCLENDREQUEST) {
            noteSpoolFree();
            return;
        }
    }
}

// errCause is the error left from an elicited file, if there was one; it is handed on to
// processErrorParcel, so it matters when the server answers with a failure or an error.
Status VellamarRows::processResponseBundle(const std::optional<Error>& errCause, std::span<const std::span<const uint8_t>> response) {
    auto leave = traceEnterLeave(hasTrace(), "processResponseBundle", [this] { return String(); });
    auto& c = con();
    const bool exportPartition = iequals(c.m_params.M_sPartition, "EXPORT");
    // An export session keeps the columns it already has, since its replies may come without
    // metadata; readStatementMetadata accepts that for this partition.
    if (!exportPartition) {
        clearColumns();
    }
    if (m_bFakeResultSets) offerFakeRow();
    if (m_bProcessingBatchRequest) {
        // The whole reply is searched before its first parcel is judged: a batch may open with a
        // success and report a failed statement further on, which the switch below would not see.
        for (size_t i = 0; i < response.size(); ++i)
            if (cookedFlavorAt(response, i) == rqflavor::PCLSTMTERROR) return gatherBatchStatementErrors(response);
    }

    // Set by a statement-status parcel that carries an error; a success leaves it empty.
    std::optional<Error> kept;
    const uint16_t first = cookedFlavorAt(response, 0);
    switch (first) {
        case rqflavor::PCLSUCCESS: {
            auto s = c.readSuccessParcel(response[0]);
            if (!s) return fail(s.error());
            keepStatementOutcome(*this, *s);
            break;
        }
        case rqflavor::PCLFAILURE:
        case rqflavor::PCLERROR: {
            // In a batch the error is recorded under its statement number as well as being
            // returned as the status of the request.
            if (m_bProcessingBatchRequest) {
                auto d = c.retrieveErrorParcelDetails(response[0]);
                if (!d) return fail(d.error());
                keepBatchError(d->uStatementNumber, d->uErrorCode, d->sErrorMsg);
            }
            auto o = c.processErrorParcel(errCause, response[0]);
            keepWarning(o.uWarningCode, o.sRawWarningMsg, o.sWarningMsg);
            // This is noted even for a response the server was asked to keep, which
            // processEndRequest passes over.
            noteSpoolFree();
            return statusOf(o.err);
        }
        case rqflavor::PCLSTMTSTATUS: {
            auto s = c.processStatementStatusParcel(response[0]);
            keepStatementOutcome(*this, s.uStatementNumber, s.uActivityType, s.uActivityCount, s.uLastWarningCode,
                                 s.sRawWarningMsg, s.sWarningMsg);
            kept = s.err;
            break;
        }
        // An empty reply ends here too, as flavor 0 with the name "unknown".
        default:
            return fail(makeDriverError(&c, std::nullopt,
                                   formatText("The Vellamar Database provided unexpected response parcel %v %v",
                                            response.empty() ? std::string_view("unknown") : flavorName(first), first)));
    }

    std::span<const std::span<const uint8_t>> parcels = response;
    // Dropping the first parcel, already read above, puts the metadata at index 1 in both layouts:
    // status, result set, data info becomes result set, data info.
    if (cookedFlavorAt(parcels, 1) == rqflavor::PCLRESULTSET) parcels = parcels.subspan(1);
    return readStatementMetadata(parcels, exportPartition, kept);
}

// Expects the metadata at index 1 and at least one parcel in the list, which the caller has made
// sure of by matching the first one. The current parcel is set to the last one dealt with before
// fetchNextParcel is called, so a new case here must do the same or parcels would be read twice or
// skipped.
Status VellamarRows::readStatementMetadata(std::span<const std::span<const uint8_t>> parcels, bool exportPartition,
                                           const std::optional<Error>& kept) {
    auto& c = con();
    const uint16_t second = cookedFlavorAt(parcels, 1);
    const uint16_t third = cookedFlavorAt(parcels, 2);
    switch (second) {
        // The statement has no columns, so nothing more is fetched and an error from its status
        // parcel becomes the result.
        case rqflavor::PCLENDSTATEMENT:
            m_abyCurrentParcelHeader = parcels[1];
            return statusOf(kept);
        case rqflavor::PCLENDREQUEST: return statusOf(kept);
        case rqflavor::PCLDATAINFO:
        case rqflavor::PCLDATAINFOX:
            if (auto st = parseDataInfoParcel(second, parcels[1], metadataParseOptions()); !st) return st;
            m_abyCurrentParcelHeader = parcels[1];
            break;
        case rqflavor::PCLPREPINFO:
        case rqflavor::PCLPREPINFOX:
            if (auto st = parsePrepInfoParcel(second, parcels[1], metadataParseOptions()); !st) return st;
            // A data info parcel right behind the prepare info is stepped over without being
            // parsed: for success, prepare info, data info, record, the current parcel becomes the
            // data info and the record is next.
            m_abyCurrentParcelHeader =
                third == rqflavor::PCLDATAINFO || third == rqflavor::PCLDATAINFOX ? parcels[2] : parcels[1];
            break;
        default:
            // Statement info counts as metadata when its end parcel follows directly; otherwise it
            // is treated like any other unexpected flavor.
            if (second == rqflavor::PCLSTATEMENTINFO && third == rqflavor::PCLSTATEMENTINFOEND) {
                if (auto st = parseStatementInfoParcel(parcels[1], metadataParseOptions()); !st) return st;
                m_abyCurrentParcelHeader = parcels[2];
                break;
            }
            if (exportPartition) {
                // Nothing was used as metadata, so the current parcel stays at index 0 and the one
                // at index 1 is still to be read.
                m_abyCurrentParcelHeader = parcels[0];
                break;
            }
            return fail(makeDriverError(&c, std::nullopt,
                                   formatText("The Vellamar Database provided unexpected metadata parcel %v %v",
                                            parcels.size() < 2 ? std::string_view("unknown") : flavorName(second), second)));
    }
    return fetchNextParcel();
}

Status VellamarRows::gatherBatchStatementErrors(std::span<const std::span<const uint8_t>> parcels) {
    auto leave = traceEnterLeave(hasTrace(), "gatherBatchStatementErrors", [this] { return String(); });
    auto& c = con();
    std::optional<Error> kept;
    for (size_t i = 0; i < parcels.size(); ++i) {
        const uint16_t f = cookedFlavorAt(parcels, i);
        // Number 0 means that no outcome has been kept yet, so the first one wins. Starting from
        // 0, success 1, error 2, success 3 keeps the outcome of statement 1, records the error of
        // 2 and passes over 3.
        if (f == rqflavor::PCLSUCCESS && m_uStatementNumber == 0) {
            auto s = c.readSuccessParcel(parcels[i]);
            if (!s) return fail(s.error());
            keepStatementOutcome(*this, *s);
        } else if (f == rqflavor::PCLSTMTERROR) {
            auto d = c.retrieveErrorParcelDetails(parcels[i]);
            if (!d) return fail(d.error());
            keepBatchError(d->uStatementNumber, d->uErrorCode, d->sErrorMsg);
        } else if (f == rqflavor::PCLSTMTSTATUS && m_uStatementNumber == 0) {
            auto s = c.processStatementStatusParcel(parcels[i]);
            keepStatementOutcome(*this, s.uStatementNumber, s.uActivityType, s.uActivityCount, s.uLastWarningCode,
                                 s.sRawWarningMsg, s.sWarningMsg);
            kept = s.err;
        }
    }
    // The errors recorded by keepBatchError do not show in this status, which fails just for an
    // error from a statement-status parcel.
    return statusOf(kept);
}

// Moves the text of a messages result set into m_sWarningMsg, one line a row, behind the warning
// already there. The rows are used up by this, as Next is called until the data ends.
Status VellamarRows::fetchMessagesFromResultSet() {
    auto leave = traceEnterLeave(hasTrace(), "fetchMessagesFromResultSet", [this] { return String(); });
    // The column count first: a result of messages has one column, and the activity type's
    // table walk is left to those.
    const bool isMessages = m_metadata.m_asColumnNames.size() == 1 && messagesResultSet(m_uActivityType);
    if (hasDebug()) debugLog(formatText("fetchMessagesFromResultSet: %v bIsMessagesResultSet=%v", String(), isMessages));
    if (!isMessages) return {};

    struct RestoreFake {
        VellamarRows& rows;
        FakeState saved;
        // Being a destructor, this puts the fake result set back also when Next fails and the
        // method returns early.
        ~RestoreFake() { rows.putFakeResultSetBack(saved); }
    } restore{*this, setFakeResultSetAside()};

    // The column's name is itself the first line of the messages.
    appendLine(m_sWarningMsg, trimSpace(m_metadata.m_asColumnNames[0]));
    std::vector<sqlaccess::Value> slot(1);
    for (;;) {
        auto st = Next(slot);
        // The end of the data arrives as a status that has to be told apart before the failure
        // test, or a normal end could be returned as an error.
        if (isEndOfData(st)) break;
        if (!st) return st;
        appendLine(m_sWarningMsg, trimSpace(nativeText(slot[0])));
    }
    if (hasDebug()) debugLog(formatText("fetchMessagesFromResultSet: %v code=%v msg=%v", String(), m_uWarningCode, m_sWarningMsg));
    return {};
}

}  // namespace vellamar::driver
