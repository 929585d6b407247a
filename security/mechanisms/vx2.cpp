/*
 * Sets up message keys with the gateway by a Diffie-Hellman exchange, advanced one step by each
 * successful gsspInitSecContext call. The first call offers cipher suites, the second takes the
 * server's P, G, public key and QOPs and answers with the client's public key, and a third reads
 * the server's verdict if it asked for verification. completionStatus holds the step to run next
 * and moves on only when a step succeeds. The key step fills cI and peerCapabilities, which
 * gsspWrap and gsspUnwrap pass on to the shared vlam functions, so protection has to wait for it.
 */
#include "security/mechanisms/vx2.hpp"

#include "common/format.hpp"
#include "common/log.hpp"

namespace vellamar::security {

namespace {

constexpr uint32_t kMinorComplete = 0x23000190;
constexpr uint32_t kMinorContinue = 0x230001A4;
constexpr uint32_t kMinorInternal = 0xE30001A0;
constexpr uint32_t kMinorBadCredUsage = 0xE30001AE;
constexpr uint32_t kMinorBadServerToken = 0xE30001B2;
constexpr uint32_t kTimeIndefinite = 0xFFFFFFFF;
// Offered in the header of the first token. The server's answer is later tested for two of these
// bits: keyToken insists on kNegotiatedQops, and kUniqueIvKeyedMic turns on sequence numbers and
// the replay and sequence flags.
constexpr uint32_t kClientCapabilities =
    capability::kUniqueIvKeyedMic | capability::kNegotiatedQops | capability::kTlvMessages;

// Fills in the status alone; output, flags and lifetime keep their defaults, so a failed step
// hands the caller no token.
InitSecContextResult failed(uint32_t major, uint32_t minor, const ErrorCause& cause = std::nullopt) {
    InitSecContextResult r;
    r.status = vxgssFail(major, minor, cause);
    return r;
}

}  // namespace

// Both pointers in init are dereferenced unchecked and kept as references: they must be non-null,
// and the record and the logger must outlive the context.
vx2SecContext::vx2SecContext(const secContextInit& init) : mechInfo(*init.mech), logger(*init.logger) {
    cI.replay = init.replay;
    cI.sequence = init.sequence;
    cI.conf = init.conf;
    cI.integ = init.integ;
}

std::string vx2SecContext::String() const { return formatText("vx2SecContext:%p", static_cast<const void*>(this)); }

// Returns an empty text when TRACE is off, which spares the formatting on every wrap and unwrap.
std::string vx2SecContext::traceText(std::string_view op) const {
    if (!logger.HasTraceLog()) return {};
    return std::string(op) + " " + String();
}

// Replay and sequence are reported only if the factory asked for them and the peer has
// kUniqueIvKeyedMic. peerCapabilities is 0 until keyToken reads the server's header, so the flags
// of the first token leave both out even when cI.replay and cI.sequence are set.
uint32_t vx2SecContext::retFlags(bool complete) const {
    uint32_t flags = ctxflag::kConf | ctxflag::kInteg;
    if (peerCapabilities & capability::kUniqueIvKeyedMic) {
        if (cI.replay) flags |= ctxflag::kReplay;
        if (cI.sequence) flags |= ctxflag::kSequence;
    }
    if (complete) flags |= ctxflag::kProtReady | ctxflag::kTrans;
    return flags;
}

AcquireCredResult vx2SecContext::gsspAcquireCred(std::string_view mechName, int64_t credUsage, std::string_view) {
    auto trace = vxgssTrace(logger, traceText("gsspAcquireCred"));
    // The desired name holds user and password; VX2 has no use for them, they go in Connect.
    if (credUsage != credusage::kBoth && credUsage != credusage::kInitiate && credUsage != credusage::kAccept)
        return {vxgssFail(major::kFailure, kMinorBadCredUsage), 0};
    // Reached only with one of the three known usages; a refused call leaves the previous
    // credential in place.
    vx2Cred = vlamCred{std::string(mechName), kTimeIndefinite, credUsage};
    return {{}, 0};
}

VxgssStatus vx2SecContext::gsspConfigure() {
    auto trace = vxgssTrace(logger, traceText("gsspConfigure"));
    return {};
}

VxgssStatus vx2SecContext::gsspDeleteContext() {
    auto trace = vxgssTrace(logger, traceText("gsspDeleteContext"));
    return {};
}

VxgssStatus vx2SecContext::gsspReleaseCred() {
    auto trace = vxgssTrace(logger, traceText("gsspReleaseCred"));
    return {};
}

// The target name plays no part, and the input is read only in the two awaiting states.
// completionStatus runs 0, 1, 3, 4 when the server wants verification and 0, 1, 4 when it does
// not.
InitSecContextResult vx2SecContext::gsspInitSecContext(std::string_view, std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("gsspInitSecContext"));
    switch (completionStatus) {
    case vx2state::kNothingSent: return initToken();
    case vx2state::kAwaitingKeys: return keyToken(in);
    case vx2state::kAwaitingVerification: return verification(in);
    // A further call after completion is harmless: it reports success again, with no output and no
    // change of state.
    case vx2state::kEstablished: {
        InitSecContextResult r;
        r.status = {major::kComplete, kMinorComplete, std::nullopt};
        r.retFlags = retFlags(true);
        r.lifetime = kTimeIndefinite;
        return r;
    }
    default: return failed(major::kFailure, kMinorInternal);
    }
}

