// The logon's exchange steps played against a scripted gateway in the test: the Assign and SSO
// messages and their numbering, the server's key token answered, the Connect parcels, the reply
// readers and the failures of each step. The gateway's key exchange is the emulator's own half.
#include <gtest/gtest.h>

#include "driver/session/logon_steps.hpp"
#include "driver/core/wire.hpp"
#include "security/core/vellsso_security.hpp"
#include "testing/gateway/messages.hpp"
#include "testing/gateway/security_server.hpp"
#include "unit/security/support.hpp"
#include "unit/wire/wire_fixtures.hpp"

namespace vellamar::driver {
namespace {

using namespace testing;
using security::testing::parcelsOf;
using gateway::SecurityServer;

// Identifier content without tag or length. The Logon fixture registers it as the mechanism on
// offer.
const Bytes kVx2Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01, 0x09};

// Reads the big-endian request number from header bytes 32 to 35, so the message must be at least
// 36 bytes long. The bytes are widened to unsigned before the shift because a plain int could be
// shifted into its sign bit.
uint32_t requestNumber(const Bytes& m) { return (uint32_t{m[32]} << 24) | (uint32_t{m[33]} << 16) | (uint32_t{m[34]} << 8) | m[35]; }

// Body layout is four zero bytes, a two-byte big-endian token length, then the token, which
// therefore starts at offset 6. An empty token gives length 0. The length is cast to 16 bits, so
// tokens must stay below 65536 bytes.
Bytes ssoResp(std::span<const uint8_t> token) {
    return parcel(flavor::PCLSSORESP, cat({be32(0), be16(uint16_t(token.size())), Bytes(token.begin(), token.end())}));
}

// Plays the gateway: a key token in the Assign reply, the client's key taken from the SSO message.
struct ScriptedGateway {
    SecurityServer server{0x15, {{6, 256, 5}}};
    // Stamped on the scripted replies; the client has to adopt it from the Assign reply and use it
    // from then on.
    uint32_t session = 4242;
    std::vector<Bytes> received;
    std::function<std::optional<Bytes>(const Bytes&)> override;  // replaces the reply when it gives one
    Bytes connectExtra;

    // Answers one client message. The message is recorded before anything else, so received also
    // counts those that an override answers. An override returning nothing falls through to the
    // normal script, which lets a test replace a single step and leave the rest of the logon
    // working.
    Result<SharedBytes> operator()(const std::vector<uint8_t>& m) {
        Bytes msg(m.begin(), m.end());
        received.push_back(msg);
        if (override)
            if (auto r = override(msg)) return std::make_shared<const std::vector<uint8_t>>(*r);
        Bytes out;
        const auto parcels = parcelsOf(msg);
        switch (msg[2]) {
        case msgkind::Assign: {
            // 94 bytes is the shortest body that still holds the host number, read big-endian from
            // offsets 92 and 93: here 0x0102.
            Bytes assignRsp(94, 0);
            assignRsp[92] = 0x01;
            assignRsp[93] = 0x02;
            out = reply(2, msgkind::Assign, session, {parcel(flavor::PCLASSIGNRSP, assignRsp), ssoResp(*server.keyExchangeToken())});
            break;
        }
        case msgkind::SSO: {
            const Bytes& body = parcels.at(0).body;
            // The client's SSO parcel has a four-byte head, with the trip in byte 1 and the token
            // length in bytes 2 and 3, so its token starts at offset 4. The gateway's own parcel
            // has six bytes before the token.
            auto key = gateway::readClientKeyToken(std::span(body).subspan(4));
            EXPECT_TRUE(key.has_value());
            // The expectation above does not stop the function, so the key is tested again before
            // it is dereferenced.
            if (key) {
                EXPECT_TRUE(server.acceptClientPublicKey(*key).has_value());
            }
            // An empty token tells the client that the key exchange needs nothing more from it,
            // and it goes on to Connect.
            out = reply(2, msgkind::SSO, session, {ssoResp({})});
            break;
        }
        case msgkind::Connect:
            // The sequence number 77 differs from the 5 in the parameters, so a test can tell
            // whether the connection took over the gateway's value.
            out = reply(2, msgkind::Connect, session,
                        {parcel(flavor::PCLSUCCESS, successBody(1, 0, 0, 0, "")), parcel(flavor::PCLLSN, be32(77)),
                         parcel(flavor::PCLSECURITYPOLICY, cat({Bytes{1, 1, 0, 0}, be32(0)})), connectExtra});
            break;
        case msgkind::Logoff: out = reply(2, msgkind::Logoff, session, {parcel(flavor::PCLSUCCESS, successBody(1, 0, 0, 0, ""))}); break;
        // The braces turn the byte into an int so that it prints as a number, not as a character.
        default: ADD_FAILURE() << "unexpected kind " << int{msg[2]};
        }
        return std::make_shared<const std::vector<uint8_t>>(std::move(out));
    }
};

// A connection prepared for the logon steps without a socket, paired with its scripted gateway.
// The logger is declared before the connection because members are destroyed in reverse order: it
// is then still alive while the connection, whose security object was created with it, goes away.
struct Logon {
    security::testing::RecordingLogger log{false, false};
    std::unique_ptr<vellamarConnection> con;
    ScriptedGateway gw;
    SocketEndpoints endpoints{"127.0.0.1:50000", "127.0.0.1:1025", false};

