#include "driver/requests/logon.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "driver/session/logon_steps.hpp"
#include "driver/transport/cert_hook.hpp"
#include "driver/transport/socket.hpp"

namespace vellamar::driver {

namespace {

bool isSecretParam(std::string_view key) {
    return key == "password" || key == "logdata" || key == "http_proxy_password" || key == "https_proxy_password";
}

// Ends the logon context on every way out of the logon.
struct CancelOnExit {
    std::function<void()> cancel;
    ~CancelOnExit() {
        if (cancel) cancel();
    }
};

// Tells the caller once that the connection attempts are over, at the latest when the creation
// ends.
struct AttemptsEnded {
    const std::function<void()>& notify;
    bool told = false;
    void tell() {
        if (told) return;
        told = true;
        if (notify) notify();
    }
    ~AttemptsEnded() { tell(); }
};

}  // namespace

std::string conParamsDebugText(const ConParams& p) {
    std::string s = "{";
    bool first = true;
    auto add = [&](std::string_view key, std::string value) {
        if (!first) s += ' ';
        first = false;
        s += key;
        s += ':';
        s += isSecretParam(key) && !value.empty() ? std::string(kSecretMask) : value;
    };
#define VELLAMAR_CON_PARAM_TEXT(key, field, kind, def) add(#key, formatText("%v", p.field));
    VELLAMAR_CON_PARAMS(VELLAMAR_CON_PARAM_TEXT)
#undef VELLAMAR_CON_PARAM_TEXT
    return s + "}";
}

Result<std::unique_ptr<vellamarConnection>> makeLogMechNoneConnection(const vellamarConnection& con, const LogonHooks& hooks) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "makeLogMechNoneConnection", [&con] { return con.String(); });
    nlohmann::json delegated = nlohmann::json::object();
    for (auto& [key, value] : con.m_params.getDelegatedConParams()) delegated[key] = std::move(value);
    delegated["logmech"] = "NONE";
    auto text = writeJSON(delegated);
    // The text carries the caller's password and logon data; it goes once it is parsed.
    struct Wipe {
        std::string* s;
        ~Wipe() {
            if (s) OPENSSL_cleanse(s->data(), s->size());
        }
    } wipe{text ? &*text : nullptr};
    if (!text) return fail(text.error());
    auto params = ParseConParams(*text);
    if (!params) return fail(params.error());
    NewConnection made = newVellamarConnection(std::move(*params), hooks);
    if (made.err) return fail(*made.err);
    return std::move(made.con);
}

