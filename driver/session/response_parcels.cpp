// Readers of the parcels that say how a statement or a whole reply ended.
#include <optional>

#include "common/bytes.hpp"
#include "common/format.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// Decodes the parcels that report how a request or reply ended, and turns them into result structs
// or errors. The readers take the body from parcelBody and check its length before reading the
// fixed fields; a body that is missing or too short becomes a malformedParcel error.
// processMessageSuccessOrError looks at a message's first parcel and hands it to the matching
// reader. The success, error and statement status readers are const and return what they find,
// while the LSN and security policy readers store their values in the connection.
constexpr std::string_view kWarningFormat = "[Vellamar Database] [Warning %v] %v";

// Builds only the inner cause. The readers wrap it with malformedParcel, which also receives the
// parcel header.
Error shortBody(std::string_view what, size_t have, size_t need) {
    return formatError(std::nullopt, "%v needs %v body bytes but the parcel holds %v", what, need, have);
}

// A text whose 16- or 32-bit length precedes it, left where it is; the length must stay inside
// the body.
template <typename Len>
Result<std::string_view> countedView(ByteReader& r, Len length, std::string_view what) {
    auto t = r.text(length);
    if (!t)
        return fail(formatError(std::nullopt, "%v text of %v bytes runs past the parcel: %v bytes remain", what, length,
                                r.remaining()));
    return *t;
}

// Same bounds check as countedView, but the result is an owned copy that may outlive the parcel
// buffer.
template <typename Len>
Result<std::string> countedText(ByteReader& r, Len length, std::string_view what) {
    auto t = countedView(r, length, what);
    if (!t) return fail(t.error());
    return std::string(*t);
}

}  // namespace

// An empty text gives an empty string even when code is nonzero, so test the code, not this
// string, to learn whether a warning came. Code 3514 with text "x" gives "[Vellamar Database]
// [Warning 3514] x".
std::string formatWarning(uint16_t code, std::string_view text) {
    return text.empty() ? std::string() : formatText(kWarningFormat, code, text);
}

Result<SuccessParcelFields> vellamarConnection::readSuccessParcel(std::span<const uint8_t> parcelHeader) const {
    auto body = parcelBody(parcelHeader);
    if (!body) return fail(malformedParcel(body.error(), parcelHeader));
    // 14 is the sum of the fixed fields: statement number 2, activity count 4, warning code 2,
    // field count 2, activity type 2, text length 2.
    if (body->size() < 14) return fail(malformedParcel(shortBody("PCLSUCCESS", body->size(), 14), parcelHeader));
    // The fixed fields lie inside the 14 bytes just checked.
    const uint8_t* b = body->data();
    // Big-endian and unchecked, so offsets must stay within the fixed 14 bytes. Bytes 0D BA give
    // 0x0DBA, which is 3514.
    auto be16 = [b](size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); };
    SuccessParcelFields s;
    s.uStatementNumber = be16(0);
    // The high half comes first and is widened before the shift, so it is not shifted as a signed
    // int. Bytes 00 01 00 02 give 65538.
    s.uActivityCount = uint32_t{be16(2)} << 16 | be16(4);
    s.uWarningCode = be16(6);
    const uint16_t fieldCount = be16(8);
    s.uActivityType = be16(10);
    const uint16_t length = be16(12);
    // A body of exactly 14 bytes leaves this reader empty, and any nonzero text length then fails.
    ByteReader r(body->subspan(14));
    auto text = countedView(r, length, "PCLSUCCESS warning");
    if (!text) return fail(malformedParcel(text.error(), parcelHeader));
    s.rawWarning = *text;
    // The formatted warning is built for the log alone; the returned struct carries the code and
    // the raw text.
    if (hasDebugLog())
        debugLog(formatText("processSuccessParcel: %v %v uStatementNumber=%v uActivityCount=%v uWarningCode=%v "
                          "uFieldCount=%v uActivityType=%v sWarningMsg=%v",
                          String(), flavorName(parcelHeader[0] << 8 | parcelHeader[1]), s.uStatementNumber,
                          s.uActivityCount, s.uWarningCode, fieldCount, s.uActivityType,
                          formatWarning(s.uWarningCode, s.rawWarning)));
    return s;
}

Result<ErrorParcelDetails> vellamarConnection::retrieveErrorParcelDetails(std::span<const uint8_t> parcelHeader) const {
    auto body = parcelBody(parcelHeader);
    if (!body) return fail(malformedParcel(body.error(), parcelHeader));
    // Covers statement number 2, skipped bytes 2, error code 2 and text length 2. The unchecked
    // dereferences below rely on it.
    if (body->size() < 8) return fail(malformedParcel(shortBody("PCLFAILURE/PCLERROR", body->size(), 8), parcelHeader));
    ByteReader r(*body);
    ErrorParcelDetails d;
    d.uStatementNumber = *r.u16();
    r.skip(2);
    d.uErrorCode = *r.u16();
    uint16_t length = *r.u16();
    auto text = countedText(r, length, "PCLFAILURE/PCLERROR message");
    if (!text) return fail(malformedParcel(text.error(), parcelHeader));
    d.sErrorMsg = std::move(*text);
    return d;
}

