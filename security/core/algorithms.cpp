/*
 * Encrypts and decrypts messages with AES, and computes and checks SHA digests and HMACs, through
 * OpenSSL's EVP and HMAC calls. A QOP first gets its contexts from newCipher and newDigest;
 * aesInitializeCipher must then key the cipher context before it encrypts or decrypts, and
 * setKeyInDigestCtx must key the digest context before any HMAC, while plain digests need no key.
 * Encryption checks the mode and IV, pads where the mode asks for it, and goes through gcmSeal or
 * runPlain; decryption takes the matching way back through gcmOpen or runPlain. A GCM seal
 * rewrites auth_tag, and each computed digest or HMAC rewrites md, so such calls on one context
 * must not overlap between threads.
 */
#include "security/core/algorithms.hpp"

#include <iterator>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vellamar::security {

namespace {

// Serves as the padding unit, as the IV length of CBC, OFB and CTR, and as the spare room in the
// output buffers.
constexpr size_t kAesBlock = 16;
// gcmSeal asks for a tag of this size and gcmOpen cuts the same size off the end, so both sides
// depend on the one value.
constexpr size_t kGcmTagLength = 16;

// The platform's reason for a failed cryptographic call, as an error value to chain under ours.
Error opensslError(std::string_view what) {
    std::string text(what);
    // Takes the oldest queued error, usually the nearest to the cause. The rest are dropped below,
    // so that they cannot be reported with a later, unrelated failure.
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return Error::fromText(std::move(text));
}

// The ciphers by mode (CBC, ECB, OFB, CTR, then the one GCM cipher every GCM mode shares) and key
// size (128, 192, 256 bits).
using LegacyCipher = const EVP_CIPHER* (*)();
// cipherFor indexes this table by position: its m is the row and its size the column. Reordering
// either here without changing cipherFor would silently select another cipher.
constexpr LegacyCipher kLegacyCiphers[][3] = {
    {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc}, {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
    {EVP_aes_128_ofb, EVP_aes_192_ofb, EVP_aes_256_ofb}, {EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr},
    {EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm},
};

// The ciphers fetched from the providers once per process. A cipher given by its legacy handle is
// looked up in the providers again at every initialisation, and every message is initialised anew.
// One the providers cannot fetch here keeps its legacy handle, which fails at use as it always did.
struct FetchedCiphers {
    // These handles are owned for the life of the process; the struct has no destructor that would
    // release them.
    const EVP_CIPHER* table[std::size(kLegacyCiphers)][3] = {};

    FetchedCiphers() {
        for (size_t m = 0; m < std::size(kLegacyCiphers); ++m) {
            for (size_t k = 0; k < 3; ++k) {
                const EVP_CIPHER* legacy = kLegacyCiphers[m][k]();
                // The fetch goes by name, which the legacy handle supplies. The null arguments
                // mean the default library context and no special property query.
                EVP_CIPHER* fetched = legacy ? EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(legacy), nullptr) : nullptr;
                table[m][k] = fetched ? fetched : legacy;
            }
        }
        // A failed fetch leaves its errors queued even though the legacy handle takes over.
        // Without this, the next opensslError would report them as the cause of something else.
        ERR_clear_error();
    }
};

// Maps a mode and a key length in bytes, not bits, to a shared handle the caller must not free.
// Example: kCTR with 24 gives m = 3 and size = 1, which is AES-192-CTR. An unknown length or mode
// gives null.
const EVP_CIPHER* cipherFor(uint64_t mode, uint64_t keylen) {
    const size_t size = keylen == 16 ? 0 : keylen == 24 ? 1 : keylen == 32 ? 2 : 3;
    if (size == 3) return nullptr;
    size_t m = 0;
    switch (mode) {
    case qopmode::kCBC: m = 0; break;
    case qopmode::kECB: m = 1; break;
    case qopmode::kOFB: m = 2; break;
    case qopmode::kCTR: m = 3; break;
    case qopmode::kGCM:
    case qopmode::kAEADGCM:
    case qopmode::kGCM96: m = 4; break;
    default: return nullptr;
    }
    // Never freed: a host thread may still seal a message while the process exits.
    static const auto* fetched = new FetchedCiphers;
    return fetched->table[m][size];
}

// Frees the context on every return path, including the early error returns. EVP_CIPHER_CTX_free
// also clears the key state held inside it.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// One pass of a non-authenticating mode over data whose padding the caller handles.
Result<Bytes> runPlain(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                       std::span<const uint8_t> data, bool encrypt) {
    // The key and IV go to OpenSSL as bare pointers without their lengths, so callers must already
    // have matched them to the cipher.
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(opensslError("EVP_CIPHER_CTX_new"));
    const uint8_t* ivp = iv.empty() ? nullptr : iv.data();
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), ivp, encrypt ? 1 : 0) != 1)
        return fail(opensslError("cipher init"));
    // EVP pads by default. Left on, it would add a second padding after aesPKCS5Padding when
    // encrypting, and would strip and judge the padding itself when decrypting. It is set after
    // the init call, once the context has its cipher.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One block more than the input, because EVP may need room beyond the input length; the final
    // resize cuts the buffer to what was written.
    Bytes out(data.size() + kAesBlock);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
        return fail(opensslError("cipher update"));
    // Writes behind the n bytes already produced. With padding off, a leftover partial block in
    // CBC or ECB makes this call fail.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) return fail(opensslError("cipher final"));
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Returns the ciphertext and tag apart, whereas gcmOpen expects them joined, ciphertext first. No
// additional authenticated data is fed in, so the tag covers the message alone. Callers must use a
// different IV for each message under one key, as GCM depends on it.
Result<std::pair<Bytes, Bytes>> gcmSeal(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                        std::span<const uint8_t> data) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The order matters: the cipher must be chosen before its IV length can be set, and the length
    // must be set before the IV is read. Giving the IV in the first call would read it at GCM's
    // default length of 12 bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
        return fail(opensslError("GCM init"));
    Bytes out(data.size() + kAesBlock);
    int n = 0, m = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        return fail(opensslError("GCM seal"));
    out.resize(static_cast<size_t>(n + m));
    // The tag exists only after the final call has succeeded, so it is fetched last.
    Bytes tag(kGcmTagLength);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return fail(opensslError("GCM tag"));
    return std::pair{std::move(out), std::move(tag)};
}

