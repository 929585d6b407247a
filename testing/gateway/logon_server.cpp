/*
 * Plays the gateway's side of a logon: it builds the handlers for Assign, SSO, Connect and Logoff,
 * which answer as a script tells them and note the messages they can read in a shared record. The
 * first token, on the Assign, picks the mechanism (a negotiation, Kerberos, LDAP or JWT, or VX2),
 * and SSO rounds carry it on until the session's protection hooks are set. Connect then accepts
 * the user the mechanism has proved, or checks name and password against the script. Between
 * messages the progress lives in a LogonState kept in the session; the unwrap hook marks a message
 * as protected there, and the Connect or Logoff handler reads and clears that mark.
 */
#include "testing/gateway/logon_server.hpp"

#include <algorithm>
#include <cctype>

#include "testing/gateway/export_server.hpp"

#include <atomic>

#include "testing/gateway/config_server.hpp"
#include "testing/gateway/ldap_jwt_server.hpp"
#include "testing/gateway/messages.hpp"

namespace vellamar::gateway {

namespace {

constexpr uint16_t kAssign = 100;
constexpr uint16_t kAssignRsp = 101;
constexpr uint16_t kLogon = 36;
// Carries the four-byte logon sequence number in the Connect reply; it is 0 for a session that
// neither opens nor joins a bulk job.
constexpr uint16_t kLsn = 89;
constexpr uint16_t kSsoReq = 132;
constexpr uint16_t kSsoResp = 134;
constexpr uint16_t kClientAttributes = 189;
constexpr uint16_t kConnect = 88;
constexpr uint16_t kSecurityPolicy = 206;
// The VX2 mechanism's object identifier, DER content octets.
const Bytes kVx2Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01, 0x09};
// 1.3.6.1.4.1.28698.4.302.1.3
const Bytes kVxnegoOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0, 0x1A, 0x04, 0x82, 0x2E, 0x01, 0x03};

// A negotiation in progress: the mechanism the policy chose, and whether the selection has gone
// out (after it the client speaks that mechanism's own tokens).
struct Negotiation {
    nego::Policy policy = nego::Policy::Krb5;
    bool selected = false;
};

// One per session, owned through `session.state`. The protection hooks hold only weak pointers to
// it, so a hook that outlives the state prolongs neither its life nor that of the lease in it.
struct LogonState {
    // Set only on the VX2 paths, by the first VX2 token. Inside a negotiation a null value here is
    // what tells the first token from the client's key token.
    std::unique_ptr<SecurityServer> server;
    // True once the VX2 hooks are set; the SSO handler then refuses a further key token.
    bool keysReady = false;
    bool lastProtected = false;  // set by the unwrap hook, read and cleared by each handler
    // Keeps noteProtection from wrapping the unwrap hook again around its own wrapper.
    bool protectionNoted = false;
    // Present once the Assign token was a negotiation; from then on SSO tokens go to
    // stepNegotiation.
    std::optional<Negotiation> negotiation;
    // A bulk job's control session, or a session that joined one; dropped at Logoff, and with
    // the session state when the connection ends.
    UtilitySessions::Lease utilityLease;
};

// Gives the session's state and creates it on first use. The "logon" entry must hold exactly this
// shared_ptr type, or the any_cast throws.
std::shared_ptr<LogonState> stateOf(Session& session) {
    auto it = session.state.find("logon");
    if (it != session.state.end()) return std::any_cast<std::shared_ptr<LogonState>>(it->second);
    auto st = std::make_shared<LogonState>();
    session.state["logon"] = st;
    return st;
}

// Gives the first parcel of that flavor. The pointer leads into the caller's vector, so it holds
// only while that vector lives unchanged.
const ParcelView* find(const std::vector<ParcelView>& parcels, uint16_t flavor) {
    for (const auto& p : parcels)
        if (p.flavor == flavor) return &p;
    return nullptr;
}

