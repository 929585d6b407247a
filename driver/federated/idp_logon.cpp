/*
 * Turns a logon by identity provider into a plain JWT logon. A flow built here checks its
 * parameters before any network traffic, calls discover for the endpoints, client id and scope,
 * builds its own form and headers, and hands them to requestToken. That posts the form and passes
 * the answer to takeToken, the one place here that writes logmech and logdata, so a failure before
 * it leaves both untouched. The extra client attributes on the connection are different: they grow
 * along the way and keep what was added when a later step fails. Debug output prints a bare label
 * where the value would be a secret.
 */
#include "driver/federated/idp_logon.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <optional>
#include <vector>

#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "driver/federated/browser_logon.hpp"
#include "driver/federated/device_code.hpp"
#include "driver/federated/idp_steps.hpp"
#include "driver/federated/jws.hpp"
#include "driver/federated/oauth_text.hpp"
#include "driver/core/outside_text.hpp"
#include "driver/session/connection.hpp"
#include "driver/transport/socket.hpp"

namespace vellamar::driver {

namespace idpsteps {

namespace {
// The level that identityProviderTransport sets when `oidc_sslmode` is empty.
constexpr int kVerifyFull = 6;
}  // namespace

// Fills the placeholder with the current M_sLogMech, so it has to run before takeToken rewrites
// that to "JWT"; otherwise the message would name the wrong mechanism.
Error codeError(const vellamarConnection& con, int code, std::string_view format) {
    return makeDriverErrorCode(&con, std::nullopt, code, formatText(format, con.m_params.M_sLogMech));
}

// For flows where a user name or password has no place. The user name is tested first, so when
// both are set the error is 552, not 553.
Status refuseUserAndPassword(const vellamarConnection& con) {
    if (!con.m_params.M_sUserName.empty()) return fail(codeError(con, 552, msg::k552));
    if (!con.m_params.M_sPassword.empty()) return fail(codeError(con, 553, msg::k553));
    return {};
}

Error requiredError(const vellamarConnection& con, std::string_view name) {
    return makeDriverError(&con, std::nullopt,
                           formatText("Connection parameter %v is required with logmech %v", name, con.m_params.M_sLogMech));
}

// The options keep a pointer to hooks.ctx, not a copy, so `hooks` must outlive the request they
// are used for.
HttpClientOptions httpOptions(const IdentityProviderHooks& hooks) {
    HttpClientOptions o;
    o.responseTimeout = hooks.httpResponseTimeout;
    o.ctx = &hooks.ctx;
    return o;
}

// Combines the gateway's settings with the connection parameters and fetches the metadata
// document. `credOnly` changes the debug output only: clientCredFlow sends a form written by the
// caller, so the client id and scope worked out here play no part in it and are not logged.
Result<Discovered> discover(vellamarConnection& con, const IdentityProviderHooks& hooks, bool credOnly) {
    const ConParams& p = con.m_params;
    // Calling an empty std::function would throw; this turns a hook that was not set into an
    // ordinary error.
    if (!hooks.makeLogMechNoneConnection) return fail(makeDriverError(&con, std::nullopt, "No temporary connection can be made"));
    auto temp = hooks.makeLogMechNoneConnection();
    if (!temp) return fail(temp.error());
    // The temporary connection only answers the gateway's settings; it never logged on, so closing
    // its socket is all there is to release.
    const gtwConfig gateway = (*temp)->m_gtwConfig;
    // Receives an error from closing the socket. It does not stop the flow, since the settings
    // have already been read.
    std::optional<Error> closeErr;
    (*temp)->channel().alwaysCloseSocket(&closeErr);
    // The temporary connection is gone before the provider is contacted. `gateway` is a copy, so
    // it stays valid afterwards.
    temp->reset();

    // Both gateway values are needed even when the connection parameters override them: a gateway
    // with a URL but no client id ends in 556 although `M_sOIDCClientID` is set.
    if (gateway.M_sIdentityProviderURL.empty() || gateway.M_sIdentityProviderClientID.empty())
        return fail(codeError(con, 556, msg::k556));

    Discovered d;
    // A connection parameter wins over the gateway's value, here and for the client id and scope
    // below.
    const std::string idpURL = p.M_sOIDCMetadata.empty() ? gateway.M_sIdentityProviderURL : p.M_sOIDCMetadata;
    d.clientID = p.M_sOIDCClientID.empty() ? gateway.M_sIdentityProviderClientID : p.M_sOIDCClientID;
    // With no scope parameter and a gateway scope of "openid email" the result is "openid email";
    // with both empty it is "openid".
    d.scope = !p.M_sOIDCScope.empty()                          ? p.M_sOIDCScope
              : !gateway.M_sIdentityProviderOIDCScope.empty() ? gateway.M_sIdentityProviderOIDCScope
                                                               : std::string("openid");
    if (con.hasDebugLog()) {
        debugLog("M_sOIDCMetadata              = " + p.M_sOIDCMetadata);
        debugLog("M_sIdentityProviderURL       = " + gateway.M_sIdentityProviderURL);
        debugLog("sIdProURL                    = " + idpURL);
        if (!credOnly) {
            debugLog("M_sOIDCClientID              = " + p.M_sOIDCClientID);
            debugLog("M_sIdentityProviderClientID  = " + gateway.M_sIdentityProviderClientID);
            debugLog("sClientID                    = " + d.clientID);
            debugLog("M_sOIDCScope                 = " + p.M_sOIDCScope);
            debugLog("M_sIdentityProviderOIDCScope = " + gateway.M_sIdentityProviderOIDCScope);
            debugLog("sOIDCScope                   = " + d.scope);
        }
    }
    DiscoveryURL discovery = makeDiscoveryURL(idpURL);
    // Kept in the result because requestToken looks at its scheme to decide whether a plain http
    // token endpoint is acceptable.
    d.discoveryURL = discovery.url;
    if (discovery.modified && con.hasDebugLog()) debugLog("Modified sIdProURL=" + d.discoveryURL);

    HttpOutcome got = doHttpRequest(&con, identityProviderTransport(p), "GET", d.discoveryURL, {}, std::nullopt,
                                    std::vector<int>{200}, httpOptions(hooks));
    if (got.err)
        return fail(makeDriverErrorCode(&con, got.err, 566, "Failed to obtain metadata from Identity Provider"));
    // Added before the document is parsed, so it is on record even when parsing fails.
    addExtraClientAttribute(con, "IDPC", got.response.certStatus);
    auto idp = readDiscoveryDocument(got.response.body);
    if (!idp) return fail(makeDriverError(&con, idp.error(), "Failed to parse metadata JSON from Identity Provider"));
    d.idp = std::move(*idp);
    // A copy of the raw document, kept for debugDiscovered; the response itself ends with this
    // function.
    d.body = std::string(asText(got.response.body));
    return d;
}

// Separate from discover so that a flow chooses where these lines fall in its log. The text comes
// from the provider, so control characters are escaped and a line break in it cannot start a log
// line of its own.
void debugDiscovered(const vellamarConnection& con, const Discovered& d) {
    if (!con.hasDebugLog()) return;
    debugLog("abyJSON=" + escapeControlCharacters(d.body));
    debugLog("idp.M_sTokenURL=" + escapeControlCharacters(d.idp.M_sTokenURL));
}

// `body` still belongs to the caller; only the copy made here is wiped here.
Status requestToken(vellamarConnection& con, const IdentityProviderHooks& hooks, const Discovered& d,
                        const HttpHeaderList& headers, std::string_view body) {
    ConParams& p = con.m_params;
    const std::string& tokenURL = d.idp.M_sTokenURL;
    // The request carries secrets: an https discovery URL never hands them to a plain-text endpoint.
    if (isHttpsURL(d.discoveryURL)) {
        auto u = parseURL(tokenURL);
        if (u && u->scheme == "http")
            return fail(makeDriverErrorCode(
                &con,
                makeDriverError(&con, std::nullopt,
                                formatText("The token endpoint %v does not use https like the metadata URL %v",
                                           escapeControlCharacters(tokenURL), d.discoveryURL)),
                567, "Failed to obtain token from Identity Provider"));
    }
    // A writable copy of the form, so that its bytes can be overwritten after the request.
    std::optional<Bytes> form(std::in_place, body.begin(), body.end());
    HttpOutcome got =
        doHttpRequest(&con, identityProviderTransport(p), "POST", tokenURL, headers, form, std::vector<int>{200}, httpOptions(hooks));
    // Comes before the error check so that success and failure both wipe the form. Unlike a memset
    // on a buffer about to be freed, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(form->data(), form->size());
    if (got.err) return fail(makeDriverErrorCode(&con, got.err, 567, "Failed to obtain token from Identity Provider"));
    if (con.hasDebugLog()) {
        debugLog("M_sOIDCToken=" + p.M_sOIDCToken);
        debugLog("abyJSON=");
    }
    // The body is passed as a mutable reference because takeToken wipes it.
    return takeToken(con, tokenURL, got.response.body);
}

// Reads the token from the response member that `M_sOIDCToken` names. The parameters are written
// only after both checks have passed, which is what keeps them unchanged on failure.
Status takeToken(vellamarConnection& con, const std::string& tokenURL, Bytes& body) {
    ConParams& p = con.m_params;
    // Wipes the response on each way out, the error returns included. It holds a reference, so the
    // body must outlive this call.
    struct WipeBody {
        Bytes& b;
        ~WipeBody() { OPENSSL_cleanse(b.data(), b.size()); }
    } wipeBody{body};
    auto response = readTokenResponse(body, p.M_sOIDCToken);
    if (!response) return fail(makeDriverError(&con, response.error(), "Failed to parse token JSON from Identity Provider"));
    // Valid JSON without the wanted member gets its own code, 568, apart from a parse failure.
    if (!response->token)
        return fail(makeDriverErrorCode(
            &con, std::nullopt, 568,
            formatText("Missing %v in response from Identity Provider %v", p.M_sOIDCToken, escapeControlCharacters(tokenURL))));
    if (con.hasDebugLog()) debugLog("sJWT=");
    // The token is logon data exactly as the provider gave it (see logonDataFromIdentityProvider).
    p.M_sLogMech = "JWT";
    p.M_sLogData = "token=" + *response->token;
    // The token now lives in M_sLogData, where the JWT logon needs it; this clears the parsed
    // copy.
    OPENSSL_cleanse(response->token->data(), response->token->size());
    return {};
}

}  // namespace idpsteps

using namespace idpsteps;

namespace {

// Renders one text member, such as "alg": "RS256", escaping name and value alike. Numbers must not
// go through here, since they would come out quoted.
std::string member(std::string_view name, std::string_view value) {
    std::string out;
    appendJSONString(out, name);
    out += ": ";
    appendJSONString(out, value);
    return out;
}

}  // namespace

// The match is exact, case included. Keep the names in step with runIdentityProviderFlow: one
// listed here but not handled there would report success without fetching a token.
bool hasIdentityProviderFlow(std::string_view logmech) {
    return logmech == "CRED" || logmech == "SECRET" || logmech == "ROPC" || logmech == "BEARER" || logmech == "CODE" ||
           logmech == "BROWSER";
}

// Compares the mechanism as given with the current one. BEARER is false until takeToken has run
// and true afterwards; a logon given as JWT from the start stays false.
bool logonDataFromIdentityProvider(const ConParams& params) {
    return hasIdentityProviderFlow(params.m_sOriginalLogMech) && params.M_sLogMech == "JWT";
}

// Only an empty `oidc_sslmode` is replaced; an explicit one keeps the level that
// makeTransportParams chose.
TransportParams identityProviderTransport(const ConParams& params) {
    TransportParams t = makeTransportParams(params);
    if (params.M_sOIDCSSLMode.empty()) t.m_nOIDCSSLModeLevel = kVerifyFull;
    return t;
}

// Entries are appended in call order and never replaced, so calling twice with one key gives two
// entries. A bearer logon adds JWS, then IDPC, then JH.
void addExtraClientAttribute(vellamarConnection& con, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    con.m_sExtraClientAttributes += std::string(key) + "=" + std::string(value) + ";";
}

// Client id "a:b" with secret "c" becomes "a%3Ab:c" before Base64, leaving a single ":" for the
// provider to split at.
std::string basicAuthorization(std::string_view clientID, std::string_view clientSecret) {
    // Form-encoded first, so a ":" in the client id cannot move the split between id and secret.
    SecretText credentials(queryEscape(clientID) + ":" + queryEscape(clientSecret));
    return "Basic " + base64Encode(asBytes(credentials.s));
}

// "alg" is always written first, so each optional member can start with its own comma. RS256 with
// key id "k1" and no thumbprint gives {"alg": "RS256", "kid": "k1", "typ": "JWT"}.
std::string assertionHeader(std::string_view algorithm, std::string_view keyID, std::string_view thumbprint) {
    std::string s = "{" + member("alg", algorithm);
    if (!keyID.empty()) s += ", " + member("kid", keyID);
    s += ", " + member("typ", "JWT");
    if (!thumbprint.empty()) s += ", " + member("x5t", thumbprint);
    return s + "}";
}

std::string assertionPayload(std::string_view clientID, std::string_view audience, int64_t expires, std::string_view uniqueID) {
    std::string s = "{" + member("iss", clientID) + ", " + member("sub", clientID) + ", " + member("aud", audience);
    // "exp" is written by hand because a JWT carries it as a number, not as a quoted string.
    s += formatText(", \"exp\": %v", expires);
    return s + ", " + member("jti", uniqueID) + "}";
}

// Here `logdata` is the complete token request form.
Status clientCredFlow(vellamarConnection& con, const IdentityProviderHooks& hooks) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "clientCredFlow", [&con] { return con.String(); });
    const ConParams& p = con.m_params;
    if (Status st = refuseUserAndPassword(con); !st) return st;
    // The form already says what the provider gets, so a separate client id or scope would have no
    // effect; it is refused rather than ignored.
    if (!p.M_sOIDCClientID.empty()) return fail(codeError(con, 554, msg::k554ClientId));
    if (!p.M_sOIDCScope.empty()) return fail(codeError(con, 554, msg::k554Scope));
    if (p.M_sLogData.empty()) return fail(requiredError(con, "logdata"));
    auto d = discover(con, hooks, true);
    if (!d) return fail(d.error());
    debugDiscovered(con, *d);
    if (con.hasDebugLog()) debugLog("sFormData=");
    // The caller wrote the whole form: it goes out byte for byte.
    SecretText body(p.M_sLogData);
    return requestToken(con, hooks, *d, {{"Content-Type", std::string(kFormContentType)}}, body.s);
}

