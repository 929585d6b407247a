/*
 * Negotiates, from the client's side, which mechanism will protect the connection. The first
 * gsspInitSecContext call gathers a token from every available mechanism in m_initMechHT and
 * encodes them together; each later call decodes the gateway's answer, feeds its tokens to the
 * matching contexts, and either replies with the updated table or settles on the selected
 * mechanism. m_initMechHT lives through the whole negotiation, while m_respMechHT holds just the
 * latest answer. Once the negotiation completes, wrap, unwrap, release and delete are passed to
 * m_selectedCtx. Each decision is also recorded in m_logBuffer.
 */
#include "security/mechanisms/vxnego.hpp"

#include "common/log.hpp"
#include "security/core/vellsso.hpp"

namespace vellamar::security {

namespace {

// Keeps a multi-line cause to one line in the negotiation log: "no ticket\nat step 2" becomes "no
// ticket". Without a newline find returns npos and substr yields the whole text; without a cause
// the result is empty.
std::string firstLine(const ErrorCause& err) {
    if (!err) return {};
    const std::string& text = err->text();
    return text.substr(0, text.find('\n'));
}

VxgssStatus success(uint32_t minor = vxnego::kMinorSuccess) { return {major::kComplete, minor, std::nullopt}; }

// The initial token as it may be logged: every mechanism token replaced by mask bytes of the
// same length, since a first token can carry key material or credentials.
Bytes maskedInitToken(const negTokenInit& token) {
    // The masking works on a copy, because the original is the token that is really sent. A 3-byte
    // mechanism token appears as 2a 2a 2a in the dump, so the encoded lengths remain true.
    negTokenInit copy = token;
    for (auto& [key, element] : copy.m_negMechHashTable.entries())
        std::fill(element.m_abyMechToken.begin(), element.m_abyMechToken.end(), static_cast<uint8_t>('*'));
    return copy.encodeNegTokenInit();
}

}  // namespace

// m_mechInfo is null if VXNEGO has no mechanism record. gsspGetMechInfo dereferences it unchecked,
// which is why newVxnegoMech tests for the record before building a context.
vxnegoSecContext::vxnegoSecContext(VxgssLogger& logger)
    : m_mechInfo(findMechanism(kMechVXNEGO)), m_logger(logger), m_startTime(std::chrono::steady_clock::now()) {
    if (m_mechInfo) m_asMechanisms = m_mechInfo->negotiatedMechs;
}

vxnegoSecContext::~vxnegoSecContext() = default;

std::string vxnegoSecContext::String() const {
    return formatText("vxNegoSecContext:0x%x", reinterpret_cast<uintptr_t>(this));
}

std::string vxnegoSecContext::traceName(std::string_view op) const {
    if (!m_logger.HasTraceLog()) return {};
    return std::string(op) + " " + String();
}

// The record number is incremented before use, so the first record is number 1. The text goes into
// m_logBuffer even with DEBUG off, since negotiationLog() returns it; only the log line depends on
// the level.
void vxnegoSecContext::makeRecord(const negMech& element, std::string_view text, int negState) {
    m_logRecord = newVxnegoLogRecord(element, "InitSecContext()", m_nInitCall, ++m_nRecordNumber, text,
                                     m_bIsPolicyApplied, negState, m_nNegStateFromPeer, m_startTime);
    m_logBuffer += m_logRecord.String();
    if (m_logger.HasDebugLog()) m_logger.DebugLog(m_logRecord.String());
}

void vxnegoSecContext::debugWholeLog(std::string_view heading) {
    if (!m_logger.HasDebugLog()) return;
    m_logger.DebugLog(std::string(heading) + m_logBuffer);
}

AcquireCredResult vxnegoSecContext::gsspAcquireCred(std::string_view, int64_t credUsage, std::string_view desiredName) {
    auto trace = vxgssTrace(m_logger, traceName("gsspAcquireCred for VXNEGO"));
    // Accepts 0, 1 and 2. A value such as -1 or 3 fails before any name is processed, so the
    // earlier credential and names stay as they were.
    if (credUsage < 0 || credUsage > 2) {
        VxgssStatus s{major::kFailure, vxnego::kMinorNullInput,
                      vxgssError(std::nullopt, formatVxgssStatus(major::kFailure, vxnego::kMinorNullInput))};
        return {s, 0};
    }
    vxnegoIntProcessNames(desiredName);
    m_vxnegoCred.principalName = std::string(desiredName);
    m_vxnegoCred.credUsage = credUsage;
    m_vxnegoCred.lifeTime = 0xFFFFFFFF;
    return {success(), 0xFFFFFFFF};
}

VxgssStatus vxnegoSecContext::gsspConfigure() {
    auto trace = vxgssTrace(m_logger, traceName("gsspConfigure"));
    return success();
}

// m_completionStatus is 0 before the first token, 1 while answers are awaited and 4 once complete.
// Any value other than 0 takes the path of a gateway answer.
InitSecContextResult vxnegoSecContext::gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in) {
    auto trace = vxgssTrace(m_logger, traceName("gsspInitSecContext"));
    vxDebug(m_logger, "Target Name in gsspInitSecContext %s", targetName);
    InitSecContextResult out;
    if (m_completionStatus == 0) {
        // The client speaks first, so there can be no gateway token to read yet; input at this
        // point is an error.
        if (!in.empty()) {
            out.status = vxnegoIntFormatStatus(std::nullopt, major::kDefectiveToken, vxnego::kMinorBadInputToken);
            return out;
        }
        vxDebug(m_logger, "Establishing VXNEGO context");
        // Must come before buildInitToken, which fails with kMinorNoMechanisms if the client's
        // table is still empty.
        VxgssStatus s = vxnegoIntInitializeData();
        if (s.Major != major::kComplete) {
            out.status = s;
            return out;
        }
        s = buildInitToken(targetName, out.output);
        if (s.Major != major::kComplete) {
            out.output.clear();
            out.status = s;
            return out;
        }
        // Reached only with a finished token. After a failure the status is still 0, and the next
        // call starts over with vxnegoIntInitializeData.
        m_completionStatus = 1;
        ++m_nTokenNumber;
        vxDebug(m_logger, "Leaving after incrementing msgsequence to %v", m_nTokenNumber);
        ++m_nInitCall;
        out.status = {major::kContinueNeeded, vxnego::kMinorContinue, std::nullopt};
        out.needTrailer = true;
        return out;
    }

    StepResult step = buildRespToken(targetName, in);
    // An inner mechanism's minor code is replaced by VXNEGO's own on success and on continue; a
    // failure passes through unchanged with its cause. protReady is set here and nowhere else in
    // this flow, and it opens the way to the selected context.
    if (step.status.Major == major::kComplete) {
        m_completionStatus = 4;
        m_cI.protReady = true;
        step.status = success();
    } else if (step.status.Major == major::kContinueNeeded) {
        step.status = {major::kContinueNeeded, vxnego::kMinorContinue, std::nullopt};
    }
    // Both counters advance after a failed step too, so log records of separate calls keep
    // separate call numbers.
    ++m_nTokenNumber;
    vxDebug(m_logger, "Leaving after incrementing msgsequence to %v", m_nTokenNumber);
    ++m_nInitCall;
    out.status = std::move(step.status);
    out.output = std::move(step.output);
    return out;
}

