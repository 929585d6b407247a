// The logon after the config handshake: the security object's settings, the Assign message and
// the SSO rounds of the token exchange, the Connect message with credentials, session options and
// client attributes, and the Connect reply's LSN and security policy. Also the Logoff of close.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/session/decrypt_pass.hpp"
#include "driver/session/connection.hpp"
#include "driver/session/logon_steps.hpp"
#include "driver/core/fixed_width.hpp"
#include "driver/core/wire.hpp"
#include "driver/transport/socket.hpp"

namespace vellamar::driver {

namespace {

constexpr std::string_view kNoSsoResponse = "The Vellamar Database did not provide the expected SSO Response parcel";
constexpr size_t kAssignParcelLength = 32;
constexpr size_t kHostIdOffset = 92;
constexpr uint16_t PCLLOGOFF = 37;
// The gateway decides how many rounds a mechanism needs; one that never ends the exchange is
// cut off here rather than left to run until the logon deadline, which may be none.
constexpr int kMaxSsoRounds = 256;

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A double quote, the text with every double quote doubled, a double quote; empty stays empty.
std::string quotedLogonText(std::string_view s) {
    if (s.empty()) return {};
    std::string out = "\"";
    for (char c : s) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

// The logon mechanisms whose logon data is a token that an identity provider gave.
bool isIdentityProviderLogMech(std::string_view logmech) {
    static constexpr std::string_view kFlows[] = {"BEARER", "BROWSER", "CODE", "CRED", "ROPC", "SECRET"};
    return std::find(std::begin(kFlows), std::end(kFlows), upper(logmech)) != std::end(kFlows);
}

// Token bytes never reach the log: the dump shows only how many there are.
void debugMaskedToken(const vellamarConnection& con, std::string_view title, std::span<const uint8_t> token) {
    if (!con.hasDebugLog()) return;
    const std::vector<uint8_t> masked(token.size(), '*');
    debugLogHexDump(title, masked);
}

Error statusError(const vellamarConnection& con, const security::VxgssStatus& s, std::string_view what) {
    if (s.Err) return *s.Err;
    // Every failing status carries its error; this guards a mechanism that forgets it.
    return makeDriverError(&con, std::nullopt,
                           formatText("%v failed with major status %v minor status %v", what, s.Major, s.Minor));
}

std::vector<uint8_t> ssoRequestParcel(uint8_t trip, std::span<const uint8_t> token) {
    std::vector<uint8_t> head;
    ByteWriter w(head);
    w.u8(0);
    w.u8(trip);
    w.u16(static_cast<uint16_t>(token.size()));
    return makeParcelEx(false, flavor::PCLSSOREQ, {std::span<const uint8_t>(head), token});
}

Error tokenTooLong(const vellamarConnection& con, size_t n) {
    return makeDriverError(&con, std::nullopt,
                           formatText("The security token of %v bytes is too long for the SSO Request parcel", n));
}

std::string hostOfAddress(std::string_view hostPort) {
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        return std::string(hostPort.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    auto colon = hostPort.rfind(':');
    return std::string(colon == std::string_view::npos ? hostPort : hostPort.substr(0, colon));
}

// The names that the resolver's reverse look-up gives for a literal address.
Result<std::vector<std::string>> reverseLookup(const std::string& address) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        return fail(Error::fromText(formatText("not an address: %v", address)));
    }
    char host[NI_MAXHOST] = {};
    if (int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD); rc != 0)
        return fail(Error::fromText(gai_strerror(rc)));
    return std::vector<std::string>{host};
}

std::string targetHostName(const vellamarConnection& con, const SocketEndpoints& endpoints) {
    const std::string mech = upper(con.m_params.M_sLogMech);
    if (mech != "KRB5" && mech != "VXNEGO") return con.m_params.M_sHostName;
    std::string target = con.m_params.M_sHostName;
    const std::string address = hostOfAddress(endpoints.remoteAddress);
    const auto start = std::chrono::steady_clock::now();
    auto names = reverseLookup(address);
    std::string outcome;
    if (!names) {
        outcome = formatText("error %v", names.error().text());
    } else {
        std::string list = "[";
        for (const auto& n : *names) {
            if (list.size() > 1) list += ' ';
            list += n;
        }
        list += ']';
        outcome = formatText("%v address(es) %v", names->size(), list);
        if (!names->empty()) {
            target = names->front();
            if (!target.empty() && target.back() == '.') target.pop_back();
        }
    }
    if (con.m_params.hasTimingLog())
        timingLog(formatText("Reverse lookup for %v took %v and returned %v", address, formatElapsed(start), outcome));
    return target;
}

std::vector<uint8_t> sessionOptionsParcel(const vellamarConnection& con) {
    const std::string tmode = upper(con.m_params.M_sTMode);
    const uint8_t mode = tmode == "ANSI" ? 0x41 : tmode == "VELL" ? 0x54 : 0x44;
    const uint8_t body[10] = {mode, 0x4E, 0x4E, 0x44, 0x45, static_cast<uint8_t>(con.m_config.M_uCheckWorkloadSupport ? 0x31 : 0x00),
                              0x00, 0x00, 0x01, 0x00};
    return makeParcelEx(false, flavor::PCLSESSOPT, {std::span<const uint8_t>(body)});
}

// The parcels of a reply, each bounded by its own length.
Result<std::vector<std::span<const uint8_t>>> replyParcels(const vellamarConnection& con, std::span<const uint8_t> reply) {
    auto views = getMessageParcels(reply);
    if (!views) return fail(makeDriverError(&con, views.error(), "The Vellamar Database sent a malformed reply"));
    std::vector<std::span<const uint8_t>> out;
    for (auto v : *views) {
        auto whole = wholeParcel(v);
        if (!whole) return fail(makeDriverError(&con, whole.error(), "The Vellamar Database sent a malformed reply"));
        out.push_back(*whole);
    }
    return out;
}

// Walks the reply of an Assign or SSO message; the last SSO Response parcel is the server's
// token. Error parcels end the logon only where `errorFails` says so.
Result<std::optional<std::span<const uint8_t>>> findSsoResponse(const vellamarConnection& con, std::span<const uint8_t> reply,
                                                                bool errorFails) {
    auto parcels = replyParcels(con, reply);
    if (!parcels) return fail(parcels.error());
    std::optional<std::span<const uint8_t>> sso;
    for (size_t i = 0; i < parcels->size(); ++i) {
        auto p = (*parcels)[i];
        auto head = readParcelHeader(p);
        if (!head) return fail(makeDriverError(&con, head.error(), "The Vellamar Database sent a malformed reply"));
        const uint16_t f = head->cookedFlavor;
        if (con.hasDebugLog()) debugLog(formatText("Parcel %v of %v %v %v", i + 1, parcels->size(), flavorName(f), f));
        if (f == flavor::PCLFAILURE || (errorFails && f == flavor::PCLERROR))
            return fail(makeChainedDatabaseError(&con, std::nullopt, p));
        if (f == flavor::PCLSSORESP) sso = p;
    }
    if (!sso) return std::optional<std::span<const uint8_t>>{};
    auto body = parcelBody(*sso);
    if (!body) return fail(makeDriverError(&con, body.error(), "The Vellamar Database sent a malformed SSO Response parcel"));
    return std::optional<std::span<const uint8_t>>{*body};
}

Result<SharedBytes> exchangeChecked(const vellamarConnection& con, const Context& ctx, const MessageExchange& exchange,
                                    const std::vector<uint8_t>& message) {
    // An exchange never starts once the logon deadline has passed.
    if (auto e = ctx.err()) {
        if (auto interrupt = makeInterruptError(&con, e, false)) return fail(*interrupt);
    }
    return exchange(message);
}

}  // namespace

