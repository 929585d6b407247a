/*
 * Builds the parcels that tell the database which client is logging on. A snapshot of the process
 * (user, program, stack, library) is taken first, then combined with the connection's parameters,
 * the socket addresses and the parsed config into tagged attributes, a one-line text, or both. The
 * config's M_uClientAttributesParcelSupport picks the forms and also decides whether the stack is
 * walked, so the config must be filled in before the snapshot is taken. User name and program path
 * are shared between threads through one mutex-guarded record; the rest is worked out on each
 * call.
 */
#include "driver/session/client_attributes.hpp"

#include "driver/core/startup.hpp"
#include "driver/core/fixed_width.hpp"
#include "driver/core/os_environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// Counted in characters, not bytes: at up to 4 bytes each the text stays within 2000 bytes, so its
// length plus one fits the 16-bit length field.
constexpr size_t kMaxAttributeCharacters = 500;
constexpr uint16_t kEndMark = 32767;

// Length in bytes of the UTF-8 character at the start of `s`; 1 for a byte that does not begin a
// valid character.
size_t utf8CharLength(std::string_view s) {
    // Needs a non-empty `s`, since b(0) is read unchecked; firstCharacters ensures it by stopping
    // at the end. cont() checks the bound itself, so a character cut off at the end counts as
    // single bytes.
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    uint8_t c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 1;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 1;
        if (c == 0xE0 && b(1) < 0xA0) return 1;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 1;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 1;
        if (c == 0xF0 && b(1) < 0x90) return 1;
        if (c == 0xF4 && b(1) > 0x8F) return 1;
        return 4;
    }
    return 1;
}

std::string_view firstCharacters(std::string_view text, size_t maxCharacters) {
    size_t pos = 0;
    // Each step advances by at least 1, so malformed text still ends the loop, and a cut never
    // splits a valid character.
    for (size_t n = 0; n < maxCharacters && pos < text.size(); ++n) pos += utf8CharLength(text.substr(pos));
    return text.substr(0, pos);
}

void textAttribute(ByteWriter& w, uint16_t id, std::string_view text) {
    text = firstCharacters(text, kMaxAttributeCharacters);
    w.u16(id);
    // The length covers the charset byte as well as the text: "abc" is sent as 4 and an empty text
    // as 1.
    w.u16(static_cast<uint16_t>(text.size() + 1));
    w.u8(kCharsetUTF8);
    w.text(text);
}

void portAttribute(ByteWriter& w, uint16_t id, uint16_t port) {
    w.u16(id);
    w.u16(2);
    w.u16(port);
}

void byteAttribute(ByteWriter& w, uint16_t id, char value) {
    w.u16(id);
    w.u16(1);
    w.u8(static_cast<uint8_t>(value));
}

std::string_view hostFromAddr(std::string_view addr) {
    // The last colon separates the port, so the colons inside a bracketed IPv6 host survive:
    // "[::1]:1025" gives "[::1]" here and "::1" once the brackets are removed.
    auto colon = addr.rfind(':');
    std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// The port of "host:port" read as decimal digits only; a value past 16 bits gives 65535 and
// anything else 0, as the database expects a number in either case.
uint16_t portFromAddr(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view digits = addr.substr(colon + 1);
    if (digits.empty()) return 0;
    uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        // Holding the value at 65536 keeps v * 10 from overflowing however many digits follow;
        // "99999" stops at 65536 and is returned as 65535.
        v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(c - '0'), 65535u + 1);
    }
    return static_cast<uint16_t>(std::min<uint32_t>(v, 65535));
}

// The order of the tests matters: levels 6 and 5 win over the socket state, and TLS wins over the
// encryption flag. Level 4 without TLS gives 'F' with encryption and 'H' without; level 1 without
// TLS gives 'E' or 'U'.
char securityTypeByte(const ConParams& p, bool isTLS) {
    int level = p.m_nSSLModeLevel;
    if (level == 6) return 'V';
    if (level == 5) return 'C';
    if (isTLS) return 'R';
    if (level > 2) return p.M_bEncryptData ? 'F' : 'H';
    return p.M_bEncryptData ? 'E' : 'U';
}

