#include "driver/transport/proxy_bypass.hpp"

#include <re2/re2.h>

namespace vellamar::driver {

std::string convertProxyBypassHostsToRegex(std::string_view list) {
    std::string out;
    out.reserve(list.size() + 8);
    for (char c : list) {
        switch (c) {
            case '.': out += "\\."; break;
            case '[': out += "\\["; break;
            case ']': out += "\\]"; break;
            case '*': out += ".+"; break;
            default: out += c;
        }
    }
    return out;
}

bool proxyBypassed(std::string_view list, const std::string& destHostText) {
    RE2::Options opts;
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    RE2 re(convertProxyBypassHostsToRegex(list.empty() ? kDefaultProxyBypassHosts : list), opts);
    if (!re.ok()) return false;
    return RE2::FullMatch(destHostText, re);
}

}  // namespace vellamar::driver