// Opens ciphertext followed by its tag; any authentication failure is an error.
Result<Bytes> gcmOpen(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                      std::span<const uint8_t> sealed) {
    // Anything shorter than a tag cannot be split, and the subtraction below would wrap around. It
    // gets the same error text as a wrong tag. Example: 40 sealed bytes split into 24 of
    // ciphertext and 16 of tag.
    if (sealed.size() < kGcmTagLength) return fail(Error::fromText("cipher: message authentication failed"));
    auto data = sealed.first(sealed.size() - kGcmTagLength);
    auto tag = sealed.last(kGcmTagLength);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
        return fail(opensslError("GCM init"));
    Bytes out(data.size() + kAesBlock);
    int n = 0, m = 0;
    // This already writes plaintext, before the tag has been checked. It must stay in this local
    // buffer until the final call below succeeds.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
        return fail(opensslError("GCM open"));
    // The control call takes a non-const pointer, while the tag is a read-only view of the
    // caller's bytes.
    Bytes tagCopy(tag.begin(), tag.end());
    // The expected tag has to be in place before the final call, since that call does the
    // comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagCopy.size()), tagCopy.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
        // The returned error has a fixed text, so the queued OpenSSL errors are dropped here and
        // cannot attach themselves to a later failure.
        ERR_clear_error();
        return fail(Error::fromText("cipher: message authentication failed"));
    }
    out.resize(static_cast<size_t>(n + m));
    return out;
}

bool isGcm(uint64_t mode) { return mode == qopmode::kGCM || mode == qopmode::kAEADGCM || mode == qopmode::kGCM96; }
// OFB is a stream mode, yet it is padded here as well. This set must agree with the padded cases
// in aesReturnLength, and both aesEncrypt and aesDecrypt rely on it; changing it alters the
// message format.
bool isPadded(uint64_t mode) { return mode == qopmode::kCBC || mode == qopmode::kECB || mode == qopmode::kOFB; }

}  // namespace

