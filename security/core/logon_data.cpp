#include "security/core/logon_data.hpp"

#include <optional>

namespace vellamar::security {

namespace {

constexpr char DQ = '"';
constexpr char SP = ' ';

// Length of the Unicode white-space character encoded at the start of `s`, 0 when there is none.
size_t leadingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
        if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                                           // U+2000-200A, 2028, 2029, 202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
    }
    return 0;
}

size_t trailingSpaceLength(std::string_view s) {
    // Every white-space encoding is 1 to 3 bytes long; try the longest first so that the last
    // byte of a multi-byte space is not mistaken for something else.
    for (size_t n = 3; n >= 1; --n) {
        if (s.size() < n) continue;
        if (leadingSpaceLength(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

// The quoted text between `open` + 1 and `close`, each doubled quote reduced to one.
std::string unquote(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == DQ && i + 1 < text.size() && text[i + 1] == DQ) ++i;
    }
    return out;
}

// Reverses the escaping that the security object applies to a password.
std::string unescapePassword(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[++i];
        switch (next) {
            case 'b': out.push_back('\b'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            default: out.push_back(next); break;
        }
    }
    return out;
}

bool startsWithKeyAssign(std::string_view text, std::string_view key) {
    return text.size() > key.size() && text.starts_with(key) && text[key.size()] == '=';
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
    while (size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
    return text;
}

int64_t findCloseQuote(std::string_view input, size_t start) {
    for (size_t i = start; i < input.size(); ++i) {
        if (input[i] != DQ) continue;
        if (i + 1 < input.size() && input[i + 1] == DQ) {
            ++i;
            continue;
        }
        return static_cast<int64_t>(i);
    }
    return -1;
}

namespace {

// The first token and the text after it. Fails only on a quote that is opened and never closed.
bool splitFirstToken(VxgssLogger& logger, std::string_view text, const std::vector<std::string_view>& extraKeys,
                     std::string& token, std::string_view& rest) {
    if (!text.empty() && text.front() == DQ) {
        const int64_t close = findCloseQuote(text, 1);
        if (close < 0) {
            vxDebug(logger,
                    "Initial token containing User Principal Name (UPN) and password was started but not terminated by a "
                    "double-quote character");
            return false;
        }
        const auto end = static_cast<size_t>(close);
        token = unquote(text.substr(1, end - 1));
        rest = trimUnicodeSpace(text.substr(end + 1));
        return true;
    }
    bool beginsWithProperty = false;
    for (std::string_view key : extraKeys) {
        if (startsWithKeyAssign(text, key)) {
            beginsWithProperty = true;
            break;
        }
    }
    if (beginsWithProperty) {
        rest = text;
    } else if (size_t sp = text.find(SP); sp != std::string_view::npos) {
        token = std::string(text.substr(0, sp));
        rest = trimUnicodeSpace(text.substr(sp));
    } else {
        token = std::string(text);
    }
    return true;
}

// The password after the first "@@", then the realm after the first "@" of what remains.
void splitUserToken(std::string token, ParsedLogData& out) {
    if (size_t at = token.find("@@"); at != std::string::npos) {
        out.password = unescapePassword(std::string_view(token).substr(at + 2));
        token.resize(at);
    }
    if (size_t at = token.find('@'); at != std::string::npos) {
        out.domain = token.substr(at + 1);
        out.userName = token.substr(0, at);
    } else {
        out.userName = std::move(token);
    }
}

// Takes one key=value or key="value" off the front of `rest`; the minor of the failure when
// the value's quote is not closed or no accepted key begins the rest.
std::optional<uint32_t> takeProperty(VxgssLogger& logger, std::string_view& rest,
                                     const std::vector<std::string_view>& extraKeys,
                                     std::map<std::string, std::string>& mapExtra) {
    for (std::string_view key : extraKeys) {
        if (!startsWithKeyAssign(rest, key)) continue;
        const size_t valueStart = key.size() + 1;
        if (rest.size() > valueStart && rest[valueStart] == DQ) {
            const int64_t close = findCloseQuote(rest, valueStart + 1);
            if (close < 0) {
                vxDebug(logger, "Property %s value was started but not terminated by a double-quote character", key);
                return logdata::kMinorUnterminatedQuote;
            }
            const auto end = static_cast<size_t>(close);
            mapExtra[std::string(key)] = unquote(rest.substr(valueStart + 1, end - valueStart - 1));
            rest = trimUnicodeSpace(rest.substr(end + 1));
        } else {
            std::string_view value = rest.substr(valueStart);
            const size_t sp = value.find(SP);
            if (sp == std::string_view::npos) {
                rest = {};
            } else {
                rest = trimUnicodeSpace(value.substr(sp));
                value = value.substr(0, sp);
            }
            mapExtra[std::string(key)] = std::string(value);
        }
        return std::nullopt;
    }
    vxDebug(logger, "Unexpected property");
    return logdata::kMinorUnexpectedProperty;
}

}  // namespace

ParsedLogData vlamParseLogData(VxgssLogger& logger, std::string_view input, const std::vector<std::string_view>& extraKeys) {
    auto trace = vxgssTrace(logger, "vlamParseLogData");
    // Every way out returns this one object, so it is built in the caller's slot and never moved:
    // a moved status made GCC 12 at -O2 warn about its optional error.
    ParsedLogData out;
    auto fail = [&out](uint32_t minor) {
        out = ParsedLogData{};
        out.status = vxgssFail(major::kFailure, minor);
    };

    std::string token;
    std::string_view rest;
    if (!splitFirstToken(logger, trimUnicodeSpace(input), extraKeys, token, rest)) {
        fail(logdata::kMinorUnterminatedQuote);
        return out;
    }
    splitUserToken(std::move(token), out);
    while (!rest.empty()) {
        if (auto minor = takeProperty(logger, rest, extraKeys, out.mapExtra)) {
            fail(*minor);
            return out;
        }
    }
    out.status = {major::kComplete, 0, std::nullopt};
    return out;
}

}  // namespace vellamar::security
