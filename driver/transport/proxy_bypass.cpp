#include "driver/transport/proxy_bypass.hpp"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>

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

namespace {

// Every connect asks, and almost always of the same list: the pattern of the list asked last is
// kept compiled. A compiled RE2 is safe to match from many threads at once.
struct CompiledBypassList {
    std::mutex mu;
    std::string list;
    std::shared_ptr<const RE2> pattern;
};

std::shared_ptr<const RE2> bypassPattern(std::string_view list) {
    // Never destroyed: a host thread may still connect while the process exits.
    static auto* compiled = new CompiledBypassList;
    std::lock_guard lock(compiled->mu);
    if (!compiled->pattern || compiled->list != list) {
        RE2::Options opts;
        opts.set_case_sensitive(false);
        opts.set_log_errors(false);
        compiled->pattern = std::make_shared<const RE2>(convertProxyBypassHostsToRegex(list), opts);
        compiled->list = std::string(list);
    }
    return compiled->pattern;
}

}  // namespace

bool proxyBypassed(std::string_view list, const std::string& destHostText) {
    const std::shared_ptr<const RE2> re = bypassPattern(list.empty() ? kDefaultProxyBypassHosts : list);
    if (!re->ok()) return false;
    return RE2::FullMatch(destHostText, *re);
}

}  // namespace vellamar::driver