std::string algQOP::displayText() const {
    return formatText("{version:%d cipher:%d digest:%d keySize:%d mode:%d padding:%d reserved:%d custom:%d}", version, cipher,
                    digest, keySize, mode, padding, reserved, custom);
}

// The pad length is stored in a single byte, hence the limit of 255 on the block size. Example
// with blocks of 16: 20 bytes give n = 12 and 32 bytes out, while 32 bytes give n = 16 and 48 out.
// The pad is at least one byte, so the last byte always tells how much to remove.
BytesResult aesPKCS5Padding(VxgssLogger&, std::span<const uint8_t> data, size_t blockSize) {
    if (blockSize == 0 || blockSize > 255) return {algFail(minor::kAesBadParameter), {}};
    const size_t n = blockSize - data.size() % blockSize;
    Bytes out(data.begin(), data.end());
    out.insert(out.end(), n, static_cast<uint8_t>(n));
    return {algSuccess(), std::move(out)};
}

algAESCtx::algAESCtx() = default;
// OPENSSL_cleanse is used because a plain memset just before the memory is released may be
// optimised away.
algAESCtx::~algAESCtx() { OPENSSL_cleanse(m_cipherKey.data(), m_cipherKey.size()); }

// Checks everything before it changes the context, so a failed call leaves an earlier key and mode
// in force. The mode is stored without being judged; an unsupported one is refused later, when a
// message is encrypted or decrypted.
VxgssStatus algAESCtx::aesInitializeCipher(VxgssLogger& logger, algQOP qop, std::span<const uint8_t> key) {
    auto trace = vxgssTrace(logger, "algAESCtxAesInitializeCipher");
    if (version != kAesCtxMarker) {
        vxDebug(logger, "aesInitializeCipher: algAESCtx %d version does not match expected %d.", version, kAesCtxMarker);
        return algFail(minor::kAesBadContext);
    }
    if (qop.cipher != kCipherAES) {
        vxDebug(logger, "aesInitializeCipher: QOP cipher is not AES: %d", qop.cipher);
        return algFail(minor::kAesBadQop);
    }
    // The QOP counts key bits and the context counts bytes; 0 marks a size that AES does not have.
    uint64_t len = qop.keySize == 128 ? 16 : qop.keySize == 192 ? 24 : qop.keySize == 256 ? 32 : 0;
    if (len == 0) {
        vxDebug(logger, "aesInitializeCipher: QOP keySize (%d) not a legal value", qop.keySize);
        return algFail(minor::kAesBadKeyLength);
    }
    // A longer key is accepted and only its first len bytes are used, so with keySize 128 a
    // 32-byte key contributes its first 16.
    if (key.size() < len) {
        vxDebug(logger, "aesInitializeCipher: length of key is less than context keylength");
        return algFail(minor::kAesShortKey);
    }
    // Prove the key schedule once here, so that a platform failure shows at keying time.
    CipherCtx probe(EVP_CIPHER_CTX_new());
    // ECB serves for the trial because it needs no IV. The probe is then discarded, as every
    // message sets up a context of its own.
    if (!probe || EVP_EncryptInit_ex(probe.get(), cipherFor(qopmode::kECB, len), nullptr, key.data(), nullptr) != 1) {
        vxDebug(logger, "aesInitializeCipher: error when generating encryption and decryption keys");
        return algFail(minor::kAesKeySetup, opensslError("AES key schedule"));
    }
    // Wiped before the new key is assigned, because assign may release the old storage or leave
    // its tail behind. Going from 32 bytes to 16 would otherwise keep old bytes 16 to 31 in the
    // buffer.
    OPENSSL_cleanse(m_cipherKey.data(), m_cipherKey.size());
    m_cipherKey.assign(key.begin(), key.begin() + static_cast<ptrdiff_t>(len));
    keylen = len;
    qopMode = qop.mode;
    // aesEncrypt and aesDecrypt refuse to work until this is set, so it follows the key, length
    // and mode they read.
    m_keyed = true;
    return {major::kAlgSuccess, 0, std::nullopt};
}

