// The driver's own HTTP/1.0 client: identity-provider requests and revocation downloads.
//
// One request per connection, opened through the socket opener so that the proxy settings and
// the bypass list apply; HTTPS servers are judged by the certificate check at the level of the
// driver's own HTTPS requests. The response is read to the end of the stream. No redirects, no
// connection reuse, no cookies.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/transport/cert_verify.hpp"
#include "driver/transport/transport_params.hpp"

namespace vellamar::driver {

class ErrorOrigin;

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint32_t kHttpConnectTimeoutMs = 15000;
// A server that keeps the connection open without finishing its answer is given up on after this.
inline constexpr std::chrono::seconds kHttpResponseTimeout{60};
// Revocation lists are the largest answers we expect; anything beyond this is no answer of ours.
inline constexpr size_t kHttpMaxResponseBytes = size_t{64} << 20;
// An OCSP responder or CRL server reached over HTTPS has its own certificate checked, which may ask
// further servers; beyond this depth those nested checks are made without revocation requests.
inline constexpr int kHttpRevocationNesting = 2;

struct HttpResponse {
    std::string certStatus;  // HTTPS only; empty for HTTP
    int statusCode = 0;
    std::string reason;
    Bytes body;
};

struct HttpOutcome {
    HttpResponse response;  // what arrived, also beside an error (a body read failure keeps its bytes)
    std::optional<Error> err;
};

struct HttpClientOptions {
    std::chrono::milliseconds responseTimeout = kHttpResponseTimeout;
    size_t maxResponseBytes = kHttpMaxResponseBytes;
    // The certificate check of HTTPS servers; none: built from the transport parameters.
    const CertCheckParams* certParams = nullptr;
    // Cancelling it ends the connect and the wait for the answer at once; its deadline, when
    // earlier than the response time-out, bounds the answer too. None: never cancelled.
    const Context* ctx = nullptr;
};

// One request. `body` none sends no Content-Length line; an empty body sends "Content-Length: 0".
// `allowHexDumps` false keeps the DUMP lines but leaves out the bytes (requests that carry
// credentials or tokens).
HttpOutcome DoHttpRequest(const TransportParams& params, std::string_view method, std::string_view url,
                          const HttpHeaderList& headers, const std::optional<Bytes>& body, bool allowHexDumps,
                          const HttpClientOptions& options = {});

// DoHttpRequest on behalf of a connection, without hex dumps. A failure becomes "HTTP request
// failed for <url>"; a status outside `acceptedCodes` (none accepts every code, an empty list
// none) becomes error 558 with the response beside it.
HttpOutcome doHttpRequest(const ErrorOrigin* con, const TransportParams& params, std::string_view method,
                          std::string_view url, const HttpHeaderList& headers, const std::optional<Bytes>& body,
                          const std::optional<std::vector<int>>& acceptedCodes, const HttpClientOptions& options = {});

struct HttpErrorResponse {
    std::string oauthError;  // the "error" member of a 400 or 401 answer, empty when none
    Error err;               // error 558
};
HttpErrorResponse parseHttpErrorResponse(const ErrorOrigin* con, std::string_view url, int statusCode,
                                         std::string_view reason, const Bytes& body);

// The certificate check settings of the transport parameters, with the HTTP client as the
// revocation fetcher.
CertCheckParams certCheckParamsFor(const TransportParams& params);

// Revocation requests through DoHttpRequest (hex dumps allowed: CRLs and OCSP carry no secrets).
// The check of an HTTPS responder's own certificate uses `certParams` one level deeper.
HttpFetch makeHttpFetch(const TransportParams& params, const CertCheckParams& certParams, int nesting = 0);

}  // namespace vellamar::driver
