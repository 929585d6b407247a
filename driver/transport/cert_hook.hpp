// The certificate check that the connection attempts run on every TLS socket.
#pragma once

#include <functional>

#include "common/error.hpp"
#include "driver/transport/connect_attempts.hpp"
#include "driver/transport/transport_params.hpp"

namespace vellamar::driver {

class ErrorOrigin;

// The check for `ConnectHooks::checkCert`: verifies the attempt's peer at the parameters' TLS
// mode level and sets the attempt's certificate status text.
std::function<MaybeError(ConnectThread&)> makeCertCheckHook(const ErrorOrigin* con, const TransportParams& params);

}  // namespace vellamar::driver