std::vector<uint8_t> connectParcel(const vellamarConnection& con) {
    Bytes body = fixedWidthBytes(con.m_params.M_sPartition, 16, 0x20);
    ByteWriter w(body);
    w.u32(con.m_params.M_uLogonSequenceNumber);
    w.u16(con.m_params.M_uConnectFunction);
    w.u16(0);
    return makeParcelEx(false, flavor::PCLCONNECT, {std::span<const uint8_t>(body)});
}

Result<std::span<const uint8_t>> ssoResponseToken(const vellamarConnection& con, std::span<const uint8_t> body) {
    ByteReader r(body);
    if (body.size() < 6)
        return fail(makeDriverError(&con, std::nullopt, formatText("The SSO Response parcel of %v bytes is too short", body.size())));
    r.skip(4);
    const uint16_t length = r.u16().value_or(0);
    auto token = r.bytes(length);
    if (!token)
        return fail(makeDriverError(&con, std::nullopt,
                                    formatText("The SSO Response parcel's token of %v bytes runs past the parcel of %v bytes",
                                             length, body.size())));
    return *token;
}

GssStepResult doGssCall(vellamarConnection& con, std::optional<std::span<const uint8_t>> token) {
    if (con.hasDebugLog()) {
        if (!token) debugLog("doGssCall input token is nil");
        else debugMaskedToken(con, "doGssCall input token:", *token);
    }
    auto r = con.m_pSecurity->GssCall(token.value_or(std::span<const uint8_t>{}));
    GssStepResult out;
    out.out = std::move(r.out);
    if (r.status.Major == security::major::kComplete) {
        if (con.hasDebugLog()) debugLog("GssCall SUCCESS - Complete");
    } else if (r.status.Major == security::major::kContinueNeeded) {
        if (con.hasDebugLog()) debugLog("GssCall SUCCESS - Continue needed");
    } else {
        out.err = statusError(con, r.status, "GssCall");
        return out;
    }
    if (con.hasDebugLog()) {
        debugLog(formatText("doGssCall abyOutputToken length=%v", out.out.size()));
        if (out.out.empty()) debugLog("doGssCall output token is zero bytes");
        else debugMaskedToken(con, "doGssCall output token:", out.out);
    }
    out.complete = r.status.Major == security::major::kComplete;
    return out;
}