ErrorParcelOutcome vellamarConnection::processErrorParcel(const ErrorCause& errCause,
                                                         std::span<const uint8_t> parcelHeader) const {
    auto leave = traceEnterLeave(hasTraceLog(), "processErrorParcel", [this] { return String(); });
    ErrorParcelOutcome out;
    auto details = retrieveErrorParcelDetails(parcelHeader);
    if (!details) {
        out.err = details.error();
        return out;
    }
    // These two codes arrive in an error parcel but are reported as warnings: err stays unset and
    // the warning fields are filled instead.
    if (details->uErrorCode == 3514 || details->uErrorCode == 3747) {
        out.uWarningCode = details->uErrorCode;
        out.sRawWarningMsg = details->sErrorMsg;
        out.sWarningMsg = formatWarning(out.uWarningCode, out.sRawWarningMsg);
        if (hasDebugLog())
            debugLog(formatText("processErrorParcel %v errorIsReallyWarning %v %v", String(), out.uWarningCode,
                              out.sRawWarningMsg));
        return out;
    }
    // The parcel has already been decoded successfully here, so a malformed one never reaches this
    // call.
    out.err = makeChainedDatabaseError(this, errCause, parcelHeader);
    return out;
}

StatementStatusInfo vellamarConnection::processStatementStatusParcel(std::span<const uint8_t> parcelHeader) const {
    StatementStatusInfo s;
    auto body = parcelBody(parcelHeader);
    if (!body) {
        s.err = malformedParcel(body.error(), parcelHeader);
        return s;
    }
    // 28 is 1 + 1 + 2 skipped + 4 + 2 + 2 + 8 + 4 + 4 skipped, matching the reads below in order.
    if (body->size() < 28) {
        s.err = malformedParcel(shortBody("PCLSTMTSTATUS", body->size(), 28), parcelHeader);
        return s;
    }
    ByteReader r(*body);
    uint8_t status = *r.u8();
    uint8_t responseMode = *r.u8();
    r.skip(2);
    s.uStatementNumber = *r.u32();
    uint16_t errorCode = *r.u16();
    s.uActivityType = *r.u16();
    s.uActivityCount = *r.u64();
    uint32_t fieldCount = *r.u32();
    r.skip(4);
    // A failed statement returns before the extension records are read, but keeps its statement
    // number, activity type and activity count beside err.
    if (status != 0) {
        s.err = makeDriverErrorCode(this, std::nullopt, 549, formatText(msg::k549, status, s.uStatementNumber));
        return s;
    }
    // Each extension record starts with a 2-byte id and a 4-byte length, so fewer than 6 remaining
    // bytes end the loop.
    while (r.remaining() >= 6) {
        uint16_t id = *r.u16();
        uint32_t length = *r.u32();
        auto data = r.bytes(length);
        if (!data) {
            // Drops the fields and any warnings gathered from earlier records, so a malformed
            // parcel yields err and nothing else.
            s = StatementStatusInfo{};
            s.err = malformedParcel(formatError(std::nullopt,
                                                "PCLSTMTSTATUS extension record %v of length %v runs past the parcel: %v bytes remain",
                                                id, length, r.remaining()),
                                    parcelHeader);
            return s;
        }
        // The record's bytes are already consumed, so skipping an id other than 1 leaves the
        // reader at the next record.
        if (id != 1) continue;
        // A separate reader confines the warning text to its own record; a wrong text length
        // cannot run into the next one.
        ByteReader w(*data);
        if (data->size() < 8) {
            s = StatementStatusInfo{};
            s.err = malformedParcel(shortBody("PCLSTMTSTATUS warning record", data->size(), 8), parcelHeader);
            return s;
        }
        uint16_t code = *w.u16();
        uint16_t component = *w.u16();
        uint32_t textLength = *w.u32();
        auto text = countedText(w, textLength, "PCLSTMTSTATUS warning");
        if (!text) {
            s = StatementStatusInfo{};
            s.err = malformedParcel(text.error(), parcelHeader);
            return s;
        }
        // Set before the empty-text test, so a warning without text still leaves its code. The
        // last record wins.
        s.uLastWarningCode = code;
        if (text->empty()) continue;
        // The raw text is replaced by each non-empty warning while the formatted text accumulates.
        // Warnings 10 "a" and 11 "b" leave raw "b" and two formatted lines.
        s.sRawWarningMsg = *text;
        if (!s.sWarningMsg.empty()) s.sWarningMsg += '\n';
        s.sWarningMsg += formatText(kWarningFormat, code, *text);
        if (hasDebugLog())
            debugLog(formatText("processStatementStatusParcel: warning code=%v ComponentID=%v warning msg=%v", code,
                              component, *text));
    }
    if (hasDebugLog())
        debugLog(formatText("processStatementStatusParcel: %v %v uStatementNumber=%v uActivityCount=%v uLastWarningCode=%v "
                          "uFieldCount=%v uActivityType=%v sWarningMsg=%v, byResponseMode=%v, uErrorCode=%v",
                          String(), flavorName(flavor::PCLSTMTSTATUS), s.uStatementNumber, s.uActivityCount,
                          s.uLastWarningCode, fieldCount, s.uActivityType, s.sWarningMsg, responseMode, errorCode));
    return s;
}