// Predicts the size of aesEncrypt's out field from the mode stored at keying. Before keying the
// mode is 0, which ends in the default case and fails.
LengthResult algAESCtx::aesReturnLength(VxgssLogger& logger, uint64_t plainLength) {
    switch (qopMode) {
    case qopmode::kCBC:
    case qopmode::kECB:
    // Example: 20 bytes give 20 + 16 - 4 = 32, and 32 bytes give 32 + 16 - 0 = 48, the same as
    // aesPKCS5Padding produces.
    case qopmode::kOFB: return {{major::kAlgSuccess, 0, std::nullopt}, plainLength + kAesBlock - plainLength % kAesBlock};
    case qopmode::kGCM:
    case qopmode::kCTR:
    case qopmode::kAEADGCM:
    // For the GCM modes the 16 tag bytes are not counted, since aesEncrypt returns them in a
    // separate field.
    case qopmode::kGCM96: return {{major::kAlgSuccess, 0, std::nullopt}, plainLength};
    case qopmode::kMode6: vxDebug(logger, "Not currently supported"); return {algFail(minor::kAesBadMode), 0};
    default: vxDebug(logger, "Block mode not supported"); return {algFail(minor::kAesBadMode), 0};
    }
}

// Tests the context, input and mode first, then pads, then checks the IV length and runs the
// cipher. The tag in the result is filled for GCM modes and empty for the others.
CipherResult algAESCtx::aesEncrypt(VxgssLogger& logger, std::span<const uint8_t> source, std::span<const uint8_t> iv) {
    auto trace = vxgssTrace(logger, "algAESCtxAesEncrypt");
    if (version != kAesCtxMarker || !m_keyed) return {algFail(minor::kAesBadContext), {}, {}};
    if (source.empty()) {
        vxDebug(logger, "aesEncrypt: Input is missing");
        return {algFail(minor::kAesBadParameter), {}, {}};
    }
    if (qopMode != qopmode::kECB && iv.empty()) {
        vxDebug(logger, "aesEncrypt: IV is missing");
        return {algFail(minor::kAesBadParameter), {}, {}};
    }
    if (qopMode == qopmode::kCFB) {
        vxDebug(logger, "CFB legacy mode is no longer supported");
        return {algFail(minor::kAesBadMode), {}, {}};
    }
    // Modes 2 and 6 lie inside this range but have tests of their own. What passes all three tests
    // is a mode that cipherFor knows.
    if (qopMode < 1 || qopMode > 9) {
        vxDebug(logger, "aesEncrypt: QOP mode value (%d) is out of bounds", qopMode);
        return {algFail(minor::kAesBadMode), {}, {}};
    }
    if (qopMode == qopmode::kMode6) {
        vxDebug(logger, "Not currently supported");
        return {algFail(minor::kAesBadMode), {}, {}};
    }
    // Declared outside the if block because input may become a view of it, and it must live until
    // the cipher has run.
    Bytes padded;
    std::span<const uint8_t> input = source;
    if (isPadded(qopMode)) {
        // The status can be ignored because a block size of 16 is within the range the function
        // accepts.
        padded = aesPKCS5Padding(logger, source, kAesBlock).out;
        input = padded;
    }
    // OpenSSL reads a full block from the IV pointer in these modes, so a shorter IV would be read
    // past its end. ECB is left out as it uses no IV, and kGCM and kAEADGCM take any length that
    // is not empty.
    if ((qopMode == qopmode::kCBC || qopMode == qopmode::kOFB || qopMode == qopmode::kCTR) && iv.size() != kAesBlock)
        return {algFail(minor::kAesBadParameter), {}, {}};
    if (qopMode == qopmode::kGCM96 && iv.size() != 12) {
        vxDebug(logger, "aesEncrypt: Length of iv (%d) doesn't conform to 96 byte requirement", iv.size());
        return {algFail(minor::kAesBadParameter), {}, {}};
    }
    const EVP_CIPHER* cipher = cipherFor(qopMode, keylen);
    if (isGcm(qopMode)) {
        auto sealed = gcmSeal(cipher, m_cipherKey, iv, input);
        if (!sealed) {
            vxDebug(logger, "aesEncrypt: Could not create new cipher wrapped with GCM, returned error %d", sealed.error());
            return {algFail(minor::kAesBadParameter, sealed.error()), {}, {}};
        }
        // Copied before the move on the next line empties it. auth_tag thus keeps the tag of the
        // latest successful GCM seal.
        auth_tag = sealed->second;
        return {{major::kAlgSuccess, 0, std::nullopt}, std::move(sealed->first), std::move(sealed->second)};
    }
    if (qopMode == qopmode::kECB && input.size() % kAesBlock != 0) {
        vxDebug(logger, "aesEncrypt: ECB input length required to be multiple of the blocksize");
        return {algFail(minor::kAesBadLength), {}, {}};
    }
    // An IV passed along with ECB is dropped rather than refused.
    auto out = runPlain(cipher, m_cipherKey, qopMode == qopmode::kECB ? std::span<const uint8_t>() : iv, input, true);
    if (!out) return {algFail(minor::kAesBadParameter, out.error()), {}, {}};
    return {{major::kAlgSuccess, 0, std::nullopt}, std::move(*out), {}};
}