namespace {

// The logon mechanisms that obtain their token from an identity provider first. A successful
// flow leaves a JWT logon with the provider's token; its error ends the creation.
Status runProviderFlowFirst(vellamarConnection* c, const LogonHooks& hooks) {
    if (!hasIdentityProviderFlow(c->m_params.M_sLogMech)) return {};
    IdentityProviderHooks flowHooks = hooks.identityProvider;
    if (!flowHooks.makeLogMechNoneConnection)
        flowHooks.makeLogMechNoneConnection = [c, &hooks] {
            // The temporary connection's attempts are not this connection's.
            LogonHooks temporary = hooks;
            temporary.attemptsEnded = nullptr;
            return makeLogMechNoneConnection(*c, temporary);
        };
    return runIdentityProviderFlow(*c, flowHooks);
}

void makeSecurityObject(vellamarConnection* c, const LogonHooks& hooks) {
    c->m_pSecurity = hooks.makeSecurity ? hooks.makeSecurity(*c) : security::newVellssoSecurity(*c);
    if (c->hasDebugLog()) {
        debugLog(formatText("VellGSS version %v %v %v %v", security::LibVellGSSMajorVersion, security::LibVellGSSMinorVersion,
                          security::LibVellGSSMaintVersion, security::LibVellGSSEfixVersion));
        debugLog("con.m_params=" + conParamsDebugText(c->m_params));
    }
}

using ConfigExchange = std::function<Status(Socket* socket, const Context& ctx)>;

// The config exchange of a connection on one socket: the usable-socket test of ALLOW and
// PREFER runs it on an attempt's socket, the logon on the chosen one.
ConfigExchange configExchangeOf(vellamarConnection* c) {
    return [c](Socket* socket, const Context& ctx) -> Status {
        MessageExchange exchange = [c, socket, &ctx](const std::vector<uint8_t>& request) -> Result<SharedBytes> {
            ExchangeResult r = c->channel().socketSendAndReceiveContext(socket, &ctx, request, false, false);
            if (r.err) return fail(*r.err);
            return r.abyResponseMsg;
        };
        MechanismListSink appendMechs = [c](std::span<const uint8_t> parcel) -> Status {
            security::VxgssStatus st = c->m_pSecurity->GssAppendCommonMechsList(parcel);
            if (st.Major == 0) return {};
            if (st.Err) return fail(*st.Err);
            return fail(formatError(std::nullopt, "GssAppendCommonMechsList failed with major status %v minor status %v", st.Major,
                                    st.Minor));
        };
        return c->configMessageHandshake(exchange, appendMechs);
    };
}

// The connection attempts choose the socket; what they did is kept on the connection, failed or
// not, once the caller has heard that they are over.
Status connectChosenSocket(vellamarConnection* c, const TransportParams& transport, const Context& logonCtx,
                           const std::vector<nameAddress>& addresses, const LogonHooks& hooks,
                           const ConfigExchange& configOn, AttemptsEnded& attempts) {
    ConnectHooks connectHooks;
    connectHooks.checkCert = makeCertCheckHook(c, transport);
    connectHooks.configExchange = [c, configOn](Socket& socket, const Context& ctx) -> Result<PortOffers> {
        if (Status st = configOn(&socket, ctx); !st) return fail(st.error());
        return PortOffers{c->m_gtwConfig.isLegacyPortAvailable(), c->m_gtwConfig.isHTTPSPortAvailable()};
    };
    connectHooks.now = hooks.now;
    connectHooks.failures = hooks.failures;

    ConnectOutcome outcome;
    std::optional<Error> err;
    if (auto st = connectToHost(c, transport, logonCtx, addresses, outcome, connectHooks); !st) err = st.error();
    attempts.tell();
    c->m_auPorts = outcome.m_auPorts;
    c->m_nConnectAttempts = outcome.m_nConnectAttempts;
    c->m_nConnectFailures = outcome.m_nConnectFailures;
    c->m_durConnectTime = outcome.m_durConnectTime;
    c->m_durConnectTotalTime = outcome.m_durConnectTotalTime;
    if (err) return fail(*err);
    c->channel().setSocket(std::shared_ptr<Socket>(std::move(outcome.m_socket)));
    c->m_sCertStatus = outcome.m_sCertStatus;
    c->m_sConnectedHostName = outcome.m_sConnectedHostName;
    return {};
}

}  // namespace

NewConnection newVellamarConnection(ConParams params, const LogonHooks& hooks) {
    NewConnection out;
    AttemptsEnded attempts{hooks.attemptsEnded};
    auto con = std::make_unique<vellamarConnection>(std::move(params));
    vellamarConnection* c = con.get();
    auto leave = traceEnterLeave(c->hasTraceLog(), "newVellamarConnection", [c] { return c->String(); });

    if (Status st = runProviderFlowFirst(c, hooks); !st) {
        out.err = st.error();
        return out;
    }
    makeSecurityObject(c, hooks);

    const TransportParams transport = makeTransportParams(c->m_params);
    auto addresses = discoverCops(c, transport, hooks.discovery);
    if (!addresses) {
        out.err = addresses.error();
        return out;
    }

    Context logonCtx = Context::background();
    CancelOnExit endLogonCtx;
    if (c->m_params.M_uLogonTimeout > 0) {
        auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(c->m_params.M_uLogonTimeout));
        logonCtx = ctx;
        endLogonCtx.cancel = cancel;
    }
    const ConfigExchange configOn = configExchangeOf(c);
    if (Status st = connectChosenSocket(c, transport, logonCtx, *addresses, hooks, configOn, attempts); !st) {
        out.err = st.error();
        return out;
    }

    // From here on every failure closes the socket; no Logoff is sent.
    std::optional<Error> err;
    if (Status st = configOn(c->channel().m_socket.get(), logonCtx); !st) {
        err = st.error();
        c->channel().closeSocketOnError(&err);
        out.err = err;
        return out;
    }
    if (c->m_params.M_sLogMech == "NONE") {
        out.con = std::move(con);
        return out;
    }

    if (auto st = logOnThroughSecurity(*c, logonCtx); !st) {
        err = st.error();
        c->channel().closeSocketOnError(&err);
        out.err = err;
        return out;
    }
    if (auto st = runStartupCommands(*c, logonCtx); !st) {
        err = st.error();
        // The logged-on session is ended by closing its socket; the caller gets the connection
        // with the error and treats the error as the outcome.
        c->channel().closeSocketOnError(&err);
        out.err = err;
    }
    out.con = std::move(con);
    return out;
}

}  // namespace vellamar::driver