// Joins NAME=value pairs into the text of attribute 30. That attribute is cut at 500 characters,
// so a long M_sClientExtra at the front pushes out the pairs at the end first.
std::string attributeText(const vellamarConnection& con, const ClientEnvironment& env) {
    const ConParams& p = con.m_params;
    const config& c = con.m_config;
    auto yn = [](bool b) { return b ? "Y" : "N"; };
    std::string s = p.M_sClientExtra;
    s += "LIB=" + env.libRuntime;
    s += ";SCS=UTF8;CCS=UTF8;LOB=";
    s += yn(p.M_bLOBSupport && c.M_uMultipartParcelAndLOBSupport != 0);
    s += ";SIP=";
    s += yn(p.M_bSIPSupport && c.M_uSIPResponseSupport != 0);
    s += ";TM=";
    s += con.isAnsiMode() ? "A" : "T";
    s += ";ENC=";
    s += yn(p.M_bEncryptData);
    s += ";DP=" + std::to_string(p.M_uDbsPort);
    s += ";HP=" + std::to_string(p.M_uHTTPSPort);
    s += ";SSL=" + std::to_string(p.m_nSSLModeLevel);
    s += ";SSLM=" + p.M_sSSLMode;
    s += ";CERT=" + (con.m_sCertStatus.empty() ? std::string("U") : con.m_sCertStatus);
    s += ";BA=";
    s += yn(con.m_bBrowserAuth);
    s += ";LM=" + p.m_sOriginalLogMech;
    s += ";" + con.m_sExtraClientAttributes;
    return s;
}

// Support 0 takes the legacy text parcel alone, 1 both parcels, 2 and up the attributes parcel alone.
bool takesAttributesParcel(const vellamarConnection& con) { return con.m_config.M_uClientAttributesParcelSupport != 0; }
bool takesLegacyTextParcel(const vellamarConnection& con) { return con.m_config.M_uClientAttributesParcelSupport < 2; }

// The user and the program a process runs as are read once, not at every logon: the user name
// takes a look through the password database, the program a read of the process's link. The name
// is kept for the user id it was read for; a path is kept once read.
struct ProcessIdentity {
    std::mutex mu;
    std::optional<uid_t> uid;
    std::string userName;
    std::string programPath;
};

ProcessIdentity& processIdentity() {
    // Never destroyed: a host thread may still log on while the process exits.
    static auto* identity = new ProcessIdentity;
    return *identity;
}

std::string osUserNameOnce() {
    auto& id = processIdentity();
    const uid_t uid = ::getuid();
    std::lock_guard lock(id.mu);
    // An empty optional differs from any id, so the first call reads the name, and a changed user
    // id reads it again. An empty name is kept too, unlike a failed program path. The id is stored
    // last, so a lookup that throws is tried again.
    if (id.uid != uid) {
        id.userName = getOSUserName();
        id.uid = uid;
    }
    return id.userName;
}

}  // namespace

std::string currentProgramPath(const vellamarConnection& con) {
    auto& id = processIdentity();
    {
        // The lock covers the check alone and is released during the read, so two threads may both
        // read the path at first; the later store wins.
        std::lock_guard lock(id.mu);
        if (!id.programPath.empty()) return id.programPath;
    }
    // A failed read ("-") is tried again next time, and says why in the debug log each time.
    std::string path = getOSProgramName(LogBits{con.m_params.M_uLog});
    if (path == "-") return path;
    std::lock_guard lock(id.mu);
    id.programPath = path;
    return path;
}

std::string libRuntimeText() { return "g++ " __VERSION__ " " + std::string(G_sLibPlatform); }

