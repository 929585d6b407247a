// What the transport reads of a connection's parameters.
//
// The field names are those of the connection parameter record, so that filling this from the
// parsed parameters is a field-by-field copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace vellamar::driver {

// A proxy given as http://host:port (the parameter parser has rejected every other form).
struct ProxyURL {
    std::string host;
    uint32_t port = 0;
    std::string displayText() const;
};

struct TransportParams {
    std::string M_sHostName;
    bool M_bCop = true;
    bool M_bCopLast = false;
    uint64_t M_uLog = 0;

    uint32_t M_uDbsPort = 1025;
    uint32_t M_uHTTPSPort = 443;
    int m_nSSLModeLevel = 3;  // DISABLE 1 ... VERIFY-FULL 6

    uint32_t M_uLCCIntervalMs = 1000;
    uint32_t M_uLCCLimit = 3;
    uint32_t M_uConnectFailureTTL = 0;
    uint32_t M_uConnectTimeoutMs = 10000;

    std::string M_sProxyBypassHosts;
    std::optional<ProxyURL> m_urlHTTPProxy;
    std::optional<ProxyURL> m_urlHTTPSProxy;
    std::string M_sHTTPProxyUser;
    std::string M_sHTTPProxyPassword;
    std::string M_sHTTPSProxyUser;
    std::string M_sHTTPSProxyPassword;

    uint16_t m_uTLSVersion = 0x0303;
    std::vector<uint16_t> m_auTLSCiphers;

    // Server certificate check and revocation.
    std::string M_sSSLCAFile;
    std::string M_sSSLCAPath;
    std::string M_sSSLCRC = "ALLOW";
    bool M_bSSLCRL = true;
    bool M_bSSLOCSP = true;
    int m_nOIDCSSLModeLevel = 3;  // level of the driver's own HTTPS requests

    LogBits log() const { return LogBits{M_uLog}; }
};

}  // namespace vellamar::driver