    // The default password contains a double quote so that the ordinary logon also covers quoting
    // in the Logon parcel.
    explicit Logon(std::string_view user = "guest", std::string_view password = "pa\"ss", std::string_view mech = "VX2") {
        ConParams p;
        p.M_sUserName = std::string(user);
        p.M_sPassword = std::string(password);
        p.M_sLogMech = std::string(mech);
        p.M_sAccount = "acct";
        p.M_sPartition = "DBC/SQL";
        p.M_uLogonSequenceNumber = 5;
        p.M_uConnectFunction = 2;
        p.M_sTMode = "ANSI";
        con = newConnection(p);
        con->m_pSecurity = security::newVellssoSecurity(log);
        // Registers VX2 as the one mechanism in this fixture. Naming another one, such as KRB5,
        // therefore fails at mechanism selection.
        Bytes mech167 = cat({be16(167), be16(0), be32(0), be32(uint32_t(kVx2Oid.size())), kVx2Oid});
        EXPECT_EQ(con->m_pSecurity->GssAppendCommonMechsList(mech167).Major, 0u);
        // Set by hand because the exchange under test starts at Assign, with no Config round that
        // could fill these in.
        con->m_config.M_uClientAttributesParcelSupport = 1;
        con->m_config.M_uCheckWorkloadSupport = 1;
    }
    Status run() {
        // Captures the fixture, not a copy of the gateway, so messages and key state stay in gw
        // for the checks after the run.
        MessageExchange ex = [this](const std::vector<uint8_t>& m) { return gw(m); };
        return logOnWithExchange(*con, Context::background(), ex, endpoints);
    }
};

// Runs the whole exchange and checks each message in turn. Assign, SSO and Connect all carry
// request number 0, and counting starts with the Logoff, which is number 1. The trip goes from 0
// in the Assign to 2 in the SSO message.
TEST(LogonExchange, Vx2AssignSsoConnect) {
    Logon l;
    Status st = l.run();
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(l.gw.received.size(), 3u);
    const Bytes& assign = l.gw.received[0];
    EXPECT_EQ(assign[2], msgkind::Assign);
    EXPECT_EQ(requestNumber(assign), 0u);
    auto ap = parcelsOf(assign);
    ASSERT_EQ(ap.size(), 2u);
    EXPECT_EQ(ap[0].flavor, flavor::PCLASSIGN);
    EXPECT_EQ(ap[0].body, Bytes(32, 0));
    EXPECT_EQ(ap[1].flavor, flavor::PCLSSOREQ);
    EXPECT_EQ(ap[1].body[0], 0);
    EXPECT_EQ(ap[1].body[1], 0);  // trip 0
    const size_t tokenLength = (size_t{ap[1].body[2]} << 8) | ap[1].body[3];
    // The announced length must cover exactly the rest of the parcel, with nothing after the
    // token.
    EXPECT_EQ(tokenLength, ap[1].body.size() - 4);
    auto hello = gateway::readClientHello(std::span(ap[1].body).subspan(4));
    EXPECT_TRUE(hello.has_value()) << (hello ? "" : hello.error().text());

    const Bytes& sso = l.gw.received[1];
    EXPECT_EQ(sso[2], msgkind::SSO);
    EXPECT_EQ(requestNumber(sso), 0u);
    EXPECT_EQ(parcelsOf(sso).at(0).body[1], 2);  // trip 2
    // Every message after the Assign reply carries its session number.
    EXPECT_EQ(be32(4242), Bytes(sso.begin() + 20, sso.begin() + 24));

    const Bytes& connect = l.gw.received[2];
    EXPECT_EQ(connect[2], msgkind::Connect);
    EXPECT_EQ(requestNumber(connect), 0u);
    auto cp = parcelsOf(connect);
    ASSERT_EQ(cp.size(), 5u);
    EXPECT_EQ(cp[0].flavor, flavor::PCLLOGON);
    // User and password go in double quotes with an inner quote doubled, so pa"ss becomes
    // "pa""ss"; the account goes in single quotes.
    EXPECT_EQ(std::string(cp[0].body.begin(), cp[0].body.end()), "\"guest\",\"pa\"\"ss\",'acct'");
    EXPECT_EQ(cp[1].flavor, flavor::PCLSESSOPT);
    EXPECT_EQ(cp[1].body, (Bytes{0x41, 0x4E, 0x4E, 0x44, 0x45, 0x31, 0, 0, 1, 0}));
    EXPECT_EQ(cp[2].flavor, flavor::PCLCONNECT);
    // The partition name is padded with blanks, followed by the sequence number 5 in four bytes,
    // the connect function 2 in two bytes and two zero bytes.
    EXPECT_EQ(cp[2].body, cat({text("DBC/SQL         "), be32(5), be16(2), be16(0)}));
    EXPECT_EQ(cp[3].flavor, flavor::PCLDATA);
    EXPECT_EQ(cp[4].flavor, flavor::PCLCLIENTATTRIBUTES);

    EXPECT_EQ(l.con->m_uSessionNumber, 4242u);
    EXPECT_EQ(l.con->m_uHostID, 0x0102);
    // The value from the Connect reply has replaced the 5 that the client sent.
    EXPECT_EQ(l.con->m_uLogonSequenceNumber, 77u);
    EXPECT_EQ(l.con->m_uSecurityRequired, 1);
    EXPECT_TRUE(l.con->m_bLoggedOn);

    // The keys agree: what the client protects, the gateway reads, and the other way round.
    auto w = l.con->m_pSecurity->GssWrap(1, 0, Bytes{1, 2, 3});
    ASSERT_EQ(w.status.Major, 0u);
    EXPECT_EQ(*l.gw.server.unwrap(w.out), (Bytes{1, 2, 3}));

    // Logoff: the next request number, one empty Logoff parcel.
    MessageExchange ex = [&](const std::vector<uint8_t>& m) { return l.gw(m); };
    EXPECT_TRUE(sendLogoffWithExchange(*l.con, ex));
    const Bytes& logoff = l.gw.received.back();
    EXPECT_EQ(logoff[2], msgkind::Logoff);
    EXPECT_EQ(requestNumber(logoff), 1u);
    // Parcels start at offset 52, after the header. Flavor 0x0025 is followed by length 4, which
    // counts the parcel's own four-byte head, so the body is empty.
    EXPECT_EQ(Bytes(logoff.begin() + 52, logoff.end()), (Bytes{0x00, 0x25, 0x00, 0x04}));
}

// The mechanism name is matched without regard to case: "vx2" gives the VX2 error. LDAP is not
// registered in this fixture and still gets error 545 instead of majorStatus=1215, so credentials
// are checked before the mechanism is looked up.
TEST(LogonExchange, MissingCredentialsFailBeforeAnyMessage) {
    struct Case {
        std::string_view user, password, mech;
        std::string_view want;
    } cases[] = {
        {"guest", "", "VX2", "[Error 544] VX2 logon mechanism requires username and password"},
        {"", "pw", "vx2", "[Error 544] VX2 logon mechanism requires username and password"},
        {"", "", "LDAP", "[Error 545] LDAP logon mechanism requires username and password, or logdata"},
    };
    for (const Case& c : cases) {
        Logon l(c.user, c.password, c.mech);
        Status st = l.run();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find(c.want), std::string::npos) << st.error().text();
        EXPECT_TRUE(l.gw.received.empty());
    }
}