// For the GCM modes the input must be the ciphertext with its 16-byte tag appended, so a caller
// joins the two fields that aesEncrypt returned. Plaintext comes back only after the tag, or in
// padded modes the pad length, has been accepted.
BytesResult algAESCtx::aesDecrypt(VxgssLogger& logger, std::span<const uint8_t> encrypted, std::span<const uint8_t> iv) {
    auto trace = vxgssTrace(logger, "algAESCtxAesDecrypt");
    if (version != kAesCtxMarker || !m_keyed) return {algFail(minor::kAesBadContext), {}};
    if (encrypted.empty()) {
        vxDebug(logger, "aesDecrypt: Encrypted input is missing");
        return {algFail(minor::kAesBadParameter), {}};
    }
    if (qopMode != qopmode::kECB && iv.empty()) {
        vxDebug(logger, "aesDecrypt: IV is missing");
        return {algFail(minor::kAesBadParameter), {}};
    }
    if (qopMode == qopmode::kCFB) {
        vxDebug(logger, "CFB legacy mode is no longer supported");
        return {algFail(minor::kAesBadMode), {}};
    }
    // This is null for a mode without a cipher, but the switch returns for those modes before the
    // handle is used.
    const EVP_CIPHER* cipher = cipherFor(qopMode, keylen);
    Bytes plain;
    switch (qopMode) {
    case qopmode::kCBC:
    case qopmode::kECB:
    case qopmode::kOFB:
    case qopmode::kCTR: {
        // CBC and ECB work on whole blocks, so a bad length gets its own minor code here instead
        // of a general cipher failure from runPlain. OFB and CTR can decrypt any length.
        if (qopMode == qopmode::kECB || qopMode == qopmode::kCBC) {
            if (encrypted.size() % kAesBlock != 0) {
                if (qopMode == qopmode::kECB)
                    vxDebug(logger, "aesDecrypt: ECB encrypted length must be multiple of the blocksize");
                return {algFail(minor::kAesBadLength), {}};
            }
        }
        if (qopMode != qopmode::kECB && iv.size() != kAesBlock) return {algFail(minor::kAesBadParameter), {}};
        auto out = runPlain(cipher, m_cipherKey, qopMode == qopmode::kECB ? std::span<const uint8_t>() : iv, encrypted, false);
        if (!out) return {algFail(minor::kAesBadParameter, out.error()), {}};
        plain = std::move(*out);
        break;
    }
    case qopmode::kMode6: vxDebug(logger, "Not currently supported"); return {algFail(minor::kAesBadMode), {}};
    // Differs from the other GCM modes only in insisting on a 12-byte IV, which is 96 bits; after
    // that it shares their path.
    case qopmode::kGCM96:
        if (iv.size() != 12) {
            vxDebug(logger, "aesDecrypt: Length of iv (%d) doesn't conform to 96 byte requirement", iv.size());
            return {algFail(minor::kAesBadParameter), {}};
        }
        [[fallthrough]];
    case qopmode::kGCM:
    case qopmode::kAEADGCM: {
        auto out = gcmOpen(cipher, m_cipherKey, iv, encrypted);
        if (!out) {
            vxDebug(logger, "aesDecrypt: Could not decrypt encrypted bytes, returned error %v", out.error());
            // This minor code covers every failure of gcmOpen, including one while setting up the
            // cipher; the chained error tells them apart.
            return {algFail(minor::kShaVerifyFailed, out.error()), {}};
        }
        plain = std::move(*out);
        break;
    }
    default:
        vxDebug(logger, "aesDecrypt: QOP mode value (%d) is out of bounds", qopMode);
        return {algFail(minor::kAesBadMode), {}};
    }
    if (isPadded(qopMode) && !plain.empty()) {
        // The peer's padding is taken at its word: only its length byte is judged.
        const size_t pad = plain.back();
        // Example: 32 bytes ending in 12 leave 20, and a last byte of 33 is refused, since 32 - 33
        // would wrap around to a huge size in the resize below. A pad equal to the whole length is
        // allowed and leaves nothing.
        if (pad > plain.size()) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return {algFail(minor::kAesBadPad), {}};
        }
        plain.resize(plain.size() - pad);
    }
    return {{major::kAlgSuccess, 0, std::nullopt}, std::move(plain)};
}

