/*
 * Builds token headers and the init message, takes the server's key-exchange token apart, and
 * turns the result into keyed QOPs. The steps depend on each other: vlamIntRetrieveHeadersV1
 * yields the init message, its lengths let the next two readers cut P, G, the public key and the
 * QOP parcel out of the same token, vlamComputeKeys feeds the first three to the DH context, and
 * vlamIntSetAlgCtx draws on the secret left there. The cut-out parts are views, so the token must
 * outlive them. The getters at the end read single fields by offset and so rely on the layouts
 * written by vlamIntBuildTokenHdr.
 */
#include "security/core/token.hpp"

#include <openssl/crypto.h>

namespace vellamar::security {

// Writes one of two 16-byte layouts. Message types 7 and 8 under kUniqueIvKeyedMic carry the flags
// at byte 2, the QOP at byte 3 and the sequence number in bytes 8 to 15. The other layout has
// byteVar at byte 2 and the flags at byte 12, and drops qop and seqNum. The length sits in bytes 4
// to 7 in both.
HeaderResult vlamIntBuildTokenHdr(VxgssLogger& logger, uint64_t version, uint64_t msgType, uint8_t byteVar,
                                  uint32_t capabilities, uint8_t reqFlags, uint64_t qop, uint32_t tokenLength,
                                  uint64_t seqNum) {
    Bytes h;
    h.reserve(kTokenHeaderLength);
    ByteWriter w(h);
    if ((capabilities & capability::kUniqueIvKeyedMic) && (msgType == 7 || msgType == 8)) {
        // The first byte has to be 3 in this layout, since vlamIntGetFlags looks for the flags at
        // byte 2 only when it finds a 3 there.
        if (version != 3) {
            vxDebug(logger, "vlamIntBuildTokenHdr: wrong version for version 3 header %d", version);
            return {vxgssFail(major::kFailure, 0), {}};
        }
        w.u8(3);
        w.u8(static_cast<uint8_t>(msgType));
        w.u8(reqFlags);
        w.u8(static_cast<uint8_t>(qop));
        w.u32(tokenLength);
        w.u64(seqNum);
    } else {
        w.u8(static_cast<uint8_t>(version));
        w.u8(static_cast<uint8_t>(msgType));
        w.u8(byteVar);
        w.u8(0);
        w.u32(tokenLength);
        // Capabilities go out only in message types 1 and 2 with byteVar 1. In other cases four
        // zero bytes still hold the place, so that the flags stay at byte 12.
        w.u32(((msgType == 1 || msgType == 2) && byteVar == 1) ? capabilities : 0);
        w.u8(reqFlags);
        w.zeros(3);
    }
    return {{}, std::move(h)};
}

// Overwrites the caller's version fields with the layer's own numbers before writing; the lengths
// are taken as the caller set them.
HeaderResult vlamIntBuildInitMsg(VxgssLogger&, vlamInitMessage* init) {
    init->MajorVersion = LibVellGSSMajorVersion;
    init->MinorVersion = LibVellGSSMinorVersion;
    init->MaintVersion = LibVellGSSMaintVersion;
    init->EfixVersion = LibVellGSSEfixVersion;
    Bytes out;
    out.reserve(kInitMessageLength);
    ByteWriter w(out);
    w.u8(init->MajorVersion);
    w.u8(init->MinorVersion);
    w.u8(init->MaintVersion);
    w.u8(init->EfixVersion);
    w.u32(init->PKeyLength);
    w.u32(init->GKeyLength);
    w.u32(init->PublicKeyLength);
    w.u32(init->VerifyDHKeyFlag);
    w.u32(init->CipherSuitesLength);
    w.u32(init->EncLogDataLength);
    // Four single bytes and six 32-bit fields make 28 bytes, so 36 zeros fill the message up to
    // 64.
    w.zeros(kInitMessageLength - out.size());
    return {{}, std::move(out)};
}

ServerHeaders vlamIntRetrieveHeadersV1(std::span<const uint8_t> token) {
    ServerHeaders r;
    // This one check for 80 bytes covers the 44 bytes read below, which is why the reader's
    // results are dereferenced without a test.
    if (token.size() < kTokenHeaderLength + kInitMessageLength) {
        r.status = vxgssFail(major::kFailure, 0);
        return r;
    }
    ByteReader rd(token);
    r.header.Version = *rd.u8();
    r.header.MsgType = *rd.u8();
    r.header.ByteVar = *rd.u8();
    r.header.ClientOrServer = *rd.u8();
    r.header.MsgLength = *rd.u32();
    r.header.FQop = *rd.u32();
    r.header.Flags = *rd.u8();
    rd.skip(3);
    r.init.MajorVersion = *rd.u8();
    r.init.MinorVersion = *rd.u8();
    r.init.MaintVersion = *rd.u8();
    r.init.EfixVersion = *rd.u8();
    r.init.PKeyLength = *rd.u32();
    r.init.GKeyLength = *rd.u32();
    r.init.PublicKeyLength = *rd.u32();
    r.init.VerifyDHKeyFlag = *rd.u32();
    r.init.CipherSuitesLength = *rd.u32();
    r.init.EncLogDataLength = *rd.u32();
    // MsgLength has to cover at least the 64-byte init message that was just read. The fields stay
    // filled in when this test fails, so only status tells whether they may be used.
    if ((r.header.Version != 1 && r.header.Version != 3) || r.header.MsgType != 2 || r.header.MsgLength < kInitMessageLength)
        r.status = vxgssFail(major::kFailure, 0);
    return r;
}

ServerKeys vlamIntRetrievePGAndPublicKeys(const vlamInitMessage& init, std::span<const uint8_t> token) {
    // The lengths come from the token and are 32 bits wide, so the sum is made in 64 bits. In 32
    // bits, 80 + 0xFFFFFFFF would wrap to 79 and pass the size check.
    const uint64_t need = uint64_t{kTokenHeaderLength + kInitMessageLength} + init.PKeyLength + init.GKeyLength +
                          init.PublicKeyLength;
    if (token.size() < need) return {vxgssFail(major::kFailure, 0), {}, {}, {}};
    const size_t at = kTokenHeaderLength + kInitMessageLength;
    auto p = token.subspan(at, init.PKeyLength);
    auto g = token.subspan(at + init.PKeyLength, init.GKeyLength);
    auto pub = token.subspan(at + init.PKeyLength + init.GKeyLength, init.PublicKeyLength);
    return {{}, p, g, pub};
}

ServerQopParcel vlamIntRetrieveQOPs(const vlamInitMessage& init, std::span<const uint8_t> token) {
    // The parcel follows P, G and the public key, so its start is the sum of all that precedes it,
    // again in 64 bits. The cast to size_t below loses nothing, because the check has shown that
    // the offset lies within the token. A length of zero gives an empty view and success.
    const uint64_t at = uint64_t{kTokenHeaderLength + kInitMessageLength} + init.PKeyLength + init.GKeyLength +
                        init.PublicKeyLength;
    if (token.size() < at + init.CipherSuitesLength) return {vxgssFail(major::kFailure, 0), {}};
    return {{}, token.subspan(static_cast<size_t>(at), init.CipherSuitesLength)};
}

BytesResult vlamComputeKeys(VxgssLogger& logger, algDHCtx* dh, std::span<const uint8_t> p, std::span<const uint8_t> g,
                            std::span<const uint8_t> serverPublicKey) {
    if (!dh) return {vxgssFail(major::kFailure, minor::kIdxAlgContext), {}};
    // The DH context reports success as kAlgSuccess, so each step is compared with that. Failures
    // leave here as kFailure with the step's minor and cause kept.
    if (auto s = dh->storeKeys(logger, p, g); s.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamComputeKeys Unable to store P, G, and Server public key!");
        return {vxgssFail(major::kFailure, s.Minor, s.Err), {}};
    }
    // The order is fixed by Diffie-Hellman: the key pair is made from P and G, and the shared
    // secret needs the own private key as well as the server's public key.
    if (auto s = dh->generateKeys(logger); s.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamComputeKeys Unable to generate private and public keys!");
        return {vxgssFail(major::kFailure, s.Minor, s.Err), {}};
    }
    if (auto s = dh->generateSecret(logger, serverPublicKey); s.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamComputeKeys Unable to compute shared secret key!");
        return {vxgssFail(major::kFailure, s.Minor, s.Err), {}};
    }
    auto pub = dh->getPublicKey(logger);
    if (pub.status.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamComputeKeys Unable to retrieve public key!");
        return {vxgssFail(major::kFailure, pub.status.Minor, pub.status.Err), {}};
    }
    return {{}, std::move(pub.out)};
}

namespace {

// Key material leaves memory as soon as the QOPs hold their own copies.
struct Wiped {
    Bytes bytes;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed. Being in a destructor, it also runs on the early error returns.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// Stops at the first failure, which may leave earlier QOPs in the list already keyed, so the list
// is usable only after a successful return.
VxgssStatus vlamIntSetAlgCtx(VxgssLogger& logger, algDHCtx* dh, std::vector<algQOPEx>& qops, uint32_t peerCapabilities) {
    if (!dh) {
        vxDebug(logger, "vlamIntSetAlgCtx algDH context is nil");
        return vxgssFail(major::kFailure, minor::kIdxAlgContext);
    }
    auto secretResult = dh->getSecretKey(logger);
    if (secretResult.status.Major != major::kAlgSuccess) {
        vxDebug(logger, "vlamIntSetAlgCtx secretKey is missing");
        return vxgssFail(major::kFailure, secretResult.status.Minor, secretResult.status.Err);
    }
    Wiped secret{std::move(secretResult.out)};
    if (!(peerCapabilities & capability::kNegotiatedQops)) {
        vxDebug(logger, "vlamIntSetAlgCtx legacy Qops are not supported!");
        return vxgssFail(major::kFailure, minor::kIdxLegacyQop);
    }
    if (qops.empty()) {
        vxDebug(logger, "vlamIntSetAlgCtx length of qops is zero.");
        return vxgssFail(major::kFailure, minor::kIdxQopCount);
    }
    size_t offset = 0;
    for (algQOPEx& q : qops) {
        algQOP& lq = q.legacyQOP;
        // The cipher and digest contexts are used through pointers further down, so both of these
        // calls must have succeeded before any keying.
        if (auto s = newCipher(&lq); s.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamIntSetAlgCtx newCipher failed! %v", lq);
            return vxgssFail(major::kFailure, s.Minor, s.Err);
        }
        if (auto s = newDigest(&lq); s.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamIntSetAlgCtx newDigest failed! %v", lq);
            return vxgssFail(major::kFailure, s.Minor, s.Err);
        }
        // Taking a subspan beyond the end is undefined, and an offset equal to the size would hand
        // out an empty key.
        if (offset >= secret.bytes.size()) {
            vxDebug(logger, "vlamIntSetAlgCtx secretKey is too short %d", secret.bytes.size());
            return vxgssFail(major::kFailure, minor::kIdxInternal);
        }
        // Runs to the end of the secret, not just to the end of this QOP's part. The cipher and
        // the digest are both keyed from this same starting byte.
        auto keyBytes = std::span<const uint8_t>(secret.bytes).subspan(offset);
        if (auto s = lq.cipherCtx->aesInitializeCipher(logger, lq, keyBytes); s.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamIntSetAlgCtx aesInitializeCipher failed! %v", s);
            return vxgssFail(major::kFailure, s.Minor, s.Err);
        }
        auto keyed = lq.digestCtx->setKeyInDigestCtx(logger, lq, keyBytes);
        if (keyed.status.Major != major::kAlgSuccess) {
            vxDebug(logger, "vlamIntSetAlgCtx setKeyInDigestCtx failed! %v", keyed.status);
            return vxgssFail(major::kFailure, keyed.status.Minor, keyed.status.Err);
        }
        if (peerCapabilities & capability::kUniqueIvKeyedMic) {
            vxDebug(logger, "vlamIntSetAlgCtx keyLen=%d", keyed.length);
            // The hash key is the digest of exactly those bytes that setKeyInDigestCtx reported in
            // keyed.length. Without kUniqueIvKeyedMic, hashKey is left as it was.
            auto digest = lq.digestCtx->generateDigest(logger, keyBytes.first(keyed.length));
            if (digest.status.Major != major::kAlgSuccess) {
                vxDebug(logger, "vlamIntSetAlgCtx generateDigest failed! %v", digest.status);
                return vxgssFail(major::kFailure, digest.status.Minor, digest.status.Err);
            }
            q.hashKey = std::move(digest.out);
        }
        vxDebug(logger, "vlamIntSetAlgCtx qop %+v", lq);
        // keySize is in bits: after a QOP with a 256-bit key the next one starts 32 bytes further
        // on.
        offset += lq.keySize / 8;
    }
    return {};
}

// Patches the length into a finished header. It works for both layouts, because each keeps the
// length in bytes 4 to 7; 300 is written as 00 00 01 2C.
VxgssStatus vlamIntSetMsgLength(uint32_t length, std::span<uint8_t> header) {
    if (header.size() < kTokenHeaderLength) return vxgssFail(major::kFailure, 0);
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    return {};
}

namespace {
HeaderValue shortHeader() { return {vxgssFail(major::kFailure, 0), 0}; }
uint64_t readBE(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}
}  // namespace

HeaderValue vlamIntGetFlags(std::span<const uint8_t> h) {
    if (h.size() < kTokenHeaderLength) return shortHeader();
    return {{}, h[0] == 3 ? h[2] : h[12]};
}
HeaderValue vlamIntGetVersion(std::span<const uint8_t> h) {
    if (h.size() < kTokenHeaderLength) return shortHeader();
    return {{}, h[0]};
}
HeaderValue vlamIntGetMsgType(std::span<const uint8_t> h) {
    if (h.size() < kTokenHeaderLength) return shortHeader();
    return {{}, h[1]};
}
HeaderValue vlamIntGetSequenceNumber(std::span<const uint8_t> h) {
    if (h.size() < kTokenHeaderLength) return shortHeader();
    // These eight bytes are a sequence number only in the layout for types 7 and 8; in the other
    // one they hold the capabilities, the flags and padding.
    return {{}, readBE(h.subspan(8, 8))};
}
HeaderValue vlamIntGetQOP(std::span<const uint8_t> h) {
    if (h.size() < kTokenHeaderLength) return shortHeader();
    // Types 7 and 8 keep the QOP in the single byte 3. For other types it is the 32-bit field at
    // byte 8, the one that vlamIntRetrieveHeadersV1 stores as FQop.
    return {{}, (h[1] == 7 || h[1] == 8) ? uint64_t{h[3]} : readBE(h.subspan(8, 4))};
}

}  // namespace vellamar::security
