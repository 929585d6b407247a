// Readers of what an identity provider and a key file hand the logons: the discovery document, the
// token response, JSON Web Keys and PEM private keys, and base64url. Each must only ever succeed or
// fail, and a success must be self-consistent.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/federated/jws.hpp"
#include "driver/federated/oauth_text.hpp"
#include "driver/session/connection.hpp"

using namespace vellamar;
using namespace vellamar::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)readDiscoveryDocument(in);
    auto token = readTokenResponse(in, "access_token");
    if (token && token->token && size < 2) __builtin_trap();

    auto decoded = base64UrlDecode(text);
    if (decoded && decoded->size() != size * 3 / 4) __builtin_trap();

    static vellamarConnection con{ConParams{}};
    auto jwk = readJWKPrivateKey(con, "RSA", text, "fuzz.jwk");
    if (jwk && (!jwk->key || EVP_PKEY_get_base_id(jwk->key.get()) != EVP_PKEY_RSA)) __builtin_trap();
    auto pem = readPEMPrivateKey(con, "RSA", text, "fuzz.pem");
    if (pem && EVP_PKEY_get_base_id(pem->get()) != EVP_PKEY_RSA) __builtin_trap();
    return 0;
}