// Any id other than SHA-1 gets the SHA-2 marker, even an unknown one. The constructor cannot
// report that, so validateAlgSHACtx rejects the id on first use.
algSHACtx::algSHACtx(uint64_t digestId)
    : version(digestId == kDigestSHA1 ? kShaCtxMarkerSha1 : kShaCtxMarkerSha2), digest(digestId) {}

algSHACtx::~algSHACtx() { OPENSSL_cleanse(m_key.data(), m_key.size()); }

// Both fields are public and can change after construction, so the operations call this again each
// time. It checks the marker and the digest separately, not that they belong together.
VxgssStatus algSHACtx::validateAlgSHACtx(VxgssLogger&) const {
    if (version != kShaCtxMarkerSha1 && version != kShaCtxMarkerSha2) return algFail(minor::kShaBadContext);
    if (digest != kDigestSHA1 && digest != kDigestSHA256 && digest != kDigestSHA512) return algFail(minor::kShaVerifyFailed);
    return algSuccess();
}

// On success the length returned is the number of key bytes taken, not the digest size. A failed
// call leaves an earlier key in place.
LengthResult algSHACtx::setKeyInDigestCtx(VxgssLogger& logger, algQOP qop, std::span<const uint8_t> key) {
    if (auto v = validateAlgSHACtx(logger); v.Major != major::kAlgSuccess) {
        vxDebug(logger, "setKeyInDigestCtx: validateAlgSHACtx failed: %v", v);
        return {algFail(v.Minor, v.Err), 0};
    }
    // This floor applies before the QOP's key size is looked at. A 10-byte key fails here, while a
    // 20-byte key with keySize 256 gets past it and fails below as a short key.
    if (key.size() < 16) return {algFail(minor::kDigestKeyTooSmall), 0};
    uint64_t len = qop.keySize == 128 ? 16 : qop.keySize == 192 ? 24 : qop.keySize == 256 ? 32 : 0;
    if (len == 0) return {algFail(minor::kDigestBadKeyLength), 0};
    if (key.size() < len) return {algFail(minor::kDigestShortKey), 0};
    // The old key is wiped before assign for the same reason as in aesInitializeCipher: its
    // storage may be released or only partly overwritten.
    OPENSSL_cleanse(m_key.data(), m_key.size());
    m_key.assign(key.begin(), key.begin() + static_cast<ptrdiff_t>(len));
    // A keyLen other than 0 is what tells the HMAC methods that a key has been set.
    keyLen = len;
    return {algSuccess(), len};
}