void parseAssignResponse(vellamarConnection& con, std::span<const uint8_t> reply) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "parseAssignResponse", [&con] { return con.String(); });
    ByteReader r(reply);
    if (r.skip(20)) con.m_uSessionNumber = r.u32().value_or(0);
    if (con.hasDebugLog()) debugLog(formatText("Session Number = %v", con.m_uSessionNumber));
    if (reply.size() <= kMessageHeaderSize) return;
    auto head = readParcelHeader(reply.subspan(kMessageHeaderSize));
    if (!head || head->cookedFlavor != flavor::PCLASSIGNRSP) return;
    auto body = parcelBody(reply.subspan(kMessageHeaderSize));
    // A body too short for the host id leaves it 0, like a reply without the parcel.
    if (!body || body->size() < kHostIdOffset + 2) return;
    con.m_uHostID = static_cast<uint16_t>(((*body)[kHostIdOffset] << 8) | (*body)[kHostIdOffset + 1]);
}

namespace {

// The mechanism and its logon data, the character set and the gateway's negotiation level.
Status configureSecurity(vellamarConnection& con, security::Vellsso& sec, std::string_view logonData) {
    const ConParams& p = con.m_params;
    if (auto s = sec.GssSetUserMechInfo(p.M_sLogMech, logonData); s.Major != 0) return fail(statusError(con, s, "GssSetUserMechInfo"));
    if (con.hasDebugLog()) debugLog("GssSetUserMechInfo SUCCESS");
    if (auto s = sec.GssSetMechCharSet(kCharsetUTF8); s.Major != 0) return fail(statusError(con, s, "GssSetMechCharSet"));
    if (con.hasDebugLog()) debugLog("GssSetMechCharSet SUCCESS");
    if (auto s = sec.GssSetGtwNegomechLevel(con.m_gtwConfig.M_uNegoMech); s.Major != 0)
        return fail(statusError(con, s, "GssSetGtwNegomechLevel"));
    if (con.hasDebugLog()) debugLog("GssSetGtwNegomechLevel SUCCESS");
    return {};
}

// The SSO messages that carry each further token of the security context to the server, from
// the one the server's first token gave, until the context has no more to send.
Status exchangeSsoRounds(vellamarConnection& con, const Context& logonCtx, const MessageExchange& exchange,
                         std::span<const uint8_t> serverToken) {
    GssStepResult step = doGssCall(con, serverToken);
    if (step.err) return fail(*step.err);
    uint8_t trip = 2;
    for (int round = 0; !step.out.empty(); ++round) {
        if (round >= kMaxSsoRounds)
            return fail(makeDriverError(&con, std::nullopt,
                                   formatText("The security token exchange did not complete after %v SSO rounds", kMaxSsoRounds)));
        if (step.out.size() > 0xFFFF) return fail(tokenTooLong(con, step.out.size()));
        const std::vector<uint8_t> ssoParcels[] = {ssoRequestParcel(trip, step.out)};
        auto reply = exchangeChecked(con, logonCtx, exchange, con.makeMessage(msgclass::Request, msgkind::SSO, 0, ssoParcels));
        if (!reply) return fail(reply.error());
        // Only a Failure parcel ends the logon here; an Error parcel alone means no token came.
        auto next = findSsoResponse(con, **reply, false);
        if (!next) return fail(next.error());
        if (!*next) return fail(makeDriverError(&con, std::nullopt, std::string(kNoSsoResponse)));
        if (step.complete) break;
        auto token = ssoResponseToken(con, **next);
        if (!token) return fail(token.error());
        step = doGssCall(con, *token);
        if (step.err) return fail(*step.err);
        trip = static_cast<uint8_t>(trip + 2);
    }
    return {};
}

// The Assign message carries the security context's first token and gives the session number;
// its SSO Response holds the server's first token, which the SSO rounds take on.
Status exchangeSecurityTokens(vellamarConnection& con, const Context& logonCtx, const MessageExchange& exchange) {
    GssStepResult step = doGssCall(con, std::nullopt);
    if (step.err) return fail(*step.err);
    if (step.out.size() > 0xFFFF) return fail(tokenTooLong(con, step.out.size()));
    const std::vector<uint8_t> assignBody(kAssignParcelLength, 0);
    const std::vector<uint8_t> assignParcels[] = {makeParcelEx(false, flavor::PCLASSIGN, {std::span<const uint8_t>(assignBody)}),
                                                  ssoRequestParcel(0, step.out)};
    auto assignReply = exchangeChecked(con, logonCtx, exchange, con.makeMessage(msgclass::Request, msgkind::Assign, 0, assignParcels));
    if (!assignReply) return fail(assignReply.error());
    parseAssignResponse(con, **assignReply);
    auto sso = findSsoResponse(con, **assignReply, true);
    if (!sso) return fail(sso.error());
    if (!*sso) return fail(makeDriverError(&con, std::nullopt, std::string(kNoSsoResponse)));
    if (step.complete) return {};
    auto token = ssoResponseToken(con, **sso);
    if (!token) return fail(token.error());
    return exchangeSsoRounds(con, logonCtx, exchange, *token);
}

// The Connect message with the credentials; its reply gives the logon sequence number and the
// security policy.
Status sendConnect(vellamarConnection& con, const Context& logonCtx, const MessageExchange& exchange,
                   const SocketEndpoints& endpoints, const SecretBytes& credentials) {
    std::vector<std::vector<uint8_t>> connectParcels;
    connectParcels.push_back(makeParcelEx(false, flavor::PCLLOGON, {credentials.bytes()}));
    connectParcels.push_back(sessionOptionsParcel(con));
    connectParcels.push_back(connectParcel(con));
    for (auto& parcel : composeClientIdentityParcels(con, endpoints, currentClientEnvironment(con)))
        connectParcels.push_back(std::move(parcel));
    auto connectReply = exchangeChecked(con, logonCtx, exchange,
                                        con.makeMessage(msgclass::Request, msgkind::Connect, kNextRequestNumber, connectParcels));
    if (!connectReply) return fail(connectReply.error());
    if (auto st = con.processMessageSuccessOrError(**connectReply, true); !st) return st;

    con.m_uLogonSequenceNumber = con.m_params.M_uLogonSequenceNumber;
    auto parcels = replyParcels(con, **connectReply);
    if (!parcels) return fail(parcels.error());
    for (auto parcel : *parcels) {
        auto head = readParcelHeader(parcel);
        if (!head) continue;
        if (head->cookedFlavor == flavor::PCLLSN) {
            if (auto st = con.processLSNParcel(parcel); !st) return st;
        } else if (head->cookedFlavor == flavor::PCLSECURITYPOLICY) {
            if (auto st = con.processSecurityPolicyParcel(parcel); !st) return st;
        }
    }
    return {};
}

}  // namespace

