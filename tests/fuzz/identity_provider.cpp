// Readers of what an identity provider and a key file hand the logons: the discovery document, the
// token response, JSON Web Keys and PEM private keys, and base64url. Each must only ever succeed or
// fail, and a success must be self-consistent. A failure's text never repeats a private member of a
// key, nor the token or device code of an answer: parse errors name a position, not the input.
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/federated/device_code.hpp"
#include "driver/federated/jws.hpp"
#include "driver/federated/oauth_text.hpp"
#include "driver/session/connection.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

// The member's text when it is long and made of base64url characters only, so that no fixed word
// of an error text or a stack line can hold it by chance, and no other member holds it.
std::string secretMember(const nlohmann::json& doc, const char* name) {
    if (!doc.is_object()) return {};
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return {};
    const std::string& s = it->get_ref<const std::string&>();
    if (s.size() < 32 || s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
        return {};
    const std::string all = jsonDefaultText(doc);
    if (all.find(s) != all.rfind(s)) return {};
    return s;
}

void expectHidden(const std::string& secret, const std::string& text) {
    if (!secret.empty() && text.find(secret) != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);

    (void)readDiscoveryDocument(in);
    auto token = readTokenResponse(in, "access_token");
    if (token && token->token && size < 2) __builtin_trap();
    if (!token && token.error().text().find("last read") != std::string::npos) __builtin_trap();

    auto device = readDeviceAuthorizationResponse(in);
    if (!device) expectHidden(secretMember(doc, "device_code"), device.error().text());

    auto decoded = base64UrlDecode(text);
    if (decoded && decoded->size() != size * 3 / 4) __builtin_trap();

    static vellamarConnection con{ConParams{}};
    auto jwk = readJWKPrivateKey(con, "RSA", text, "fuzz.jwk");
    if (jwk && (!jwk->key || EVP_PKEY_get_base_id(jwk->key.get()) != EVP_PKEY_RSA)) __builtin_trap();
    if (!jwk)
        for (const char* member : {"d", "p", "q", "dp", "dq", "qi"}) expectHidden(secretMember(doc, member), jwk.error().text());
    auto pem = readPEMPrivateKey(con, "RSA", text, "fuzz.pem");
    if (pem && EVP_PKEY_get_base_id(pem->get()) != EVP_PKEY_RSA) __builtin_trap();
    return 0;
}