// The token of an SSO Request parcel body: zero byte, trip number, length, token.
std::optional<std::span<const uint8_t>> ssoToken(const ParcelView& p, uint8_t& trip) {
    ByteReader r(p.body);
    auto zero = r.u8();
    auto t = r.u8();
    auto len = r.u16();
    if (!zero || !t || !len) return std::nullopt;
    // The length must cover the rest of the body exactly: with a length of 3, two bytes are too
    // few and four leave one over, and both give nullopt. `trip` is written only on success, so a
    // malformed parcel leaves the caller's value as it was.
    auto token = r.bytes(*len);
    if (!token || !r.atEnd()) return std::nullopt;
    trip = *t;
    return token;
}

// The body is four zero bytes, the token's length and the token. An empty token still makes a
// parcel, with length 0 and nothing after it. The length field has two bytes, so a token must not
// exceed 65535 bytes.
Bytes ssoResponse(std::span<const uint8_t> token) {
    Bytes body(4, 0);
    ByteWriter w(body);
    w.u16(static_cast<uint16_t>(token.size()));
    w.bytes(token);
    return makeParcel(kSsoResp, body);
}

Action answer(Bytes reply) {
    Action a;
    a.replies.push_back(std::move(reply));
    return a;
}

// Answers with a failure parcel under the kind and request number of the message refused. The
// Assign handler passes session 0, because no number has been given out at that point.
Action refuse(const MessageHead& head, uint32_t session, uint16_t code, std::string_view text) {
    const Bytes parcels[] = {failureParcel(code, text)};
    return answer(makeReply(head.kind, session, head.request, parcels));
}

// Closes without a reply. The handlers use it when a message cannot be read, when protection is
// required but missing, and when a reply cannot be protected.
Action hangUp() {
    Action a;
    a.close = true;
    return a;
}

// Takes the session number the client wrote in its header, not the one the gateway assigned, so
// that a test can compare the two. Of the parcels only the flavors are kept; the Connect handler
// adds credentials and other fields itself.
LogonEvent eventOf(const Session& session, const MessageHead& head, const std::vector<ParcelView>& parcels, bool wasProtected) {
    LogonEvent e;
    e.connection = session.connection;
    e.kind = head.kind;
    e.request = head.request;
    e.session = head.session;
    e.wasProtected = wasProtected;
    for (const auto& p : parcels) e.parcels.push_back(p.flavor);
    return e;
}

// Notes each message that arrives protected through a hook another logon has set (KRB5, LDAP
// under VXNEGO), as the VX2 hooks do themselves.
void noteProtection(Session& session, const std::shared_ptr<LogonState>& st) {
    // Without an unwrap hook nothing is marked as done, so a later call can still do the wrapping
    // once a hook exists.
    if (st->protectionNoted || !session.unwrap) return;
    st->protectionNoted = true;
    std::weak_ptr<LogonState> weak = st;
    // The present hook is copied into the new one before it is replaced. Only a successful unwrap
    // sets the mark, so a message that fails its check does not count as protected.
    session.unwrap = [weak, inner = session.unwrap](std::span<const uint8_t> t) -> Result<Bytes> {
        auto plain = inner(t);
        if (auto s = weak.lock(); s && plain) s->lastProtected = true;
        return plain;
    };
}

// Sets the VX2 protection hooks once both sides hold the keys.
void armVx2(Session& session, const std::shared_ptr<LogonState>& st) {
    // The caller must have created `st->server` and given it the client's public key first,
    // because the hooks use the server without checking for it.
    st->keysReady = true;
    std::weak_ptr<LogonState> weak = st;
    // Once the state is gone the lock fails and the hook returns an error instead of reaching a
    // destroyed server.
    session.unwrap = [weak](std::span<const uint8_t> t) -> Result<Bytes> {
        auto s = weak.lock();
        if (!s) return fail(Error::fromText("no logon state"));
        auto plain = s->server->unwrap(t);
        if (plain) s->lastProtected = true;
        return plain;
    };
    session.wrap = [weak](bool confidential, std::span<const uint8_t> plain) -> Result<Bytes> {
        auto s = weak.lock();
        if (!s) return fail(Error::fromText("no logon state"));
        return s->server->wrap(confidential, 0, plain);
    };
}