Status logOnWithExchange(vellamarConnection& con, const Context& logonCtx, const MessageExchange& exchange,
                             const SocketEndpoints& endpoints) {
    security::Vellsso& sec = *con.m_pSecurity;
    const ConParams& p = con.m_params;
    if (con.hasDebugLog()) debugLog(formatText("Available mechs %s", sec.FormatAvailableMechs()));

    // References in the logon data and the password are replaced by the decrypted text only for
    // this logon; the parameters keep the references. A token that an identity provider gave is
    // taken as it is: its text is not the caller's to name files with.
    const bool logonDataFromProvider = isIdentityProviderLogMech(p.m_sOriginalLogMech);
    auto logonDataInClear =
        logonDataFromProvider ? Result<SecretBytes>(SecretBytes(p.M_sLogData)) : DecryptPass(con, p.M_sLogData, false);
    if (!logonDataInClear) return fail(logonDataInClear.error());
    const std::string_view logonData = logonDataInClear->view();
    if (Status st = configureSecurity(con, sec, logonData); !st) return st;

    const std::string target = targetHostName(con, endpoints);
    if (con.hasDebugLog()) debugLog(formatText("Using hostname %v", target));
    const std::string userText = quotedLogonText(p.M_sUserName);
    auto passwordInClear = DecryptPass(con, p.M_sPassword, true);
    if (!passwordInClear) return fail(passwordInClear.error());
    const std::string_view password = passwordInClear->view();
    const SecretBytes passwordText = takeSecret(quotedLogonText(password));

    const std::string mech = upper(p.M_sLogMech);
    if (mech == "VX2" && (p.M_sUserName.empty() || password.empty()))
        return fail(makeDriverErrorCode(&con, std::nullopt, 544, std::string(msg::k544)));
    if (mech == "LDAP" && (p.M_sUserName.empty() || password.empty()) && logonData.empty())
        return fail(makeDriverErrorCode(&con, std::nullopt, 545, std::string(msg::k545)));

    if (auto init = sec.GssInit(target, userText, passwordText.view()); init.status.Major != 0)
        return fail(statusError(con, init.status, "GssInit"));
    if (con.hasDebugLog()) debugLog("GssInit SUCCESS");
    if (Status st = exchangeSecurityTokens(con, logonCtx, exchange); !st) return st;

    auto actual = sec.GssGetActualMechName();
    if (actual.status.Major != 0) return fail(statusError(con, actual.status, "GssGetActualMechName"));
    if (con.hasDebugLog()) debugLog(formatText("GssGetActualMechName SUCCESS sMechName=%v", actual.mechName));
    const bool generated = sec.GssGenCredFromLogon();
    const SecretBytes credentials = takeSecret(composeCredString(generated, p.M_sUserName, password, p.M_sAccount));
    if (con.hasDebugLog())
        debugLog(formatText("GssGenCredFromLogon returned bGeneratedCredentials=%v, sCredentials=%v", generated, kSecretMask));
    if (Status st = sendConnect(con, logonCtx, exchange, endpoints, credentials); !st) return st;
    con.m_bLoggedOn = true;
    return {};
}