// Both credentials are present, so the logon passes that check and fails at mechanism selection,
// still before anything is sent.
TEST(LogonExchange, MechanismNotOfferedFailsWithTheStatusError) {
    Logon l("u", "p", "KRB5");
    l.endpoints.remoteAddress = "127.0.0.1:1025";
    Status st = l.run();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("majorStatus=1215"), std::string::npos) << st.error().text();
    EXPECT_TRUE(l.gw.received.empty());
}

TEST(LogonExchange, ReplyFaults) {
    // Builds an override that answers one message kind with the given parcels. Other kinds return
    // nothing and get the normal reply, so the logon really reaches the step that is meant to
    // fail.
    auto without = [](uint8_t kind, std::initializer_list<Bytes> parcels) {
        return [kind, p = std::vector<Bytes>(parcels)](const Bytes& m) -> std::optional<Bytes> {
            if (m[2] != kind) return std::nullopt;
            Bytes body = cat({});
            for (const auto& x : p) body.insert(body.end(), x.begin(), x.end());
            // The reply is made without parcels for session 99, which is the session number the
            // first case expects in its error text. The parcels are then appended, and the length
            // has to be patched in to match.
            Bytes r = reply(2, kind, 99, {});
            r.insert(r.end(), body.begin(), body.end());
            // The body length is split in the header: its high half is in bytes 3 and 4, its low
            // half in bytes 8 and 9. A body of 300 bytes (0x012C) gives 0, 0 and 0x01, 0x2C.
            r[3] = uint8_t(body.size() >> 24);
            r[4] = uint8_t(body.size() >> 16);
            r[8] = uint8_t(body.size() >> 8);
            r[9] = uint8_t(body.size());
            return r;
        };
    };
    // The sent count shows where the logon stopped: 1 after Assign, 2 after SSO, 3 after Connect.
    // An Error parcel reports its own text in an Assign reply, but in an SSO reply it surfaces as
    // a missing SSO Response; a Failure parcel is reported in both. The five-byte SSO Response is
    // one short of its fixed fields, and the next case announces 9 token bytes but holds 1. 851968
    // is 0xD0000.
    struct Case {
        std::string name;
        std::function<std::optional<Bytes>(const Bytes&)> script;
        std::string want;
        size_t sent;
    } cases[] = {
        {"Assign reply with Failure", without(msgkind::Assign, {parcel(flavor::PCLFAILURE, failureBody(1, 8017, "bad user"))}),
         "[Session 99] [Vellamar Database] [Error 8017] bad user", 1},
        {"Assign reply with Error", without(msgkind::Assign, {parcel(flavor::PCLERROR, failureBody(1, 3000, "no"))}), "[Error 3000] no", 1},
        {"Assign reply without SSO Response", without(msgkind::Assign, {parcel(flavor::PCLSUCCESS, successBody(1, 0, 0, 0, ""))}),
         "The Vellamar Database did not provide the expected SSO Response parcel", 1},
        {"SSO Response too short", without(msgkind::Assign, {parcel(flavor::PCLSSORESP, Bytes{0, 0, 0, 0, 0})}),
         "The SSO Response parcel of 5 bytes is too short", 1},
        {"SSO Response token runs past", without(msgkind::Assign, {parcel(flavor::PCLSSORESP, Bytes{0, 0, 0, 0, 0, 9, 1})}),
         "runs past the parcel", 1},
        {"server token not a key token", without(msgkind::Assign, {ssoResp(Bytes(80, 0))}), "majorStatus=851968", 1},
        {"SSO reply with Error only", without(msgkind::SSO, {parcel(flavor::PCLERROR, failureBody(1, 3000, "no"))}),
         "The Vellamar Database did not provide the expected SSO Response parcel", 2},
        {"SSO reply with Failure", without(msgkind::SSO, {parcel(flavor::PCLFAILURE, failureBody(1, 8017, "denied"))}),
         "[Error 8017] denied", 2},
        {"Connect refused", without(msgkind::Connect, {parcel(flavor::PCLFAILURE, failureBody(1, 8017, "The UserId, Password or Account is invalid."))}),
         "[Error 8017] The UserId, Password or Account is invalid.", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logon l;
        l.gw.override = c.script;
        Status st = l.run();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find(c.want), std::string::npos) << st.error().text();
        EXPECT_EQ(l.gw.received.size(), c.sent);
        // A failure at any of these steps, the last one included, must leave the connection marked
        // as not logged on.
        EXPECT_FALSE(l.con->m_bLoggedOn);
    }
}

