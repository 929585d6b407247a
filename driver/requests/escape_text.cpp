#include "driver/requests/escape_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace vellamar::driver::escape {

namespace {

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

template <typename T>
Result<T> parseDecimal(std::string_view text) {
    if (text.empty()) return fail(formatError(std::nullopt, "parsing \"\": invalid syntax"));
    T value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return fail(formatError(std::nullopt, "parsing \"" + std::string(text) + "\": invalid syntax"));
        T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) overflow = true;
        else value = static_cast<T>(value * 10 + digit);
    }
    if (overflow) return fail(formatError(std::nullopt, "parsing \"" + std::string(text) + "\": value out of range"));
    return value;
}

// "host:port" split at its last colon; a bracketed host holds an IPv6 literal.
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
    if (!address.empty() && address.front() == '[') {
        size_t close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        return port.find_first_of("[]:") == std::string_view::npos;
    }
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // More than one colon needs brackets.
    return host.find_first_of("[]:") == std::string_view::npos && port.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

Utf8Char decodeUtf8(std::string_view s) {
    if (s.empty()) return {};
    const auto b0 = static_cast<unsigned char>(s[0]);
    const Utf8Char invalid{U'\uFFFD', 1, false};
    if (b0 < 0x80) return {b0, 1, true};
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        else if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return invalid;
    }
    if (s.size() < need + 1) return invalid;
    for (size_t n = 1; n <= need; ++n) {
        const auto b = static_cast<unsigned char>(s[n]);
        if (n == 1 ? !isContinuation(b, lo, hi) : !isContinuation(b)) return invalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
        case U'\u202F': case U'\u205F': case U'\u3000':
            return true;
        default:
            return c >= U'\u2000' && c <= U'\u200A';
    }
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        Utf8Char c = decodeUtf8(s);
        if (!c.valid || !isUnicodeSpace(c.codePoint)) break;
        s.remove_prefix(c.length);
    }
    while (!s.empty()) {
        // The last character starts at most four bytes from the end; it is white space only when
        // a valid sequence from there ends exactly at the end.
        bool trimmed = false;
        for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
            Utf8Char c = decodeUtf8(s.substr(s.size() - back));
            if (c.valid && c.length == back) {
                if (isUnicodeSpace(c.codePoint)) {
                    s.remove_suffix(back);
                    trimmed = true;
                }
                break;
            }
        }
        if (!trimmed) break;
    }
    return s;
}

std::string toUpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toUpperAscii(a) == toUpperAscii(b);
}

Result<uint32_t> parse10Uint32(std::string_view text) { return parseDecimal<uint32_t>(text); }
Result<uint64_t> parse10Uint64(std::string_view text) { return parseDecimal<uint64_t>(text); }

FieldDelimiter validateFieldDelimiter(std::string_view argument) {
    if (argument == "''''") return {true, "'"};
    if (argument == "\"\"\"\"") return {true, "\""};
    if (argument.size() < 3) return {};
    const char quote = argument.front();
    if ((quote != '\'' && quote != '"') || argument.back() != quote) return {};
    std::string_view middle = argument.substr(1, argument.size() - 2);
    Utf8Char c = decodeUtf8(middle);
    // An invalid sequence decodes as U+FFFD, so it is refused with the replacement character.
    if (c.length != middle.size() || !c.valid || c.codePoint == U'\uFFFD' || c.codePoint == U'\r' ||
        c.codePoint == U'\n')
        return {};
    return {true, std::string(middle)};
}

std::string hostFromAddr(std::string_view address) {
    std::string_view host, port;
    return splitHostPort(address, host, port) ? std::string(host) : std::string();
}

std::string portFromAddr(std::string_view address) {
    std::string_view host, port;
    return splitHostPort(address, host, port) ? std::string(port) : std::string();
}

MaybeError ensureWritableFile(const std::string& path) {
    // The system call would stop at a NUL byte and open a different file than the one named.
    if (path.find('\0') != std::string::npos)
        return formatError(std::nullopt, "open " + path + ": invalid argument");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        return formatError(std::nullopt, "open " + path + ": " + std::strerror(err));
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace vellamar::driver::escape
