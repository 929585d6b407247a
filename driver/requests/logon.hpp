// Building a connection and logging it on: security object, discovery, connection attempts, the
// config handshake, then the security exchange and start-up commands.
#pragma once

#include <functional>
#include <memory>

#include "common/error.hpp"
#include "driver/session/connection.hpp"
#include "driver/federated/idp_logon.hpp"
#include "driver/session/conparams.hpp"
#include "driver/transport/connect_attempts.hpp"
#include "driver/transport/discovery.hpp"

namespace vellamar::driver {

// What tests may put in place of the platform's parts; empty members take the real ones.
struct LogonHooks {
    DiscoveryHooks discovery;
    std::function<WallClock::time_point()> now;  // clock of the fail-fast table
    ConnectFailureTable* failures = nullptr;
    std::function<std::shared_ptr<security::Vellsso>(security::VxgssLogger&)> makeSecurity;
    // The identity-provider flows; an empty temporary-connection maker takes
    // makeLogMechNoneConnection with these same hooks.
    IdentityProviderHooks identityProvider;
    // Called once when the connection attempts are over, with a socket or without one, or when the
    // creation ends before them: a bulk job that logs its sessions on side by side lets each
    // connect only after the one before it, so that they reach the server in the order they are
    // numbered.
    std::function<void()> attemptsEnded;
};

struct NewConnection {
    // Set on success, and also when a start-up command failed (socket already closed): the
    // error is the outcome then.
    std::unique_ptr<vellamarConnection> con;
    std::optional<Error> err;
};

// The optional start-up commands of a logged-on session (`runstartup`, `database`).
Status runStartupCommands(vellamarConnection& con, const Context& logonCtx);

// A connection logged on, or for logon mechanism NONE stopped after the config handshake.
NewConnection newVellamarConnection(ConParams params, const LogonHooks& hooks = {});

// A connection made from `con`'s delegated parameters with logon mechanism NONE: discovered,
// connected and through the configuration handshake, never logged on. The caller owns it.
Result<std::unique_ptr<vellamarConnection>> makeLogMechNoneConnection(const vellamarConnection& con, const LogonHooks& hooks = {});

// The parameters in the DEBUG line of a new connection, with every secret masked.
std::string conParamsDebugText(const ConParams& params);

}  // namespace vellamar::driver
