/*
 * Diffie-Hellman arithmetic on OpenSSL big numbers, where each step leaves its result in the
 * context for the next. storeKeys comes first because it sets P, G and both output lengths;
 * generateKeys then makes the key pair, and generateSecret combines the private key with the
 * peer's public key. The getters turn the stored numbers into bytes of fixed width. Results are
 * computed in locals and moved into the context when complete, so a failing step leaves the value
 * it was to replace untouched.
 */
#include "security/core/dh.hpp"

#include "common/log.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace vellamar::security {

namespace {

// A private key is drawn by rejection: each try has better than even odds, so this bound is
// reached only by a broken source.
constexpr int kPrivateKeyTries = 256;

Bignum fromBytes(std::span<const uint8_t> b) { return Bignum(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Big-endian without leading zero bytes, so the length varies with the value and zero gives an
// empty result. Both getters have to pad for this reason.
Bytes minimalBytes(const BIGNUM* n) {
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

struct BnCtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Whether 2 <= x <= p - 2: the range in which neither side's key gives away the secret.
bool inSafeRange(const BIGNUM* x, const BIGNUM* p) {
    // BN_sub_word works in place, so the bound is taken from a copy. With P = 23 it becomes 21 and
    // 2 to 21 pass; with P = 3 it becomes 1 and nothing passes.
    Bignum upper(BN_dup(p));
    if (!upper || !BN_sub_word(upper.get(), 2)) return false;
    return BN_cmp(x, BN_value_one()) > 0 && BN_cmp(x, upper.get()) <= 0;
}

}  // namespace

// Wipes the number before freeing it, because the private key and the shared secret use the same
// Bignum type as the public values.
void BignumDeleter::operator()(BIGNUM* b) const { BN_clear_free(b); }

RandomSource systemRandomSource() {
    return [](std::span<uint8_t> out) { return RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1; };
}

VxgssStatus algDHCtx::storeKeys(VxgssLogger& logger, std::span<const uint8_t> p, std::span<const uint8_t> g) {
    auto trace = vxgssTrace(logger, "algDHCtx storeKeys");
    if (p.empty() || g.empty()) {
        vxDebug(logger, "storeKeys: P or G value is missing");
        return algFail(minor::kAlgDhBadParameter);
    }
    Bignum np = fromBytes(p), ng = fromBytes(g);
    if (!np || !ng) return algFail(minor::kAlgDhBadParameter);
    P = std::move(np);
    G = std::move(ng);
    // Counts the bytes as received, including leading zeros that the number in P no longer shows.
    pubKeyLen = secKeyLen = static_cast<int64_t>(p.size());
    return algSuccess();
}

VxgssStatus algDHCtx::generateKeys(VxgssLogger& logger) {
    auto trace = vxgssTrace(logger, "algDHGenerateKey");
    if (!P) {
        vxDebug(logger, "generateKeys: P value is missing from DH context.");
        return algFail(minor::kAlgDhNoP);
    }
    if (!G) {
        vxDebug(logger, "generateKeys: G value is missing from DH context");
        return algFail(minor::kAlgDhNoG);
    }
    std::unique_ptr<BN_CTX, BnCtxDeleter> bnctx(BN_CTX_new());
    if (!bnctx) return algFail(minor::kAlgDhCompute);
    // An existing private key is kept, so a repeated call only recomputes the public key.
    if (!privateKey) {
        // Uniform in [2, P-2]: draw as many bits as P has and reject what falls outside.
        const int bits = BN_num_bits(P.get());
        Bytes buf(static_cast<size_t>(BN_num_bytes(P.get())));
        RandomSource source = m_random ? m_random : systemRandomSource();
        Bignum candidate;
        for (int i = 0; i < kPrivateKeyTries && !candidate; ++i) {
            if (!source(buf)) {
                OPENSSL_cleanse(buf.data(), buf.size());
                Error cause = Error::fromText("random source failed");
                vxDebug(logger, "Private key not able to be generated: %d", cause);
                return algFail(minor::kAlgDhCompute, cause);
            }
            Bignum x = fromBytes(buf);
            // The buffer holds whole bytes, so surplus top bits are masked off before the range
            // check. P = 23 has 5 bits: a byte of 0xF3 masks to 19 and is taken, while 0xF7 masks
            // to 23 and costs another try.
            if (x && (BN_num_bits(x.get()) <= bits || BN_mask_bits(x.get(), bits)) && inSafeRange(x.get(), P.get())) candidate = std::move(x);
        }
        OPENSSL_cleanse(buf.data(), buf.size());
        if (!candidate) {
            Error cause = Error::fromText("no private key in [2, P-2]");
            vxDebug(logger, "Private key not able to be generated: %d", cause);
            return algFail(minor::kAlgDhCompute, cause);
        }
        // Asks OpenSSL for constant-time exponentiation. The flag has to be on the key before its
        // first use as an exponent, here and in generateSecret.
        BN_set_flags(candidate.get(), BN_FLG_CONSTTIME);
        privateKey = std::move(candidate);
    }
    Bignum pub(BN_new());
    if (!pub || !BN_mod_exp(pub.get(), G.get(), privateKey.get(), P.get(), bnctx.get())) {
        // Empties OpenSSL's per-thread error queue, so that a later call on this thread does not
        // pick up this failure.
        ERR_clear_error();
        return algFail(minor::kAlgDhCompute);
    }
    publicKey = std::move(pub);
    return algSuccess();
}

VxgssStatus algDHCtx::generateSecret(VxgssLogger& logger, std::span<const uint8_t> peerPublicKey) {
    auto trace = vxgssTrace(logger, "algDHCtx generateSecret");
    if (!P) {
        vxDebug(logger, "generateSecret: P value is missing from DH context.");
        return algFail(minor::kAlgDhNoP);
    }
    if (!G) {
        vxDebug(logger, "generateSecret: G value is missing from DH context");
        return algFail(minor::kAlgDhNoG);
    }
    if (peerPublicKey.empty()) return {major::kAlgFailure, 0, std::nullopt};
    if (!privateKey) return algFail(minor::kAlgDhNoPublic);
    Bignum peer = fromBytes(peerPublicKey);
    // A peer key of 0, 1 or P-1 (or beyond P) would force the secret into a tiny set.
    if (!peer || !inSafeRange(peer.get(), P.get())) return algFail(minor::kAlgDhBadParameter);
    std::unique_ptr<BN_CTX, BnCtxDeleter> bnctx(BN_CTX_new());
    Bignum secret(BN_new());
    if (!bnctx || !secret || !BN_mod_exp(secret.get(), peer.get(), privateKey.get(), P.get(), bnctx.get())) {
        ERR_clear_error();
        return algFail(minor::kAlgDhCompute);
    }
    secretKey = std::move(secret);
    return algSuccess();
}

BytesResult algDHCtx::getPublicKey(VxgssLogger& logger) {
    if (!publicKey) {
        vxDebug(logger, "getPublicKey: publicKey is missing from DH context");
        return {algFail(minor::kAlgDhNoPublic), {}};
    }
    Bytes minimal = minimalBytes(publicKey.get());
    // Also keeps the unsigned subtraction below from wrapping.
    if (static_cast<int64_t>(minimal.size()) > pubKeyLen) return {algFail(minor::kAlgDhNoPublic), {}};
    // With pubKeyLen 256 and 255 significant bytes, one zero byte goes in front.
    Bytes out(static_cast<size_t>(pubKeyLen) - minimal.size(), 0);
    out.insert(out.end(), minimal.begin(), minimal.end());
    // The explicit test spares the hex dumps, which would be built as arguments even when vxDebug
    // drops the line.
    if (logger.HasDebugLog()) {
        vxDebug(logger, "getPublicKey before len=%v\n%v", minimal.size(), hexDump(minimal));
        vxDebug(logger, "getPublicKey len=%v\n%v", pubKeyLen, hexDump(out));
    }
    return {algSuccess(), std::move(out)};
}

BytesResult algDHCtx::getSecretKey(VxgssLogger& logger) {
    if (!secretKey) {
        vxDebug(logger, "getSecretKey: secretKey is missing from DH context");
        return {algFail(minor::kAlgDhNoSecret), {}};
    }
    Bytes out = minimalBytes(secretKey.get());
    const size_t minimal = out.size();
    if (static_cast<int64_t>(minimal) > secKeyLen) {
        OPENSSL_cleanse(out.data(), out.size());
        return {algFail(minor::kAlgDhNoSecret), {}};
    }
    // A 254-byte secret with secKeyLen 256 gets two zero bytes after it.
    out.resize(static_cast<size_t>(secKeyLen), 0);
    // Only lengths are logged here, because the bytes are the shared secret.
    vxDebug(logger, "getSecretKey before len=%v", minimal);
    vxDebug(logger, "getSecretKey len=%v", secKeyLen);
    return {algSuccess(), std::move(out)};
}

}  // namespace vellamar::security
