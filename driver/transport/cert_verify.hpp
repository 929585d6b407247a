// Judging the server's certificate after a TLS handshake.
//
// The TLS client accepts any certificate during the handshake; this check is the only judge. It
// always yields the 28-character certificate status text and fails only for an unusable CA source
// or when VERIFY-CA / VERIFY-FULL is demanded and not met.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/core/pattern_match.hpp"  // matchesPatternIgnoreCase, with which host names are checked
#include "driver/transport/cert_dump.hpp"

namespace vellamar::driver {

using CertChain = std::vector<CertPtr>;

// One HTTP exchange as revocation checking needs it.
struct HttpAsk {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Bytes> body;  // none: no body and no Content-Length
};
struct HttpAnswer {
    int statusCode = 0;
    std::string reason;  // the status line's text after the code
    Bytes body;
};
// Sends one request; an error means no answer arrived (connect, TLS, read failure).
using HttpFetch = std::function<Result<HttpAnswer>(const HttpAsk&)>;

// Roots a chain may lead to. The system pool is a marker: it stands for the platform's store.
struct CertPool {
    std::vector<CertPtr> certs;
    bool system = false;
};

// The connection parameters and hooks that the check reads.
struct CertCheckParams {
    std::string sslca;             // PEM file of CA certificates, may be empty
    std::string sslcapath;         // directory of *.pem files, may be empty
    std::string sslcrc = "ALLOW";  // "ALLOW", "PREFER" or "REQUIRE", upper-cased
    bool sslcrl = true;
    bool sslocsp = true;
    uint64_t log = 0;  // bit 1 TRACE, bit 2 DEBUG
    // The instant every time check compares against; the system clock when unset.
    std::function<std::chrono::system_clock::time_point()> clock;
    // Revocation requests; without it the driver's HTTP client asks directly, without a proxy.
    HttpFetch fetch;
    // Stands in for the platform's trust store (tests); null asks the platform.
    std::shared_ptr<const CertPool> systemRoots;

    std::chrono::system_clock::time_point now() const {
        return clock ? clock() : std::chrono::system_clock::now();
    }
    bool trace() const { return log & 1; }
    bool debug() const { return log & 2; }
};

// The destination as address discovery describes it.
struct CertDestination {
    bool literalIP = false;
    std::string originalHostName;
    std::string resolvedHostName;
    std::string text;  // "host:port" form for log lines
};

// What the finished handshake tells.
struct TlsPeerState {
    uint16_t version = 0;
    uint16_t cipherSuite = 0;
    std::string cipherName;
    CertChain peerCertificates;  // element 0 is the server's own certificate
    std::string remoteAddress;   // peer IP without port or brackets
};
// Reads version, suite and peer chain of a connected client SSL; the address comes from the socket.
TlsPeerState tlsPeerStateFromSSL(const SSL* ssl, std::string remoteAddress);

struct CertCheckResult {
    std::string certStatus;
    std::optional<Error> err;
};

CertCheckResult checkCert(const CertCheckParams& params, int sslModeLevel, const TlsPeerState& state,
                          const CertDestination& dest);

Result<std::optional<CertPool>> createCertPoolFromPEMFiles(const std::vector<std::string>& paths);
Result<std::optional<CertPool>> createCertPoolFromPEMDirectory(const std::string& dir);

// The chains verified against `pool`, each from the peer certificate to a root of the pool.
Result<std::vector<CertChain>> getServerCertProblems(std::string_view title, const CertPool* pool,
                                                     const CertChain& peers,
                                                     std::chrono::system_clock::time_point now);

// Order of a certificate time against `now`: negative before, 0 the same instant, positive after.
int compareAsn1TimeTo(const ASN1_TIME* t, std::chrono::system_clock::time_point now);

Status checkValidity(const X509* cert, std::chrono::system_clock::time_point now);
std::vector<Error> getValidityProblems(const CertChain& peers, std::chrono::system_clock::time_point now);

std::vector<Error> getCertHostNameProblems(const CertCheckParams& params, const X509* cert, std::string_view title,
                                           std::string_view name);
std::string convertHostNamePatternToRegexPattern(std::string_view certName);

}  // namespace vellamar::driver
