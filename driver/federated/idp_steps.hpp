// The steps every identity-provider flow shares: the temporary connection and discovery, the
// token request, and the reading of the token into the connection's parameters. Only the flows
// in this folder include it.
#pragma once

#include <openssl/crypto.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "driver/federated/idp_logon.hpp"
#include "driver/federated/oauth_text.hpp"

namespace vellamar::driver::idpsteps {

inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// A text that is wiped when it goes: form bodies and credentials that carry secrets.
struct SecretText {
    std::string s;
    SecretText() = default;
    explicit SecretText(std::string v) : s(std::move(v)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { OPENSSL_cleanse(s.data(), s.size()); }
};

// The error with `code` whose message names the logon mechanism.
Error codeError(const vellamarConnection& con, int code, std::string_view format);

Error requiredError(const vellamarConnection& con, std::string_view name);

// A flow that takes no user name and no password refuses either (552, 553), in that order.
Status refuseUserAndPassword(const vellamarConnection& con);

// What discovery leaves for the token request.
struct Discovered {
    std::string discoveryURL;
    std::string body;  // the discovery document, for the DEBUG lines
    IdentityProviderMetadata idp;
    std::string clientID;
    std::string scope;
};

HttpClientOptions httpOptions(const IdentityProviderHooks& hooks);

// The temporary connection, the gateway's settings and the discovery request. `credOnly` chooses
// the URL alone and writes only its three DEBUG lines.
Result<Discovered> discover(vellamarConnection& con, const IdentityProviderHooks& hooks, bool credOnly);

void debugDiscovered(const vellamarConnection& con, const Discovered& d);

// The token request, the token response and the rewriting of the parameters.
Status requestToken(vellamarConnection& con, const IdentityProviderHooks& hooks, const Discovered& d,
                        const HttpHeaderList& headers, std::string_view body);

// A token response's body (wiped here) read into `logmech` "JWT" and `logdata` "token=...".
Status takeToken(vellamarConnection& con, const std::string& tokenURL, Bytes& body);

}  // namespace vellamar::driver::idpsteps
