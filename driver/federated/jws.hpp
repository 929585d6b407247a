// JWT client assertions: RSA private keys from PEM (PKCS#8) or JSON Web Key files, the SHA-1
// thumbprint of a certificate, and compact JWS signing with RS256, RS384 and RS512.
//
// Keys and signatures never reach a log or an error text: the DEBUG lines name what was read with
// the value left out, and the private members of a JSON Web Key are never quoted in an error.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

class vellamarConnection;

struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct LoadedPrivateKey {
    PrivateKey key;
    std::string keyID;  // the JSON Web Key's "kid"; empty for a PEM file
};

// By the file name's extension, ".pem" or ".jwk" (letter case as written); no file is opened for
// any other name.
Result<LoadedPrivateKey> loadPrivateKeyFromFile(const vellamarConnection& con, std::string_view keyType,
                                                const std::string& fileName);
// The first PEM block of the file as an unencrypted PKCS#8 key of `keyType` ("RSA").
Result<PrivateKey> loadPrivateKeyFromPEMFile(const vellamarConnection& con, std::string_view keyType,
                                             const std::string& fileName);
Result<LoadedPrivateKey> loadPrivateKeyFromJWKFile(const vellamarConnection& con, std::string_view keyType,
                                                   const std::string& fileName);

// The readers of the two files' contents; `fileName` only names the file in error texts.
Result<PrivateKey> readPEMPrivateKey(const vellamarConnection& con, std::string_view keyType, std::string_view text,
                                     std::string_view fileName);
Result<LoadedPrivateKey> readJWKPrivateKey(const vellamarConnection& con, std::string_view keyType, std::string_view text,
                                           std::string_view fileName);

// Readers of one base64url member of a JSON Web Key (`members` is the JSON object).
Result<Bytes> getBytesBase64FromJSON(const vellamarConnection& con, const nlohmann::json& members, std::string_view name,
                                     std::string_view fileName);
// The bytes as an unsigned big-endian integer, in big-endian bytes without leading zeros.
Result<Bytes> getBigIntBase64FromJSON(const vellamarConnection& con, const nlohmann::json& members, std::string_view name,
                                      std::string_view fileName);
Result<int64_t> getIntBase64FromJSON(const vellamarConnection& con, const nlohmann::json& members, std::string_view name,
                                     std::string_view fileName);

// The SHA-1 digest of the first PEM block's certificate, base64url without padding (27 characters).
Result<std::string> loadX509Thumbprint(const vellamarConnection& con, const std::string& fileName);

// The compact serialisation: base64url header "." base64url payload "." base64url signature.
Result<std::string> makeJWT(const vellamarConnection& con, std::string_view header, std::string_view payload,
                            std::string_view algorithm, EVP_PKEY* key);
// RSASSA-PKCS1-v1_5 with SHA-256, SHA-384 or SHA-512 for "RS256", "RS384" and "RS512"; the
// signature is checked with the key's public half before it is returned. Any other algorithm
// name is an error: an assertion is never sent without a signature.
Result<Bytes> signBytes(const vellamarConnection& con, std::string_view algorithm, EVP_PKEY* key,
                        std::span<const uint8_t> bytes);

// The text of a certificate file with every PEM block that is not a certificate left out: what the
// DEBUG dump of a certificate file may show.
Bytes certificateBlocksOnly(std::string_view fileText);

}  // namespace vellamar::driver
