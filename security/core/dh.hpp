// Finite-field Diffie-Hellman state of one security context.
//
// The server sends P, G and its public key; the client answers with its own public key and both
// cut the QOP keys from the shared secret. The two byte forms are part of the protocol: the public
// key is left-padded to the length of the P received, the secret is placed at the START and
// zero-filled at the end (the server derives its keys from the same bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/bytes.hpp"
#include "security/core/algorithms.hpp"
#include "security/core/logger.hpp"
#include "security/core/status.hpp"

typedef struct bignum_st BIGNUM;

namespace vellamar::security {

// Fills the span with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<uint8_t>)>;
// The platform's cryptographic random source.
RandomSource systemRandomSource();

struct BignumDeleter {
    void operator()(BIGNUM* b) const;
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

class algDHCtx {
public:
    algDHCtx() = default;
    algDHCtx(algDHCtx&&) noexcept = default;
    algDHCtx& operator=(algDHCtx&&) noexcept = default;

    VxgssStatus storeKeys(VxgssLogger& logger, std::span<const uint8_t> p, std::span<const uint8_t> g);
    VxgssStatus generateKeys(VxgssLogger& logger);
    VxgssStatus generateSecret(VxgssLogger& logger, std::span<const uint8_t> peerPublicKey);
    BytesResult getPublicKey(VxgssLogger& logger);
    BytesResult getSecretKey(VxgssLogger& logger);

    // Tests make the private key deterministic through this source.
    void setRandomSource(RandomSource source) { m_random = std::move(source); }

    Bignum privateKey;
    Bignum publicKey;
    Bignum P;
    Bignum G;
    Bignum secretKey;
    int64_t pubKeyLen = 0;
    int64_t secKeyLen = 0;

private:
    RandomSource m_random;
};

}  // namespace vellamar::security