// One failing mechanism does not end the negotiation: it is marked rejected and the loop goes on.
// With three entries, one unavailable and one failing, rejected is 2 and the token is still built;
// at 3 the call fails.
VxgssStatus vxnegoSecContext::buildInitToken(std::string_view targetName, Bytes& out) {
    auto noMechanisms = [this] {
        vxDebug(m_logger, "No mechanism is available for negotiation");
        return VxgssStatus{major::kFailure, vxnego::kMinorNoMechanisms,
                           vxgssError(std::nullopt, formatMinorStatusErrOnly(major::kFailure, vxnego::kMinorNoMechanisms))};
    };
    if (m_initMechHT.count() < 1) return noMechanisms();

    int rejected = 0;
    for (auto& [key, element] : m_initMechHT.entries()) {
        if (element.m_nMechState != vxnego::kStateAvailable) {
            ++rejected;
            continue;
        }
        Bytes token;
        // An entry without a context is still offered, with an empty token.
        if (element.m_mechCtx) {
            const std::string name = element.getNegMechOidName();
            vxDebug(m_logger, "InitContext:1 called for %s", name);
            // The empty input asks the mechanism for its first token. For VX2 this is the state
            // kNothingSent, which answers kContinueNeeded, so that status counts as success here.
            InitSecContextResult r = element.m_mechCtx->gsspInitSecContext(targetName, {});
            if (r.status.Major != major::kComplete && r.status.Major != major::kContinueNeeded) {
                const std::string why = firstLine(r.status.Err);
                vxDebug(m_logger,
                        "InitSecContext:1 failed for %s. It was rejected because it failed to generate a token. Error is %s",
                        name, why);
                // The reason and both status codes are stored in the element before makeRecord, so
                // that the record is written from the element's final state.
                element.setNegMechState(vxnego::kStateRejected);
                element.setNegMechReason(vxnego::kReasonGssapiError);
                element.m_uMajorStatus = r.status.Major;
                element.m_bIsMajorStatusSet = true;
                element.m_uMinorStatus = r.status.Minor;
                element.m_bIsMinorStatusSet = true;
                element.m_sMinorText = why;
                element.m_bIsMinorTextSet = true;
                makeRecord(element, "BuildInitToken() Mechanism is rejected because it failed to generate a token");
                ++rejected;
                continue;
            }
            if (m_bIsSSO) {
                element.m_sSsoAuthID = m_sAuthID;
                element.m_bIsSsoAuthID = true;
            }
            token = std::move(r.output);
        }
        element.m_abyMechToken = std::move(token);
        element.m_bIsMechToken = true;
        makeRecord(element, "BuildInitToken() Continue needed for mechanism to establish context");
    }
    if (rejected == m_initMechHT.count()) return noMechanisms();

    negTokenInit init;
    init.setNegState(m_nNegState);
    // Copies the whole table, rejected entries included, after the loop has stored the tokens and
    // states.
    init.m_negMechHashTable = m_initMechHT;
    if (!m_sAuthID.empty()) {
        init.m_sProfileName = m_sProfileID;
        init.m_bIsProfilenameSet = true;
    }
    if (!m_sUserID.empty()) {
        init.m_sUserName = m_sUserID;
        init.m_bIsUserNameSet = true;
    }
    init.m_sAuthenticationID = m_sAuthID;
    init.m_bIsAuthenticationIDSet = true;
    if (m_bIsSSO) {
        init.m_nIsSSO = 1;
        init.m_bIsSSOSet = true;
    }
    m_initToken = std::move(init);
    out = m_initToken.encodeNegTokenInit();
    // The guard avoids copying, masking and encoding the token a second time when DEBUG is off.
    if (m_logger.HasDebugLog())
        m_logger.DebugLog(formatText("gsspInitSecContext Initial token:\n%v", hexDump(maskedInitToken(m_initToken))));
    return success();
}