// Writes to hash only on success, so callers start from null. The descriptors belong to OpenSSL
// and must not be freed.
VxgssStatus algSHACtx::getHashType(VxgssLogger&, const EVP_MD** hash) {
    switch (digest) {
    case kDigestSHA1: *hash = EVP_sha1(); break;
    case kDigestSHA256: *hash = EVP_sha256(); break;
    case kDigestSHA512: *hash = EVP_sha512(); break;
    default: return algFail(minor::kShaVerifyFailed);
    }
    return algSuccess();
}

// These sizes must stay in step with getHashType, because generateHMAC and generateDigest cut
// their output to them.
LengthResult algSHACtx::getDigestLength(VxgssLogger&) {
    switch (digest) {
    case kDigestSHA1: return {algSuccess(), 20};
    case kDigestSHA256: return {algSuccess(), 32};
    case kDigestSHA512: return {algSuccess(), 64};
    default: return {algFail(minor::kShaVerifyFailed), 0};
    }
}

BytesResult algSHACtx::generateHMAC(VxgssLogger& logger, std::span<const uint8_t> data) {
    if (auto v = validateAlgSHACtx(logger); v.Major != major::kAlgSuccess) {
        vxDebug(logger, "generateHMAC: validateAlgSHACtx failed: %v", v);
        return {algFail(v.Minor, v.Err), {}};
    }
    if (data.empty()) return {algFail(minor::kShaBadParameter), {}};
    if (keyLen == 0) return {algFail(minor::kHmacKey), {}};
    const EVP_MD* hash = nullptr;
    if (auto h = getHashType(logger, &hash); h.Major != major::kAlgSuccess) {
        vxDebug(logger, "generateHMAC: getHashType failed: %v", h);
        return {algFail(h.Minor, h.Err), {}};
    }
    auto len = getDigestLength(logger);
    if (len.status.Major != major::kAlgSuccess) {
        vxDebug(logger, "generateHMAC: getDigestLength failed: %v", len.status);
        return {algFail(len.status.Minor, len.status.Err), {}};
    }
    // HMAC writes straight into md, so it is first sized for the largest digest OpenSSL has and
    // cut to the real length afterwards; SHA-256 leaves 32 bytes.
    md.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int mdLen = 0;
    if (!HMAC(hash, m_key.data(), static_cast<int>(m_key.size()), data.data(), data.size(), md.data(), &mdLen))
        return {algFail(minor::kHmacGenerate, opensslError("HMAC")), {}};
    md.resize(mdLen);
    // Without this test the copy below could run past the end of md.
    if (md.size() < len.length) return {algFail(minor::kHmacGenerate), {}};
    // The caller gets its own copy, because md is overwritten by the next HMAC or digest.
    return {algSuccess(), Bytes(md.begin(), md.begin() + static_cast<ptrdiff_t>(len.length))};
}

VxgssStatus algSHACtx::verifyHMAC(VxgssLogger& logger, std::span<const uint8_t> data, std::span<const uint8_t> expected) {
    if (auto v = validateAlgSHACtx(logger); v.Major != major::kAlgSuccess) {
        vxDebug(logger, "verifyHMAC: validateAlgSHACtx failed: %v", v);
        return algFail(v.Minor, v.Err);
    }
    if (keyLen == 0) return algFail(minor::kHmacKey);
    if (data.empty() || expected.empty()) return algFail(minor::kShaBadParameter);
    const EVP_MD* hash = nullptr;
    if (auto h = getHashType(logger, &hash); h.Major != major::kAlgSuccess) {
        vxDebug(logger, "verifyHMAC: getHashType failed: %v", h);
        return algFail(h.Minor, h.Err);
    }
    // Verification recomputes the value, so it also replaces md, even when the comparison then
    // fails.
    auto mac = generateHMAC(logger, data);
    if (mac.status.Major != major::kAlgSuccess) return mac.status;
    // The sizes are compared first because CRYPTO_memcmp reads the same count from both buffers.
    // Its running time does not depend on where the bytes differ. A shortened value does not pass:
    // 20 expected bytes against a 32-byte SHA-256 result fail on size.
    if (mac.out.size() != expected.size() || CRYPTO_memcmp(mac.out.data(), expected.data(), expected.size()) != 0)
        return algFail(minor::kShaVerifyFailed);
    return algSuccess();
}

