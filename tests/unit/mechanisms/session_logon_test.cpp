// LDAP and JWT logons driven the way the connection drives them: through the security session,
// from user name, password and logon data to an established context, against the emulator.
#include <gtest/gtest.h>

#include "security/core/vellsso_security.hpp"
#include "support.hpp"
#include "testing/gateway/ldap_jwt_server.hpp"

namespace vellamar::security {
namespace {

using testing::hex;
using testing::RecordingLogger;
using namespace std::chrono_literals;

// The gateway's mechanism parcel offering one mechanism.
Bytes offering(std::string_view mech) {
    auto oid = encodeObjectIdentifierBody(findMechanism(mech)->mechOid);
    Bytes b;
    ByteWriter w(b);
    w.u16(167);
    // The length is not known yet and is written over at offset 2 below, once the identifier is in
    // place. It counts the whole parcel: 12 bytes of fields plus the identifier, so a 9-byte
    // identifier gives 21.
    w.u16(0);
    w.u32(0);
    w.u32(static_cast<uint32_t>(oid->size()));
    w.bytes(*oid);
    w.putU16At(2, static_cast<uint16_t>(b.size()));
    return b;
}

struct Session {
    // Declared ahead of the security object, which is constructed from it and so needs it
    // initialised first.
    RecordingLogger log{true, true};
    vellssoSecurity sec{log};

    Session(std::string_view mech, std::string_view logdata) {
        EXPECT_EQ(sec.GssAppendCommonMechsList(offering(mech)).Major, 0u);
        EXPECT_EQ(sec.GssSetUserMechInfo(mech, logdata).Major, 0u);
    }
};

TEST(SessionLogon, LdapPasswordsWithEscapedCharactersReachTheDirectoryIntact) {
    // Raw passwords with characters that logon data treats as separators or escapes. The server is
    // given the same raw text, so its acceptLogon succeeds only if whatever encoding lies between
    // leaves them unchanged.
    const std::string passwords[] = {"plain", "a@b/c\\d", "with\ttab\nand\bbs", "@@", "ends\\"};
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        Session s("LDAP", "");
        gateway::LdapServer server(0x1D, testing::emulatorQops(), {{"alice", {password, ""}}});
        ASSERT_EQ(s.sec.GssInit("", "alice", password).status.Major, 0u);
        auto leg1 = s.sec.GssCall({});
        // Major 1 means that the client has a token to send and expects an answer, 0 that its
        // context is established. LDAP takes three client calls: the opening token, the logon in
        // answer to the server's key, and the server's properties, which call for no further
        // token.
        ASSERT_EQ(leg1.status.Major, 1u) << formatVxgssStatusErrOnly(leg1.status);
        auto key = server.acceptInit(leg1.out);
        ASSERT_TRUE(key.has_value()) << key.error().text();
        auto leg2 = s.sec.GssCall(*key);
        ASSERT_EQ(leg2.status.Major, 1u) << formatVxgssStatusErrOnly(leg2.status);
        auto props = server.acceptLogon(leg2.out);
        ASSERT_TRUE(props.has_value()) << props.error().text();
        auto leg3 = s.sec.GssCall(*props);
        ASSERT_EQ(leg3.status.Major, 0u) << formatVxgssStatusErrOnly(leg3.status);
        EXPECT_TRUE(leg3.out.empty());
        // A password as short as "@@" could turn up in the log by chance, so only the longer ones
        // are searched for.
        if (password.size() > 3) {
            EXPECT_FALSE(s.log.contains(password)) << s.log.all();
        }
    }
}

TEST(SessionLogon, LdapLogonDataAloneCarriesTheCredentials) {
    Session s("LDAP", "bob@CORP@@hunter2");
    // The entry holds the password first and the realm second, matching what the logon data splits
    // into: bob, CORP and hunter2. GssInit gets empty strings, so the credentials can come from
    // nowhere else.
    gateway::LdapServer server(0x1D, testing::emulatorQops(), {{"bob", {"hunter2", "CORP"}}});
    ASSERT_EQ(s.sec.GssInit("", "", "").status.Major, 0u);
    auto key = server.acceptInit(s.sec.GssCall({}).out);
    ASSERT_TRUE(key.has_value());
    auto props = server.acceptLogon(s.sec.GssCall(*key).out);
    ASSERT_TRUE(props.has_value()) << props.error().text();
    EXPECT_EQ(s.sec.GssCall(*props).status.Major, 0u);
    EXPECT_FALSE(s.log.contains("hunter2")) << s.log.all();
}

TEST(SessionLogon, JwtFromLogonData) {
    const std::string jwt = gateway::makeTestJwt("carol", std::chrono::system_clock::now() + 1h);
    Session s("JWT", "token=" + jwt);
    gateway::JwtServer server(0x15, testing::emulatorQops());
    ASSERT_EQ(s.sec.GssInit("", "", "").status.Major, 0u);
    auto leg1 = s.sec.GssCall({});
    ASSERT_EQ(leg1.status.Major, 1u) << formatVxgssStatusErrOnly(leg1.status);
    auto info = server.acceptClientInfo(leg1.out);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    auto leg2 = s.sec.GssCall(*info);
    // Unlike LDAP, the JWT client is done on its second call and still hands out a token, which
    // the server must get before it can tell the subject.
    ASSERT_EQ(leg2.status.Major, 0u) << formatVxgssStatusErrOnly(leg2.status);
    auto subject = server.acceptEncryptedJwt(leg2.out);
    ASSERT_TRUE(subject.has_value()) << subject.error().text();
    EXPECT_EQ(*subject, "carol");

    auto wrapped = s.sec.GssWrap(1, 0, asBytes("Connect"));
    ASSERT_EQ(wrapped.status.Major, 0u);
    EXPECT_EQ(asText(*server.protection().unwrap(wrapped.out)), "Connect");
    // The part after the last dot is the signature, without which the rest of the token proves
    // nothing.
    EXPECT_FALSE(s.log.contains(jwt.substr(jwt.rfind('.') + 1))) << s.log.all();
}

}  // namespace
}  // namespace vellamar::security