vxnegoSecContext::StepResult vxnegoSecContext::buildRespToken(std::string_view targetName, std::span<const uint8_t> in) {
    if (in.empty()) {
        vxDebug(m_logger, "gsspInitSecContext Bad input data!");
        return {vxnegoIntFormatStatus(std::nullopt, major::kFailure, vxnego::kMinorBadArgument), {}};
    }
    negTokenResp resp;
    VxgssStatus s = resp.decodeNegTokenResp(in);
    if (s.Major != major::kComplete) return {s, {}};
    // Replaces the previous answer's table. An answer without any mechanism is refused, since
    // there would be nothing to feed or select.
    m_respMechHT = resp.m_negMechHashTable;
    if (m_respMechHT.count() == 0)
        return {vxnegoIntFormatStatus(std::nullopt, major::kFailure, vxnego::kMinorEmptyList), {}};
    // Peer state and policy must be stored before the loop below, because makeRecord puts both
    // into each record. The policy counts as applied only if the field was present and equal to 1.
    m_nNegStateFromPeer = resp.m_nNegState;
    m_bIsPolicyApplied = resp.m_bIsNegPolicyApplied && resp.m_nNegPolicyApplied == 1;
    for (const auto& [key, element] : m_respMechHT.entries())
        makeRecord(element, "BuildRespToken(): Mechanism Data sent by server");

    uint32_t resultMajor = major::kComplete;
    if (resp.m_nNegState == vxnego::kNegCompleted && resp.m_bIsNegMechSelected) {
        // The selection is looked up in the client's own table, so a mechanism the client does not
        // have fails with kMinorSelectedNotFound. The pointer refers to the table's element, which
        // is updated further down.
        negMech* chosen = m_initMechHT.get(resp.m_negMechSelected);
        if (!chosen) return {vxnegoIntFormatStatus(std::nullopt, major::kFailure, vxnego::kMinorSelectedNotFound), {}};
        if (!chosen->m_mechCtx)
            return {vxnegoIntFormatStatus(std::nullopt, major::kFailure, vxnego::kMinorUnavailableMech), {}};
        vxDebug(m_logger, "Negotiation context established");
        // The context is now shared between the table and m_selectedCtx. Should the last step
        // below fail, wrap and unwrap still refuse to use it, because protReady is not yet set.
        m_selectedCtx = chosen->m_mechCtx;
        Bytes output;
        const negMech* fromGateway = m_respMechHT.get(resp.m_negMechSelected);
        // The gateway may send the selected mechanism's last token along with its choice. A VX2
        // context in kAwaitingVerification, for example, gets its verdict here: a token starting
        // with 0 makes it established, with no output.
        if (!m_selectedCtx->gsspIsEstablished() && fromGateway && !fromGateway->m_abyMechToken.empty()) {
            InitSecContextResult r = m_selectedCtx->gsspInitSecContext(targetName, fromGateway->m_abyMechToken);
            // Anything short of kComplete goes back with its output; on kContinueNeeded,
            // gsspInitSecContext sends that token and waits for another answer.
            if (r.status.Major != major::kComplete) return {std::move(r.status), std::move(r.output)};
            output = std::move(r.output);
        }
        chosen->m_bIsContextEstablished = true;
        m_nNegState = vxnego::kNegCompleted;
        makeRecord(*chosen, "BuildRespToken() Negotiation State set to Completed due to Server selection",
                   vxnego::kNegCompleted);
        debugWholeLog("");
        return {success(), std::move(output)};
    }
    if (resp.m_nNegState == vxnego::kNegReject) {
        debugWholeLog("Negotiation context establishment failed");
        return {vxnegoIntFormatStatus(std::nullopt, major::kFailure, vxnego::kMinorUnavailableMech), {}};
    }
    if (resp.m_nNegState == vxnego::kNegIncomplete) {
        // Updates m_initMechHT in place; the reply below is built from that table and must
        // therefore come after this loop.
        for (const auto& [key, element] : m_respMechHT.entries()) formRespMechHT(targetName, element);
        resultMajor = major::kContinueNeeded;
    }

    negTokenResp reply;
    reply.m_nNegState = vxnego::kNegIncomplete;
    reply.m_negMechHashTable = m_initMechHT;
    StepResult out{{resultMajor, resultMajor == major::kComplete ? vxnego::kMinorSuccess : vxnego::kMinorContinue,
                    std::nullopt},
                   {}};
    if (m_initMechHT.count() >= 1) out.output = reply.encodeNegTokenResp();
    return out;
}

