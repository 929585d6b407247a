// The stages of a logon after the config handshake, and the Logoff of a logged-on close.
//
// `newVellamarConnection` runs discovery, the connection attempts and the config handshake
// itself, then hands the connection to these stages in order. Each returns the error that ends
// the logon; the caller closes the socket on failure (no Logoff).
#pragma once

#include "common/context.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

class vellamarConnection;

// The security exchange and the Connect message: from the mechanism settings of the security
// object to the logged-on session (Assign, SSO rounds, Connect, LSN and security policy).
MaybeError logOnThroughSecurity(vellamarConnection& con, const Context& logonCtx);

// The optional start-up commands of a logged-on session (`runstartup`, `database`).
MaybeError runStartupCommands(vellamarConnection& con, const Context& logonCtx);

// The Logoff message of a logged-on session's close.
MaybeError sendLogoff(vellamarConnection& con, const Context& ctx);

}  // namespace vellamar::driver