InitSecContextResult vx2SecContext::initToken() {
    // The suites are composed first because their size goes into both the header and the init
    // message. With 10 bytes of suites, the header announces kInitMessageLength + 10.
    const Bytes suites = composeCipherSuites();
    const auto suitesLength = static_cast<uint32_t>(suites.size());
    HeaderResult header = vlamIntBuildTokenHdr(logger, 1, 1, 1, kClientCapabilities, 0, 0,
                                               static_cast<uint32_t>(kInitMessageLength) + suitesLength, 0);
    if (header.status.Major != 0) return failed(header.status.Major, minor::kLibInitSecContext, header.status.Err);
    vlamInitMessage init;
    init.CipherSuitesLength = suitesLength;
    HeaderResult initMessage = vlamIntBuildInitMsg(logger, &init);
    if (initMessage.status.Major != 0)
        return failed(initMessage.status.Major, minor::kLibInitSecContext, initMessage.status.Err);

    // Set only after both builders have succeeded, so after a failure the next call builds the
    // first token afresh.
    completionStatus = vx2state::kAwaitingKeys;
    InitSecContextResult r;
    // The order on the wire is header, init message, suites; the two lengths computed above
    // describe exactly what follows the header.
    r.output = std::move(header.header);
    r.output.insert(r.output.end(), initMessage.header.begin(), initMessage.header.end());
    r.output.insert(r.output.end(), suites.begin(), suites.end());
    vxDebug(logger, "gsspInitSecContext Initial token:");
    r.status = {major::kContinueNeeded, kMinorContinue, std::nullopt};
    r.retFlags = retFlags(false);
    r.lifetime = kTimeIndefinite;
    r.needTrailer = true;
    return r;
}

