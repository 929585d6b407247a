/*
 * Turns a JSON text of connection parameters into a checked ConParams record. ParamReader receives
 * the parser's events and stores each string through a field table built from the parameter list;
 * four check functions then test the values, tidy some of them and fill derived fields such as
 * mode levels and parsed proxy URLs. The first failure ends ParseConParams with an error, so no
 * half-checked record gets out. The same table writes fields back to text for
 * getDelegatedConParams. makeTransportParams copies a subset for the transport and needs a record
 * that has passed the checks, because it converts proxy ports without testing them.
 */
#include "driver/session/conparams.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/log.hpp"
#include "driver/core/startup.hpp"
#include "driver/core/utf8.hpp"
#include "driver/transport/proxy_bypass.hpp"

namespace vellamar::driver {
namespace {

enum class Kind { Text, Flag, U16, U32, U64, I32 };

// Gives untyped access to one ConParams field. The pointers lose the type, so kind alone tells
// storeText and fieldText which cast to make; a kind that does not match the field's C++ type
// would corrupt the record instead of failing to compile.
struct FieldInfo {
    std::string_view key;
    Kind kind;
    void* (*at)(ConParams&);
    const void* (*atConst)(const ConParams&);
};

constexpr FieldInfo kFields[] = {
#define VELLAMAR_CON_PARAM_INFO(key, field, kind, def)                                     \
    {#key, Kind::kind, [](ConParams& p) -> void* { return &p.field; },                     \
     [](const ConParams& p) -> const void* { return &p.field; }},
    VELLAMAR_CON_PARAMS(VELLAMAR_CON_PARAM_INFO)
#undef VELLAMAR_CON_PARAM_INFO
};
static_assert(std::size(kFields) == kConParamCount);

// Each name must be a key of kFields, because fieldByKey dereferences the lookup without a test.
// The size has to change with the list: a size that is too large leaves empty names at the end,
// and those would be looked up too.
constexpr std::array<std::string_view, 32> kDelegatedKeys = {
    "account",      "client_extra",  "client_kind",      "client_osname",   "client_stack", "client_vmname",
    "concurrent_interval", "concurrent_limit", "connect_failure_ttl", "connect_timeout", "cop", "coplast",
    "dbs_port",     "encryptdata",   "govern",           "host",            "https_port",   "log",
    "logdata",      "logmech",       "logon_timeout",    "max_message_body", "password",    "sslca",
    "sslcapath",    "sslcipher",     "sslcrl",           "sslmode",         "sslocsp",      "sslprotocol",
    "vellamar_values", "user"};

// Touches only A to Z, so the bytes of multi-byte characters pass unchanged and the locale plays
// no part.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// An exact match wins over one that ignores case, which is why the table is walked twice. "HOST"
// fails the first walk and finds host in the second; null means no parameter has that name.
const FieldInfo* findField(std::string_view key) {
    for (const FieldInfo& f : kFields)
        if (f.key == key) return &f;
    for (const FieldInfo& f : kFields)
        if (equalFoldASCII(f.key, key)) return &f;
    return nullptr;
}

const FieldInfo& fieldByKey(std::string_view key) { return *findField(key); }

std::string_view kindName(Kind k) {
    switch (k) {
        case Kind::Text: return "string";
        case Kind::Flag: return "bool";
        case Kind::U16: return "uint16";
        case Kind::U32: return "uint32";
        case Kind::U64: return "uint64";
        case Kind::I32: return "int32";
    }
    return "?";
}

// Accepts nothing but decimal digits, with a leading minus where allowed: "+5", " 5", "12x" and a
// lone "-" fail, and "007" gives 7. A number too large for T, such as "70000" for uint16_t, fails
// in from_chars and leaves out as it was.
template <typename T>
bool parseWhole(std::string_view s, T& out, bool allowMinus) {
    if (s.empty()) return false;
    size_t digitsFrom = (allowMinus && s.front() == '-') ? 1 : 0;
    if (digitsFrom == s.size()) return false;
    for (size_t i = digitsFrom; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Stores a JSON string into a field; false when the text does not suit the field's kind.
bool storeText(ConParams& p, const FieldInfo& f, std::string value) {
    void* at = f.at(p);
    switch (f.kind) {
        case Kind::Text: *static_cast<std::string*>(at) = std::move(value); return true;
        case Kind::Flag:
            if (value == "true") *static_cast<bool*>(at) = true;
            else if (value == "false") *static_cast<bool*>(at) = false;
            else return false;
            return true;
        case Kind::U16: return parseWhole(value, *static_cast<uint16_t*>(at), false);
        case Kind::U32: return parseWhole(value, *static_cast<uint32_t*>(at), false);
        case Kind::U64: return parseWhole(value, *static_cast<uint64_t*>(at), false);
        case Kind::I32: return parseWhole(value, *static_cast<int32_t*>(at), true);
    }
    return false;
}

// The inverse of storeText: the text it gives for a field can be read back by storeText to the
// same value.
std::string fieldText(const ConParams& p, const FieldInfo& f) {
    const void* at = f.atConst(p);
    switch (f.kind) {
        case Kind::Text: return *static_cast<const std::string*>(at);
        case Kind::Flag: return *static_cast<const bool*>(at) ? "true" : "false";
        case Kind::U16: return std::to_string(*static_cast<const uint16_t*>(at));
        case Kind::U32: return std::to_string(*static_cast<const uint32_t*>(at));
        case Kind::U64: return std::to_string(*static_cast<const uint64_t*>(at));
        case Kind::I32: return std::to_string(*static_cast<const int32_t*>(at));
    }
    return {};
}

// Reads the first JSON value of the text into the record. A syntax error wins over a field
// error, and the first field error is the one reported, as a decoder that checks the whole value
// before storing it would report them.
class ParamReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Keeps a reference, so the record must outlive the reader. Good values are stored while
    // parsing runs, so after an error the record may be partly filled and must be dropped.
    explicit ParamReader(ConParams& p) : m_p(p) {}

    std::optional<std::string> syntaxError;
    std::optional<std::string> fieldError;

    bool null() override { return scalar("null", true); }
    bool boolean(bool) override { return scalar("bool", false); }
    bool number_integer(number_integer_t) override { return scalar("number", false); }
    bool number_unsigned(number_unsigned_t) override { return scalar("number", false); }
    bool number_float(number_float_t, const string_t&) override { return scalar("number", false); }
    bool binary(binary_t&) override { return scalar("binary", false); }

    bool string(string_t& val) override {
        // Strings inside nested values fall through both tests and are ignored. A key given twice,
        // even in different case, is stored twice, so the later value stands.
        if (m_depth == 0) return top("string");
        if (m_depth == 1 && m_field) {
            if (!storeText(m_p, *m_field, std::move(val)) && m_field->kind != Kind::Text)
                noteField(formatText("invalid value for field \"%v\" of type %v", m_field->key, kindName(m_field->kind)));
        }
        return true;
    }

    bool start_object(std::size_t) override {
        // The nested value is reported but still walked: returning true keeps the parser going,
        // and a syntax error further on must win over the field error.
        if (m_depth == 1 && m_field) noteField(formatText("cannot read object into field \"%v\"", m_field->key));
        ++m_depth;
        return true;
    }
    bool key(string_t& val) override {
        // Keys of nested objects must not move m_field away from the parameter being read.
        if (m_depth != 1) return true;
        m_field = findField(val);
        if (!m_field) noteField(formatText("unknown field %v", quoted(val)));
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_depth == 0) top("array");
        if (m_depth == 1 && m_field) noteField(formatText("cannot read array into field \"%v\"", m_field->key));
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // The reader's text quotes the last token read, which may be part of a password: cut it.
        std::string text = ex.what();
        if (size_t at = text.find("; last read:"); at != std::string::npos) text.resize(at);
        // The text starts with a tag such as "[json.exception.parse_error.101] "; adding 2 to the
        // position of the bracket removes the space as well.
        if (text.starts_with("[json.exception.")) {
            if (size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
        }
        syntaxError = text;
        return false;
    }

private:
    static std::string quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', true); }

    // Parameters of each kind must come as quoted strings: {"dbs_port": "1025"} is stored while
    // {"dbs_port": 1025} is an error. A bare null as the whole text is accepted, leaving the
    // defaults for the later checks to judge.
    bool scalar(std::string_view what, bool isNull) {
        if (m_depth == 0) return isNull ? true : top(what);
        if (m_depth == 1 && m_field && !isNull)
            noteField(formatText("cannot read unquoted %v into field \"%v\" of type %v", what, m_field->key,
                               kindName(m_field->kind)));
        return true;
    }
    bool top(std::string_view what) {
        noteField(formatText("cannot read %v into connection parameters", what));
        return true;
    }
    void noteField(std::string text) {
        if (!fieldError) fieldError = std::move(text);
    }

    ConParams& m_p;
    // 0 outside the value, 1 directly inside the outer object or array, more inside nested ones.
    // Only strings seen at depth 1 can reach the record.
    int m_depth = 0;
    const FieldInfo* m_field = nullptr;
};

// Removes spaces at both ends, Unicode ones included, by decoding character by character. begin
// marks the first non-space and end the byte after the last one: " a b " gives 1 and 4, hence "a
// b". Text of spaces alone gives an empty string, which the host and proxy checks treat as not
// given.
std::string trimSpace(std::string_view s) {
    size_t begin = 0, end = 0, i = 0;
    bool seen = false;
    while (i < s.size()) {
        DecodedRune d = decodeRuneUTF8(s.substr(i));
        bool space = isUnicodeSpace(d.rune);
        if (!space) {
            if (!seen) begin = i;
            seen = true;
            end = i + d.size;
        }
        i += d.size;
    }
    return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string upperASCII(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The raw value with the password of any user information masked; works on values that do not
// parse as well, so that no message ever shows a proxy password.
std::string maskURLText(std::string_view raw) {
    std::string_view s = raw.substr(0, raw.find('#'));
    s = s.substr(0, s.find('?'));
    size_t start = s.find("//");
    start = start == std::string_view::npos ? 0 : start + 2;
    size_t end = s.find('/', start);
    std::string_view authority = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last @ ends the user information, so an @ inside the password is masked with it. In
    // //u:pw@h:80 start is 2, colon 1 and at 4, so bytes 4 and 5 are replaced.
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(raw);
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(raw);
    size_t from = start + colon + 1, to = start + at;
    return std::string(raw.substr(0, from)) + std::string(kSecretMask) + std::string(raw.substr(to));
}

}  // namespace

// An empty value is no error: it gives an empty optional, meaning no proxy. name only labels the
// messages, so the https_proxy value must have scheme http as well. shown, the masked text, stands
// for value in each message.
Result<std::optional<ParsedURL>> parseConParamURL(std::string_view name, std::string_view value) {
    if (value.empty()) return std::optional<ParsedURL>();
    std::string shown = maskURLText(value);
    auto u = parseURL(value);
    if (!u) return fail(formatError(u.error(), "%v connection parameter value %v is not a valid URI", name, shown));
    if (u->scheme.empty())
        return fail(formatError(std::nullopt, "%v connection parameter value %v is missing the required scheme http", name, shown));
    if (u->scheme != "http")
        return fail(formatError(std::nullopt,
                                "%v connection parameter value %v contains invalid scheme %v instead of the required scheme http",
                                name, shown, u->scheme));
    if (u->hasUser && !u->username.empty()) {
        std::string userinfo = u->username + (u->hasPassword ? ":" + std::string(kSecretMask) : "");
        return fail(formatError(std::nullopt, "%v connection parameter value %v contains user information %v which is not permitted",
                                name, shown, userinfo));
    }
    if (!u->path.empty())
        return fail(formatError(std::nullopt, "%v connection parameter value %v contains URI path %v which is not permitted", name,
                                shown, u->path));
    if (!u->rawQuery.empty())
        return fail(formatError(std::nullopt, "%v connection parameter value %v contains URI query %v which is not permitted", name,
                                shown, u->rawQuery));
    if (!u->fragment.empty())
        return fail(formatError(std::nullopt, "%v connection parameter value %v contains URI fragment %v which is not permitted",
                                name, shown, u->fragment));
    if (u->port().empty())
        return fail(formatError(std::nullopt, "%v connection parameter value %v is missing the required port number", name, shown));
    return std::optional<ParsedURL>(std::move(*u));
}

// Accepts exactly one character that fills the whole text. "é" decodes to 2 of 2 bytes and passes,
// "ab" to 1 of 2 and fails, and an empty text fails on size 0. Line breaks, U+FFFD and surrogates
// are refused.
bool validFieldDelimiter(std::string_view text) {
    DecodedRune d = decodeRuneUTF8(text);
    if (d.size == 0 || d.size != text.size()) return false;
    return d.rune != '\r' && d.rune != '\n' && d.rune != 0xfffd && (d.rune < 0xd800 || (d.rune >= 0xe000 && d.rune <= 0x10ffff));
}

TransportParams makeTransportParams(const ConParams& p) {
    TransportParams t;
    t.M_sHostName = p.M_sHostName;
    t.M_bCop = p.M_bCop;
    t.M_bCopLast = p.M_bCopLast;
    t.M_uLog = p.M_uLog;
    t.M_uDbsPort = p.M_uDbsPort;
    t.M_uHTTPSPort = p.M_uHTTPSPort;
    t.m_nSSLModeLevel = p.m_nSSLModeLevel;
    t.M_uLCCIntervalMs = p.M_uLCCIntervalMs;
    t.M_uLCCLimit = p.M_uLCCLimit;
    t.M_uConnectFailureTTL = p.M_uConnectFailureTTL;
    t.M_uConnectTimeoutMs = p.M_uConnectTimeoutMs;
    t.M_sProxyBypassHosts = p.M_sProxyBypassHosts;
    // The parser has accepted only http://host:port proxy URLs.
    auto proxy = [](const std::optional<ParsedURL>& u) -> std::optional<ProxyURL> {
        if (!u) return std::nullopt;
        uint32_t port = 0;
        // Builds the number digit by digit: "1025" goes 1, 10, 102, 1025.
        for (char c : u->port()) port = port * 10 + static_cast<uint32_t>(c - '0');
        return ProxyURL{u->hostname(), port};
    };
    t.m_urlHTTPProxy = proxy(p.m_urlHTTPProxy);
    t.m_urlHTTPSProxy = proxy(p.m_urlHTTPSProxy);
    t.M_sHTTPProxyUser = p.M_sHTTPProxyUser;
    t.M_sHTTPProxyPassword = p.M_sHTTPProxyPassword;
    t.M_sHTTPSProxyUser = p.M_sHTTPSProxyUser;
    t.M_sHTTPSProxyPassword = p.M_sHTTPSProxyPassword;
    t.m_uTLSVersion = p.m_uTLSVersion;
    t.m_auTLSCiphers = p.m_auTLSCiphers;
    t.M_sSSLCAFile = p.M_sSSLCAFile;
    t.M_sSSLCAPath = p.M_sSSLCAPath;
    t.M_sSSLCRC = p.M_sSSLCRC;
    t.M_bSSLCRL = p.M_bSSLCRL;
    t.M_bSSLOCSP = p.M_bSSLOCSP;
    t.m_nOIDCSSLModeLevel = p.m_nOIDCSSLModeLevel;
    return t;
}

// Each value comes out as fieldText gives it, unmasked, so the map holds password and logdata in
// readable form. Numbers and flags become text too.
std::map<std::string, std::string> ConParams::getDelegatedConParams() const {
    std::map<std::string, std::string> out;
    for (std::string_view key : kDelegatedKeys) out.emplace(std::string(key), fieldText(*this, fieldByKey(key)));
    return out;
}

namespace {

// name becomes part of the format text, so it must not contain a %; value goes in as an argument
// and may hold one.
std::unexpected<Error> invalidArgument(std::string_view name, const std::string& value) {
    return fail(formatError(std::nullopt, "Invalid argument %v was specified for the " + std::string(name) + " connection parameter",
                            value));
}

// The logon mechanism, the host and the two ports the host is reached on.
Status checkLogonTarget(ConParams& p) {
    p.M_sLogMech = upperASCII(trimSpace(p.M_sLogMech));
    if (p.M_sLogMech.empty())
        return fail(formatError(std::nullopt, "A logon mechanism must be specified for the logmech connection parameter"));
    static constexpr std::string_view kMechs[] = {"BEARER", "BROWSER", "CODE", "CRED", "JWT", "KRB5",
                                                   "LDAP",   "NONE",    "ROPC", "SECRET", "VX2", "VXNEGO"};
    if (std::find(std::begin(kMechs), std::end(kMechs), p.M_sLogMech) == std::end(kMechs)) return invalidArgument("logmech", p.M_sLogMech);
    // This copy is the trimmed, upper-case form: " vx2 " is kept as "VX2", not as typed.
    p.m_sOriginalLogMech = p.M_sLogMech;

    p.M_sHostName = trimSpace(p.M_sHostName);
    if (p.M_sHostName.empty())
        return fail(formatError(std::nullopt, "A hostname or IP address must be specified for the host connection parameter"));

    // Compares the values after defaults, so setting one port to the default of the other is
    // refused as well.
    if (p.M_uDbsPort == p.M_uHTTPSPort)
        return fail(formatError(std::nullopt,
                                "Different values must be specified for the dbs_port and https_port connection parameters, but the "
                                "same value %v was specified",
                                p.M_uDbsPort));
    return {};
}

// The cipher suite, the revocation check, the two TLS modes and the protocol version.
Status checkTLSParams(ConParams& p) {
    const DriverTables& tables = driverTables();
    // An empty sslcipher leaves the list empty; otherwise it holds exactly one identifier. The
    // name is looked up as given, without the trimming and upper-casing the modes get.
    p.m_auTLSCiphers.clear();
    if (!p.M_sSSLCipher.empty()) {
        auto it = tables.g_mapCipherNameToID.find(p.M_sSSLCipher);
        if (it == tables.g_mapCipherNameToID.end()) return invalidArgument("sslcipher", p.M_sSSLCipher);
        p.m_auTLSCiphers.push_back(it->second);
    }

    p.M_sSSLCRC = upperASCII(trimSpace(p.M_sSSLCRC));
    if (p.M_sSSLCRC != "ALLOW" && p.M_sSSLCRC != "PREFER" && p.M_sSSLCRC != "REQUIRE") return invalidArgument("sslcrc", p.M_sSSLCRC);

    // Real levels start at 1, so 0 after the loop means that no name matched.
    static constexpr std::pair<std::string_view, int> kModes[] = {{"DISABLE", 1}, {"ALLOW", 2},     {"PREFER", 3},
                                                                   {"REQUIRE", 4}, {"VERIFY-CA", 5}, {"VERIFY-FULL", 6}};
    p.M_sSSLMode = upperASCII(trimSpace(p.M_sSSLMode));
    p.m_nSSLModeLevel = 0;
    for (const auto& [name, level] : kModes)
        if (p.M_sSSLMode == name) p.m_nSSLModeLevel = level;
    if (p.m_nSSLModeLevel == 0) return invalidArgument("sslmode", p.M_sSSLMode);

    p.M_sOIDCSSLMode = upperASCII(trimSpace(p.M_sOIDCSSLMode));
    // Must follow the sslmode step, since an empty oidc_sslmode takes over its level: REQUIRE
    // gives 4. The numbers repeat those of kModes and have to stay equal to them. DISABLE, PREFER
    // and REQUIRE are refused here.
    if (p.M_sOIDCSSLMode.empty()) p.m_nOIDCSSLModeLevel = p.m_nSSLModeLevel;
    else if (p.M_sOIDCSSLMode == "ALLOW") p.m_nOIDCSSLModeLevel = 2;
    else if (p.M_sOIDCSSLMode == "VERIFY-CA") p.m_nOIDCSSLModeLevel = 5;
    else if (p.M_sOIDCSSLMode == "VERIFY-FULL") p.m_nOIDCSSLModeLevel = 6;
    else return invalidArgument("oidc_sslmode", p.M_sOIDCSSLMode);

    auto version = tables.g_mapTLSVersionNameToID.find(p.M_sSSLProtocol);
    if (version == tables.g_mapTLSVersionNameToID.end()) return invalidArgument("sslprotocol", p.M_sSSLProtocol);
    p.m_uTLSVersion = version->second;
    return {};
}

// The transaction mode and the two delimiters of CSV text.
Status checkModeAndDelimiters(const ConParams& p) {
    // Compared as typed, so "ansi" is refused; isAnsiMode relies on the exact spelling.
    if (p.M_sTMode != "ANSI" && p.M_sTMode != "VELL" && p.M_sTMode != "DEFAULT") return invalidArgument("tmode", p.M_sTMode);

    if (!validFieldDelimiter(p.M_sFieldQuote)) return invalidArgument("field_quote", p.M_sFieldQuote);
    if (!validFieldDelimiter(p.M_sFieldSeparator)) return invalidArgument("field_sep", p.M_sFieldSeparator);
    if (p.M_sFieldQuote == p.M_sFieldSeparator)
        return fail(formatError(std::nullopt,
                                "Different values must be specified for the field_quote and field_sep connection parameters, but "
                                "the same value %v was specified",
                                p.M_sFieldQuote));
    return {};
}

// The two proxies with their users and passwords, and the hosts that bypass them.
Status checkProxyParams(ConParams& p) {
    // Trimming comes before the tests so that a proxy of spaces alone counts as none. Users and
    // passwords stay untrimmed.
    p.M_sHTTPProxy = trimSpace(p.M_sHTTPProxy);
    p.M_sHTTPSProxy = trimSpace(p.M_sHTTPSProxy);
    p.M_sProxyBypassHosts = trimSpace(p.M_sProxyBypassHosts);
    if (!p.M_sProxyBypassHosts.empty() && p.M_sHTTPProxy.empty() && p.M_sHTTPSProxy.empty())
        return fail(formatError(std::nullopt, "proxy_bypass_hosts requires http_proxy or https_proxy"));

    struct ProxySide {
        std::string_view scheme;
        const std::string& proxy;
        const std::string& user;
        const std::string& password;
    };
    // A proxy may stand alone, but user and password must come together and need their proxy. With
    // only a user set, the missing proxy is reported, not the missing password.
    for (const ProxySide& side : {ProxySide{"http", p.M_sHTTPProxy, p.M_sHTTPProxyUser, p.M_sHTTPProxyPassword},
                                  ProxySide{"https", p.M_sHTTPSProxy, p.M_sHTTPSProxyUser, p.M_sHTTPSProxyPassword}}) {
        std::string s(side.scheme);
        if (side.proxy.empty() && !side.user.empty()) return fail(formatError(std::nullopt, s + "_proxy_user requires " + s + "_proxy"));
        if (side.proxy.empty() && !side.password.empty())
            return fail(formatError(std::nullopt, s + "_proxy_password requires " + s + "_proxy"));
        if (!side.user.empty() && side.password.empty())
            return fail(formatError(std::nullopt, s + "_proxy_user requires " + s + "_proxy_password"));
        if (side.user.empty() && !side.password.empty())
            return fail(formatError(std::nullopt, s + "_proxy_password requires " + s + "_proxy_user"));
    }

    auto httpProxy = parseConParamURL("http_proxy", p.M_sHTTPProxy);
    if (!httpProxy) return fail(httpProxy.error());
    p.m_urlHTTPProxy = std::move(*httpProxy);
    auto httpsProxy = parseConParamURL("https_proxy", p.M_sHTTPSProxy);
    if (!httpsProxy) return fail(httpsProxy.error());
    p.m_urlHTTPSProxy = std::move(*httpsProxy);

    if (!p.M_sProxyBypassHosts.empty()) {
        RE2::Options options;
        // RE2 would otherwise write a bad pattern to its own log; the failure is read from ok()
        // below and returned.
        options.set_log_errors(false);
        // Compiled only to test the pattern; the object is dropped and the record keeps the host
        // list as text.
        re2::RE2 re(convertProxyBypassHostsToRegex(p.M_sProxyBypassHosts), options);
        if (!re.ok())
            return fail(formatError(Error::fromText(re.error()), "proxy_bypass_hosts connection parameter value %v contains invalid pattern",
                                    p.M_sProxyBypassHosts));
    }
    return {};
}

}  // namespace

Result<ConParams> ParseConParams(std::string_view json) {
    ConParams p;
    {
        ParamReader reader(p);
        // Non-strict parsing stops after the first JSON value, so text behind it is not examined.
        // The returned bool is not needed, because the reader has noted the cause of a failure.
        nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
        std::optional<std::string> cause = reader.syntaxError ? reader.syntaxError : reader.fieldError;
        if (cause) return fail(formatError(Error::fromText(*cause), "Unable to parse JSON connection parameters"));
    }
    // The first check that fails decides the message. Each one both tests p and writes to it,
    // apart from checkModeAndDelimiters, which takes it const.
    if (Status st = checkLogonTarget(p); !st) return fail(st.error());
    if (Status st = checkTLSParams(p); !st) return fail(st.error());
    if (Status st = checkModeAndDelimiters(p); !st) return fail(st.error());
    if (Status st = checkProxyParams(p); !st) return fail(st.error());
    return p;
}

}  // namespace vellamar::driver
