// The certificate check that the connection attempts run on every TLS socket.
#pragma once

#include <functional>

#include "common/error.hpp"
#include "driver/transport/cert_verify.hpp"
#include "driver/transport/connect_attempts.hpp"
#include "driver/transport/transport_params.hpp"

namespace vellamar::driver {

class ErrorOrigin;

// The check for `ConnectHooks::checkCert`: verifies the attempt's peer at the parameters' TLS
// mode level and sets the attempt's certificate status text. The returned error fails the
// attempt; the caller stores it.
std::function<Status(ConnectThread&)> makeCertCheckHook(const ErrorOrigin* con, const TransportParams& params);

// The same with the check's settings given whole (a trust store or clock of the caller's).
std::function<Status(ConnectThread&)> makeCertCheckHook(const ErrorOrigin* con, const TransportParams& params,
                                                            CertCheckParams certParams);

// The check of one finished TLS attempt; `t.m_socket` must be a TLS socket.
Status checkCertForThread(const ErrorOrigin* con, const TransportParams& params, const CertCheckParams& certParams,
                              ConnectThread& t);

}  // namespace vellamar::driver
