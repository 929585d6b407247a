// Texts of the identity-provider exchanges: form and query escaping, base64url, the discovery URL,
// and the readers of the discovery document and the token response.
//
// The readers take bytes from a server we do not control: they never throw, and a document that
// does not parse is an error value, never a crash or an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

inline constexpr std::string_view kWellKnownOpenIDConfiguration = "/.well-known/openid-configuration";

// Form and query escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other byte
// "%XX" with upper-case hexadecimal digits.
std::string queryEscape(std::string_view text);

// Base64url without padding.
std::string base64UrlEncode(std::span<const uint8_t> bytes);
// Strict base64url without padding: "=", "+", "/", any other byte outside the alphabet and a
// length that leaves a single character over are errors.
Result<Bytes> base64UrlDecode(std::string_view text);

// The discovery URL for an identity-provider URL: trailing "/" removed, and the well-known path
// appended unless the URL already ends with it (letter case ignored, kept as written).
struct DiscoveryURL {
    std::string url;
    bool modified = false;
};
DiscoveryURL makeDiscoveryURL(std::string_view idpURL);

// The members of the discovery document the logons read; missing members are empty.
struct IdentityProviderMetadata {
    std::string M_sTokenURL;
    std::string M_sDeviceAuthURL;   // "device_authorization_endpoint"
    std::string M_sBrowserAuthURL;  // "authorization_endpoint"
};
// A JSON object whose members are matched without regard to case; a member the logons read that
// is present but not a text is an error, as is anything but an object.
Result<IdentityProviderMetadata> readDiscoveryDocument(std::span<const uint8_t> body);

// The token response: `token` set when the member named `tokenName` (exact case) is present and
// not null, in its text form (a string as it is, any other value as its default text form).
struct TokenResponse {
    std::optional<std::string> token;
};
Result<TokenResponse> readTokenResponse(std::span<const uint8_t> body, std::string_view tokenName);

// Any JSON document of a file or a server, nesting bounded; an error names what did not parse.
Result<nlohmann::json> readJSONDocument(std::span<const uint8_t> bytes);

// A JSON value's default text form: a string as it is, numbers in their shortest form, lists in
// brackets and objects as "map[key:value ...]".
std::string jsonDefaultText(const nlohmann::json& value);

// Whether the URL's scheme is https (letter case ignored).
bool isHttpsURL(std::string_view url);

}  // namespace vellamar::driver