// The outcome of one token: what to send back, which may be empty, and whether the mechanism is
// finished.
struct MechanismStep {
    Bytes reply;
    bool established = false;
};

// One token of the mechanism a negotiation chose, handed to that mechanism's own server half.
Result<MechanismStep> stepChosen(Session& session, const std::shared_ptr<LogonState>& st, const LogonScript& script,
                                 std::span<const uint8_t> token) {
    // `st->negotiation` must be set before the call, since the policy is read from it unchecked.
    switch (st->negotiation->policy) {
        case nego::Policy::Krb5: {
            // The result has two layers: an empty optional means the token is not one Kerberos can
            // take, and an error inside it is a refusal whose text goes on to the client. The LDAP
            // case below works the same way.
            auto reply = stepKrb5Logon(session, token, script.krb5);
            if (!reply) return fail(Error::fromText("The Kerberos token is malformed."));
            if (!*reply) return fail(reply->error());
            auto logon = krb5LogonOf(session);
            if (logon->established()) noteProtection(session, st);
            return MechanismStep{std::move(**reply), logon->established()};
        }
        case nego::Policy::Ldap: {
            auto reply = stepLdapJwtLogon(session, token);
            if (!reply) return fail(Error::fromText("The LDAP token is malformed."));
            if (!*reply) return fail(reply->error());
            auto logon = ldapJwtLogonOf(session);
            if (logon->established()) noteProtection(session, st);
            return MechanismStep{std::move(**reply), logon->established()};
        }
        case nego::Policy::Vx2: {
            // VX2 takes two tokens here. The first creates the server and is answered with the
            // gateway's key token; the second carries the client's public key and completes the
            // exchange.
            if (!st->server) {
                // Inside a negotiation VX2's first token comes without its mechanism trailer; the
                // reader wants one, so it gets VX2's own.
                Bytes withTrailer(token.begin(), token.end());
                // 0x06 is the DER tag of an object identifier; its length and content octets
                // follow.
                withTrailer.push_back(0x06);
                withTrailer.push_back(static_cast<uint8_t>(kVx2Oid.size()));
                withTrailer.insert(withTrailer.end(), kVx2Oid.begin(), kVx2Oid.end());
                // The trailer's length counts the whole trailer: two bytes of tag and length, 13
                // of identifier and the six appended last, 21 in all. Those six therefore read 01
                // 00 00 00 15 01, with the length high byte first in the middle four.
                const uint32_t total = static_cast<uint32_t>(2 + kVx2Oid.size() + 6);
                withTrailer.insert(withTrailer.end(), {1, static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                                                       static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 1});
                auto hello = readClientHello(withTrailer);
                if (!hello || hello->mechanismOid != kVx2Oid) return fail(Error::fromText("The security token is malformed."));
                st->server = std::make_unique<SecurityServer>(script.capabilities, script.qops);
                auto keyToken = st->server->keyExchangeToken();
                if (!keyToken) return fail(keyToken.error());
                return MechanismStep{std::move(*keyToken), false};
            }
            auto key = readClientKeyToken(token);
            // The server must accept the key before armVx2 runs, as the hooks start to use the
            // server's keys with the next message.
            if (!key || !st->server->acceptClientPublicKey(*key)) return fail(Error::fromText("The key token is not acceptable."));
            armVx2(session, st);
            // VX2 has nothing more to say, so the selection goes out with an empty token.
            return MechanismStep{{}, true};
        }
        // stepNegotiation answers this policy with a refusal of its own before it would come here.
        case nego::Policy::Reject: break;
    }
    return fail(Error::fromText("The logon mechanism is not supported."));
}

// Every offer but the chosen one, refused.
std::vector<nego::Answer> refusedOffers(const nego::ClientToken& offer, const Bytes& chosen) {
    std::vector<nego::Answer> out;
    // The 3 marks an offer as refused, the same value stepNegotiation uses when it turns down the
    // chosen mechanism too.
    for (const auto& o : offer.offers)
        if (o.oid != chosen) out.push_back({o.oid, 3, std::nullopt});
    return out;
}