Status sendLogoffWithExchange(vellamarConnection& con, const MessageExchange& exchange) {
    const std::vector<uint8_t> parcels[] = {makeParcelEx(false, PCLLOGOFF, std::span<const std::vector<uint8_t>>{})};
    auto reply = exchange(con.makeMessage(msgclass::Request, msgkind::Logoff, kNextRequestNumber, parcels));
    if (!reply) return fail(reply.error());
    return con.processMessageSuccessOrError(**reply, true);
}

Status logOnThroughSecurity(vellamarConnection& con, const Context& logonCtx) {
    Socket* socket = con.channel().m_socket.get();
    if (!socket) return fail(makeBadConnectionError(&con, std::nullopt, 570, std::string(msg::k570)));
    // The logon's exchanges are bounded by the logon context and never send an Abort.
    MessageExchange exchange = [&con, socket, &logonCtx](const std::vector<uint8_t>& request) -> Result<SharedBytes> {
        ExchangeResult r = con.channel().socketSendAndReceiveContext(socket, &logonCtx, request, false, false);
        if (r.err) return fail(*r.err);
        return r.abyResponseMsg;
    };
    const SocketEndpoints endpoints{socket->localAddress(), socket->remoteAddress(), socket->isTls()};
    return logOnWithExchange(con, logonCtx, exchange, endpoints);
}

Status sendLogoff(vellamarConnection& con, const Context&) {
    // Close has no context, yet it must return: the wait for the Logoff reply is bounded, and
    // only a Logoff reply to this request ends it.
    MessageExchange exchange = [&con](const std::vector<uint8_t>& request) { return con.channel().sendAndReceiveWithin(request, {msgkind::Logoff}); };
    return sendLogoffWithExchange(con, exchange);
}

}  // namespace vellamar::driver
