/*
 * Runs the client side of a two-leg JWT logon. gsspAcquireCred cuts the token out of the logon
 * text into jwtCred, and gsspInitSecContext refuses to start without it, then picks the leg from
 * completionStatus. The first leg offers cipher suites. The second reads the server's key exchange
 * values, fills cI with algorithms and keys, and sends the token sealed by gsspWrap.
 * completionStatus moves on only once a leg has built its output, so a failed leg leaves the
 * context in the state it was in.
 */
#include "security/mechanisms/jwt.hpp"

#include "common/log.hpp"
#include "security/mechanisms/sealed_channel.hpp"
#include "security/mechanisms/jwt_codec.hpp"

namespace vellamar::security {

namespace {

constexpr std::string_view kTokenMarker = "token=";
constexpr uint32_t kIndefinite = 0xFFFFFFFF;
constexpr uint32_t kClientInfoCapabilities = 0x15;
constexpr uint32_t kEncryptedJwtCapabilities = 0x01;
constexpr uint8_t kStateNew = 0;
constexpr uint8_t kStateFirstSent = 1;
constexpr uint8_t kStateEstablished = 3;

// Protection-ready is left out until the second leg has keys; the first leg reports only what the
// context is going to offer.
constexpr uint32_t kFlagsInProgress = ctxflag::kConf | ctxflag::kInteg;
constexpr uint32_t kFlagsEstablished = kFlagsInProgress | ctxflag::kProtReady;

VxgssStatus done() { return {major::kComplete, 0, std::nullopt}; }

// Only the status is set; flags, lifetime and output keep the defaults of the result type, so a
// failed leg hands out no token.
InitSecContextResult failedLeg(VxgssStatus status) {
    InitSecContextResult r;
    r.status = std::move(status);
    return r;
}

}  // namespace

JwtParseResult jwtParseToken(VxgssLogger& logger, std::string_view logonText) {
    auto trace = vxgssTrace(logger, "jwtParseToken");
    const size_t at = logonText.find(kTokenMarker);
    if (at == std::string_view::npos) {
        vxDebug(logger, "jwtParseToken: token missing from content");
        return {vxgssFail(major::kFailure, jwtminor::kTokenMissing), {}};
    }
    // The second search starts behind the first marker, so the first one does not count as its own
    // duplicate.
    std::string_view after = logonText.substr(at + kTokenMarker.size());
    if (after.find(kTokenMarker) != std::string_view::npos) {
        vxDebug(logger, "jwtParseToken: multiple tokens found");
        return {vxgssFail(major::kFailure, jwtminor::kMultipleTokens), {}};
    }
    // "token=abc.def lang=en" gives "abc.def". With no blank, find returns npos and substr takes
    // the rest of the text. A marker with nothing behind it gives an empty token with a complete
    // status, which gsspInitSecContext then answers with kNoCredentials.
    return {done(), std::string(after.substr(0, after.find(' ')))};
}

constexpr sealedChannelContext::Texts kJwtTexts{"JWT", &jwtMinorStatusMap, "JWT gsspWrap failed", "JWT gsspUnwrap failed"};

jwtSecContext::jwtSecContext(const secContextInit& init) : sealedChannelContext(init, kJwtTexts) {}

std::string jwtSecContext::String() const { return formatText("jwtSecContext:%p", static_cast<const void*>(this)); }

// Usage must be 0, 1 or 2. Usage 2 completes before the logon text is looked at and leaves
// principalName as it was; the other two need a token in desiredName.
AcquireCredResult jwtSecContext::gsspAcquireCred(std::string_view, int64_t credUsage, std::string_view desiredName) {
    auto trace = vxgssTrace(logger, "gsspAcquireCred " + String());
    if (credUsage < 0 || credUsage > 2) return {vxgssFail(major::kFailure, jwtminor::kBadInput), 0};
    jwtCred.credUsage = credUsage;
    jwtCred.lifeTime = kIndefinite;
    if (credUsage == 2) return {done(), kIndefinite};
    if (desiredName.empty()) return {vxgssFail(major::kFailure, jwtminor::kNoToken), kIndefinite};
    JwtParseResult parsed = jwtParseToken(logger, desiredName);
    // Stored before the status is known to be good: a failed parse carries an empty token, so it
    // also wipes one left from an earlier call and the context cannot go on with old data.
    jwtCred.principalName = std::move(parsed.token);
    return {std::move(parsed.status), kIndefinite};
}

const mechanismInfo& jwtSecContext::gsspGetMechInfo() const {
    auto trace = vxgssTrace(logger, "gsspGetMechInfo JWT " + String());
    return mechInfo;
}

bool jwtSecContext::gsspIsEstablished() const { return completionStatus == kStateEstablished; }

// The target name plays no part, and the input token matters only to the second leg. Once
// established, a further call answers complete with no output, so repeating it does no harm to the
// keys or the sequence numbers.
InitSecContextResult jwtSecContext::gsspInitSecContext(std::string_view, std::span<const uint8_t> inputToken) {
    auto trace = vxgssTrace(logger, "gsspInitSecContext " + String());
    if (jwtCred.principalName.empty()) return failedLeg(vxgssFail(major::kNoCred, jwtminor::kNoCredentials));
    switch (completionStatus) {
        case kStateNew: return firstLeg();
        case kStateFirstSent: return secondLeg(inputToken);
        case kStateEstablished: {
            InitSecContextResult r;
            r.status = {major::kComplete, jwtminor::kSuccess, std::nullopt};
            r.retFlags = kFlagsEstablished;
            r.lifetime = kIndefinite;
            return r;
        }
        default: return failedLeg(vxgssFail(major::kFailure, jwtminor::kInternal));
    }
}

InitSecContextResult jwtSecContext::firstLeg() {
    const Bytes suites = composeCipherSuites();
    // The request flags field is one byte wide, so only the low eight bits of the desired services
    // travel: 0x1A2 would go out as 0xA2.
    const jwtTokenHeader header{1, 1, 0, kClientInfoCapabilities, static_cast<uint8_t>(mechInfo.desiredServices & 0xFF)};
    BytesResult token = jwtEncodeClientInfo(header, suites);
    if (token.status.Major != major::kComplete)
        return failedLeg(vxgssFail(token.status.Major, minor::kLibInitSecContext, token.status.Err));
    // Set only after the token was built; after a failed encoding the next call runs the first leg
    // again.
    completionStatus = kStateFirstSent;
    if (logger.HasDebugLog()) vxDebug(logger, "JWT gsspInitSecContext Initial token:\n%v", hexDump(token.out));
    InitSecContextResult r;
    r.status = {major::kContinueNeeded, jwtminor::kContinueNeeded, std::nullopt};
    r.retFlags = kFlagsInProgress;
    r.lifetime = kIndefinite;
    r.needTrailer = true;
    r.output = std::move(token.out);
    return r;
}

// The order is fixed by the data: decode, select the QOPs, compute the keys, set up the algorithm
// context, seal, encode. Each step uses what the one before it left in cI or returned, and each
// failure returns before the state becomes established.
InitSecContextResult jwtSecContext::secondLeg(std::span<const uint8_t> inputToken) {
    if (inputToken.empty()) {
        vxDebug(logger, "JWT gsspInitSecContext Bad input data!");
        return failedLeg(vxgssFail(major::kDefectiveToken, jwtminor::kUnexpectedToken));
    }
    JwtServerInfo info = jwtDecodeServerInfo(inputToken);
    // Taken before the status check so that the debug line can show it; a failed decode returns a
    // fresh header, which makes this 0.
    peerCapabilities = info.header.capabilities;
    vxDebug(logger, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
    if (info.status.Major != major::kComplete) {
        vxDebug(logger, "JWT gsspInitSecContext Unable to retrieve P, G, Server public key, and qops!");
        return failedLeg(vxgssFail(info.status.Major, info.status.Minor, info.status.Err));
    }
    if (logger.HasDebugLog()) vxDebug(logger, "JWT gsspInitSecContext qOPS:\n%v", hexDump(info.qops));
    SelectedQops qops = gsspGetSelectedQops(info.qops);
    if (qops.status.Major != major::kComplete) {
        vxDebug(logger, "JWT gsspInitSecContext Unable to convert QOPs from ASN.1!");
        return failedLeg(vxgssFail(qops.status.Major, qops.status.Minor, qops.status.Err));
    }
    // Must be in place before vlamIntSetAlgCtx, which reads the selected QOPs from here.
    cI.algQopEx = std::move(qops.qops);
    // The returned bytes are the client's own public key, which goes out beside the sealed token
    // so that the server can derive the same keys. The exchange state stays in cI.algDH for the
    // next step.
    BytesResult publicKey = vlamComputeKeys(logger, &cI.algDH, info.P, info.G, info.publicKey);
    if (publicKey.status.Major != major::kComplete) {
        vxDebug(logger, "JWT gsspInitSecContext Unable to compute keys!");
        return failedLeg(vxgssFail(publicKey.status.Major, publicKey.status.Minor, publicKey.status.Err));
    }
    VxgssStatus keyed = vlamIntSetAlgCtx(logger, &cI.algDH, cI.algQopEx, peerCapabilities);
    if (keyed.Major != major::kComplete) {
        vxDebug(logger, "JWT gsspInitSecContext vlamIntSetAlgCtx failed!");
        // This minor status goes through a translation map first, while the other failures of this
        // leg pass theirs on unchanged.
        return failedLeg(vxgssFail(keyed.Major, translateMinor(vx2MinorStatusMap(), keyed.Minor), keyed.Err));
    }
    // The counters and the ready flag are set before gsspWrap below, because the token is sealed
    // with this context while completionStatus still says it is not established.
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
    cI.protReady = true;

    BytesResult element = jwtEncodeJWT(asBytes(jwtCred.principalName));
    if (element.status.Major != major::kComplete)
        return failedLeg(vxgssFail(major::kFailure, element.status.Minor, element.status.Err));
    WrapResult wrapped = gsspWrap(1, 0, element.out);
    // The JWT element is the secret itself: clear the plain copy as soon as it is sealed.
    std::fill(element.out.begin(), element.out.end(), uint8_t{0});
    // Tested after the plain copy is cleared, so the clearing also covers a failed wrap.
    if (wrapped.status.Major != major::kComplete)
        return failedLeg(vxgssFail(major::kFailure, wrapped.status.Minor, wrapped.status.Err));
    const jwtTokenHeader header{3, 1, 0, kEncryptedJwtCapabilities, static_cast<uint8_t>(mechInfo.desiredServices & 0xFF)};
    BytesResult token = jwtEncodeEncryptedJWT(header, publicKey.out, wrapped.token);
    if (token.status.Major != major::kComplete)
        return failedLeg(vxgssFail(major::kFailure, token.status.Minor, token.status.Err));

    // The last step that can fail is behind us; gsspIsEstablished turns true from here.
    completionStatus = kStateEstablished;
    InitSecContextResult r;
    r.status = {major::kComplete, jwtminor::kSuccess, std::nullopt};
    r.retFlags = kFlagsEstablished;
    r.lifetime = kIndefinite;
    r.output = std::move(token.out);
    return r;
}

std::unique_ptr<gssp> newJwtSecContext(const secContextInit& init) { return std::make_unique<jwtSecContext>(init); }

void registerJwtMechanism() { registerSecContextMaker(kMechJWT, &newJwtSecContext); }

}  // namespace vellamar::security
