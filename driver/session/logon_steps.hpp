// The stages of a logon after the config handshake, and the Logoff of a logged-on close.
//
// `newVellamarConnection` runs discovery, the connection attempts and the config handshake
// itself, then hands the connection to these stages in order. Each returns the error that ends
// the logon; the caller closes the socket on failure (no Logoff).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/session/client_attributes.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {

class vellamarConnection;

// The security exchange and the Connect message: from the mechanism settings of the security
// object to the logged-on session (Assign, SSO rounds, Connect, LSN and security policy).
Status logOnThroughSecurity(vellamarConnection& con, const Context& logonCtx);

// The Logoff message of a logged-on session's close.
Status sendLogoff(vellamarConnection& con, const Context& ctx);

// The security exchange and the Connect message over a given exchange (the transport's, bound to
// the connection's socket and the logon context). `endpoints` name the socket's two ends for the
// client attributes. The exchange protects what the protection rule says; this code never wraps.
Status logOnWithExchange(vellamarConnection& con, const Context& logonCtx, const MessageExchange& exchange,
                             const SocketEndpoints& endpoints);
// The Logoff over a given exchange: the send or receive error, or the reply check's error.
Status sendLogoffWithExchange(vellamarConnection& con, const MessageExchange& exchange);

// One step of the security context: whether it completed, its output token, the status's error.
struct GssStepResult {
    bool complete = false;
    std::vector<uint8_t> out;
    std::optional<Error> err;
};
GssStepResult doGssCall(vellamarConnection& con, std::optional<std::span<const uint8_t>> token);

// Stores the session number of the Assign reply's header and, when the first parcel is an
// Assign Response long enough to hold it, the host id.
void parseAssignResponse(vellamarConnection& con, std::span<const uint8_t> reply);

// The Connect parcel: partition, logon sequence number and connect function. A utility session
// names its partition and joins the control session whose logon sequence number it carries.
std::vector<uint8_t> connectParcel(const vellamarConnection& con);

// The token in a server's SSO Response parcel body; an error when the body is short or the token
// runs past it.
Result<std::span<const uint8_t>> ssoResponseToken(const vellamarConnection& con, std::span<const uint8_t> body);

}  // namespace vellamar::driver