void vxnegoSecContext::formRespMechHT(std::string_view targetName, const negMech& gatewayElement) {
    // Entries are matched by mechanism type. One the client does not have is ignored, so the
    // gateway cannot add mechanisms to the client's table.
    negMech* mine = m_initMechHT.get(gatewayElement.m_mechType);
    if (!mine) return;
    if (gatewayElement.m_nMechState == vxnego::kStateAvailable) {
        vxDebug(m_logger, "gsspInitSecContext: %v", m_nTokenNumber + 1);
        if (gatewayElement.m_abyMechToken.empty() || !mine->m_mechCtx) return;
        InitSecContextResult r = mine->m_mechCtx->gsspInitSecContext(targetName, gatewayElement.m_abyMechToken);
        if (r.status.Major == major::kFailure) {
            vxDebug(m_logger, "gsspInitSecContext:1 falied for %v", mine->getNegMechOidName());
            mine->setNegMechReason(vxnego::kReasonGssapiError);
            mine->m_uMajorStatus = r.status.Major;
            mine->m_bIsMajorStatusSet = true;
            mine->m_uMinorStatus = r.status.Minor;
            mine->m_bIsMinorStatusSet = true;
            mine->m_sMinorText = firstLine(r.status.Err);
            mine->m_bIsMinorTextSet = true;
            return;
        }
        // Overwrites the token of the previous round, so the reply built by buildRespToken carries
        // the new one.
        mine->m_abyMechToken = std::move(r.output);
        mine->m_bIsMechToken = true;
        return;
    }
    // Any state other than available in the gateway's entry ends this mechanism's part in the
    // negotiation, with the reason that the server does not have it.
    mine->setNegMechState(vxnego::kStateRejected);
    mine->setNegMechReason(vxnego::kReasonNotAtServer);
}

