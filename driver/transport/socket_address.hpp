// Destinations of connect attempts and HTTP requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellamar::driver {

// One address of the discovery result: the name whose look-up produced it, and the address.
struct nameAddress {
    std::string m_sHostName;
    std::string m_sAddress;
    std::string displayText() const { return "{" + m_sHostName + " " + m_sAddress + "}"; }
    bool operator==(const nameAddress&) const = default;
};

struct socketAddress {
    std::string m_sScheme;  // "socket", "https" or "http"
    bool m_bUseHTTPS = false;
    std::string m_sAddress;
    uint32_t m_uPort = 0;
    std::string m_sAddressAndPort;  // dial target and key of the connect-failure table
    bool m_bLiteralIP = false;
    std::string m_sOriginalHostName;
    std::string m_sResolvedHostName;

    // "https:salescop2.corp/10.1.2.3:443" or "socket:10.1.2.3:1025".
    std::string String() const;
    std::string displayText() const { return String(); }
};

// True when the text is an IPv4 or IPv6 address (without brackets).
bool isIPAddressText(std::string_view text);

// "[addr]:port" for IPv6, "addr:port" otherwise.
std::string joinHostPort(std::string_view address, uint32_t port);

socketAddress newSocketAddress(std::string scheme, std::string address, uint32_t port, bool literalIP,
                               std::string originalHostName, std::string resolvedHostName);

// A destination given as text (URL or proxy host): literal when it parses as an IP address.
socketAddress parseSocketAddress(std::string scheme, std::string addressText, uint32_t port);

// The destination of one database connect candidate: "https" on the HTTPS port, else "socket".
socketAddress makeDatabaseSocketAddress(const nameAddress& na, uint32_t port, std::string_view hostParam,
                                        uint32_t httpsPort);

}  // namespace vellamar::driver