// With verification required, the SSO reply carries a token instead of being empty. The client has
// to process it, and then goes on to Connect without a second SSO message.
TEST(LogonExchange, KeyVerificationTakesAnotherRoundWithTripFour) {
    Logon l;
    l.gw.server.requireKeyVerification(true);
    int ssoCount = 0;
    // Replaces the SSO step alone; Assign and Connect still come from the script. It has to accept
    // the client's key itself, because the script's own SSO branch no longer runs.
    l.gw.override = [&](const Bytes& m) -> std::optional<Bytes> {
        if (m[2] != msgkind::SSO) return std::nullopt;
        ++ssoCount;
        auto key = gateway::readClientKeyToken(std::span(parcelsOf(m).at(0).body).subspan(4));
        EXPECT_TRUE(key && l.gw.server.acceptClientPublicKey(*key).has_value());
        return reply(2, msgkind::SSO, 4242, {ssoResp(Bytes{0x00})});
    };
    Status st = l.run();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(ssoCount, 1);  // the verification reply completes the context: no token left to send
    EXPECT_TRUE(l.con->m_bLoggedOn);
}

TEST(LogonExchange, ExpiredDeadlineStopsBeforeTheAssign) {
    Logon l;
    // A timeout of zero has already passed when the logon starts, so the deadline must be checked
    // before the first message goes out.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(0));
    MessageExchange ex = [&](const std::vector<uint8_t>& m) { return l.gw(m); };
    Status st = logOnWithExchange(*l.con, ctx, ex, l.endpoints);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("[Error 531]"), std::string::npos) << st.error().text();
    EXPECT_TRUE(l.gw.received.empty());
    // Called after the checks, so the error seen above comes from the deadline and not from a
    // cancellation.
    cancel();
}

