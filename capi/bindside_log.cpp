#include "capi/bindside_log.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <unistd.h>

#include "common/format.hpp"

namespace vellamar::capi {

void logMsg(std::string_view category, std::string_view text, const std::source_location& where) {
    vellamar::logMsg(kTagBindSide, category, text, where);
}

namespace {

// Hands `k` the fields of one line: kNameOnly for no arguments, so that the line ends at the name.
template <class K>
EnterLeave withArgs(std::string args, K&& k) {
    if (args.empty()) return k(kNameOnly);
    return k([args = std::move(args)] { return args; });
}

}  // namespace

EnterLeave traceExport(uint64_t logLevel, std::string_view name, std::string_view enterArgs, std::string leaveArgs,
                       const std::source_location& where) {
    if (!LogBits{logLevel}.trace()) return EnterLeave();
    TraceSink sink = [](std::string_view text, const std::source_location& at) { logMsg("TRACE", text, at); };
    return withArgs(std::string(enterArgs), [&](auto&& enterFields) {
        return withArgs(std::move(leaveArgs), [&](auto&& leaveFields) {
            return traceEnterLeaveThrough(std::move(sink), name, enterFields, std::move(leaveFields), where);
        });
    });
}

void writeHexDump(std::span<const uint8_t> bytes) {
    // One write, like the log lines, so that another thread's line cannot land inside the dump.
    const std::string text = hexDump(bytes);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string pointerText(const void* p) { return p ? formatText("%v", p) : std::string("<nil>"); }

namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"password", "logdata", "http_proxy_password",
                                                         "https_proxy_password"};

// End of the JSON string that starts at `pos` (the opening quote): the index after the closing
// quote, or the text's end for an unterminated string.
size_t stringEnd(std::string_view s, size_t pos) {
    for (size_t i = pos + 1; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return s.size();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The key's text with escapes resolved and ASCII letters lowered, enough to compare it with the
// secret keys: "PASS\u0057ORD" is the key password as much as "Password" is.
std::string keyName(std::string_view inner) {
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '\\' && i + 1 < inner.size()) {
            char e = inner[++i];
            if (e == 'u' && i + 4 < inner.size()) {
                int code = 0;
                bool ok = true;
                for (size_t k = 1; k <= 4; ++k) {
                    int h = hexValue(inner[i + k]);
                    if (h < 0) ok = false;
                    code = code * 16 + (h < 0 ? 0 : h);
                }
                if (ok) {
                    i += 4;
                    out += code < 0x80 ? static_cast<char>(std::tolower(code)) : '\x01';
                    continue;
                }
            }
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(e)));
            continue;
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// `quoted` is a complete string token: a key is always followed by its colon.
bool isSecretKey(std::string_view quoted) {
    if (quoted.size() < 2) return false;
    std::string name = keyName(quoted.substr(1, quoted.size() - 2));
    for (auto key : kSecretKeys)
        if (name == key) return true;
    return false;
}

size_t skipBlanks(std::string_view s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

// End of the value that starts at `i`: a string, a bracketed object or list, or a bare word.
size_t valueEnd(std::string_view s, size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return stringEnd(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                i = stringEnd(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
           s[i] != '\n' && s[i] != '\r')
        ++i;
    return i;
}

}  // namespace

std::string maskSecretParams(std::string_view params) {
    std::string out;
    out.reserve(params.size());
    size_t i = 0;
    while (i < params.size()) {
        if (params[i] != '"') {
            out += params[i++];
            continue;
        }
        size_t end = stringEnd(params, i);
        std::string_view token = params.substr(i, end - i);
        out += token;
        i = end;
        size_t colon = skipBlanks(params, i);
        if (colon >= params.size() || params[colon] != ':' || !isSecretKey(token)) continue;
        size_t valueStart = skipBlanks(params, colon + 1);
        out += params.substr(i, valueStart - i);
        size_t stop = valueEnd(params, valueStart);
        if (stop > valueStart) {
            out += '"';
            out += kSecretMask;
            out += '"';
        }
        i = stop;
    }
    return out;
}

}  // namespace vellamar::capi