// One negotiation token of the client (the initial one on the Assign, response tokens after it)
// and the gateway's response token; once the selection has gone out, the chosen mechanism's own
// tokens pass straight through.
Result<Bytes> stepNegotiation(Session& session, const std::shared_ptr<LogonState>& st, const LogonScript& script,
                              std::span<const uint8_t> token, const std::optional<nego::ClientToken>& initial) {
    Negotiation& n = *st->negotiation;
    // Set once the mechanism is established, after which tokens are no longer negotiation tokens
    // and must not go to the parser below.
    if (n.selected) {
        auto step = stepChosen(session, st, script, token);
        if (!step) return fail(step.error());
        return std::move(step->reply);
    }
    // The Assign handler has parsed its token already and passes it in; the SSO handler passes
    // nullopt, and the token is parsed here.
    auto offer = initial ? initial : nego::parseClientToken(token);
    if (!offer) return fail(Error::fromText("The negotiation token is malformed."));
    const Bytes& chosen = nego::oidOf(n.policy);
    const nego::Offer* mine = offer->find(chosen);
    // An offer that names the chosen mechanism but brings no token for it is refused as well. The
    // refusal is an ordinary negotiation response rather than an error, so the caller sends it in
    // a normal reply, not in a failure parcel.
    if (n.policy == nego::Policy::Reject || !mine || !mine->token) {
        std::vector<nego::Answer> all = refusedOffers(*offer, chosen);
        if (mine) all.push_back({mine->oid, 3, std::nullopt});
        return nego::response(3, all, std::nullopt, 1);
    }
    auto step = stepChosen(session, st, script, *mine->token);
    if (!step) return fail(step.error());
    std::vector<nego::Answer> answers = refusedOffers(*offer, chosen);
    // Traced for VX2: the Assign token yields the key token, not yet established, so the response
    // has state 2 with VX2 at 1 and the other offers at 3. The client's key token in the next
    // round establishes it, and the response has state 1 with VX2 alone at 2 and named as the
    // choice.
    if (step->established) {
        n.selected = true;
        return nego::response(1, {{chosen, 2, std::move(step->reply)}}, chosen, 1);
    }
    answers.push_back({chosen, 1, std::move(step->reply)});
    return nego::response(2, answers, std::nullopt, 1);
}

// Gives names such as "KRB5", "VXNEGO/LDAP" or "VX2" for the record. Outside a negotiation LDAP
// and JWT share one name, while stepChosen offers LDAP alone. Before any mechanism is complete
// only the prefix is left, which may be empty.
std::string mechanismName(const Session& session, const LogonState& st) {
    std::string prefix = st.negotiation ? "VXNEGO/" : "";
    if (auto k = krb5LogonOf(session); k && k->established()) return prefix + "KRB5";
    if (auto l = ldapJwtLogonOf(session); l && l->established()) return prefix + (st.negotiation ? "LDAP" : "LDAP/JWT");
    if (st.keysReady) return prefix + "VX2";
    return prefix;
}

}  // namespace

// The lock is needed because the handlers of all sessions share one record.
void LogonRecord::add(LogonEvent e) {
    std::lock_guard lock(m_mu);
    m_events.push_back(std::move(e));
}

// Returns a copy made under the lock, so a test can go through it while handlers go on adding.
std::vector<LogonEvent> LogonRecord::events() const {
    std::lock_guard lock(m_mu);
    return m_events;
}

