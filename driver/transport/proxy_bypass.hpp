// Which destinations are reached without a proxy: the `proxy_bypass_hosts` list, one place for
// the parameter check and the connection attempts alike.
#pragma once

#include <string>
#include <string_view>

namespace vellamar::driver {

inline constexpr std::string_view kDefaultProxyBypassHosts = "localhost|127.*|[::1]";

// "." -> "\.", "[" -> "\[", "]" -> "\]", "*" -> ".+"; "|" keeps separating the patterns.
std::string convertProxyBypassHostsToRegex(std::string_view list);

// Whether a destination host text (brackets around IPv6) is reached without a proxy: the whole
// text matches one pattern of the list (the built-in list when empty), letter case ignored. A
// list that does not compile bypasses nothing.
bool proxyBypassed(std::string_view list, const std::string& destHostText);

}  // namespace vellamar::driver