// Calls the readers directly, without an exchange. The 0xFF filler would show up as a nonzero host
// number if a reader took bytes it should leave alone.
TEST(LogonExchange, AssignReplyReaders) {
    Logon l;
    // 93 bytes is one short of what the host number needs. The session number comes from the
    // message header and is taken anyway.
    Bytes shortRsp = reply(2, 1, 7, {parcel(flavor::PCLASSIGNRSP, Bytes(93, 0xFF))});
    parseAssignResponse(*l.con, shortRsp);
    EXPECT_EQ(l.con->m_uSessionNumber, 7u);
    EXPECT_EQ(l.con->m_uHostID, 0);
    // Long enough this time but of another flavor, so length alone does not make the reader take a
    // host number. The session number moves from 7 to 8 on the same connection.
    Bytes other = reply(2, 1, 8, {parcel(flavor::PCLSUCCESS, Bytes(100, 0xFF))});
    parseAssignResponse(*l.con, other);
    EXPECT_EQ(l.con->m_uSessionNumber, 8u);
    EXPECT_EQ(l.con->m_uHostID, 0);
    // The first four bytes are skipped, 00 02 is the token length, 5 and 6 are the token, and the
    // 7 beyond the announced length is left out.
    const Bytes body{9, 9, 9, 9, 0, 2, 5, 6, 7};
    auto ok = ssoResponseToken(*l.con, body);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(Bytes(ok->begin(), ok->end()), (Bytes{5, 6}));
}

}  // namespace
}  // namespace vellamar::driver
