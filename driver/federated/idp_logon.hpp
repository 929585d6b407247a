// Logons that first obtain a token from an OpenID Connect identity provider (CRED, SECRET, ROPC,
// BEARER here; CODE in device_code, BROWSER in browser_logon), then go on as a JWT logon with it.
//
// A flow reads the gateway's identity-provider settings through a temporary connection of logon
// mechanism NONE, asks the provider's discovery document for the token endpoint, sends one token
// request and rewrites the connection's `logmech` to "JWT" and `logdata` to "token=" and the token.
// It runs on the thread that creates the connection and shares nothing with other connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/transport/http_client.hpp"
#include "driver/transport/transport_params.hpp"

namespace vellamar::driver {

class vellamarConnection;
struct ConParams;

// What the flows take from outside; tests put their own parts in place.
struct IdentityProviderHooks {
    // The temporary connection of logon mechanism NONE, stopped after the configuration handshake.
    std::function<Result<std::unique_ptr<vellamarConnection>>()> makeLogMechNoneConnection;
    // Cancelling it ends the flow's HTTP requests, also in the middle of a read.
    Context ctx = Context::background();
    // A provider that accepts the connection but never finishes its answer is given up on after this.
    std::chrono::milliseconds httpResponseTimeout = kHttpResponseTimeout;
    // Wall clock of the assertion's expiry; none: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Fills the buffer from a cryptographic random source; none: OpenSSL's.
    std::function<Status(std::span<uint8_t>)> randomBytes;
};

// The logon mechanisms whose flow is built here.
bool hasIdentityProviderFlow(std::string_view logmech);

// True when the logon data is a token that a flow obtained: it is logon data as it stands, and
// nothing in it may be resolved as an encrypted-password reference (no local file is ever read
// because of a server's answer).
bool logonDataFromIdentityProvider(const ConParams& params);

// Runs the flow that `con.m_params.M_sLogMech` names. On failure the parameters stay as given.
Status runIdentityProviderFlow(vellamarConnection& con, const IdentityProviderHooks& hooks);

Status clientCredFlow(vellamarConnection& con, const IdentityProviderHooks& hooks);
Status clientSecretFlow(vellamarConnection& con, const IdentityProviderHooks& hooks);
Status passwordFlow(vellamarConnection& con, const IdentityProviderHooks& hooks);
Status bearerFlow(vellamarConnection& con, const IdentityProviderHooks& hooks);

// The transport settings of identity-provider requests: they carry secrets, so without an
// `oidc_sslmode` of their own the provider's certificate is checked at VERIFY-FULL, whatever
// `sslmode` says for the database.
TransportParams identityProviderTransport(const ConParams& params);

// Appends "key=value;" to the Connect's extra client attributes; nothing for an empty value.
void addExtraClientAttribute(vellamarConnection& con, std::string_view key, std::string_view value);

// The HTTP Basic value for a client: both parts form-encoded, joined by ":", in Base64.
std::string basicAuthorization(std::string_view clientID, std::string_view clientSecret);

// The JOSE header and the claims of a client assertion, one line of JSON each with every text
// value escaped. `keyID` and `thumbprint` are left out when empty.
std::string assertionHeader(std::string_view algorithm, std::string_view keyID, std::string_view thumbprint);
std::string assertionPayload(std::string_view clientID, std::string_view audience, int64_t expires, std::string_view uniqueID);

}  // namespace vellamar::driver