// Here `logdata` is the client secret. It travels in the Authorization header only, which is why
// the form body can be logged in full.
Status clientSecretFlow(vellamarConnection& con, const IdentityProviderHooks& hooks) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "clientSecretFlow", [&con] { return con.String(); });
    const ConParams& p = con.m_params;
    if (Status st = refuseUserAndPassword(con); !st) return st;
    if (p.M_sLogData.empty()) return fail(requiredError(con, "logdata"));
    auto d = discover(con, hooks, false);
    if (!d) return fail(d.error());
    SecretText authorization(basicAuthorization(d->clientID, p.M_sLogData));
    const std::string body = "grant_type=client_credentials&scope=" + queryEscape(d->scope);
    if (con.hasDebugLog()) {
        debugDiscovered(con, *d);
        debugLog("sClientSecret=");
        debugLog("sCredentials=");
        debugLog("sCredentialsBase64=");
        debugLog("sAuthorization=");
        debugLog("sFormData=" + body);
    }
    return requestToken(con, hooks, *d,
                        {{"Authorization", authorization.s}, {"Content-Type", std::string(kFormContentType)}}, body);
}

// The one flow here that needs a user name and password, so it does not call
// refuseUserAndPassword.
Status passwordFlow(vellamarConnection& con, const IdentityProviderHooks& hooks) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "passwordFlow", [&con] { return con.String(); });
    const ConParams& p = con.m_params;
    if (p.M_sUserName.empty()) return fail(requiredError(con, "user"));
    if (p.M_sPassword.empty()) return fail(requiredError(con, "password"));
    if (!p.M_sLogData.empty()) return fail(codeError(con, 554, msg::k554Logdata));
    auto d = discover(con, hooks, false);
    if (!d) return fail(d.error());
    // Each value is escaped on its own: a password "p&q" is sent as "p%26q" and cannot begin
    // another form field.
    SecretText body("grant_type=password&client_id=" + queryEscape(d->clientID) + "&scope=" + queryEscape(d->scope) +
                    "&username=" + queryEscape(p.M_sUserName) + "&password=" + queryEscape(p.M_sPassword));
    debugDiscovered(con, *d);
    if (con.hasDebugLog()) debugLog("sFormData=");
    return requestToken(con, hooks, *d, {{"Content-Type", std::string(kFormContentType)}}, body.s);
}