Status vellamarConnection::processMessageSuccessOrError(std::span<const uint8_t> messageValue, bool requiredValue) const {
    std::string title = MessageTitle(messageValue);
    // The lambda holds title by reference, so title must stay declared before leave and be
    // destroyed after it.
    auto leave = traceEnterLeave(hasTraceLog(), "processMessageSuccessOrError",
                                 [this, &title] { return formatText("%v %v", String(), title); });
    auto parcels = getMessageParcels(messageValue);
    if (!parcels) return fail(makeDriverError(this, parcels.error(), formatText("%v message holds no readable parcel", title)));
    auto first = parcels->front();
    uint16_t cooked = readParcelHeader(first)->cookedFlavor;
    switch (cooked) {
        case flavor::PCLSUCCESS: {
            // The fields are dropped; the call serves to reject a malformed parcel and to write
            // the debug log.
            auto s = readSuccessParcel(first);
            if (!s) return fail(s.error());
            return {};
        }
        case flavor::PCLFAILURE:
        case flavor::PCLERROR: {
            // The database error is built from what the parcel holds; a parcel too short for its
            // fields is reported as malformed rather than as a database error with code 0.
            if (auto d = retrieveErrorParcelDetails(first); !d) return fail(d.error());
            // Codes 3514 and 3747 fail here too, because the warning exception lives in
            // processErrorParcel, which this path does not use.
            return fail(makeChainedDatabaseError(this, std::nullopt, first));
        }
        case flavor::PCLSTMTSTATUS:
            // A Connect or Logoff reply whose statement failed is a failed Connect or Logoff; the
            // other callers leave the parcel to the request code.
            if (requiredValue) {
                // Only err is examined, so warnings in the parcel are not passed on. Without
                // requiredValue the parcel is not decoded at all.
                if (auto failed = processStatementStatusParcel(first).err) return fail(*failed);
            }
            return {};
        default:
            // With requiredValue false, an unlisted parcel counts as success and the caller has to
            // inspect it.
            if (requiredValue)
                return fail(makeDriverError(this, std::nullopt,
                                       formatText("%v message contains unexpected parcel %v %v", title, flavorName(cooked), cooked)));
            return {};
    }
}

Status vellamarConnection::processLSNParcel(std::span<const uint8_t> parcelHeader) {
    auto body = parcelBody(parcelHeader);
    if (!body) return fail(malformedParcel(body.error(), parcelHeader));
    ByteReader r(*body);
    auto lsn = r.u32();
    if (!lsn) return fail(malformedParcel(shortBody("PCLLSN", body->size(), 4), parcelHeader));
    // Assigned only after a successful read, so a short parcel leaves the previous number in
    // place.
    m_uLogonSequenceNumber = *lsn;
    if (hasDebugLog())
        debugLog(formatText("processLSNParcel: %v %v m_uLogonSequenceNumber=%v", String(), flavorName(flavor::PCLLSN),
                          m_uLogonSequenceNumber));
    return {};
}

Status vellamarConnection::processSecurityPolicyParcel(std::span<const uint8_t> parcelHeader) {
    auto body = parcelBody(parcelHeader);
    if (!body) return fail(malformedParcel(body.error(), parcelHeader));
    // Two single bytes, 2 skipped bytes and a 4-byte level. Checking first means a short parcel
    // changes none of the three members.
    if (body->size() < 8) return fail(malformedParcel(shortBody("PCLSECURITYPOLICY", body->size(), 8), parcelHeader));
    ByteReader r(*body);
    uint8_t required = *r.u8();
    uint8_t confidentiality = *r.u8();
    r.skip(2);
    uint32_t level = *r.u32();
    m_uSecurityRequired = required;
    m_uConfidentialityRequired = confidentiality;
    m_uSecurityLevel = level;
    if (hasDebugLog())
        debugLog(formatText("processSecurityPolicyParcel: %v %v con.m_uSecurityRequired=%v con.m_uConfidentialityRequired=%v "
                          "con.m_uSecurityLevel=%v",
                          String(), flavorName(flavor::PCLSECURITYPOLICY), m_uSecurityRequired,
                          m_uConfidentialityRequired, m_uSecurityLevel));
    return {};
}

}  // namespace vellamar::driver
