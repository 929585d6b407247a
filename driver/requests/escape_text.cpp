#include "driver/requests/escape_text.hpp"

#include "driver/core/utf8.hpp"

namespace vellamar::driver::escape {

namespace {

// White space among the ASCII bytes; a byte of 0x80 or more may start a wider space.
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

std::string_view trimSpace(std::string_view s) {
    // Most texts start and end with an ASCII byte that is not white space: nothing to decode.
    if (s.empty() ||
        (static_cast<unsigned char>(s.front()) < 0x80 && !asciiSpace(static_cast<unsigned char>(s.front())) &&
         static_cast<unsigned char>(s.back()) < 0x80 && !asciiSpace(static_cast<unsigned char>(s.back()))))
        return s;
    s.remove_prefix(leadingSpaceLength(s));
    while (!s.empty()) {
        // The last character starts at most four bytes from the end; it is white space only when
        // a valid sequence from there ends exactly at the end.
        bool trimmed = false;
        for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
            DecodedRune c = decodeRuneUTF8(s.substr(s.size() - back));
            if (c.valid && c.size == back) {
                if (isUnicodeSpace(c.rune)) {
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
    if (a.size() != b.size()) return false;
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

FieldDelimiter validateFieldDelimiter(std::string_view argument) {
    if (argument == "''''") return {true, "'"};
    if (argument == "\"\"\"\"") return {true, "\""};
    if (argument.size() < 3) return {};
    const char quote = argument.front();
    if ((quote != '\'' && quote != '"') || argument.back() != quote) return {};
    std::string_view middle = argument.substr(1, argument.size() - 2);
    DecodedRune c = decodeRuneUTF8(middle);
    // An invalid sequence decodes as U+FFFD, so it is refused with the replacement character.
    if (c.size != middle.size() || !c.valid || c.rune == U'\uFFFD' || c.rune == U'\r' ||
        c.rune == U'\n')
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

}  // namespace vellamar::driver::escape
