/*
 * Runs the client side of the logon as a state machine that gsspInitSecContext drives through
 * completionStatus, one leg per call. The first leg offers cipher suites; the second reads the
 * server's keys and QOPs, fills cI and peerCapabilities, and sends the credential through the
 * inherited gsspWrap; the third parses the returned properties and establishes the context.
 * gsspAcquireCred must have stored a non-empty name first, or every leg is refused. A leg that
 * fails leaves completionStatus where it was, and results are built by failedLeg or result so that
 * flags and minor codes stay uniform.
 */
#include "security/mechanisms/ldap.hpp"

#include <openssl/crypto.h>

#include "common/log.hpp"
#include "security/mechanisms/sealed_channel.hpp"

namespace vellamar::security {

namespace {

// Reported as the lifetime of both the credential and the context; nothing here counts it down.
constexpr uint32_t kIndefinite = 0xFFFFFFFF;
// 0x1D is 0x10 + 0x08 + 0x04 + 0x01, so it contains the 0x08 bit that keyAndLogonToken demands
// from the server in turn.
constexpr uint32_t kClientCapabilities = 0x1D;
// completionStatus moves 0, 1, 4, 5. The values are not consecutive, so a step must assign the
// named state rather than increment.
constexpr uint8_t kStateNew = 0;
constexpr uint8_t kStateInitSent = 1;
constexpr uint8_t kStateLogonSent = 4;
constexpr uint8_t kStateEstablished = 5;
constexpr uint8_t kFlagDelegate = 0x10;
// Three 16-bit fields precede the name in a property: id, frame length and name length.
constexpr size_t kPropertyHeadLength = 6;

VxgssStatus done() { return {major::kComplete, 0, std::nullopt}; }

// Only the status is filled in, so a failed leg hands back no output token; a cause from a lower
// layer travels along in the status.
InitSecContextResult failedLeg(uint32_t minor, const ErrorCause& cause = std::nullopt) {
    InitSecContextResult r;
    r.status = vxgssFail(major::kFailure, minor, cause);
    return r;
}

Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// Walks the frames back to back until the input is used up. The frame length counts the 6-byte
// head, the name and any padding: with frame length 12 and name length 4, 10 bytes are used and 2
// are skipped. Empty input is a failure, not an empty list. On a malformed frame the properties
// read before it stay in the result.
LdapPropertiesResult ldapIntNormalizeProps(VxgssLogger& logger, std::span<const uint8_t> frames) {
    auto trace = vxgssTrace(logger, "ldapIntNormalizeProps");
    LdapPropertiesResult out;
    if (frames.empty()) {
        vxDebug(logger, "ldapIntNormalizeProps: empty aby provided");
        out.status = vxgssFail(major::kFailure, 0);
        return out;
    }
    const Error shortRead = Error::fromText("unexpected EOF");
    ByteReader r(frames);
    while (!r.atEnd()) {
        ldapProperty p;
        auto dataId = r.u16();
        auto frameLength = r.u16();
        auto nameLength = r.u16();
        if (!dataId || !frameLength || !nameLength) {
            vxDebug(logger, "Error with reading header of ldap property: %d", shortRead.text());
            out.status = vxgssFail(major::kFailure, 0, shortRead);
            return out;
        }
        p.dataId = *dataId;
        p.frameLength = *frameLength;
        p.userNameLength = *nameLength;
        auto name = r.text(p.userNameLength);
        if (!name) {
            vxDebug(logger, "Error with reading userName of ldap property: %d", shortRead.text());
            out.status = vxgssFail(major::kFailure, 0, shortRead);
            return out;
        }
        p.userName = std::string(*name);
        const size_t used = kPropertyHeadLength + p.userNameLength;
        // The comparison has to come first: the subtraction is unsigned, so a frame length of 8
        // with 10 bytes used would turn into a huge skip instead of a negative one.
        if (p.frameLength < used || !r.skip(p.frameLength - used)) {
            vxDebug(logger, "Error with processing padding of ldap property: %d", shortRead.text());
            out.status = vxgssFail(major::kFailure, 0, shortRead);
            return out;
        }
        out.properties.push_back(std::move(p));
    }
    out.status = done();
    return out;
}

constexpr sealedChannelContext::Texts kLdapTexts{"LDAP", &ldapMinorStatusMap, "ldap gsspWrap failed", "ldap gsspUnwrap failed"};

// The base constructor copies conf, integ, replay and sequence into cI. deleg and mutual are kept
// twice, in cI and in members of this class, and retFlags reads the members.
ldapSecContext::ldapSecContext(const secContextInit& init)
    : sealedChannelContext(init, kLdapTexts), deleg(init.deleg), mutual(init.mutual) {
    cI.deleg = init.deleg;
    cI.mutual = init.mutual;
}

std::string ldapSecContext::String() const { return formatText("ldapSecContext: %p", static_cast<const void*>(this)); }

// Recomputed from current state on each call, so the flags grow with the exchange: kProtReady
// first appears in the second leg's result and kTrans in the third's. State must therefore be
// updated before result is called.
uint32_t ldapSecContext::retFlags() const {
    uint32_t f = 0;
    if (cI.conf) f |= ctxflag::kConf;
    if (cI.integ) f |= ctxflag::kInteg;
    if (cI.replay) f |= ctxflag::kReplay;
    if (cI.sequence) f |= ctxflag::kSequence;
    if (deleg) f |= ctxflag::kDeleg;
    if (mutual) f |= ctxflag::kMutual;
    if (cI.protReady) f |= ctxflag::kProtReady;
    if (trans) f |= ctxflag::kTrans;
    return f;
}

// Serves both kContinueNeeded and kComplete; the minor code is kSuccess in either case.
// needTrailer is true only for the initial token.
InitSecContextResult ldapSecContext::result(uint32_t majorStatus, Bytes output, bool needTrailer) const {
    InitSecContextResult r;
    r.status = {majorStatus, ldapminor::kSuccess, std::nullopt};
    r.retFlags = retFlags();
    r.lifetime = kIndefinite;
    r.needTrailer = needTrailer;
    r.output = std::move(output);
    return r;
}

// Usage must be 0, 1 or 2. Only usage 2 may come without a name, but gsspInitSecContext still
// refuses to start with an empty one. Rejected arguments leave the earlier credential in place.
AcquireCredResult ldapSecContext::gsspAcquireCred(std::string_view, int64_t credUsage, std::string_view desiredName) {
    auto trace = vxgssTrace(logger, "gsspAcquireCred for LDAP " + String());
    if (credUsage < 0 || credUsage > 2) return {vxgssFail(major::kFailure, ldapminor::kBadInput), 0};
    if (credUsage != 2 && desiredName.empty()) return {vxgssFail(major::kFailure, ldapminor::kNoName), 0};
    // The old name can hold a password, so its bytes are wiped before the assignment, which could
    // otherwise release or reuse the buffer with the secret still in it.
    OPENSSL_cleanse(ldapCred.principalName.data(), ldapCred.principalName.size());
    ldapCred = {std::string(desiredName), kIndefinite, credUsage};
    return {done(), kIndefinite};
}

const mechanismInfo& ldapSecContext::gsspGetMechInfo() const { return mechInfo; }

bool ldapSecContext::gsspIsEstablished() const { return completionStatus == kStateEstablished; }

// The target name plays no part, and the first leg ignores inputToken. Once established, further
// calls report completion with an empty output.
InitSecContextResult ldapSecContext::gsspInitSecContext(std::string_view, std::span<const uint8_t> inputToken) {
    auto trace = vxgssTrace(logger, "gsspInitSecContext " + String());
    if (ldapCred.principalName.empty()) return failedLeg(ldapminor::kNoCredentials);
    switch (completionStatus) {
        case kStateNew: return initToken();
        case kStateInitSent: return keyAndLogonToken(inputToken);
        case kStateLogonSent: return userPropertiesToken(inputToken);
        case kStateEstablished: return result(major::kComplete);
        default: return failedLeg(ldapminor::kInternal);
    }
}

InitSecContextResult ldapSecContext::initToken() {
    const Bytes suites = composeCipherSuites();
    // The length given to the header covers what follows it: the init message plus the cipher
    // suites. It must match the parts joined in the return statement below.
    HeaderResult header = vlamIntBuildTokenHdr(logger, 1, 1, 1, kClientCapabilities, 0, 0,
                                               static_cast<uint32_t>(kInitMessageLength + suites.size()), 0);
    if (header.status.Major != major::kComplete) return failedLeg(minor::kLibInitSecContext, header.status.Err);
    vlamInitMessage init;
    init.CipherSuitesLength = static_cast<uint32_t>(suites.size());
    HeaderResult initMsg = vlamIntBuildInitMsg(logger, &init);
    if (initMsg.status.Major != major::kComplete) return failedLeg(minor::kLibInitSecContext, initMsg.status.Err);
    completionStatus = kStateInitSent;
    vxDebug(logger, "gsspInitSecContext Initial token:");
    return result(major::kContinueNeeded, concat({header.header, initMsg.header, suites}), true);
}

// The order of steps matters: capabilities decide whether to go on, computing the keys fills
// cI.algDH, vlamIntSetAlgCtx needs both that and the QOPs, and only then can the credential be
// wrapped.
InitSecContextResult ldapSecContext::keyAndLogonToken(std::span<const uint8_t> in) {
    if (in.empty()) {
        vxDebug(logger, "gsspInitSecContext Bad input data!");
        return failedLeg(ldapminor::kBadServerToken);
    }
    ServerHeaders headers = vlamIntRetrieveHeadersV1(in);
    if (headers.status.Major != major::kComplete) {
        vxDebug(logger, "gsspInitSecContext Unable to retrieve header!");
        return failedLeg(ldapminor::kBadServerToken, headers.status.Err);
    }
    // In this server token the capabilities are taken from the header's FQop field. They are kept
    // in the base class because gsspWrap and gsspUnwrap pass them on with each message.
    peerCapabilities = headers.header.FQop;
    vxDebug(logger, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
    if (!(peerCapabilities & kCapabilitySixTokenExchange)) {
        vxDebug(logger, "gsspInitSecContext does not support 6 token exchange!");
        return failedLeg(ldapminor::kBadServerToken);
    }
    ServerKeys keys = vlamIntRetrievePGAndPublicKeys(headers.init, in);
    if (keys.status.Major != major::kComplete) {
        vxDebug(logger, "gsspInitSecContext Unable to retrieve P, G, and Server public key!");
        return failedLeg(ldapminor::kBadServerToken, keys.status.Err);
    }
    if (!(peerCapabilities & capability::kNegotiatedQops)) {
        vxDebug(logger, "gsspInitSecContext legacy Qops are not supported!");
        return failedLeg(ldapminor::kBadServerToken);
    }
    ServerQopParcel parcel = vlamIntRetrieveQOPs(headers.init, in);
    if (parcel.status.Major != major::kComplete) {
        vxDebug(logger, "gsspInitSecContext Unable to retrieve QOPs!");
        return failedLeg(ldapminor::kBadServerToken, parcel.status.Err);
    }
    // The guard avoids building the hex dump when debug logging is off.
    if (logger.HasDebugLog()) vxDebug(logger, "gsspInitSecContext qOPS:\n%v", hexDump(parcel.parcel));
    SelectedQops qops = gsspGetSelectedQops(parcel.parcel);
    cI.algQopEx = std::move(qops.qops);
    if (qops.status.Major != major::kComplete) {
        vxDebug(logger, "gsspInitSecContext Unable to convert QOPs from ASN.1!");
        return failedLeg(qops.status.Minor, qops.status.Err);
    }
    BytesResult publicKey = vlamComputeKeys(logger, &cI.algDH, keys.P, keys.G, keys.publicKey);
    if (publicKey.status.Major != major::kComplete) {
        vxDebug(logger, "gsspInitSecContext Unable to compute keys!");
        return failedLeg(publicKey.status.Minor, publicKey.status.Err);
    }
    VxgssStatus keyed = vlamIntSetAlgCtx(logger, &cI.algDH, cI.algQopEx, peerCapabilities);
    if (keyed.Major != major::kComplete) {
        vxDebug(logger, "gsspInitSecContext vlamIntSetAlgCtx failed!");
        // This minor code is translated here, whereas gsspWrap has already translated its own, so
        // the wrap failure below is passed on unchanged.
        return failedLeg(translateMinor(ldapMinorStatusMap(), keyed.Minor), keyed.Err);
    }
    const bool uniqueIv = (peerCapabilities & capability::kUniqueIvKeyedMic) != 0;
    if (uniqueIv) {
        // Both counters must be set before the wrap below, which already works on cI.
        cI.mySeqNum = 1;
        cI.peerSeqNum = 1;
    }
    cI.protReady = true;

    // Confidentiality is requested and QOP 0 passed, so the logon string leaves only in wrapped
    // form.
    WrapResult wrapped = gsspWrap(1, 0, asBytes(ldapCred.principalName));
    if (wrapped.status.Major != major::kComplete) return failedLeg(wrapped.status.Minor, wrapped.status.Err);

    vlamInitMessage init;
    init.PublicKeyLength = static_cast<uint32_t>(publicKey.out.size());
    init.EncLogDataLength = static_cast<uint32_t>(wrapped.token.size());
    HeaderResult initMsg = vlamIntBuildInitMsg(logger, &init);
    if (initMsg.status.Major != major::kComplete) return failedLeg(minor::kLibInitSecContext, initMsg.status.Err);
    // Counts everything after the token header: init message, public key and wrapped logon string,
    // the same parts that are concatenated at the end.
    const auto length = static_cast<uint32_t>(publicKey.out.size() + wrapped.token.size() + initMsg.header.size());
    HeaderResult header = vlamIntBuildTokenHdr(logger, uniqueIv ? 3 : 1, uniqueIv ? 5 : 2, 2, uniqueIv ? 0xFF : 0,
                                               deleg ? kFlagDelegate : 0, 0, length, 0);
    if (header.status.Major != major::kComplete) {
        vxDebug(logger, "gsspInitSecContext Unable to build header file!");
        return failedLeg(minor::kLibInitSecContext, header.status.Err);
    }
    vxDebug(logger, "gsspInitSecContext send keys output token:");
    completionStatus = kStateLogonSent;
    return result(major::kContinueNeeded, concat({header.header, initMsg.header, publicKey.out, wrapped.token}));
}

// Accepts the token only if its stated length plus the header equals the size received, so
// truncated input and trailing bytes are both refused.
InitSecContextResult ldapSecContext::userPropertiesToken(std::span<const uint8_t> in) {
    if (in.empty()) {
        vxDebug(logger, "gsspInitSecContext Bad input data!");
        return failedLeg(ldapminor::kBadServerToken);
    }
    ByteReader r(in);
    if (r.remaining() < kTokenHeaderLength) {
        const Error shortRead = Error::fromText("unexpected EOF");
        vxDebug(logger, "gsspInitSecContext Unable to read token header! %v", shortRead.text());
        return failedLeg(ldapminor::kBadServerToken, shortRead);
    }
    // 4 + 4 + 8 bytes are consumed, leaving the reader at byte 16 for rest(). The length can be
    // dereferenced unchecked because the size was tested above.
    r.skip(4);
    const uint32_t ulMsgLength = *r.u32();
    r.skip(8);
    // Compared in 64 bits: a length near 2^32 must not wrap round to a match.
    if (static_cast<uint64_t>(in.size()) != static_cast<uint64_t>(ulMsgLength) + kTokenHeaderLength) {
        vxDebug(logger, "gsspInitSecContext invalid user properties length!");
        return failedLeg(ldapminor::kBadServerToken);
    }
    LdapPropertiesResult props = ldapIntNormalizeProps(logger, r.rest());
    // Moved before the status test, so userProperties also holds what was read ahead of an error.
    // An empty body fails too: at least one property is needed to establish the context.
    userProperties = std::move(props.properties);
    if (props.status.Major != major::kComplete) {
        vxDebug(logger, "gsspInitSecContext Unable to retrieve user properties!");
        return failedLeg(props.status.Minor, props.status.Err);
    }
    trans = true;
    completionStatus = kStateEstablished;
    return result(major::kComplete);
}

std::unique_ptr<gssp> newLdapSecContext(const secContextInit& init) { return std::make_unique<ldapSecContext>(init); }

void registerLdapMechanism() { registerSecContextMaker(kMechLDAP, &newLdapSecContext); }

}  // namespace vellamar::security