std::vector<LogonEvent> LogonRecord::events(uint8_t kind) const {
    std::lock_guard lock(m_mu);
    std::vector<LogonEvent> out;
    for (const auto& e : m_events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

Bytes vx2MechanismParcel() { return authMechParcel(kVx2Oid, true); }
Bytes krb5MechanismParcel() { return authMechParcel(nego::kKrb5Oid); }
Bytes vxnegoMechanismParcel() { return authMechParcel(kVxnegoOid); }

// Splits up to three quoted, comma-separated fields: `"a""b",'c'` gives user a"b, password c and
// an empty account. Blanks around a comma or text without quotes make it fail, whereas an empty
// text succeeds with an empty user. The outputs are written only on success.
bool parseCredentials(std::string_view text, std::string& user, std::string& password, std::string& account) {
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes the end of the text so that a trailing comma yields one more, empty
    // field: `"u",` has an empty password.
    while (i <= text.size()) {
        std::string part;
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
            const char q = text[i++];
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == q) {
                    // A doubled quote stands for one quote and does not end the field, so 'it''s'
                    // reads as it's. The other kind of quote needs no doubling.
                    if (i + 1 < text.size() && text[i + 1] == q) {
                        part += q;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                part += text[i++];
            }
            // The text ended inside a quoted field.
            if (!closed) return false;
        }
        parts.push_back(std::move(part));
        if (i == text.size()) break;
        if (text[i] != ',') return false;
        ++i;
    }
    if (parts.empty() || parts.size() > 3) return false;
    user = parts[0];
    password = parts.size() > 1 ? parts[1] : "";
    account = parts.size() > 2 ? parts[2] : "";
    return true;
}

// The handlers share the script and the record through shared pointers, so both live as long as
// any handler does.
std::map<uint8_t, Handler> logonHandlers(std::shared_ptr<const LogonScript> script, std::shared_ptr<LogonRecord> record) {
    // Shared by the copies of the Assign handler and atomic, so that sessions assigned at the same
    // time get different numbers.
    auto nextSession = std::make_shared<std::atomic<uint32_t>>(script->firstSessionNumber);
    std::map<uint8_t, Handler> out;

    out[kind::Assign] = [script, record, nextSession](Session& session, const Bytes& msg) -> Action {
        auto head = readHead(msg);
        auto parcels = parcelsOf(msg);
        if (!head || !parcels) return hangUp();
        auto st = stateOf(session);
        LogonEvent event = eventOf(session, *head, *parcels, false);
        const ParcelView* assign = find(*parcels, kAssign);
        const ParcelView* sso = find(*parcels, kSsoReq);
        std::optional<std::span<const uint8_t>> token;
        // Must come before the event is recorded, because it fills in the event's trip number.
        if (sso) token = ssoToken(*sso, event.trip);
        record->add(event);
        // The message is in the record by now, so a test can see that it arrived although it gets
        // no reply.
        if (script->silentAssign) return {};
        if (!assign || assign->body.size() != 32 || !token) return refuse(*head, 0, 8019, "The Assign request is malformed.");
        // Builds the Assign reply for the negotiation and Kerberos paths. The session number is
        // taken here, after the token has been accepted, so a failed logon uses none up.
        auto assigned = [&](std::span<const uint8_t> ssoReply) {
            session.sessionNumber = nextSession->fetch_add(1);
            Bytes assignRsp(94, 0);
            // The host number fills the last two of the 94 bytes, high byte first: 1025 goes out
            // as 04 01.
            assignRsp[92] = static_cast<uint8_t>(script->hostId >> 8);
            assignRsp[93] = static_cast<uint8_t>(script->hostId);
            const Bytes reply[] = {makeParcel(kAssignRsp, assignRsp), ssoResponse(ssoReply)};
            return answer(makeReply(kind::Assign, session.sessionNumber, head->request, reply));
        };
        // The mechanisms are tried in turn, and each gives an empty result for a token that is not
        // its own. VX2 comes last, since failing its reader ends in a refusal.
        if (auto offer = nego::parseFirstToken(*token)) {
            // Must be set before stepNegotiation, which uses it unchecked; it also sends the later
            // SSO tokens the same way.
            st->negotiation = Negotiation{script->negoPolicy, false};
            auto reply = stepNegotiation(session, st, *script, *token, offer);
            if (!reply) return refuse(*head, 0, 8017, reply.error().text());
            return assigned(*reply);
        }
        if (auto kerberos = stepKrb5Logon(session, *token, script->krb5)) {
            if (!*kerberos) return refuse(*head, 0, 8017, kerberos->error().text());
            // Kerberos may be complete after this one token, and then the next message can already
            // arrive protected.
            if (krb5LogonOf(session)->established()) noteProtection(session, st);
            return assigned(**kerberos);
        }
        if (auto other = stepLdapJwtLogon(session, *token, script->ldapJwt)) {
            if (!*other) return refuse(*head, 0, 8017, other->error().text());
            session.sessionNumber = nextSession->fetch_add(1);
            Bytes assignRsp(94, 0);
            assignRsp[92] = static_cast<uint8_t>(script->hostId >> 8);
            assignRsp[93] = static_cast<uint8_t>(script->hostId);
            const Bytes reply[] = {makeParcel(kAssignRsp, assignRsp), ssoResponse(**other)};
            return answer(makeReply(kind::Assign, session.sessionNumber, head->request, reply));
        }
        auto hello = readClientHello(*token);
        if (!hello) return refuse(*head, 0, 8019, "The security token is malformed.");
        // A token that can be read but names another mechanism gets its own code, 8024, apart from
        // 8019 for a malformed one.
        if (hello->mechanismOid != kVx2Oid) return refuse(*head, 0, 8024, "The logon mechanism is not supported.");

        st->server = std::make_unique<SecurityServer>(script->capabilities, script->qops);
        st->server->requireKeyVerification(script->verifyKey);
        // A second Assign on the same connection starts a new exchange; with the old value left in
        // place, the SSO handler would refuse the new key token as out of order.
        st->keysReady = false;
        auto keyToken = st->server->keyExchangeToken();
        if (!keyToken) return hangUp();
        // A test's knob: it overwrites the second byte of the key token on purpose, after the
        // server has built it.
        if (script->tamperKeyToken) (*keyToken)[1] = 3;
        session.sessionNumber = nextSession->fetch_add(1);
        Bytes assignRsp(94, 0);
        assignRsp[92] = static_cast<uint8_t>(script->hostId >> 8);
        assignRsp[93] = static_cast<uint8_t>(script->hostId);
        const Bytes reply[] = {makeParcel(kAssignRsp, assignRsp), ssoResponse(*keyToken)};
        return answer(makeReply(kind::Assign, session.sessionNumber, head->request, reply));
    };

    out[kind::SSO] = [script, record](Session& session, const Bytes& msg) -> Action {
        auto head = readHead(msg);
        auto parcels = parcelsOf(msg);
        if (!head || !parcels) return hangUp();
        auto st = stateOf(session);
        LogonEvent event = eventOf(session, *head, *parcels, false);
        const ParcelView* sso = find(*parcels, kSsoReq);
        std::optional<std::span<const uint8_t>> token;
        if (sso) token = ssoToken(*sso, event.trip);
        record->add(event);
        // Comes before the Kerberos and LDAP branches because a negotiated logon also leaves its
        // own logon in the session. Those branches would answer with the bare mechanism token
        // instead of a negotiation response.
        if (st->negotiation && token) {
            auto reply = stepNegotiation(session, st, *script, *token, std::nullopt);
            if (!reply) return refuse(*head, session.sessionNumber, 8017, reply.error().text());
            const Bytes parcels[] = {ssoResponse(*reply)};
            return answer(makeReply(kind::SSO, session.sessionNumber, head->request, parcels));
        }
        if (krb5LogonOf(session) && token) {
            auto reply = stepKrb5Logon(session, *token, script->krb5);
            if (!*reply) return refuse(*head, session.sessionNumber, 8017, reply->error().text());
            if (krb5LogonOf(session)->established()) noteProtection(session, st);
            const Bytes parcels[] = {ssoResponse(**reply)};
            return answer(makeReply(kind::SSO, session.sessionNumber, head->request, parcels));
        }
        if (ldapJwtLogonOf(session) && token) {
            auto other = stepLdapJwtLogon(session, *token, script->ldapJwt);
            if (!*other) return refuse(*head, session.sessionNumber, 8017, other->error().text());
            if (ldapJwtLogonOf(session)->established()) {
                // The Connect must arrive protected: note it as the VX2 hook does.
                std::weak_ptr<LogonState> weak = st;
                session.unwrap = [weak, inner = session.unwrap](std::span<const uint8_t> t) -> Result<Bytes> {
                    auto plain = inner(t);
                    if (auto s = weak.lock(); s && plain) s->lastProtected = true;
                    return plain;
                };
            }
            const Bytes reply[] = {ssoResponse(**other)};
            return answer(makeReply(kind::SSO, session.sessionNumber, head->request, reply));
        }
        // Only plain VX2 is left here, and it needs the server that the Assign created. It takes
        // exactly one key token.
        if (!st->server || !token) return refuse(*head, session.sessionNumber, 8019, "The SSO request is out of place.");
        if (st->keysReady) return refuse(*head, session.sessionNumber, 8019, "The security context is complete.");
        auto key = readClientKeyToken(*token);
        if (!key || !st->server->acceptClientPublicKey(*key)) return refuse(*head, session.sessionNumber, 8019, "The key token is not acceptable.");
        // From here on both sides hold the keys; every protected message goes through them.
        armVx2(session, st);
        // With key verification on the client gets a token of one zero byte, otherwise an empty
        // one.
        const Bytes confirm{0x00};
        const Bytes reply[] = {ssoResponse(script->verifyKey ? std::span<const uint8_t>(confirm) : std::span<const uint8_t>{})};
        return answer(makeReply(kind::SSO, session.sessionNumber, head->request, reply));
    };

    out[kind::Connect] = [script, record](Session& session, const Bytes& msg) -> Action {
        auto head = readHead(msg);
        auto parcels = parcelsOf(msg);
        if (!head || !parcels) return hangUp();
        auto st = stateOf(session);
        LogonEvent event = eventOf(session, *head, *parcels, st->lastProtected);
        // Cleared as soon as it is read, or a later message sent in clear would pass as protected.
        st->lastProtected = false;
        const ParcelView* logon = find(*parcels, kLogon);
        // A failed parse is only noted here, since a user authenticated in the SSO rounds may send
        // no usable credentials.
        bool parsed = logon && parseCredentials(asText(logon->body), event.user, event.password, event.account);
        if (const ParcelView* attrs = find(*parcels, kClientAttributes)) event.clientAttributes = std::string(asText(attrs->body));
        std::optional<ConnectFields> connect;
        const ParcelView* connectParcel = find(*parcels, kConnect);
        if (connectParcel) connect = readConnectFields(connectParcel->body);
        if (connect) event.connect = *connect;
        event.mechanism = mechanismName(session, *st);
        auto kerberos = krb5LogonOf(session);
        if (kerberos) {
            event.principal = kerberos->clientPrincipal();
            event.logonData = kerberos->logonData().value_or("");
        } else if (auto byToken = ldapJwtLogonOf(session); byToken && byToken->established()) {
            event.principal = byToken->user();
        }
        // Recorded ahead of the refusals below, so that a rejected logon shows up in the record
        // with its credentials and mechanism.
        record->add(event);
        // A missing Connect parcel is accepted and means an ordinary session; one that is there
        // but cannot be read is refused.
        if (connectParcel && !connect) return refuse(*head, session.sessionNumber, 8019, "The Connect parcel is malformed.");
        // Credentials never travel in clear: on a plain socket the message itself must be
        // protected; on TLS the channel protects it and the client sends it as it is.
        if (!event.wasProtected && !session.tls) return hangUp();
        // LDAP, JWT and Kerberos have authenticated the user in the SSO rounds; the credentials
        // are empty then.
        auto byMechanism = ldapJwtLogonOf(session);
        const bool authenticated = (byMechanism && byMechanism->established()) || (kerberos && kerberos->established());
        auto known = script->users.find(event.user);
        // Without a user proved by a mechanism, the name must be in the script's table and the
        // password must match exactly. The account is recorded but takes no part in the check.
        if (!authenticated &&
            (!parsed || known == script->users.end() || known->second != event.password))
            return refuse(*head, session.sessionNumber, 8017, "The UserId, Password or Account is invalid.");
        // The body has eight bytes: the two required flags, two zeros and the level.
        Bytes policy;
        ByteWriter w(policy);
        w.u8(script->securityRequired);
        w.u8(script->confidentialityRequired);
        w.zeros(2);
        w.u32(script->securityLevel);
        // A control session gets a new logon sequence number; a session that carries one joins
        // the control session it names, which must be logged on still.
        uint32_t sequenceNumber = 0;
        // Function 1 opens a control session and 2 joins one. With another value or no Connect
        // parcel there is no lease and the sequence number stays 0.
        if (connect && connect->connectFunction == 1) {
            st->utilityLease = record->utilitySessions().openControl(session.connection, session.sessionNumber, sequenceNumber);
        } else if (connect && connect->connectFunction == 2) {
            // A test's knob: the session of this number (from 1) of its partition cannot log on.
            const size_t refused = iequalsAscii(connect->partition, "export")     ? script->refuseExportSession
                                   : iequalsAscii(connect->partition, "rushfill") ? script->refuseRushFillSession
                                                                                  : 0;
            // Every session of the partition from that one on is refused alike.
            bool full = false;
            st->utilityLease = record->utilitySessions().join(connect->logonSequenceNumber, session.connection, session.sessionNumber,
                                                              connect->partition,
                                                              refused != 0 ? std::optional<size_t>(refused - 1) : std::nullopt, &full);
            // Checked before the missing lease, so that a full partition gets its own code instead
            // of the one for an unknown sequence number. The knob counts from 1: a value of 3
            // passes a limit of 2 to join, and 0 passes no limit.
            if (full) return refuse(*head, session.sessionNumber, 8024, "All virtual circuits are currently in use.");
            if (!st->utilityLease)
                return refuse(*head, session.sessionNumber, 8020,
                              "The logon sequence number " + std::to_string(connect->logonSequenceNumber) +
                                  " names no control session.");
            sequenceNumber = connect->logonSequenceNumber;
        }
        // Stored only after a lease was obtained, so a refused session never takes on a role.
        if (connect && connect->connectFunction != 0)
            session.state[kUtilityRoleState] = UtilityRole{connect->connectFunction, sequenceNumber, connect->partition};
        Bytes lsn;
        ByteWriter(lsn).u32(sequenceNumber);
        const Bytes reply[] = {successParcel(), makeParcel(kLsn, lsn), makeParcel(kSecurityPolicy, policy)};
        session.loggedOn = true;
        Bytes connected = makeReply(kind::Connect, session.sessionNumber, head->request, reply);
        // The reply follows the request: protected if the Connect was, and in clear if it came
        // bare over TLS.
        if (!event.wasProtected) return answer(std::move(connected));
        auto wrapped = protectReply(session, std::move(connected), true);
        if (!wrapped) return hangUp();
        return answer(std::move(*wrapped));
    };

    out[kind::Logoff] = [script, record](Session& session, const Bytes& msg) -> Action {
        auto head = readHead(msg);
        auto parcels = parcelsOf(msg);
        if (!head || !parcels) return hangUp();
        auto st = stateOf(session);
        LogonEvent event = eventOf(session, *head, *parcels, st->lastProtected);
        st->lastProtected = false;
        record->add(event);
        // The event is recorded first, so a Logoff dropped for lack of protection can still be
        // seen.
        if (script->requireProtection && !event.wasProtected) return hangUp();
        // A scripted stall of one session of a bulk load leaves its Logoff unanswered.
        if (st->utilityLease && record->utilitySessions().loadFaultStalls(session.connection, true)) return {};
        // A stalled session has returned above, and so it stays logged on and keeps its lease.
        session.loggedOn = false;
        // Gives the session's place in the bulk job back now instead of when the connection ends.
        st->utilityLease.reset();
        const Bytes reply[] = {successParcel()};
        Bytes out = makeReply(kind::Logoff, session.sessionNumber, head->request, reply);
        // The protection hooks are still set after the logoff, so the last reply can be protected
        // like the request it answers.
        if (event.wasProtected) {
            auto wrapped = protectReply(session, std::move(out), true);
            if (!wrapped) return hangUp();
            return answer(std::move(*wrapped));
        }
        return answer(std::move(out));
    };
    return out;
}

}  // namespace vellamar::gateway
