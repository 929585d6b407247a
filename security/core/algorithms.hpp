// AES cipher and SHA digest contexts of one quality of protection (QOP).
//
// A QOP names a cipher, a digest, a key size and a block mode. Every negotiated QOP gets one
// cipher and one digest context, keyed from the Diffie-Hellman secret, and these protect the
// messages of the session. All operations follow the algorithm convention: major 1 success.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "security/core/logger.hpp"
#include "security/core/status.hpp"

typedef struct evp_md_st EVP_MD;

namespace vellamar::security {

namespace qopmode {
inline constexpr uint64_t kCBC = 1;
inline constexpr uint64_t kCFB = 2;
inline constexpr uint64_t kECB = 3;
inline constexpr uint64_t kOFB = 4;
inline constexpr uint64_t kGCM = 5;
inline constexpr uint64_t kMode6 = 6;
inline constexpr uint64_t kCTR = 7;
inline constexpr uint64_t kAEADGCM = 8;
inline constexpr uint64_t kGCM96 = 9;
}  // namespace qopmode

inline constexpr uint64_t kCipherAES = 2;
inline constexpr uint64_t kDigestSHA1 = 4;
inline constexpr uint64_t kDigestSHA256 = 6;
inline constexpr uint64_t kDigestSHA512 = 7;

class algCipherFn;
class algDigestFn;

struct algQOP {
    uint64_t version = 0;
    uint64_t cipher = 0;
    uint64_t digest = 0;
    uint64_t keySize = 0;
    uint64_t mode = 0;
    uint64_t padding = 0;
    uint64_t reserved = 0;
    uint64_t custom = 0;
    std::shared_ptr<algCipherFn> cipherCtx;
    std::shared_ptr<algDigestFn> digestCtx;

    // The numeric fields with their names; never any key material.
    std::string displayText() const;
};

struct CipherResult {
    VxgssStatus status;
    Bytes out;
    Bytes tag;
};

struct LengthResult {
    VxgssStatus status;
    uint64_t length = 0;
};

struct BytesResult {
    VxgssStatus status;
    Bytes out;
};

class algCipherFn {
public:
    virtual ~algCipherFn() = default;
    virtual BytesResult aesDecrypt(VxgssLogger& logger, std::span<const uint8_t> encrypted, std::span<const uint8_t> iv) = 0;
    virtual CipherResult aesEncrypt(VxgssLogger& logger, std::span<const uint8_t> source, std::span<const uint8_t> iv) = 0;
    virtual VxgssStatus aesInitializeCipher(VxgssLogger& logger, algQOP qop, std::span<const uint8_t> key) = 0;
    virtual LengthResult aesReturnLength(VxgssLogger& logger, uint64_t plainLength) = 0;
};

class algDigestFn {
public:
    virtual ~algDigestFn() = default;
    virtual BytesResult generateDigest(VxgssLogger& logger, std::span<const uint8_t> data) = 0;
    virtual BytesResult generateHMAC(VxgssLogger& logger, std::span<const uint8_t> data) = 0;
    virtual LengthResult getDigestLength(VxgssLogger& logger) = 0;
    virtual VxgssStatus getHashType(VxgssLogger& logger, const EVP_MD** hash) = 0;
    virtual LengthResult setKeyInDigestCtx(VxgssLogger& logger, algQOP qop, std::span<const uint8_t> key) = 0;
    virtual VxgssStatus verifyDigest(VxgssLogger& logger, std::span<const uint8_t> data, std::span<const uint8_t> expected) = 0;
    virtual VxgssStatus verifyHMAC(VxgssLogger& logger, std::span<const uint8_t> data, std::span<const uint8_t> expected) = 0;
};

inline constexpr int64_t kAesCtxMarker = 0x7890ABCD;
inline constexpr uint32_t kShaCtxMarkerSha1 = 0xABCDEF90;
inline constexpr uint32_t kShaCtxMarkerSha2 = 0xABCDEF96;

class algAESCtx final : public algCipherFn {
public:
    algAESCtx();
    ~algAESCtx() override;
    algAESCtx(const algAESCtx&) = delete;
    algAESCtx& operator=(const algAESCtx&) = delete;

    BytesResult aesDecrypt(VxgssLogger& logger, std::span<const uint8_t> encrypted, std::span<const uint8_t> iv) override;
    CipherResult aesEncrypt(VxgssLogger& logger, std::span<const uint8_t> source, std::span<const uint8_t> iv) override;
    VxgssStatus aesInitializeCipher(VxgssLogger& logger, algQOP qop, std::span<const uint8_t> key) override;
    LengthResult aesReturnLength(VxgssLogger& logger, uint64_t plainLength) override;

    // Tests reach the marker to show that a context not made by `newCipher` is refused.
    int64_t version = kAesCtxMarker;
    uint64_t keylen = 0;
    uint64_t qopMode = 0;
    Bytes auth_tag;

private:
    bool m_keyed = false;
    Bytes m_cipherKey;  // the AES key schedule's input; wiped on destruction
};

class algSHACtx final : public algDigestFn {
public:
    explicit algSHACtx(uint64_t digestId);
    ~algSHACtx() override;
    algSHACtx(const algSHACtx&) = delete;
    algSHACtx& operator=(const algSHACtx&) = delete;

    BytesResult generateDigest(VxgssLogger& logger, std::span<const uint8_t> data) override;
    BytesResult generateHMAC(VxgssLogger& logger, std::span<const uint8_t> data) override;
    LengthResult getDigestLength(VxgssLogger& logger) override;
    VxgssStatus getHashType(VxgssLogger& logger, const EVP_MD** hash) override;
    LengthResult setKeyInDigestCtx(VxgssLogger& logger, algQOP qop, std::span<const uint8_t> key) override;
    VxgssStatus verifyDigest(VxgssLogger& logger, std::span<const uint8_t> data, std::span<const uint8_t> expected) override;
    VxgssStatus verifyHMAC(VxgssLogger& logger, std::span<const uint8_t> data, std::span<const uint8_t> expected) override;

    VxgssStatus validateAlgSHACtx(VxgssLogger& logger) const;

    Bytes md;
    uint32_t version = 0;
    uint64_t keyLen = 0;
    uint64_t digest = 0;

private:
    Bytes m_key;
};

// Makes the QOP's cipher context (AES only) or digest context (SHA-1, SHA-256, SHA-512).
VxgssStatus newCipher(algQOP* qop);
VxgssStatus newDigest(algQOP* qop);

// Pads to a multiple of `blockSize` with n bytes of value n (a whole block when already aligned).
BytesResult aesPKCS5Padding(VxgssLogger& logger, std::span<const uint8_t> data, size_t blockSize);

}  // namespace vellamar::security