// Works like generateHMAC but without a key, so keyLen is not tested and a new context can be used
// at once. It shares md with the HMAC methods.
BytesResult algSHACtx::generateDigest(VxgssLogger& logger, std::span<const uint8_t> data) {
    if (auto v = validateAlgSHACtx(logger); v.Major != major::kAlgSuccess) {
        vxDebug(logger, "generateDigest: validateAlgSHACtx failed: %v", v);
        return {algFail(v.Minor, v.Err), {}};
    }
    if (data.empty()) return {algFail(minor::kShaBadParameter), {}};
    const EVP_MD* hash = nullptr;
    if (auto h = getHashType(logger, &hash); h.Major != major::kAlgSuccess) {
        vxDebug(logger, "generateDigest: getHashType failed: %v", h);
        return {algFail(h.Minor, h.Err), {}};
    }
    auto len = getDigestLength(logger);
    if (len.status.Major != major::kAlgSuccess) {
        vxDebug(logger, "generateDigest: getDigestLength failed: %v", len.status);
        return {algFail(len.status.Minor, len.status.Err), {}};
    }
    md.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int mdLen = 0;
    // Hashes the whole input in one call and needs no context object. A failure carries the same
    // minor code as a failed HMAC.
    if (EVP_Digest(data.data(), data.size(), md.data(), &mdLen, hash, nullptr) != 1)
        return {algFail(minor::kHmacGenerate, opensslError("digest")), {}};
    md.resize(mdLen);
    if (md.size() < len.length) return {algFail(minor::kHmacGenerate), {}};
    return {algSuccess(), Bytes(md.begin(), md.begin() + static_cast<ptrdiff_t>(len.length))};
}

// A match shows only that the data fit the expected digest; as no key is involved, it says nothing
// about who produced them. verifyHMAC is the keyed counterpart.
VxgssStatus algSHACtx::verifyDigest(VxgssLogger& logger, std::span<const uint8_t> data, std::span<const uint8_t> expected) {
    if (auto v = validateAlgSHACtx(logger); v.Major != major::kAlgSuccess) {
        vxDebug(logger, "verifyDigest: validateAlgSHACtx failed: %v", v);
        return algFail(v.Minor, v.Err);
    }
    if (data.empty() || expected.empty()) return algFail(minor::kShaBadParameter);
    const EVP_MD* hash = nullptr;
    if (auto h = getHashType(logger, &hash); h.Major != major::kAlgSuccess) {
        vxDebug(logger, "verifyDigest: getHashType failed: %v", h);
        return algFail(h.Minor, h.Err);
    }
    auto d = generateDigest(logger, data);
    if (d.status.Major != major::kAlgSuccess) return d.status;
    if (d.out.size() != expected.size() || CRYPTO_memcmp(d.out.data(), expected.data(), expected.size()) != 0)
        return algFail(minor::kShaVerifyFailed);
    return algSuccess();
}

// The new context holds no key yet, so aesInitializeCipher must follow. Copies of a QOP share
// their context through the pointer; replacing it here leaves earlier copies with the old one.
VxgssStatus newCipher(algQOP* qop) {
    if (!qop) return algFail(minor::kAesBadParameter);
    if (qop->cipher != kCipherAES) {
        // Drops any earlier context, so that a QOP naming another cipher does not go on using an
        // AES one.
        qop->cipherCtx.reset();
        return algFail(minor::kAesBadQop);
    }
    qop->cipherCtx = std::make_shared<algAESCtx>();
    return algSuccess();
}

// Checks the id before construction, so contexts made here start with a digest that
// validateAlgSHACtx accepts. HMACs still need setKeyInDigestCtx first. An unsupported id also
// clears any earlier context.
VxgssStatus newDigest(algQOP* qop) {
    if (!qop) return algFail(minor::kAesBadParameter);
    if (qop->digest != kDigestSHA1 && qop->digest != kDigestSHA256 && qop->digest != kDigestSHA512) {
        qop->digestCtx.reset();
        return algFail(minor::kAesBadQop);
    }
    qop->digestCtx = std::make_shared<algSHACtx>(qop->digest);
    return algSuccess();
}

}  // namespace vellamar::security