// Needs both a completed negotiation and a selected context; otherwise the call fails with
// kMinorBadContext and no message. gsspUnwrap keeps the same rule.
WrapResult vxnegoSecContext::gsspWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> message) {
    if (m_cI.protReady && m_selectedCtx) return m_selectedCtx->gsspWrap(confReqFlag, qopReq, message);
    if (m_logger.HasDebugLog()) m_logger.DebugLog(formatMajorStatusErrOnly(major::kFailure, vxnego::kMinorBadContext));
    return {vxnegoIntFormatStatus(std::nullopt, major::kFailure, vxnego::kMinorBadContext), 0, {}};
}

UnwrapResult vxnegoSecContext::gsspUnwrap(std::span<const uint8_t> message) {
    if (m_cI.protReady && m_selectedCtx) return m_selectedCtx->gsspUnwrap(message);
    if (m_logger.HasDebugLog()) m_logger.DebugLog(formatMinorStatusErrOnly(major::kFailure, vxnego::kMinorBadContext));
    return {vxnegoIntFormatStatus(std::nullopt, major::kFailure, vxnego::kMinorBadContext), 0, 0, {}};
}

// Before completion there is no selected context to pass this to, so it reports success, as
// gsspDeleteContext does.
VxgssStatus vxnegoSecContext::gsspReleaseCred() {
    auto trace = vxgssTrace(m_logger, traceName("gsspReleaseCred"));
    if (m_cI.protReady && m_selectedCtx) return m_selectedCtx->gsspReleaseCred();
    return success();
}

VxgssStatus vxnegoSecContext::gsspDeleteContext() {
    auto trace = vxgssTrace(m_logger, traceName("gsspDeleteContext"));
    if (m_cI.protReady && m_selectedCtx) return m_selectedCtx->gsspDeleteContext();
    return success();
}

// Returns null rather than a context without a mechanism record, so callers must check the result.
// The context keeps a reference to the logger, which has to outlive it.
std::unique_ptr<gssp> newVxnegoMech(VxgssLogger& logger) {
    if (!findMechanism(kMechVXNEGO)) return nullptr;
    return std::make_unique<vxnegoSecContext>(logger);
}

void registerVxnegoMechanism() {
    registerSecContextMaker(kMechVXNEGO, [](const secContextInit& init) -> std::unique_ptr<gssp> {
        // Without a logger the maker yields null, because the context cannot be built without one.
        return init.logger ? newVxnegoMech(*init.logger) : nullptr;
    });
}

}  // namespace vellamar::security