ClientEnvironment currentClientEnvironment(const vellamarConnection& con) {
    ClientEnvironment env;
    env.processId = std::to_string(::getpid());
    env.osUserName = osUserNameOnce();
    env.programPath = currentProgramPath(con);
    env.programBaseName = env.programPath == "-" ? "-" : std::filesystem::path(env.programPath).filename().string();
    // Walking the stack is the costly part, and only the attributes parcel carries the result.
    if (takesAttributesParcel(con)) env.stackText = simpleStack(" ");
    env.libPlatform = std::string(G_sLibPlatform);
    env.libRuntime = libRuntimeText();
    env.versionNumber = versionNumber();
    return env;
}

std::vector<uint8_t> composeClientAttributesParcel(const vellamarConnection& con, const SocketEndpoints& socket,
                                                   const ClientEnvironment& env) {
    const ConParams& p = con.m_params;
    // The path goes first so that the 500-character cut takes from the stack texts before it.
    std::string program = env.programPath;
    if (!p.M_sClientStack.empty()) program += " " + p.M_sClientStack;
    if (!env.stackText.empty()) program += " " + env.stackText;

    std::vector<uint8_t> body;
    ByteWriter w(body);
    textAttribute(w, 7, p.M_sHostName);
    textAttribute(w, 8, env.processId);
    textAttribute(w, 9, env.osUserName);
    textAttribute(w, 10, program);
    textAttribute(w, 11, p.M_sClientOsName.empty() ? env.libPlatform : p.M_sClientOsName);
    textAttribute(w, 22, p.M_sClientVmName.empty() ? env.libRuntime : p.M_sClientVmName);
    textAttribute(w, 28, p.M_sClientKind.empty() ? std::string("G") : p.M_sClientKind);
    textAttribute(w, 29, env.versionNumber);
    textAttribute(w, 30, attributeText(con, env));
    textAttribute(w, 31, hostFromAddr(socket.localAddress));
    portAttribute(w, 32, portFromAddr(socket.localAddress));
    textAttribute(w, 33, hostFromAddr(socket.remoteAddress));
    portAttribute(w, 34, portFromAddr(socket.remoteAddress));
    // Sent only when the connected host is known and differs from the name already sent as
    // attribute 7.
    if (!con.m_sConnectedHostName.empty() && con.m_sConnectedHostName != p.M_sHostName)
        textAttribute(w, 45, con.m_sConnectedHostName);
    byteAttribute(w, 58, securityTypeByte(p, socket.isTLS));
    // The end mark has a zero length, which gives it the same id-and-length shape as an attribute;
    // it must stay last.
    w.u16(kEndMark);
    w.u16(0);
    return makeParcelEx(false, flavor::PCLCLIENTATTRIBUTES, {std::span<const uint8_t>(body)});
}

std::vector<uint8_t> composeLegacyClientTextParcel(const vellamarConnection& con, const ClientEnvironment& env) {
    std::string text(limitWidthUTF8(con.m_params.M_sHostName, 30));
    text += ' ';
    text += env.processId;
    text += ' ';
    text += limitWidthUTF8(env.osUserName, 20);
    text += ' ';
    text += limitWidthUTF8(env.programBaseName, 32);
    text += " 01 LSS";
    return makeParcelEx(false, flavor::PCLDATA, {asBytes(text)});
}

std::vector<std::vector<uint8_t>> composeClientIdentityParcels(const vellamarConnection& con,
                                                               const SocketEndpoints& socket,
                                                               const ClientEnvironment& env) {
    std::vector<std::vector<uint8_t>> parcels;
    // The two tests overlap at support 1 and leave no gap, so the list is never empty: 0 gives one
    // parcel, 1 gives two, 2 gives one.
    if (takesLegacyTextParcel(con)) parcels.push_back(composeLegacyClientTextParcel(con, env));
    if (takesAttributesParcel(con)) parcels.push_back(composeClientAttributesParcel(con, socket, env));
    return parcels;
}

}  // namespace vellamar::driver
