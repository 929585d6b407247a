/*
 * Writes the text that goes into identity-provider requests and reads the JSON that comes back.
 * Every JSON reader starts at parseBody, which bounds the nesting and refuses numbers beyond a
 * double before a caller sees the document. The discovery and token readers then take a null
 * document as an empty result, refuse any other non-object, and copy out the members they need.
 * Failures travel as error values in the Result. The functions share only constants, so they can
 * be called in any order.
 */
#include "driver/federated/oauth_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/format.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace vellamar::driver {

namespace {

// The position of a character is its 6-bit value ('-' is 62, '_' is 63). Encoder and decoder both
// index this text, so its order must not change.
constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Changes only ASCII capitals, so the result does not depend on the locale and bytes above 0x7F
// compare as they are.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (lowerASCII(text[i]) != lowerASCII(suffix[i])) return false;
    return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return a.size() == b.size() && endsWithIgnoreCase(a, b); }

// A double as a generic printer shows it: the shortest digits that read back, in exponent form
// when the decimal exponent is below -4 or 6 and above ("1.2345678e+07", "123456", "1e-05").
std::string shortestFloatText(double v) {
    // 64 bytes hold either form: fixed notation is written only for exponents -4 to 5, where the
    // shortest digits need few leading zeros.
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string scientific(buf, sci.ptr);
    const size_t e = scientific.find('e');
    // The exponent decides the form: 0.0001 is "1e-04", so -4 goes on to fixed notation as
    // "0.0001", while 1000000 stays "1e+06". Infinity and NaN have no 'e' and count as exponent 0.
    const int exponent = e == std::string::npos ? 0 : std::atoi(scientific.c_str() + e + 1);
    if (exponent < -4 || exponent >= 6) return scientific;
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// A JSON value in the text form a generic printer gives it: numbers as doubles in their shortest
// form, lists in brackets and objects as "map[key:value ...]", both blank-separated.
std::string defaultTextOf(const nlohmann::json& v) {
    switch (v.type()) {
        // Strings go in unquoted even inside lists, so the text cannot be parsed back: ["a b"] and
        // ["a","b"] both give "[a b]".
        case nlohmann::json::value_t::string: return v.get_ref<const std::string&>();
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return shortestFloatText(v.get<double>());
        case nlohmann::json::value_t::array: {
            std::string s = "[";
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) s += ' ';
                s += defaultTextOf(v[i]);
            }
            return s + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string s = "map[";
            bool first = true;
            // For example, {"b":[1,null],"a":true} gives "map[a:true b:[1 <nil>]]".
            for (const auto& [key, value] : v.items()) {  // the object's keys are kept sorted
                if (!first) s += ' ';
                first = false;
                s += key + ":" + defaultTextOf(value);
            }
            return s + "]";
        }
        default: return "<nil>";
    }
}

// A number too large for a double is no number a reader of this document can take.
bool allNumbersFinite(const nlohmann::json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_structured())
        for (const auto& item : v)
            if (!allNumbersFinite(item)) return false;
    return true;
}

// Identity-provider documents are flat; the printer and checks below recurse, so nesting stays small.
constexpr int kMaxDocumentDepth = 64;

// The depth limit applies while reading, so the recursion of allNumbersFinite is already bounded.
// That check covers the whole document: one number out of range fails it even in a member nobody
// reads.
Result<nlohmann::json> parseBody(std::span<const uint8_t> body) {
    // The reader quotes the text it last read: in a token response cut short, or a key file with a
    // stray byte, that is part of a token or of a private key. The position stays.
    auto read = readJSONText(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), kMaxDocumentDepth,
                             JSONReaderMessage::WithoutLastRead);
    if (!read) return fail(read.error());
    nlohmann::json doc = std::move(*read);
    if (!allNumbersFinite(doc)) return fail(Error::fromText("JSON number out of range"));
    return doc;
}

}  // namespace

std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The byte must be unsigned: a negative char would make c >> 4 an index before kHex. Byte 0xC3
    // gives "%C3".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
            c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            // A literal '+' takes the branch below and becomes "%2B", so it stays distinct from a
            // blank.
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string base64UrlEncode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit values from the top: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46 and so "TWFu".
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kBase64UrlAlphabet[(n >> s) & 63];
    }
    // Zero to two bytes remain. One byte needs two characters and two bytes need three, with zero
    // bits filling the last: "M" gives "TQ" and "Ma" gives "TWE".
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t n = uint32_t{bytes[i]} << 16;
        out += kBase64UrlAlphabet[(n >> 18) & 63];
        out += kBase64UrlAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out += kBase64UrlAlphabet[(n >> 18) & 63];
        out += kBase64UrlAlphabet[(n >> 12) & 63];
        out += kBase64UrlAlphabet[(n >> 6) & 63];
    }
    return out;
}

