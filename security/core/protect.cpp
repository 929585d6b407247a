/*
 * Protects outgoing messages and checks incoming ones for an established security context, by
 * index into the negotiated QOPs. vlamWrap builds a token header, then the peer's capability bits
 * send the message either through the old scheme or through the TLV scheme, whose separate parts
 * are ASN.1 encoded into one token. vlamUnwrap runs the reverse path: it reads the header, picks
 * the QOP it names, verifies and deciphers, and checks the sequence number last. Both share the
 * confInteg state, which must have protReady set, and each advances its own sequence counter after
 * a success, so the two peers stay in step only if tokens are handled in order.
 */
#include "security/core/protect.hpp"

#include "common/log.hpp"

namespace vellamar::security {

namespace {

// Sits in header byte 1. vlamWrap writes it together with version 3, and both unwrap schemes
// refuse another type.
constexpr uint64_t kProtectedMsgType = 7;

// The IV or nonce of the TLV scheme: GCM96 takes the header's last 12 bytes, ECB none, every
// other mode the whole header.
std::span<const uint8_t> ivFor(const algQOP& qop, std::span<const uint8_t> header) {
    // Skips the first four bytes, which include the version, type and flags. The cut is not
    // bounds-checked, so callers must pass a full 16-byte header.
    if (qop.mode == qopmode::kGCM96) return header.subspan(4, 12);
    if (qop.mode == qopmode::kECB) return {};
    return header.first(kTokenHeaderLength);
}

// Together these two predicates settle which proofs a confidential token holds: GCM has both tag
// and HMAC, AEADGCM and GCM96 a tag alone, and the other modes an HMAC alone. Wrap and unwrap both
// consult them, so a new mode has to be placed in both or its tokens are built without the proof
// it needs.
bool carriesTag(uint64_t mode) { return mode == qopmode::kGCM || mode == qopmode::kAEADGCM || mode == qopmode::kGCM96; }
bool carriesHmac(uint64_t mode) { return mode != qopmode::kAEADGCM && mode != qopmode::kGCM96; }

}  // namespace

// Returns ciphertext or message, HMAC and tag as separate parts and leaves joining them to the
// caller. The header is changed in place: its length field is filled in before the header is
// encrypted, signed or used as the IV, so the caller must encode this same header unaltered.
NewWrapParts vlamGenericNewWrap(VxgssLogger& logger, Bytes& header, const algQOP& qop, std::span<const uint8_t> message) {
    auto trace = vxgssTrace(logger, "vlamGenericNewWrap");
    NewWrapParts r;
    if (!qop.digestCtx) {
        vxDebug(logger, "vlamGenericNewWrap: digestFn is null %v", qop);
        r.status = vxgssFail(major::kFailure, minor::kAlgNotLoaded);
        return r;
    }
    auto flags = vlamIntGetFlags(header);
    if (flags.status.Major != major::kComplete) {
        r.status = std::move(flags.status);
        return r;
    }
    if (flags.value & kFlagConfidentiality) {
        if (!qop.cipherCtx) {
            vxDebug(logger, "vlamGenericNewWrap: cipherFN is null");
            r.status = vxgssFail(major::kFailure, minor::kAlgNotLoaded);
            return r;
        }
        auto n = qop.cipherCtx->aesReturnLength(logger, message.size() + kTokenHeaderLength);
        if (n.status.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamGenericNewWrap: aesReturnLength failed: %d", n.status.Major);
            r.status = vxgssFail(major::kFailure, n.status.Minor, n.status.Err);
            return r;
        }
        // The header is finished here, before it is copied into the plaintext. A 100-byte message
        // with the 16-byte header makes 116 bytes to encrypt; if aesReturnLength answers 128, the
        // length field becomes 144, ciphertext plus clear header.
        vlamIntSetMsgLength(static_cast<uint32_t>(kTokenHeaderLength + n.length), header);
        Bytes plain(message.begin(), message.end());
        plain.insert(plain.end(), header.begin(), header.end());
        auto enc = qop.cipherCtx->aesEncrypt(logger, plain, ivFor(qop, header));
        if (enc.status.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamGenericNewWrap: aesEncrypt failed: %d", enc.status.Major);
            r.status = vxgssFail(major::kFailure, enc.status.Minor, enc.status.Err);
            return r;
        }
        vxDebug(logger, "vlamGenericNewWrap: aesEncrypt encrypted message length: %d authTag length %d", enc.out.size(),
                enc.tag.size());
        // The HMAC is taken over the ciphertext, not the message, so the receiver can check it
        // before decrypting. The clear header is not in it directly; its encrypted copy covers it.
        if (carriesHmac(qop.mode)) {
            auto mac = qop.digestCtx->generateHMAC(logger, enc.out);
            if (mac.status.Major != major::kAlgSuccess) {
                vxDebug(logger, "vlamGenericNewWrap: generateHMAC failed: %d", mac.status.Major);
                r.status = vxgssFail(major::kFailure, mac.status.Minor, mac.status.Err);
                return r;
            }
            if (logger.HasDebugLog()) vxDebug(logger, "vlamGenericNewWrap hmac:\n%v", hexDump(mac.out));
            r.hmac = std::move(mac.out);
        }
        r.data = std::move(enc.out);
        // A tag from another mode is dropped, because the unwrap side refuses a token whose tag
        // does not fit its mode.
        if (carriesTag(qop.mode)) r.tag = std::move(enc.tag);
        return r;
    }
    vxDebug(logger, "vlamGenericNewWrap: integrity only");
    // The header is counted twice in this length: a 100-byte message gives 132.
    vlamIntSetMsgLength(static_cast<uint32_t>(message.size() + 2 * kTokenHeaderLength), header);
    // Nothing is encrypted here, so the header has no inner copy to be compared with. Signing it
    // behind the message is what ties the flags, QOP and sequence number to this message.
    Bytes signedPart(message.begin(), message.end());
    signedPart.insert(signedPart.end(), header.begin(), header.end());
    auto mac = qop.digestCtx->generateHMAC(logger, signedPart);
    if (mac.status.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamGenericNewWrap: generateHMAC failed: %d", mac.status.Major);
        r.status = vxgssFail(major::kFailure, mac.status.Minor, mac.status.Err);
        return r;
    }
    r.data.assign(message.begin(), message.end());
    r.hmac = std::move(mac.out);
    return r;
}

// Checks the parts before releasing any plaintext. Confidential data must pass its HMAC, where the
// mode has one, then decryption, then the comparison of the inner and outer headers;
// integrity-only data must pass an HMAC over message and header.
BytesResult vlamGenericNewUnwrap(VxgssLogger& logger, std::span<const uint8_t> header, const algQOP& qop,
                                 std::span<const uint8_t> data, std::span<const uint8_t> hmac, std::span<const uint8_t> tag) {
    auto trace = vxgssTrace(logger, "vlamGenericNewUnwrap");
    // Has to come first, since the flag byte and the IV are read from the header without further
    // length checks.
    if (header.size() < kTokenHeaderLength || header[0] != 3 || header[1] != kProtectedMsgType) {
        vxDebug(logger, "vlamGenericNewUnwrap: Invalid token header.");
        return {vxgssFail(major::kFailure, minor::kIdxBadToken), {}};
    }
    if (!qop.digestCtx) {
        vxDebug(logger, "vlamGenericNewUnwrap: digestFn is null %v", qop);
        return {vxgssFail(major::kFailure, minor::kAlgNotLoaded), {}};
    }
    if (header[2] & kFlagConfidentiality) {
        if (!qop.cipherCtx) {
            vxDebug(logger, "vlamGenericNewUnwrap: cipherFN is null");
            return {vxgssFail(major::kFailure, minor::kAlgNotLoaded), {}};
        }
        // A tag on a mode that makes none would be decrypted as one more block of message.
        if (carriesTag(qop.mode) != !tag.empty()) return {vxgssFail(major::kFailure, minor::kIdxBadToken), {}};
        // Verified before decryption, so altered ciphertext is turned away without reaching the
        // cipher. The modes skipped here depend on the tag given to aesDecrypt.
        if (carriesHmac(qop.mode)) {
            if (hmac.empty()) return {vxgssFail(major::kFailure, minor::kIdxBadToken), {}};
            auto v = qop.digestCtx->verifyHMAC(logger, data, hmac);
            if (v.Major != major::kAlgSuccess) {
                vxDebug(logger, "vlamGenericNewUnwrap: verifyHMAC failed: %d", v.Major);
                return {vxgssFail(major::kFailure, v.Minor, v.Err), {}};
            }
        }
        // aesDecrypt takes ciphertext and tag as one buffer with the tag at the end. In modes
        // without a tag, the second insert adds nothing.
        Bytes sealed(data.begin(), data.end());
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        auto dec = qop.cipherCtx->aesDecrypt(logger, sealed, ivFor(qop, header));
        if (dec.status.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamGenericNewUnwrap: aesDecrypt failed: %d", dec.status.Major);
            return {vxgssFail(major::kFailure, dec.status.Minor, dec.status.Err), {}};
        }
        // The cut of the last 16 bytes below needs at least that many. Exactly 16 is valid and
        // stands for an empty message.
        if (dec.out.size() < kTokenHeaderLength) {
            vxDebug(logger, "vlamGenericNewUnwrap: decrypted message must contain the token header.");
            return {vxgssFail(major::kFailure, minor::kIdxInternal), {}};
        }
        // The encrypted header copy is what the HMAC or tag vouches for; the header outside
        // (sequence number, flags, QOP) must agree with it, or it was changed on the way.
        auto copy = std::span<const uint8_t>(dec.out).last(kTokenHeaderLength);
        if (!std::equal(copy.begin(), copy.end(), header.begin())) return {vxgssFail(major::kFailure, minor::kIdxBadToken), {}};
        // Drops the header copy that wrap put behind the message: 116 decrypted bytes become the
        // 100-byte message.
        dec.out.resize(dec.out.size() - kTokenHeaderLength);
        return {{}, std::move(dec.out)};
    }
    if (hmac.empty()) {
        vxDebug(logger, "vlamGenericNewUnwrap: Missing HMAC - HMAC is required.");
        return {vxgssFail(major::kFailure, minor::kIdxBadToken), {}};
    }
    // Wrap makes no tag for an integrity-only message, so one that arrives here does not belong to
    // the token.
    if (!tag.empty()) return {vxgssFail(major::kFailure, minor::kIdxBadToken), {}};
    Bytes signedPart(data.begin(), data.end());
    // Must repeat the byte order used by vlamGenericNewWrap, message first and header second, or
    // the HMAC differs.
    signedPart.insert(signedPart.end(), header.begin(), header.begin() + kTokenHeaderLength);
    auto v = qop.digestCtx->verifyHMAC(logger, signedPart, hmac);
    if (v.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamGenericNewUnwrap: verifyHMAC failed: %d", v.Major);
        return {vxgssFail(major::kFailure, v.Minor, v.Err), {}};
    }
    return {{}, Bytes(data.begin(), data.end())};
}

// Chooses the QOP, the header form and the scheme, in that order. The header form follows
// kUniqueIvKeyedMic, whereas the scheme follows kTlvMessages, so the two choices are independent.
WrapResult vlamWrap(VxgssLogger& logger, confInteg& ci, uint32_t peerCapabilities, int confReqFlag, uint32_t qopReq,
                    std::span<const uint8_t> message) {
    auto trace = vxgssTrace(logger, "vlamWrap");
    WrapResult r;
    if (!ci.protReady) {
        r.status = vxgssFail(major::kFailure, minor::kIdxNotReady);
        return r;
    }
    if (!(peerCapabilities & capability::kNegotiatedQops)) {
        vxDebug(logger, "vlamWrap legacy QOP not supported");
        r.status = vxgssFail(major::kFailure, minor::kIdxBadInput);
        return r;
    }
    // The requested QOP is a plain index into the negotiated list: with three entries, 0 to 2 pass
    // and 3 is answered with kBadQop.
    if (qopReq >= ci.algQopEx.size()) {
        if (logger.HasDebugLog()) logger.DebugLog(formatMajorStatusErrOnly(major::kBadQop));
        r.status = vxgssFail(major::kBadQop, minor::kIdxBadInput);
        return r;
    }
    algQOPEx& qop = ci.algQopEx[qopReq];
    vxDebug(logger, "vlamWrap QOP %d %+v", qopReq, qop.legacyQOP);
    const uint8_t flags = confReqFlag ? kFlagConfidentiality : 0;
    // The first form carries the current sequence number, so successive headers, and the IVs taken
    // from them, differ. The second form has sequence number 0, and the old scheme refuses to wrap
    // with it.
    HeaderResult hdr = (peerCapabilities & capability::kUniqueIvKeyedMic)
                           ? vlamIntBuildTokenHdr(logger, 3, kProtectedMsgType, 2, capability::kUniqueIvKeyedMic, flags,
                                                  qopReq, 0, ci.mySeqNum)
                           : vlamIntBuildTokenHdr(logger, 1, 3, 2, 0xFF, flags, qopReq, 0, 0);
    if (hdr.status.Major != major::kComplete) {
        r.status = vxgssFail(major::kFailure, hdr.status.Minor, hdr.status.Err);
        return r;
    }
    if (!(peerCapabilities & capability::kTlvMessages)) {
        auto old = vlamGenericOldWrap(logger, hdr.header, qop.legacyQOP, message, qop.hashKey, peerCapabilities);
        if (old.status.Major != major::kComplete) {
            vxDebug(logger, "vlamWrap vlamGenericOldWrap failed=%v", old.status);
            // Old-scheme failures are reported with one minor code, kIdxBadInput, and keep just
            // the Err detail; the TLV branch passes the original minor code on.
            r.status = vxgssFail(major::kFailure, minor::kIdxBadInput, old.status.Err);
            return r;
        }
        r.token = std::move(old.out);
    } else {
        auto parts = vlamGenericNewWrap(logger, hdr.header, qop.legacyQOP, message);
        if (parts.status.Major != major::kComplete) {
            r.status = vxgssFail(major::kFailure, parts.status.Minor, parts.status.Err);
            return r;
        }
        auto enc = vlamCryptoASN1Encode(parts.data, hdr.header, parts.hmac, parts.tag);
        if (enc.status.Major != major::kComplete) {
            vxDebug(logger, "vlamWrap: vlamGenericNewWrap failed status=%v", enc.status);
            r.status = vxgssFail(major::kFailure, enc.status.Minor, enc.status.Err);
            return r;
        }
        r.token = std::move(enc.out);
    }
    // Reached after a finished token alone. A failed wrap leaves the number unused, so the next
    // message takes it and the peer sees no gap.
    ++ci.mySeqNum;
    r.confState = (flags & kFlagConfidentiality) ? 1 : 0;
    return r;
}

namespace {

// The header of a received token: the TLV scheme rebuilds it while decoding the token's parts,
// the old scheme carries it in the token's last bytes.
VxgssStatus readUnwrapHeader(VxgssLogger& logger, bool tlv, std::span<const uint8_t> token, DecodedToken& decoded,
                             std::span<const uint8_t>& header) {
    // The header set here is a view, obtained through decoded in the TLV scheme and into the token
    // in the old one. The caller must keep both alive for as long as it uses the header.
    if (tlv) {
        decoded = vlamCryptoASN1Decode(token);
        if (decoded.status.Major != major::kComplete)
            return vxgssFail(major::kFailure, decoded.status.Minor, decoded.status.Err);
        header = decoded.header;
        return {major::kComplete, 0, std::nullopt};
    }
    if (token.size() < kTokenHeaderLength) {
        vxDebug(logger, "vlamUnwrap invalid input message length %d", token.size());
        return vxgssFail(major::kFailure, minor::kIdxBadInput);
    }
    header = token.last(kTokenHeaderLength);
    return {major::kComplete, 0, std::nullopt};
}

// The message, checked and deciphered by the scheme the server speaks.
BytesResult unprotectMessage(VxgssLogger& logger, bool tlv, const algQOPEx& qop, uint32_t peerCapabilities,
                             std::span<const uint8_t> token, std::span<const uint8_t> header,
                             const DecodedToken& decoded) {
    BytesResult r;
    // The old scheme gets the whole token and splits it again itself, while the TLV scheme works
    // on the parts already decoded.
    if (!tlv) {
        auto old = vlamGenericOldUnwrap(logger, qop.legacyQOP, token, qop.hashKey, peerCapabilities);
        if (old.status.Major != major::kComplete) {
            vxDebug(logger, "vlamUnwrap vlamGenericOldUnwrap failed=%v", old.status);
            r.status = vxgssFail(major::kFailure, minor::kIdxBadInput, old.status.Err);
            return r;
        }
        r.out = std::move(old.out);
        return r;
    }
    auto plain = vlamGenericNewUnwrap(logger, header, qop.legacyQOP, decoded.data, decoded.hmac, decoded.tag);
    if (plain.status.Major != major::kComplete) {
        vxDebug(logger, "vlamUnwrap: vlamGenericNewUnwrap failed status=%v", plain.status);
        r.status = vxgssFail(major::kFailure, plain.status.Minor, plain.status.Err);
        return r;
    }
    r.out = std::move(plain.out);
    return r;
}

// The supplementary bits of a message received out of the expected order; 0 when it is in
// order or the order is not checked.
uint32_t unwrapSequenceBits(const confInteg& ci, uint32_t peerCapabilities, std::span<const uint8_t> header) {
    uint32_t bits = 0;
    // Without this bit vlamWrap sends sequence number 0 in its headers, so there is no order to
    // check.
    if (!(peerCapabilities & capability::kUniqueIvKeyedMic)) return bits;
    const uint64_t received = vlamIntGetSequenceNumber(header).value;
    const uint64_t expected = ci.peerSeqNum;
    if ((ci.replay || ci.sequence) && received != expected) {
        // With both checks on and 5 expected, 4 is a duplicate, 3 is old and unsequenced, and 7 is
        // a gap. Adding one to the received number, instead of taking one from the expected
        // number, avoids a wrap below zero when 0 is expected.
        if (ci.replay && expected == received + 1) bits |= major::kDuplicateToken;
        if (received + 1 < expected) {
            bits |= major::kOldToken;
            if (ci.sequence) bits |= major::kUnsequencedToken;
        }
        if (ci.sequence && received > expected) bits |= major::kGapToken;
    }
    return bits;
}

}  // namespace

// Nothing in the context changes until the last check has passed, so a refused token leaves the
// peer's sequence counter and later messages unaffected.
UnwrapResult vlamUnwrap(VxgssLogger& logger, confInteg& ci, uint32_t peerCapabilities, std::span<const uint8_t> token) {
    auto trace = vxgssTrace(logger, "vlamUnwrap");
    UnwrapResult r;
    if (!ci.protReady) {
        r.status = vxgssFail(major::kFailure, minor::kIdxNotReady);
        return r;
    }
    if (token.empty()) {
        r.status = vxgssFail(major::kFailure, minor::kIdxBadInput);
        return r;
    }
    const bool tlv = (peerCapabilities & capability::kTlvMessages) != 0;
    DecodedToken decoded;
    std::span<const uint8_t> header;
    if (auto read = readUnwrapHeader(logger, tlv, token, decoded, header); read.Major != major::kComplete) {
        r.status = std::move(read);
        return r;
    }
    // These values come from a header that is not yet verified. They serve to pick the QOP, and
    // reach the caller only after unprotectMessage has confirmed the header.
    const uint64_t flags = vlamIntGetFlags(header).value;
    const uint64_t qopIndex = vlamIntGetQOP(header).value;
    const int confState = (flags & kFlagConfidentiality) ? 1 : 0;
    if (!(peerCapabilities & capability::kNegotiatedQops)) {
        vxDebug(logger, "vlamUnwrap legacy QOP not supported");
        r.status = vxgssFail(major::kFailure, minor::kIdxBadInput);
        return r;
    }
    // The index comes from the received token, so it has to be checked before it is used on the
    // list.
    if (qopIndex >= ci.algQopEx.size()) {
        if (logger.HasDebugLog()) logger.DebugLog(formatMajorStatusErrOnly(major::kBadQop));
        r.status = vxgssFail(major::kBadQop, minor::kIdxBadInput);
        return r;
    }
    algQOPEx& qop = ci.algQopEx[qopIndex];
    vxDebug(logger, "vlamUnwrap QOP %d %+v", qopIndex, qop.legacyQOP);
    auto message = unprotectMessage(logger, tlv, qop, peerCapabilities, token, header, decoded);
    if (message.status.Major != major::kComplete) {
        r.status = std::move(message.status);
        return r;
    }
    // Follows unprotectMessage because the sequence number is verified only there; an altered
    // number fails earlier, as a bad token and not as a gap or duplicate.
    if (const uint32_t bits = unwrapSequenceBits(ci, peerCapabilities, header); bits != 0) {
        // A replayed, old or skipped message is refused rather than handed on: the expectation
        // stays where it was, so the genuine next message is still accepted.
        r.status = vxgssFail(major::kFailure | bits, minor::kIdxBadToken);
        return r;
    }
    // Counts accepted messages by one and does not copy the received number: after message 5 is
    // accepted, 6 is expected.
    ++ci.peerSeqNum;
    r.confState = confState;
    r.qopState = static_cast<uint32_t>(qopIndex);
    r.message = std::move(message.out);
    return r;
}

}  // namespace vellamar::security
