/*
 * Splits a URL into its parts and reports malformed input as an error. parseURL cuts from the
 * outside in: fragment, scheme, query, then authority and path, and each cut relies on the earlier
 * ones having removed their delimiters. User name, password, host, path and fragment are stored
 * decoded, while the query and an opaque part stay raw. The host keeps its port, which hostname()
 * and port() separate on demand with the same port rule that parsing used.
 */
#include "driver/core/url.hpp"

#include <string>

#include "common/format.hpp"
#include "common/log.hpp"

namespace vellamar::driver {
namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// --- URL parsing --------------------------------------------------------------------------

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked isHex. Setting bit 0x20 lowers a capital, so 'F' becomes 'f' and
// gives 15.
int unhex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only Host adds rules of its own; the other modes decode alike.
enum class Escape { Host, UserPassword, Path, Fragment };

Result<std::string> unescape(std::string_view s, Escape mode) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Both digits must lie inside the text, so "%4" at the end fails, and the message
            // quotes at most three characters.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                std::string bad(s.substr(i, 3));
                return fail(Error::fromText("invalid URL escape \"" + bad + "\""));
            }
            int v = unhex(s[i + 1]) * 16 + unhex(s[i + 2]);
            // In a host only "%25" and escapes of non-ASCII bytes stand for themselves.
            if (mode == Escape::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
                return fail(Error::fromText("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""));
            out += static_cast<char>(v);
            i += 3;
            continue;
        }
        // Bytes from 0x80 up pass, as do the listed marks, which include the brackets and colon of
        // an IPv6 address; a blank fails.
        if (mode == Escape::Host && c < 0x80 && !isAlnum(c) &&
            std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) == std::string_view::npos)
            return fail(Error::fromText("invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name"));
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

// Accepts nothing, a lone ":" or ":" with digits. The number's range is not checked, so ":99999"
// passes.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

Result<std::string> parseHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        // In "[::1]:8080" the colons inside the brackets are not port separators, so only ":8080"
        // after the last bracket is tested.
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return fail(Error::fromText("missing ']' in host"));
        std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort))
            return fail(Error::fromText("invalid port \"" + std::string(colonPort) + "\" after host"));
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort))
            return fail(Error::fromText("invalid port \"" + std::string(colonPort) + "\" after host"));
    }
    // The whole text is decoded, so the result still holds brackets and port.
    return unescape(host, Escape::Host);
}

bool validUserinfo(std::string_view s) {
    for (unsigned char c : s) {
        if (isAlnum(c)) continue;
        // "%" is let through because unescape checks the escapes later, and "@" because the
        // authority is split at its last one.
        if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

Status parseAuthority(std::string_view authority, ParsedURL& u) {
    // The last "@" separates, so "a@b@host" has the user "a@b".
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return fail(host.error());
    u.host = std::move(*host);
    if (at == std::string_view::npos) return {};
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return fail(Error::fromText("invalid userinfo"));
    u.hasUser = true;
    // The first colon separates, so "u:p:q" gives the password "p:q".
    size_t colon = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, colon), Escape::UserPassword);
    if (!user) return fail(user.error());
    u.username = std::move(*user);
    if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1), Escape::UserPassword);
        if (!pass) return fail(pass.error());
        // Set for an empty password too, which tells "u:@host" from "u@host".
        u.hasPassword = true;
        u.password = std::move(*pass);
    }
    return {};
}

// Splits off the scheme: letters, then letters, digits, "+", "-", "." up to a colon.
Result<std::pair<std::string_view, std::string_view>> getScheme(std::string_view raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A scheme cannot start with a digit or mark, so the text is treated as having none.
            if (i == 0) return std::pair{std::string_view(), raw};
            continue;
        }
        if (c == ':') {
            if (i == 0) return fail(Error::fromText("missing protocol scheme"));
            return std::pair{raw.substr(0, i), raw.substr(i + 1)};
        }
        // Any other character before a colon, such as the slash in "/a:b", means there is no
        // scheme.
        return std::pair{std::string_view(), raw};
    }
    return std::pair{std::string_view(), raw};
}

}  // namespace

std::string ParsedURL::hostname() const {
    std::string h = host;
    size_t colon = h.rfind(':');
    // "[::1]:8080" loses ":8080" and then its brackets, giving "::1". In a bare "[::1]" the last
    // colon is followed by "1]", which is no port, so nothing is cut.
    if (colon != std::string::npos && validOptionalPort(std::string_view(h).substr(colon))) h.resize(colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

std::string ParsedURL::port() const {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) return host.substr(colon + 1);
    return "";
}

// Writes the decoded parts without escaping them again, so the text may not parse back to the same
// URL.
std::string ParsedURL::redacted() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) {
        out += opaque;
    } else {
        if (!scheme.empty() || !host.empty() || hasUser) {
            out += "//";
            if (hasUser) {
                out += username;
                if (hasPassword) out += ":" + std::string(kSecretMask);
                out += "@";
            }
            out += host;
        }
        out += path;
    }
    if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
    if (!fragment.empty()) out += "#" + fragment;
    return out;
}

Result<ParsedURL> parseURL(std::string_view raw) {
    size_t hash = raw.find('#');
    // Without "#", find gives npos and substr takes everything.
    std::string_view rest = raw.substr(0, hash);
    ParsedURL u;
    for (unsigned char c : rest)
        if (c < 0x20 || c == 0x7f) return fail(Error::fromText("invalid control character in URL"));
    if (rest == "*") {
        u.path = "*";
    } else {
        auto scheme = getScheme(rest);
        if (!scheme) return fail(scheme.error());
        u.scheme = std::string(scheme->first);
        for (char& c : u.scheme) c = asciiLower(c);
        rest = scheme->second;
        if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
            u.forceQuery = true;
            rest.remove_suffix(1);
        } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
            u.rawQuery = std::string(rest.substr(q + 1));
            rest = rest.substr(0, q);
        }
        bool done = false;
        if (!rest.starts_with('/')) {
            if (!u.scheme.empty()) {
                // "mailto:x" ends here with "x" as the opaque part and has no authority or path.
                u.opaque = std::string(rest);
                done = true;
            } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
                // "1a:b/c" comes here: its leading digit rules out a scheme, yet its first segment
                // has a colon.
                return fail(Error::fromText("first path segment in URL cannot contain colon"));
            }
        }
        if (!done) {
            if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
                std::string_view authority = rest.substr(2);
                rest = {};
                if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
                    rest = authority.substr(slash);
                    authority = authority.substr(0, slash);
                }
                if (auto st = parseAuthority(authority, u); !st) return fail(st.error());
            }
            auto path = unescape(rest, Escape::Path);
            if (!path) return fail(path.error());
            u.path = std::move(*path);
        }
    }
    if (hash != std::string_view::npos) {
        auto frag = unescape(raw.substr(hash + 1), Escape::Fragment);
        if (!frag) return fail(frag.error());
        u.fragment = std::move(*frag);
    }
    return u;
}

}  // namespace vellamar::driver
