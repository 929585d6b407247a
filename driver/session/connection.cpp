/*
 * Runs the session side of a connection: it builds the Config request, takes in the reply, decides
 * how each message kind is protected and passes bytes through the security object. Both the
 * handshake and a caller that already holds a reply end in processConfigReply, which checks the
 * whole reply before it changes the connection. Deferred LOB bytes wait in a map from registration
 * until a single take-out, under their own mutex. The identifier counter and the mutex around
 * mechanism lists are shared by every connection of the process.
 */
#include "driver/session/connection.hpp"

#include <atomic>
#include <limits>
#include <string_view>

#include "common/format.hpp"
#include "driver/core/wire.hpp"
#include "driver/transport/stream.hpp"

namespace vellamar::driver {

namespace {

std::atomic<uint64_t> g_uConnectionCount{0};

// Held for exactly one hand-over of a mechanism list to a security object.
std::mutex mutexAppendMech;

std::string flavorNameForErrors(uint16_t flavor) { return std::string(flavorName(flavor)); }

}  // namespace

// fetch_add returns the value before the increment, hence the added 1. Threads that build
// connections at the same time still draw different numbers.
std::string nextConnectionID() { return formatText("%x", g_uConnectionCount.fetch_add(1) + 1); }

void installFlavorNameLookup() { setFlavorNameLookup(&flavorNameForErrors); }

vellamarConnection::vellamarConnection(ConParams params)
    : m_sConnectionID(nextConnectionID()), m_params(std::move(params)) {
    // Database-error DEBUG lines name the flavor from the first connection on, even before the
    // driver's start-up has installed the lookup.
    installFlavorNameLookup();
}

vellamarConnection::~vellamarConnection() = default;

std::string connectionText(const void* address, uint32_t sessionNumber) {
    return formatText("%v con=%p sess=%v", versionNumber(), address, sessionNumber);
}

std::string vellamarConnection::String() const { return connectionText(this, m_uSessionNumber); }

void vellamarConnection::DebugLog(std::string_view text, const std::source_location& where) {
    logMsg(kTagSecurity, "DEBUG", text, where);
}

void vellamarConnection::TraceLog(std::string_view text, const std::source_location& where) {
    logMsg(kTagSecurity, "TRACE", text, where);
}

namespace {

// The error of a failed security status; a status without one still fails.
Error statusError(const security::VxgssStatus& st, std::string_view op) {
    // An error the security object supplied is returned unchanged, without op; only a status
    // lacking one gets a text made from op and the two codes.
    if (st.Err) return *st.Err;
    return formatError(std::nullopt, "%v failed with major status %v minor status %v", op, st.Major, st.Minor);
}

}  // namespace

// The kinds listed with {} ignore the settings altogether. In the default case, encryptdata alone
// gives {true, true}, while encryptdata off with m_uSecurityRequired 1 and
// m_uConfidentialityRequired 0 gives {true, false}. A new message kind falls into the default case
// unless it is listed.
MessageProtection vellamarConnection::protectionFor(uint8_t kind) const {
    switch (kind) {
        case msgkind::Assign:
        case msgkind::Reassign:
        case msgkind::Config:
        case msgkind::AuthMethods:
        case msgkind::SSO: return {};
        case msgkind::Connect:
        case msgkind::Reconnect: return {true, true};
        default:
            return {m_params.M_bEncryptData || m_uSecurityRequired != 0, m_params.M_bEncryptData || m_uConfidentialityRequired != 0};
    }
}

Result<Bytes> vellamarConnection::wrapMessage(bool confidential, std::span<const uint8_t> bytes) {
    if (!m_pSecurity) return fail(makeDriverError(this, std::nullopt, "The connection has no security object to protect the message"));
    auto wrapped = m_pSecurity->GssWrap(confidential ? 1 : 0, m_uSecurityLevel, bytes);
    if (wrapped.status.Major != 0) return fail(statusError(wrapped.status, "GssWrap"));
    if (hasDebugLog())
        debugLog(formatText("GssWrap SUCCESS nConfidentialityDesired=%v nConfidentialityApplied=%v nQOPDesired=%v", confidential ? 1 : 0,
                          wrapped.confState, m_uSecurityLevel));
    return std::move(wrapped.out);
}

Result<Bytes> vellamarConnection::unwrapMessage(std::span<const uint8_t> token) {
    if (!m_pSecurity) return fail(makeDriverError(this, std::nullopt, "The connection has no security object to unprotect the message"));
    auto unwrapped = m_pSecurity->GssUnwrap(token);
    if (unwrapped.status.Major != 0) return fail(statusError(unwrapped.status, "GssUnwrap"));
    if (hasDebugLog())
        debugLog(formatText("GssUnwrap SUCCESS nConfidentialityApplied=%v nQOPApplied=%v", unwrapped.confState, unwrapped.qopState));
    return std::move(unwrapped.out);
}

std::chrono::nanoseconds vellamarConnection::replyWaitBound() const {
    if (m_params.M_uRequestTimeout > 0) return std::chrono::seconds(m_params.M_uRequestTimeout);
    return kReplyWaitBound;
}

Result<int32_t> vellamarConnection::registerDeferredLob(SharedBytes bytes) {
    // 0 marks failure, since the first token handed out is 1. The trace lambda holds token by
    // reference, so it can show the number assigned further down.
    int32_t token = 0;
    auto leave = traceEnterLeave(hasTraceLog(), "registerDeferredLob", [this] { return String(); },
                                 [this, &token] { return formatText("%v token=%v", String(), token); });
    {
        std::lock_guard lock(m_mutexDeferredLobs);
        // Tokens are never reused on a connection, so the signed counter must stop at its maximum
        // rather than wrap to a token that may still be in the map.
        if (m_nDeferredLobToken < std::numeric_limits<int32_t>::max()) {
            // Tokens run 1, 2, 3 up to 2147483647. After that the counter stays put, token stays 0
            // and each later call fails, even if every earlier token has been taken out.
            token = ++m_nDeferredLobToken;
            m_mapDeferredLobs[token] = std::move(bytes);
        }
    }
    if (token == 0) {
        return fail(makeDriverError(this, std::nullopt,
                                    formatText("No deferred LOB token is left on this connection after %v registrations",
                                             std::numeric_limits<int32_t>::max())));
    }
    return token;
}

SharedBytes vellamarConnection::unRegisterDeferredLob(int32_t token) {
    auto leave = traceEnterLeave(hasTraceLog(), "unRegisterDeferredLob",
                                 [this, token] { return formatText("%v token=%v", String(), token); });
    SharedBytes bytes;
    {
        std::lock_guard lock(m_mutexDeferredLobs);
        if (auto it = m_mapDeferredLobs.find(token); it != m_mapDeferredLobs.end()) {
            // The bytes are moved out before erase destroys the entry. A second call with the same
            // token finds nothing and returns the null value, so only one caller gets the bytes.
            bytes = std::move(it->second);
            m_mapDeferredLobs.erase(it);
        }
    }
    return bytes;
}

bool vellamarConnection::isAnsiMode() const {
    // Asked on every request: views compare their sizes before any byte.
    using namespace std::string_view_literals;
    const std::string_view mode = m_params.M_sTMode;
    // Both comparisons are exact. In DEFAULT mode the answer depends on the Config reply, so it is
    // false while m_config is still empty; ANSI mode needs no reply.
    return mode == "ANSI"sv || (mode == "DEFAULT"sv && std::string_view(m_config.M_sDefaultTransactionSemantics) == "A"sv);
}

std::vector<uint8_t> vellamarConnection::makeConfigRequest() {
    std::vector<std::vector<uint8_t>> parcels{makeClientConfigParcel()};
    return makeMessage(msgclass::Request, msgkind::Config, 0, parcels);
}

Status vellamarConnection::configMessageHandshake(const MessageExchange& exchange, const MechanismListSink& appendMechs) {
    auto leave = traceEnterLeave(hasTraceLog(), "configMessageHandshake", [this] { return String(); });
    auto reply = exchange(makeConfigRequest());
    if (!reply) return fail(reply.error());
    if (!*reply) return fail(makeDriverError(this, std::nullopt, "The Vellamar Database did not provide the expected Config Response parcel"));
    return processConfigReply(**reply, appendMechs);
}

// Works in two passes. The first splits the reply into parcels, requires a config response in
// front and parses into locals; the second stores the results and hands mechanism parcels on in
// reply order. Parcels of other flavors are at most logged.
Status vellamarConnection::processConfigReply(std::span<const uint8_t> reply, const MechanismListSink& appendMechs) {
    static constexpr std::string_view kNoConfigResponse =
        "The Vellamar Database did not provide the expected Config Response parcel";
    // A reply of exactly the header size carries no parcel, hence <= and not <.
    if (reply.size() <= kMessageHeaderSize) return fail(makeDriverError(this, std::nullopt, std::string(kNoConfigResponse)));
    auto parcels = getParcelHeadersFromCurrent(reply.subspan(kMessageHeaderSize));
    if (!parcels) return fail(makeDriverError(this, parcels.error(), "The Vellamar Database sent a malformed Config reply"));
    auto first = readParcelHeader(parcels->front());
    if (!first || first->cookedFlavor != flavor::PCLCONFIGRESP)
        return fail(makeDriverError(this, std::nullopt, std::string(kNoConfigResponse)));
    auto body = parcelBody(parcels->front());
    if (!body) return fail(malformedParcel(body.error(), parcels->front()));
    auto parsed = parseConfigResponse(*body);
    if (!parsed) return fail(malformedParcel(parsed.error(), parcels->front()));

    // Every parcel is checked, and every gateway configuration parsed, before anything is stored,
    // so a malformed reply leaves both records as they were.
    std::vector<std::span<const uint8_t>> whole;
    // Kept in step with whole, one slot per parcel, so index i means the same parcel in both. A
    // reply of config response, gateway configuration and mechanism list gives empty, filled,
    // empty.
    std::vector<std::optional<gtwConfig>> gateways;
    for (auto view : *parcels) {
        auto p = wholeParcel(view);
        if (!p) return fail(malformedParcel(p.error(), view));
        whole.push_back(*p);
        gateways.emplace_back();
        if (readParcelHeader(*p)->cookedFlavor == flavor::PCLGTWCONFIG) {
            auto g = parseGtwConfig(*p);
            if (!g) return fail(malformedParcel(g.error(), *p));
            gateways.back() = std::move(*g);
        }
    }
    // From here on the record changes. If appendMechs fails in the loop below, the config and any
    // gateway record already moved in stay stored.
    m_config = std::move(*parsed);

    for (size_t i = 0; i < whole.size(); ++i) {
        uint16_t cooked = readParcelHeader(whole[i])->cookedFlavor;
        if (hasDebugLog()) debugLog(formatText("Parcel %v of %v %v %v", i + 1, whole.size(), flavorName(cooked), cooked));
        if (cooked == flavor::PCLGTWCONFIG) {
            // With several gateway parcels the last one wins.
            m_gtwConfig = std::move(*gateways[i]);
        } else if (cooked == flavor::PCLAUTHMECH) {
            Status st;
            {
                // The mutex belongs to the process, so connections logging on at the same time
                // take turns here. The inner block releases it before the status is looked at and
                // logged.
                std::lock_guard lock(mutexAppendMech);
                st = appendMechs(whole[i]);
            }
            if (!st) return st;
            if (hasDebugLog()) debugLog("GssAppendCommonMechsList SUCCESS");
        }
    }
    return {};
}

Result<config> vellamarConnection::parseConfigResponse(std::span<const uint8_t> body) const {
    auto leave = traceEnterLeave(hasTraceLog(), "parseConfigResponse", [this] { return String(); });
    auto c = parseConfigResponseBody(body);
    if (c && hasDebugLog()) debugLog("Config Response = " + configToDebugText(*c));
    return c;
}

Result<gtwConfig> vellamarConnection::parseGtwConfig(std::span<const uint8_t> parcel) const {
    auto leave = traceEnterLeave(hasTraceLog(), "parseGtwConfig", [this] { return String(); });
    auto g = parseGtwConfigParcel(parcel);
    // A leading number of 0 means no items: the record stays empty and is not dumped.
    if (g && hasDebugLog()) {
        auto body = parcelBody(parcel);
        ByteReader r(*body);
        if (r.u32().value_or(0) != 0) debugLog("GtwConfig Response = " + gtwConfigToDebugText(*g));
    }
    return g;
}

Error vellamarConnection::malformedParcel(const Error& cause, std::span<const uint8_t> parcel) const {
    // Reads the flavor straight from the first two bytes, high byte first, so this needs no
    // successful header parse. The mask drops the top bit: bytes 0x80 0x0A give 10, the same as
    // 0x00 0x0A. Fewer than two bytes give 0.
    uint16_t f = parcel.size() >= 2 ? static_cast<uint16_t>(((parcel[0] << 8) | parcel[1]) & 0x7FFF) : 0;
    return makeDriverError(this, cause, formatText("The Vellamar Database sent a malformed %v parcel %v", flavorName(f), f));
}

}  // namespace vellamar::driver