Result<Bytes> base64UrlDecode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    // acc holds the bits not yet written out and bits counts them. Fewer than eight remain after
    // each round, so acc never overflows.
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t v = kBase64UrlAlphabet.find(text[i]);
        if (v == std::string_view::npos)
            return fail(Error::fromText(formatText("illegal base64 data at input byte %v", i)));
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            // With "TQ", 19 and 16 make 1232 in 12 bits; shifting out the lower four gives 77,
            // which is "M". The mask then keeps only those four bits.
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // One character over holds fewer than eight bits: no byte ends there.
    if (text.size() % 4 == 1) return fail(Error::fromText(formatText("illegal base64 data at input byte %v", text.size() - 1)));
    return out;
}

// Slashes go first, so that appending makes no double slash and a well-known path followed by "/"
// is still recognised. The flag `modified` tells only whether the path was appended, not whether
// slashes were removed.
DiscoveryURL makeDiscoveryURL(std::string_view idpURL) {
    while (!idpURL.empty() && idpURL.back() == '/') idpURL.remove_suffix(1);
    if (endsWithIgnoreCase(idpURL, kWellKnownOpenIDConfiguration)) return {std::string(idpURL), false};
    return {std::string(idpURL) + std::string(kWellKnownOpenIDConfiguration), true};
}

Result<IdentityProviderMetadata> readDiscoveryDocument(std::span<const uint8_t> body) {
    auto doc = parseBody(body);
    if (!doc) return fail(doc.error());
    IdentityProviderMetadata out;
    if (doc->is_null()) return out;
    if (!doc->is_object()) return fail(Error::fromText(formatText("cannot read a JSON %v as the metadata object", doc->type_name())));
    struct Member {
        std::string_view name;
        std::string IdentityProviderMetadata::*field;
    };
    // Each row ties a JSON name to the field it fills, so a further text member needs only a field
    // and a row here.
    static constexpr Member kMembers[] = {{"token_endpoint", &IdentityProviderMetadata::M_sTokenURL},
                                          {"device_authorization_endpoint", &IdentityProviderMetadata::M_sDeviceAuthURL},
                                          {"authorization_endpoint", &IdentityProviderMetadata::M_sBrowserAuthURL}};
    // An exact match wins over a match in another letter case.
    for (const Member& m : kMembers) {
        // The fallback loop does not stop at its first hit: of several spellings in other letter
        // cases, the last in key order wins.
        const nlohmann::json* found = nullptr;
        if (auto it = doc->find(m.name); it != doc->end()) found = &*it;
        else
            for (const auto& [key, value] : doc->items())
                if (equalsIgnoreCase(key, m.name)) found = &value;
        // An exactly named member that is null also ends here, leaving the field empty without
        // trying other spellings.
        if (!found || found->is_null()) continue;
        if (!found->is_string())
            return fail(Error::fromText(formatText("cannot read a JSON %v as the text member %v", found->type_name(), m.name)));
        out.*m.field = found->get<std::string>();
    }
    return out;
}

Result<TokenResponse> readTokenResponse(std::span<const uint8_t> body, std::string_view tokenName) {
    auto doc = parseBody(body);
    if (!doc) return fail(doc.error());
    TokenResponse out;
    if (doc->is_null()) return out;
    if (!doc->is_object()) return fail(Error::fromText(formatText("cannot read a JSON %v as the token object", doc->type_name())));
    // A missing or null member is still a success with no token, so callers must test `token`. An
    // empty string does set it.
    if (auto it = doc->find(tokenName); it != doc->end() && !it->is_null()) out.token = defaultTextOf(*it);
    return out;
}

Result<nlohmann::json> readJSONDocument(std::span<const uint8_t> bytes) { return parseBody(bytes); }

// Recursion follows the value's nesting, which readJSONDocument keeps bounded for what it returns.
std::string jsonDefaultText(const nlohmann::json& value) { return defaultTextOf(value); }

// Compares the whole text before the first colon, so "HTTPS:" matches, while "http:", a leading
// blank or a text without a colon does not. What follows the colon is not examined.
bool isHttpsURL(std::string_view url) {
    auto colon = url.find(':');
    return colon != std::string_view::npos && equalsIgnoreCase(url.substr(0, colon), "https");
}

}  // namespace vellamar::driver
