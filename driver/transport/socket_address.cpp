/*
 * Builds connect and request destinations and their text forms. parseSocketAddress and
 * makeDatabaseSocketAddress both end in newSocketAddress, the one place where the joined
 * address-and-port text is derived, so it agrees with the separate fields. They decide differently
 * what counts as a literal address: one parses the text, the other compares two strings.
 */
#include "driver/transport/socket_address.hpp"

#include <arpa/inet.h>

#include "driver/transport/transport_params.hpp"

namespace vellamar::driver {

std::string ProxyURL::displayText() const { return "http://" + joinHostPort(host, port); }

std::string socketAddress::String() const {
    if (m_sResolvedHostName.empty()) return m_sScheme + ":" + m_sAddressAndPort;
    return m_sScheme + ":" + m_sResolvedHostName + "/" + m_sAddressAndPort;
}

bool isIPAddressText(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string joinHostPort(std::string_view address, uint32_t port) {
    std::string out;
    // The colon is taken as the mark of IPv6: "::1" with 443 gives "[::1]:443". Pass the address
    // without brackets, or it gets a second pair.
    if (address.find(':') != std::string_view::npos) {
        out = "[";
        out += address;
        out += "]";
    } else {
        out = std::string(address);
    }
    out += ":" + std::to_string(port);
    return out;
}

socketAddress newSocketAddress(std::string scheme, std::string address, uint32_t port, bool literalIP,
                               std::string originalHostName, std::string resolvedHostName) {
    socketAddress a;
    a.m_bUseHTTPS = scheme == "https";
    a.m_sScheme = std::move(scheme);
    // Must come before the address is moved from on the next line.
    a.m_sAddressAndPort = joinHostPort(address, port);
    a.m_sAddress = std::move(address);
    a.m_uPort = port;
    a.m_bLiteralIP = literalIP;
    a.m_sOriginalHostName = std::move(originalHostName);
    a.m_sResolvedHostName = std::move(resolvedHostName);
    return a;
}

socketAddress parseSocketAddress(std::string scheme, std::string addressText, uint32_t port) {
    if (isIPAddressText(addressText)) return newSocketAddress(std::move(scheme), std::move(addressText), port, true, "", "");
    // Copied first, because addressText is moved from in the same call.
    std::string name = addressText;
    return newSocketAddress(std::move(scheme), std::move(addressText), port, false, name, name);
}

socketAddress makeDatabaseSocketAddress(const nameAddress& na, uint32_t port, std::string_view hostParam,
                                        uint32_t httpsPort) {
    // An address equal to its name leaves both host names empty, so String() prints the address
    // alone.
    bool literal = na.m_sHostName == na.m_sAddress;
    return newSocketAddress(port == httpsPort ? "https" : "socket", na.m_sAddress, port, literal,
                            literal ? "" : std::string(hostParam), literal ? "" : na.m_sHostName);
}

}  // namespace vellamar::driver
