// The old protected-message scheme: message ∥ MIC ∥ H for integrity, AES(message ∥ MIC ∥ H) ∥ H
// for confidentiality, where the MIC is the QOP's digest over message ∥ hash key ∥ H.
#include "security/core/protect.hpp"

#include "common/log.hpp"

namespace vellamar::security {

namespace {

// Joins three parts in the order given, with one allocation. The order is part of the token
// format: message, hash key and header form the digest input, while message, MIC and header form
// what is sent or encrypted. Wrap and unwrap must build the digest input alike or verifyDigest
// fails.
Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c) {
    Bytes out;
    out.reserve(a.size() + b.size() + c.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

}  // namespace

// Writes the length into the caller's header first, because the finished header then goes into the
// MIC input, the encrypted copy, the IV and the clear trailer. A change to the header after the
// digest is made would leave these disagreeing, and vlamGenericOldUnwrap would refuse the token.
BytesResult vlamGenericOldWrap(VxgssLogger& logger, Bytes& header, const algQOP& qop, std::span<const uint8_t> message,
                               std::span<const uint8_t> hashKey, uint32_t peerCapabilities) {
    auto trace = vxgssTrace(logger, "vlamGenericOldWrap");
    if (!qop.digestCtx) {
        vxDebug(logger, "vlamGenericOldWrap: digestFn is null %v", qop);
        return {vxgssFail(major::kFailure, minor::kAlgNotLoaded), {}};
    }
    // vlamWrap gives the header version 3 and type 7 when this bit is set, and version 1 and type
    // 3 otherwise. The unwrap side accepts 3 and 7 alone.
    if (!(peerCapabilities & capability::kUniqueIvKeyedMic)) {
        vxDebug(logger, "vlamGenericOldWrap: Require UNIQUEIVKEYEDMIC support");
        return {vxgssFail(major::kFailure, minor::kIdxInternal), {}};
    }
    if (header.size() < kTokenHeaderLength) return {vxgssFail(major::kFailure, minor::kIdxBadInput), {}};
    const uint64_t finalLength = message.size() + hashKey.size() + kTokenHeaderLength;
    vxDebug(logger, "vlamGenericOldWrap: len(inMsg)=%d len(hashKey)=%d len(tokenHdr)=%d", message.size(), hashKey.size(),
            header.size());
    vxDebug(logger, "vlamGenericOldWrap: finalMsgLength=%d", finalLength);
    const bool conf = (vlamIntGetFlags(header).value & kFlagConfidentiality) != 0;
    if (conf) {
        if (!qop.cipherCtx) {
            vxDebug(logger, "vlamGenericOldWrap: cipherFN is null");
            return {vxgssFail(major::kFailure, minor::kAlgNotLoaded), {}};
        }
        // The ciphertext's size has to be known before encrypting, since the header that states it
        // is itself part of the plaintext. The value set is the ciphertext's length alone, without
        // the clear header appended at the end.
        auto n = qop.cipherCtx->aesReturnLength(logger, finalLength);
        if (n.status.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamGenericOldWrap: aesReturnLength failed: %d", n.status.Major);
            return {vxgssFail(major::kFailure, n.status.Minor, n.status.Err), {}};
        }
        vxDebug(logger, "vlamGenericOldWrap: encryptedLength=%d", n.length);
        vlamIntSetMsgLength(static_cast<uint32_t>(n.length), header);
    } else {
        vlamIntSetMsgLength(static_cast<uint32_t>(finalLength), header);
    }
    // The hash key enters the digest but not the token, so the receiver needs the same key to
    // reproduce the MIC. The header is covered too, so a changed flag, QOP or sequence number no
    // longer matches.
    auto mic = qop.digestCtx->generateDigest(logger, concat(message, hashKey, header));
    if (mic.status.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamGenericOldWrap: generateDigest failed: Major=0x%x  Minor=0x%x ", mic.status.Major, mic.status.Minor);
        return {vxgssFail(major::kFailure, mic.status.Minor, mic.status.Err), {}};
    }
    if (!conf) return {{}, concat(message, mic.out, header)};
    if (logger.HasDebugLog()) {
        vxDebug(logger, "vlamGenericOldWrap: len(abyDigest)=%d", mic.out.size());
        vxDebug(logger, "vlamGenericOldWrap: abyDigest:\n%v", hexDump(mic.out));
    }
    // The whole header is the IV here whatever the QOP's mode, unlike ivFor in the TLV scheme.
    auto enc = qop.cipherCtx->aesEncrypt(logger, concat(message, mic.out, header), header);
    if (enc.status.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamGenericOldWrap: aesEncrypt failed: %d", enc.status.Major);
        return {vxgssFail(major::kFailure, enc.status.Minor, enc.status.Err), {}};
    }
    vxDebug(logger, "vlamGenericOldWrap: aesEncrypt encrypted message length: %d", enc.out.size());
    // The receiver cuts the clear header off the end and needs it as the IV before it can decrypt.
    enc.out.insert(enc.out.end(), header.begin(), header.end());
    return {{}, std::move(enc.out)};
}

// Takes the token apart from its end: header, then MIC, then message. With confidentiality the
// body is decrypted first and its inner header compared with the clear one; both paths then meet
// at the MIC check, and no plaintext is returned before that succeeds.
BytesResult vlamGenericOldUnwrap(VxgssLogger& logger, const algQOP& qop, std::span<const uint8_t> token,
                                 std::span<const uint8_t> hashKey, uint32_t peerCapabilities) {
    auto trace = vxgssTrace(logger, "vlamGenericOldUnwrap");
    if (token.size() < kTokenHeaderLength) {
        vxDebug(logger, "vlamGenericOldUnwrap: invalid input message length (%d)", token.size());
        return {vxgssFail(major::kFailure, minor::kIdxBadInput), {}};
    }
    const auto header = token.last(kTokenHeaderLength);
    const auto body = token.first(token.size() - kTokenHeaderLength);
    if (!qop.digestCtx) {
        vxDebug(logger, "vlamGenericOldUnwrap: digestFn is null %v", qop);
        return {vxgssFail(major::kFailure, minor::kAlgNotLoaded), {}};
    }
    if (!(peerCapabilities & capability::kUniqueIvKeyedMic)) {
        vxDebug(logger, "vlamGenericOldUnwrap: Require UNIQUEIVKEYEDMIC support");
        return {vxgssFail(major::kFailure, minor::kIdxInternal), {}};
    }
    if (header[0] != 3 || header[1] != 7) {
        vxDebug(logger, "vlamGenericOldUnwrap: wrong version (%d) or msg type (%d)", header[0], header[1]);
        return {vxgssFail(major::kFailure, minor::kIdxBadInput), {}};
    }
    // The token does not state the MIC's length, so the split between message and MIC rests on the
    // digest's own length.
    auto m = qop.digestCtx->getDigestLength(logger);
    if (m.status.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamGenericOldUnwrap: getDigestLength failed: %v", m.status);
        return {vxgssFail(major::kFailure, m.status.Minor, m.status.Err), {}};
    }
    // Declared outside the branch because content points into it until the message is copied out.
    Bytes plain;
    std::span<const uint8_t> content;  // message ∥ MIC
    if (header[2] & kFlagConfidentiality) {
        if (!qop.cipherCtx) {
            vxDebug(logger, "vlamGenericOldUnwrap: cipherFN is null");
            return {vxgssFail(major::kFailure, minor::kAlgNotLoaded), {}};
        }
        auto dec = qop.cipherCtx->aesDecrypt(logger, body, header);
        if (dec.status.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamGenericOldUnwrap: aesDecrypt failed: %d", dec.status.Major);
            return {vxgssFail(major::kFailure, dec.status.Minor, dec.status.Err), {}};
        }
        plain = std::move(dec.out);
        // Keeps the span cuts below within bounds. With a 32-byte digest and the 16-byte header
        // the minimum is 48 bytes, which is an empty message.
        if (plain.size() < m.length + kTokenHeaderLength) {
            vxDebug(logger, "vlamGenericOldUnwrap: invalid decrypted message length (%d)", plain.size());
            return {vxgssFail(major::kFailure, minor::kIdxBadInput), {}};
        }
        auto copy = std::span<const uint8_t>(plain).last(kTokenHeaderLength);
        if (!std::equal(copy.begin(), copy.end(), header.begin())) return {vxgssFail(major::kFailure, minor::kIdxBadInput), {}};
        content = std::span<const uint8_t>(plain).first(plain.size() - kTokenHeaderLength);
    } else {
        if (token.size() < m.length + kTokenHeaderLength) {
            vxDebug(logger, "vlamGenericOldUnwrap: invalid input message length (%d)", token.size());
            return {vxgssFail(major::kFailure, minor::kIdxBadInput), {}};
        }
        content = body;
    }
    // For example, 132 bytes of content with a 32-byte MIC give a 100-byte message.
    const auto message = content.first(content.size() - m.length);
    const auto mic = content.last(m.length);
    auto v = qop.digestCtx->verifyDigest(logger, concat(message, hashKey, header), mic);
    if (v.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamGenericOldUnwrap: verifyDigest failed: Major=0x%x  Minor=0x%x ", v.Major, v.Minor);
        return {vxgssFail(major::kFailure, v.Minor, v.Err), {}};
    }
    return {{}, Bytes(message.begin(), message.end())};
}

}  // namespace vellamar::security
