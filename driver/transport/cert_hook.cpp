/*
 * Connects the certificate check to the transport as a hook on a connection attempt. The hook
 * takes the TLS state and the addresses from the ConnectThread, passes them to checkCert, and
 * writes the resulting status back into the same thread object. The socket must already be a TLS
 * one when the hook runs.
 */
#include "driver/transport/cert_hook.hpp"

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/errors.hpp"
#include "driver/transport/http_client.hpp"

namespace vellamar::driver {

namespace {

// The peer's IP address without port and brackets.
std::string hostOfAddress(std::string_view addr) {
    // The last colon separates the port, so an IPv6 address must come with one: "[::1]:443"
    // becomes "[::1]" and then "::1".
    auto colon = addr.rfind(':');
    std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

}  // namespace

Status checkCertForThread(const ErrorOrigin* con, const TransportParams& params, const CertCheckParams& certParams,
                              ConnectThread& t) {
    auto leave = traceEnterLeave(params.log().trace(), "checkCertForThread", [con, &t] {
        return formatText("%v thread=%+v", con ? con->debugText() : std::string(), t.fieldsText());
    });
    if (!t.m_socket || !t.m_socket->isTls()) return fail(Error::fromText("certificate check of a connection without TLS"));
    TlsPeerState state = tlsPeerStateFromSSL(t.m_socket->ssl(), hostOfAddress(t.m_socket->remoteAddress()));
    const socketAddress& a = t.m_sockAddr;
    CertDestination dest{a.m_bLiteralIP, a.m_sOriginalHostName, a.m_sResolvedHostName, a.String()};
    CertCheckResult checked = checkCert(certParams, params.m_nSSLModeLevel, state, dest);
    // Stored before the error test, so the status is available for a rejected certificate too.
    t.m_sCertStatus = std::move(checked.certStatus);
    if (checked.err) return fail(*checked.err);
    return {};
}

std::function<Status(ConnectThread&)> makeCertCheckHook(const ErrorOrigin* con, const TransportParams& params) {
    return makeCertCheckHook(con, params, certCheckParamsFor(params));
}

std::function<Status(ConnectThread&)> makeCertCheckHook(const ErrorOrigin* con, const TransportParams& params,
                                                            CertCheckParams certParams) {
    // `con` is captured as a pointer and must outlive the hook, while both parameter sets are
    // copied into it.
    return [con, params, certParams = std::move(certParams)](ConnectThread& t) {
        return checkCertForThread(con, params, certParams, t);
    };
}

}  // namespace vellamar::driver