// Each stage needs the one before: the headers locate the keys and the QOPs, and the selected QOPs
// and the computed DH state feed vlamIntSetAlgCtx. An error at any stage returns with
// completionStatus still kAwaitingKeys.
InitSecContextResult vx2SecContext::keyToken(std::span<const uint8_t> in) {
    if (in.empty()) {
        vxDebug(logger, "gsspInitSecContext Bad input data!");
        return failed(major::kFailure, kMinorBadServerToken);
    }
    ServerHeaders headers = vlamIntRetrieveHeadersV1(in);
    if (headers.status.Major != 0) {
        vxDebug(logger, "gsspInitSecContext Unable to retrieve header!");
        return failed(headers.status.Major, kMinorBadServerToken, headers.status.Err);
    }
    // The server's FQop field is read as capability bits. It must be stored before the checks
    // below, since the QOP test, the key set-up, the sequence numbers and retFlags all depend on
    // it.
    peerCapabilities = headers.header.FQop;
    vxDebug(logger, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
    ServerKeys keys = vlamIntRetrievePGAndPublicKeys(headers.init, in);
    if (keys.status.Major != 0) {
        vxDebug(logger, "gsspInitSecContext Unable to retrieve P, G, and Server public key!");
        return failed(major::kFailure, kMinorBadServerToken, keys.status.Err);
    }
    if (!(peerCapabilities & capability::kNegotiatedQops)) {
        vxDebug(logger, "gsspInitSecContext legacy Qops are not supported!");
        return failed(major::kFailure, kMinorBadServerToken);
    }
    ServerQopParcel parcel = vlamIntRetrieveQOPs(headers.init, in);
    if (parcel.status.Major != 0) {
        vxDebug(logger, "gsspInitSecContext Unable to retrieve QOPs!");
        return failed(major::kFailure, kMinorBadServerToken, parcel.status.Err);
    }
    // The guard matters because hexDump would otherwise run as an argument even with DEBUG off.
    if (logger.HasDebugLog()) vxDebug(logger, "gsspInitSecContext qOPS:\n%v", hexDump(parcel.parcel));
    SelectedQops selected = gsspGetSelectedQops(parcel.parcel);
    if (selected.status.Major != 0) {
        vxDebug(logger, "gsspInitSecContext Unable to convert QOPs from ASN.1!");
        return failed(selected.status.Major, selected.status.Minor, selected.status.Err);
    }
    // Must precede vlamIntSetAlgCtx, which takes the selected QOPs from here.
    cI.algQopEx = std::move(selected.qops);
    BytesResult publicKey = vlamComputeKeys(logger, &cI.algDH, keys.P, keys.G, keys.publicKey);
    if (publicKey.status.Major != 0) {
        vxDebug(logger, "gsspInitSecContext Unable to compute keys!");
        return failed(publicKey.status.Major, publicKey.status.Minor, publicKey.status.Err);
    }
    VxgssStatus keyed = vlamIntSetAlgCtx(logger, &cI.algDH, cI.algQopEx, peerCapabilities);
    if (keyed.Major != 0) {
        vxDebug(logger, "gsspInitSecContext vlamIntSetAlgCtx failed!");
        // The minor code of the shared key set-up is translated into this mechanism's own codes,
        // as in gsspWrap and gsspUnwrap.
        return failed(keyed.Major, translateMinor(vx2MinorStatusMap(), keyed.Minor), keyed.Err);
    }
    // With kUniqueIvKeyedMic both directions start counting at 1, and the header carries 3 instead
    // of 1 as its first number and repeats that single capability bit. Without it the sequence
    // numbers stay untouched and the capability field is 0.
    const bool sequenced = (peerCapabilities & capability::kUniqueIvKeyedMic) != 0;
    if (sequenced) cI.mySeqNum = cI.peerSeqNum = 1;
    HeaderResult header = vlamIntBuildTokenHdr(logger, sequenced ? 3 : 1, 1, 2, sequenced ? capability::kUniqueIvKeyedMic : 0,
                                               0, 0, static_cast<uint32_t>(publicKey.out.size()), 0);
    if (header.status.Major != 0) {
        vxDebug(logger, "gsspInitSecContext Unable to build header file!");
        return failed(header.status.Major, minor::kLibInitSecContext, header.status.Err);
    }
    InitSecContextResult r;
    r.output = std::move(header.header);
    r.output.insert(r.output.end(), publicKey.out.begin(), publicKey.out.end());
    vxDebug(logger, "gsspInitSecContext send keys output token:");
    cI.protReady = true;
    cI.verifyDHKey = headers.init.VerifyDHKeyFlag != 0;
    r.lifetime = kTimeIndefinite;
    // The client's public key is in r.output in both cases, so the caller has to send the token
    // even when the status is already kComplete. A non-zero VerifyDHKeyFlag costs one more round
    // trip, handled by verification.
    if (cI.verifyDHKey) {
        completionStatus = vx2state::kAwaitingVerification;
        r.status = {major::kContinueNeeded, kMinorContinue, std::nullopt};
        r.retFlags = retFlags(false);
    } else {
        completionStatus = vx2state::kEstablished;
        r.status = {major::kComplete, kMinorComplete, std::nullopt};
        r.retFlags = retFlags(true);
    }
    return r;
}

InitSecContextResult vx2SecContext::verification(std::span<const uint8_t> in) {
    if (in.empty()) {
        vxDebug(logger, "gsspInitSecContext verify key Bad input data!");
        InitSecContextResult r;
        r.status = {major::kFailure, 0, std::nullopt};
        return r;
    }
    // Only the first byte counts: 0 confirms the keys, anything else fails. Input 00 establishes
    // the context; input 01 leaves it in kAwaitingVerification.
    if (in[0] != 0) return failed(major::kFailure, kMinorInternal);
    completionStatus = vx2state::kEstablished;
    InitSecContextResult r;
    r.status = {major::kComplete, kMinorComplete, std::nullopt};
    r.retFlags = retFlags(true);
    r.lifetime = kTimeIndefinite;
    return r;
}

WrapResult vx2SecContext::gsspWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("gsspWrap"));
    WrapResult r = vlamWrap(logger, cI, peerCapabilities, confReqFlag, qopReq, in);
    // Translated before the branch, because the failure path replaces the whole status and the
    // success path replaces only its minor code. Major code and cause survive in both.
    const uint32_t minor = translateMinor(vx2MinorStatusMap(), r.status.Minor);
    if (r.status.Major != 0) {
        vxDebug(logger, "gsspWrap failed");
        r.status = vxgssFail(r.status.Major, minor, r.status.Err);
    } else {
        r.status.Minor = minor;
    }
    return r;
}

// Mirrors gsspWrap: same cI, same peerCapabilities and the same handling of the minor code, so
// both directions depend on the one key step.
UnwrapResult vx2SecContext::gsspUnwrap(std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("gsspUnwrap"));
    UnwrapResult r = vlamUnwrap(logger, cI, peerCapabilities, in);
    const uint32_t minor = translateMinor(vx2MinorStatusMap(), r.status.Minor);
    if (r.status.Major != 0) {
        vxDebug(logger, "gsspUnwrap failed");
        r.status = vxgssFail(r.status.Major, minor, r.status.Err);
    } else {
        r.status.Minor = minor;
    }
    return r;
}

// Has to run before a VX2 context is requested from the factory. The maker passes init straight to
// the constructor, which needs its mechanism record and logger set.
void registerVx2Mechanism() {
    registerSecContextMaker(kMechVX2, [](const secContextInit& init) -> std::unique_ptr<gssp> {
        return std::make_unique<vx2SecContext>(init);
    });
}

}  // namespace vellamar::security