namespace vellamar::security {
namespace {

// The emulator's logon handling picks the server half from the client's first token and feeds
// it every further token.
TEST(EmulatorLogon, PicksTheMechanismFromTheFirstTokenAndRunsIt) {
    gateway::LdapJwtSettings settings;
    {
        Session s("LDAP", "");
        ASSERT_EQ(s.sec.GssInit("", "ldapuser", "ldap-pa$$word").status.Major, 0u);
        auto first = s.sec.GssCall({});
        auto server = gateway::makeMechanismLogon(first.out, settings);
        ASSERT_NE(server, nullptr);
        auto reply = server->step(first.out);
        // Four rounds cap an exchange that does not converge. The loop leaves the server's last
        // reply in hand, which the LDAP client still has to process below before its own context
        // is complete.
        for (int round = 0; round < 4 && reply && !server->established(); ++round) reply = server->step(s.sec.GssCall(*reply).out);
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        ASSERT_TRUE(server->established());
        EXPECT_EQ(s.sec.GssCall(*reply).status.Major, 0u);
        EXPECT_EQ(server->user(), "ldapuser");
    }
    {
        Session s("JWT", "token=" + gateway::makeTestJwt("dave", std::chrono::system_clock::now() + 1h));
        ASSERT_EQ(s.sec.GssInit("", "", "").status.Major, 0u);
        auto first = s.sec.GssCall({});
        auto server = gateway::makeMechanismLogon(first.out, settings);
        ASSERT_NE(server, nullptr);
        auto info = server->step(first.out);
        ASSERT_TRUE(info.has_value());
        auto leg2 = s.sec.GssCall(*info);
        EXPECT_EQ(leg2.status.Major, 0u);
        auto last = server->step(leg2.out);
        ASSERT_TRUE(last.has_value()) << last.error().text();
        EXPECT_TRUE(last->empty());
        EXPECT_TRUE(server->established());
        EXPECT_EQ(server->user(), "dave");
    }
    {
        Session s("VX2", "");
        ASSERT_EQ(s.sec.GssInit("", "u", "p").status.Major, 0u);
        // VX2 is neither LDAP nor JWT, so no server half is made and there is nothing to step.
        EXPECT_EQ(gateway::makeMechanismLogon(s.sec.GssCall({}).out, settings), nullptr);
    }
}

}  // namespace
}  // namespace vellamar::security

namespace vellamar::security {
namespace {

TEST(EmulatorLogon, SessionHookKeepsTheLogonAndSetsProtectionOnceEstablished) {
    Session s("JWT", "token=" + gateway::makeTestJwt("erin", std::chrono::system_clock::now() + 1h));
    ASSERT_EQ(s.sec.GssInit("", "", "").status.Major, 0u);
    // This is the emulator's session type, not the client-side struct above. It keeps the logon
    // from one step to the next.
    gateway::Session gw;
    auto info = gateway::stepLdapJwtLogon(gw, s.sec.GssCall({}).out);
    // The outer result says whether the token belonged to one of these mechanisms, the inner one
    // whether the step succeeded. A foreign token gives no outer value, as at the end of this
    // test; a refused logon gives an outer value holding an error.
    ASSERT_TRUE(info.has_value() && info->has_value());
    EXPECT_FALSE(gw.wrap);
    auto last = gateway::stepLdapJwtLogon(gw, s.sec.GssCall(**info).out);
    ASSERT_TRUE(last.has_value() && last->has_value()) << (last && !*last ? (*last).error().text() : "");
    ASSERT_TRUE(gw.unwrap && gw.wrap);
    EXPECT_EQ(gateway::ldapJwtLogonOf(gw)->user(), "erin");

    auto connect = s.sec.GssWrap(1, 0, asBytes("Connect"));
    EXPECT_EQ(asText(*gw.unwrap(connect.out)), "Connect");
    auto reply = gw.wrap(true, asBytes("Success"));
    EXPECT_EQ(asText(s.sec.GssUnwrap(*reply).out), "Success");

    gateway::Session other;
    EXPECT_FALSE(gateway::stepLdapJwtLogon(other, hex("0101010000000086000000150000000000")).has_value());
    EXPECT_EQ(gateway::ldapJwtLogonOf(other), nullptr);
}

TEST(EmulatorLogon, RefusalIsTheResult) {
    Session s("LDAP", "ldapuser@@wrong");
    ASSERT_EQ(s.sec.GssInit("", "", "").status.Major, 0u);
    gateway::Session gw;
    auto key = gateway::stepLdapJwtLogon(gw, s.sec.GssCall({}).out);
    ASSERT_TRUE(key && *key);
    auto refused = gateway::stepLdapJwtLogon(gw, s.sec.GssCall(**key).out);
    // The logon fails on its password, yet the outer value is present because the token was
    // handled. Protection stays unset, as the context was not established.
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().text(), "LDAP directory refused the logon of user ldapuser");
    EXPECT_FALSE(gw.wrap);
}

}  // namespace
}  // namespace vellamar::security