// Proves the client's identity with a short-lived JWT signed by its private key instead of a
// shared secret.
Status bearerFlow(vellamarConnection& con, const IdentityProviderHooks& hooks) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "bearerFlow", [&con] { return con.String(); });
    const ConParams& p = con.m_params;
    if (Status st = refuseUserAndPassword(con); !st) return st;
    const std::string& algorithm = p.M_sJWSAlgorithm;
    // All three are RSA signatures, which matches the fixed "RSA" key type loaded below. Another
    // family of algorithms would need both places changed.
    if (algorithm != "RS256" && algorithm != "RS384" && algorithm != "RS512")
        return fail(makeDriverError(&con, std::nullopt,
                               formatText("Invalid argument %v was specified for the jws_algorithm connection parameter", algorithm)));
    addExtraClientAttribute(con, "JWS", algorithm);
    if (con.hasDebugLog()) {
        debugLog("M_sJWSAlgorithm=" + algorithm);
        debugLog("sKeyFactory=RSA");
    }
    if (!p.M_sLogData.empty()) return fail(codeError(con, 554, msg::k554Logdata));
    if (p.M_sJWSPrivateKey.empty()) return fail(requiredError(con, "jws_private_key"));

    // Keys and certificates are read before any network traffic.
    auto key = loadPrivateKeyFromFile(con, "RSA", p.M_sJWSPrivateKey);
    if (!key) return fail(key.error());
    // Stays empty without a certificate, and assertionHeader then leaves out "x5t".
    std::string thumbprint;
    if (!p.M_sJWSCert.empty()) {
        auto t = loadX509Thumbprint(con, p.M_sJWSCert);
        if (!t) return fail(t.error());
        thumbprint = std::move(*t);
    }

    auto d = discover(con, hooks, false);
    if (!d) return fail(d.error());
    const std::string header = assertionHeader(algorithm, key->keyID, thumbprint);
    // Records which optional header members were sent: "kid,x5t" with both, "x5t" with a
    // certificate alone. With neither it is empty and no JH attribute is added.
    std::string headerMembers;
    if (!key->keyID.empty()) headerMembers = "kid";
    if (!thumbprint.empty()) headerMembers += headerMembers.empty() ? "x5t" : ",x5t";
    addExtraClientAttribute(con, "JH", headerMembers);

    const auto now = hooks.now ? hooks.now() : std::chrono::system_clock::now();
    // The assertion is valid for one minute. Fractions are dropped, so 1700000000.9 gives
    // 1700000060. The clock is read after discovery, so a slow metadata request does not use up
    // that minute.
    const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 60;
    // Random bytes for the "jti" claim, so that two assertions made in the same second still
    // differ.
    uint8_t random[16];
    // Starts out as success, so only a failing hook or a RAND_bytes result other than 1 turns it
    // into an error.
    Status drawn;
    if (hooks.randomBytes) drawn = hooks.randomBytes(random);
    else if (RAND_bytes(random, sizeof random) != 1) drawn = fail(Error::fromText("the random source failed"));
    if (!drawn)
        return fail(makeDriverError(&con, drawn.error(), "Failed to obtain random bytes for JWT header jti claim"));
    const std::string uniqueID = base64UrlEncode(random);
    // The audience is the token endpoint from the metadata, so the payload cannot be built before
    // discover has run.
    const std::string payload = assertionPayload(d->clientID, d->idp.M_sTokenURL, expires, uniqueID);
    // Header and payload hold no secret and are logged whole. The signed assertion works as a
    // credential, so further down it gets only a label.
    if (con.hasDebugLog()) {
        debugDiscovered(con, *d);
        debugLog("sIssuer=" + d->clientID);
        debugLog("sSubject=" + d->clientID);
        debugLog("sAudience=" + escapeControlCharacters(d->idp.M_sTokenURL));
        debugLog(formatText("sExpiration=%v", expires));
        debugLog("sUniqueID=" + uniqueID);
        debugLog("sJWTHeader=" + header);
        debugLog("sPayload=" + escapeControlCharacters(payload));
    }
    // makeJWT is lent the raw key pointer; `key` keeps ownership and must still be alive here.
    auto assertion = makeJWT(con, header, payload, algorithm, key->key.get());
    if (!assertion)
        return fail(makeDriverError(&con, assertion.error(), formatText("Failed to construct JWT Bearer Token for logmech %v", p.M_sLogMech)));
    SecretText signedAssertion(std::move(*assertion));
    // The assertion needs no escaping: a signed JWT consists of base64url text and dots. The scope
    // is free text and does.
    SecretText body("grant_type=client_credentials&scope=" + queryEscape(d->scope) +
                    "&client_assertion_type=urn:ietf:params:oauth:client-assertion-type:jwt-bearer&client_assertion=" +
                    signedAssertion.s);
    if (con.hasDebugLog()) {
        debugLog("sSignedJWT=");
        debugLog("sFormData=");
    }
    return requestToken(con, hooks, *d, {{"Content-Type", std::string(kFormContentType)}}, body.s);
}

// A mechanism without a flow, such as "JWT", returns success and changes nothing. `m` refers to
// the very string that takeToken overwrites, so it must not be read after a flow has run;
// returning straight from each branch ensures that.
Status runIdentityProviderFlow(vellamarConnection& con, const IdentityProviderHooks& hooks) {
    const std::string& m = con.m_params.M_sLogMech;
    if (m == "CRED") return clientCredFlow(con, hooks);
    if (m == "SECRET") return clientSecretFlow(con, hooks);
    if (m == "ROPC") return passwordFlow(con, hooks);
    if (m == "BEARER") return bearerFlow(con, hooks);
    if (m == "CODE") return deviceCodeFlow(con, hooks);
    if (m == "BROWSER") return browserAuth(con, hooks);
    return {};
}

}  // namespace vellamar::driver
