// The LDAP mechanism's three legs, against the emulator's independent gateway half and against
// hand-made gateway tokens.
#include <gtest/gtest.h>

#include "support.hpp"
#include "testing/gateway/ldap_jwt_server.hpp"

namespace vellamar::security {
namespace {

using gateway::LdapServer;
using testing::hex;
using testing::RecordingLogger;

// Takes ldapSecContext through its three legs against an LdapServer, and feeds damaged tokens to
// the legs that read one. The client sends its capabilities and cipher suites, receives the
// gateway's key, sends its own key with the protected logon string, and finally reads the user
// properties. LdapLogon pairs one context with one server; toLogonSent stops after leg 2, at
// completionStatus 4, so a test can inspect the logon token or supply its own properties token. A
// failed leg must leave completionStatus as it was, 1 or 4. The splitting of property frames is
// also tested by itself.
constexpr uint32_t kGatewayCaps = 0x1D;
// Two layers of escaping meet here: the C++ literal's four backslashes are two in the logon
// string, and the logon syntax turns those two into one. A double @ separates the name from the
// password.
constexpr std::string_view kGoodLogon = "\"alice@@s3cr\\\\et\"";  // password s3cr\et, escaped

LdapServer directory(uint32_t caps = kGatewayCaps) {
    // Each user maps to a password and a realm. Alice has no realm, while bob must log on as
    // bob@CORP.
    return LdapServer(caps, testing::emulatorQops(), {{"alice", {"s3cr\\et", ""}}, {"bob", {"hunter2", "CORP"}}});
}

struct LdapLogon {
    RecordingLogger log;
    // The context is made with the logger, and members are initialised in declaration order, so
    // log must come first.
    std::unique_ptr<ldapSecContext> ctx = testing::makeContext<ldapSecContext>(log, "ldap");
    LdapServer server;

    // caps are the capabilities the gateway announces; the client's own stay the same whatever is
    // passed.
    explicit LdapLogon(uint32_t caps = kGatewayCaps, std::string_view logon = kGoodLogon) : server(directory(caps)) {
        EXPECT_EQ(ctx->gsspAcquireCred("LDAP", 1, logon).status.Major, 0u);
    }
    // Legs 1 and 2; returns the key-and-logon token.
    Bytes toLogonSent() {
        auto leg1 = ctx->gsspInitSecContext("", {});
        EXPECT_EQ(leg1.status.Major, 1u);
        // Only the first token asks for a trailer; the one from leg 2 goes to the gateway as it
        // is.
        auto key = server.acceptInit(testing::withTrailer(*ctx, leg1.output));
        EXPECT_TRUE(key.has_value());
        auto leg2 = ctx->gsspInitSecContext("", *key);
        EXPECT_EQ(leg2.status.Major, 1u) << formatVxgssStatusErrOnly(leg2.status);
        return leg2.output;
    }
};

TEST(Ldap, EstablishesAgainstTheDirectoryAndProtectsLaterMessages) {
    LdapLogon l;
    // Leg 1 has nothing to read from the gateway, so the bytes ffff must be ignored.
    auto leg1 = l.ctx->gsspInitSecContext("ignored", hex("ffff"));
    ASSERT_EQ(leg1.status.Major, 1u);
    EXPECT_EQ(leg1.status.Minor, 0x230001F4u);
    EXPECT_EQ(leg1.retFlags, 0x3Eu);
    EXPECT_EQ(leg1.lifetime, 0xFFFFFFFFu);
    EXPECT_TRUE(leg1.needTrailer);
    ASSERT_EQ(leg1.output.size(), 150u);
    // The 16-byte head holds the body length big-endian at offset 4: 0x86 is 134, the 150 bytes
    // less the head. The capabilities 0x1D follow at offset 8, also big-endian.
    EXPECT_EQ(hexText(std::span(leg1.output).first(16)), "0101010000000086000000"
                                                         "1d00000000");
    EXPECT_EQ(hexText(std::span(leg1.output).subspan(16, 4)), "14000000");
    // The 70-byte suites parcel fills the token from offset 80 to its end, 150.
    EXPECT_EQ(Bytes(leg1.output.begin() + 80, leg1.output.end()), composeCipherSuites());

    auto key = l.server.acceptInit(testing::withTrailer(*l.ctx, leg1.output));
    ASSERT_TRUE(key.has_value()) << key.error().text();
    auto leg2 = l.ctx->gsspInitSecContext("", *key);
    ASSERT_EQ(leg2.status.Major, 1u) << formatVxgssStatusErrOnly(leg2.status);
    EXPECT_EQ(leg2.status.Minor, 0x230001F4u);
    // The flags grow with the legs: 0x3E after the first, 0xBE once the keys exist, and 0x1BE when
    // the logon is complete.
    EXPECT_EQ(leg2.retFlags, 0xBEu);
    EXPECT_FALSE(leg2.needTrailer);
    EXPECT_EQ(hexText(std::span(leg2.output).first(4)), "03050200");
    EXPECT_EQ(leg2.output[12], 0);  // no delegation
    EXPECT_EQ(l.ctx->completionStatus, 4);
    // The keys are in place after leg 2, but the context does not count as established until the
    // user properties have been read.
    EXPECT_FALSE(l.ctx->gsspIsEstablished());

    auto props = l.server.acceptLogon(leg2.output);
    ASSERT_TRUE(props.has_value()) << props.error().text();
    EXPECT_EQ(l.server.user(), "alice");
    auto leg3 = l.ctx->gsspInitSecContext("", *props);
    ASSERT_EQ(leg3.status.Major, 0u) << formatVxgssStatusErrOnly(leg3.status);
    EXPECT_EQ(leg3.status.Minor, 0x230001F4u);
    EXPECT_EQ(leg3.retFlags, 0x1BEu);
    EXPECT_TRUE(leg3.output.empty());
    EXPECT_TRUE(l.ctx->gsspIsEstablished());
    ASSERT_EQ(l.ctx->userProperties.size(), 1u);
    // The fields are type, frame length, name length and name. The frame is 12 bytes long: 6 for
    // the three numbers, 5 for "alice" and 1 of padding.
    EXPECT_EQ(l.ctx->userProperties[0], (ldapProperty{1, 12, 5, "alice"}));

    // The logon string was the first protected message, so the Connect message goes out as the second.
    auto wrapped = l.ctx->gsspWrap(1, 0, asBytes("Connect"));
    ASSERT_EQ(wrapped.status.Major, 0u) << formatVxgssStatusErrOnly(wrapped.status);
    EXPECT_EQ(wrapped.status.Minor, 0x230001F4u);
    EXPECT_EQ(l.server.protection().receiveSequence(), 2u);
    auto seen = l.server.protection().unwrap(wrapped.token);
    ASSERT_TRUE(seen.has_value()) << seen.error().text();
    EXPECT_EQ(asText(*seen), "Connect");
    auto reply = l.server.protection().wrap(true, 1, asBytes("Success"));
    ASSERT_TRUE(reply.has_value());
    auto opened = l.ctx->gsspUnwrap(*reply);
    ASSERT_EQ(opened.status.Major, 0u) << formatVxgssStatusErrOnly(opened.status);
    EXPECT_EQ(asText(opened.message), "Success");

    // After the logon is complete the input is no longer read: a lone 00 would be a malformed
    // token in an earlier leg.
    auto again = l.ctx->gsspInitSecContext("", hex("00"));
    EXPECT_EQ(again.status.Major, 0u);
    EXPECT_EQ(again.retFlags, 0x1BEu);
    EXPECT_TRUE(again.output.empty());
}

TEST(Ldap, NeitherPasswordNorLogonStringReachesTheLog) {
    // Here the logon string has the form user@realm@@password, so the log is searched for the
    // password and for the name with its realm.
    LdapLogon l(kGatewayCaps, "\"bob@CORP@@hunter2\"");
    auto props = l.server.acceptLogon(l.toLogonSent());
    ASSERT_TRUE(props.has_value()) << props.error().text();
    ASSERT_EQ(l.ctx->gsspInitSecContext("", *props).status.Major, 0u);
    EXPECT_FALSE(l.log.contains("hunter2")) << l.log.all();
    EXPECT_FALSE(l.log.contains("bob@CORP")) << l.log.all();
    EXPECT_TRUE(l.log.contains("TRACE > enter gsspAcquireCred for LDAP ldapSecContext: 0x")) << l.log.all();
    EXPECT_TRUE(l.log.contains("TRACE < leave gsspInitSecContext ldapSecContext: 0x")) << l.log.all();
    EXPECT_TRUE(l.log.contains("DEBUG gsspInitSecContext peerCapabilities 1d")) << l.log.all();
}

TEST(Ldap, WrongPasswordOrRealmIsRefusedByTheDirectory) {
    // The rows are a wrong password, the right password under the wrong realm, and an unknown
    // user. All three get the same refusal text.
    for (std::string_view logon : {"\"alice@@wrong\"", "\"bob@OTHER@@hunter2\"", "\"carol@@x\""}) {
        LdapLogon l(kGatewayCaps, logon);
        // The client completes leg 2 in every row, since it cannot tell a bad logon; the directory
        // finds it when the logon string is opened.
        auto props = l.server.acceptLogon(l.toLogonSent());
        ASSERT_FALSE(props.has_value()) << logon;
        EXPECT_NE(props.error().text().find("LDAP directory refused the logon of user"), std::string::npos);
        // The refusal must not repeat the password; this has effect in the first row, where the
        // password is "wrong".
        EXPECT_EQ(props.error().text().find("wrong"), std::string::npos);
        EXPECT_FALSE(l.ctx->gsspIsEstablished());
    }
}

TEST(Ldap, LogonDataAfterTheNameTravelsInTheLogonString) {
    LdapLogon l(kGatewayCaps, "\"alice@@s3cr\\\\et\" profile=p1");
    EXPECT_TRUE(l.server.acceptLogon(l.toLogonSent()).has_value());
}

TEST(Ldap, WithoutSequenceNumbersTheLogonHeaderIsVersionOne) {
    // 0x1C is the usual 0x1D without bit 0x01. Losing that bit changes the start of the logon
    // token from 03 05 to 01 02.
    LdapLogon l(0x1C);
    Bytes token = l.toLogonSent();
    EXPECT_EQ(hexText(std::span(token).first(4)), "01020200");
}

TEST(Ldap, DelegationSetsTheHeaderFlag) {
    LdapLogon l;
    // The flag must be set before leg 2 builds the header. It shows up in byte 12, which is 0
    // without delegation.
    l.ctx->deleg = true;
    Bytes token = l.toLogonSent();
    EXPECT_EQ(token[12], 0x10);
}

TEST(Ldap, GatewayWithoutRequiredCapabilitiesIsRefusedAndTheLegCanBeRetried) {
    struct {
        uint32_t caps;
        const char* debugLine;
    } cases[] = {{0x15, "DEBUG gsspInitSecContext does not support 6 token exchange!"},
                 {0x19, "DEBUG gsspInitSecContext legacy Qops are not supported!"}};
    for (const auto& c : cases) {
        LdapLogon l;
        auto leg1 = l.ctx->gsspInitSecContext("", {});
        LdapServer lacking = directory(c.caps);
        auto key = lacking.acceptInit(testing::withTrailer(*l.ctx, leg1.output));
        // The lacking gateway still answers with a key, so the refusal that follows is the
        // client's own decision.
        ASSERT_TRUE(key.has_value());
        auto leg2 = l.ctx->gsspInitSecContext("", *key);
        EXPECT_EQ(leg2.status.Major, 0xD0000u) << c.caps;
        EXPECT_EQ(leg2.status.Minor, 0xE300022Eu) << c.caps;
        EXPECT_TRUE(leg2.status.Err.has_value());
        EXPECT_TRUE(l.log.contains(c.debugLine)) << l.log.all();
        EXPECT_EQ(l.ctx->completionStatus, 1);
        // The state stayed: a good key token still completes the leg.
        auto good = l.server.acceptInit(testing::withTrailer(*l.ctx, leg1.output));
        // The good gateway gets the very same first token, so leg 2 can succeed only if the client
        // kept the key material of leg 1.
        EXPECT_EQ(l.ctx->gsspInitSecContext("", *good).status.Major, 1u);
    }
}

TEST(Ldap, MalformedKeyTokensFailWithTheLegsMinor) {
    LdapLogon l;
    auto leg1 = l.ctx->gsspInitSecContext("", {});
    auto key = l.server.acceptInit(testing::withTrailer(*l.ctx, leg1.output));
    ASSERT_TRUE(key.has_value());
    Bytes cut(key->begin(), key->begin() + 200);
    Bytes badType = *key;
    badType[1] = 3;
    // All four tokens go to one context in turn: empty, cut at 40 bytes, cut at 200, and whole but
    // with its second byte changed. Each failure must leave the context ready for the next.
    for (const Bytes& token : {Bytes{}, Bytes(key->begin(), key->begin() + 40), cut, badType}) {
        auto r = l.ctx->gsspInitSecContext("", token);
        EXPECT_EQ(r.status.Major, 0xD0000u);
        EXPECT_EQ(r.status.Minor, 0xE300022Eu);
        EXPECT_EQ(l.ctx->completionStatus, 1);
    }
}

TEST(Ldap, UserPropertiesTokenChecks) {
    struct {
        const char* name;
        Bytes token;
        // The minor separates two layers. 0xE300022E means the token's 16-byte head or its body
        // length was wrong; 0 means the head passed and the frame parser failed. In the last row
        // the body is 8 bytes, as announced, but its frame claims 7 where 6 + 2 are needed.
        uint32_t minor;
    } cases[] = {
        {"empty", {}, 0xE300022E},
        {"head cut short", hex("0306000000000000"), 0xE300022E},
        {"length one less than the body", hex("03060000 00000005 0000000000000000 000100060000 00"), 0xE300022E},
        {"length one more than the body", hex("03060000 00000007 0000000000000000 000100060000"), 0xE300022E},
        {"head alone, length 0: the frame parser finds nothing", hex("03060000 00000000 0000000000000000"), 0},
        {"frame shorter than its name", hex("03060000 00000008 0000000000000000 00010007 0002 6162"), 0},
    };
    for (const auto& c : cases) {
        LdapLogon l;
        // Every row needs its own context at completionStatus 4, the state in which the next input
        // is read as user properties.
        l.toLogonSent();
        auto r = l.ctx->gsspInitSecContext("", c.token);
        EXPECT_EQ(r.status.Major, 0xD0000u) << c.name;
        EXPECT_EQ(r.status.Minor, c.minor) << c.name;
        EXPECT_TRUE(r.status.Err.has_value()) << c.name;
        EXPECT_EQ(l.ctx->completionStatus, 4) << c.name;
        EXPECT_FALSE(l.ctx->gsspIsEstablished()) << c.name;
    }
}

TEST(Ldap, PropertyFrames) {
    RecordingLogger log;
    // Padding is the frame length less 6 and the name length: 12 - 6 - 4 = 2 bytes in the first
    // frame, 6 - 6 - 0 = none in the second. The parser must skip it to find the second frame.
    auto two = ldapIntNormalizeProps(log, hex("0001 000c 0004 6e616d65 0000  0002 0006 0000"));
    ASSERT_EQ(two.status.Major, 0u);
    ASSERT_EQ(two.properties.size(), 2u);
    EXPECT_EQ(two.properties[0], (ldapProperty{1, 12, 4, "name"}));
    EXPECT_EQ(two.properties[1], (ldapProperty{2, 6, 0, ""}));
    EXPECT_EQ(log.lines.front(), "TRACE > enter ldapIntNormalizeProps");

    struct {
        const char* name;
        Bytes frames;
        // Properties read before the failure are still returned. In the "padding cut" row the
        // first frame is complete and kept, while the second has one of its two padding bytes.
        size_t kept;
        // All failures share the minor 0, so the debug line is what shows how far the parser got.
        // A frame length of 8 with a 4-byte name would leave -2 bytes of padding, and is therefore
        // reported as a padding error.
        const char* debugLine;
    } bad[] = {
        {"empty", {}, 0, "ldapIntNormalizeProps: empty aby provided"},
        {"head cut", hex("0001 0006 00"), 0, "Error with reading header of ldap property"},
        {"name cut", hex("0001 000c 0004 6e61"), 0, "Error with reading userName of ldap property"},
        {"padding cut", hex("0001 0006 0000  0002 000c 0004 6e616d65 00"), 1, "Error with processing padding of ldap property"},
        {"frame length below its content", hex("0001 0008 0004 6e616d65"), 0, "Error with processing padding of ldap property"},
    };
    for (const auto& c : bad) {
        RecordingLogger l;
        auto r = ldapIntNormalizeProps(l, c.frames);
        EXPECT_EQ(r.status.Major, 0xD0000u) << c.name;
        EXPECT_EQ(r.status.Minor, 0u) << c.name;
        EXPECT_EQ(r.properties.size(), c.kept) << c.name;
        EXPECT_TRUE(l.contains(c.debugLine)) << c.name << "\n" << l.all();
    }
}

TEST(Ldap, Credentials) {
    RecordingLogger log;
    auto ctx = testing::makeContext<ldapSecContext>(log, "LDAP");
    // Usages 0 and 1 both need a logon string, so an empty name is refused at once.
    for (int usage : {0, 1}) {
        auto empty = ctx->gsspAcquireCred("LDAP", usage, "");
        EXPECT_EQ(empty.status.Major, 0xD0000u);
        EXPECT_EQ(empty.status.Minor, 0xE3000205u);
    }
    auto accept = ctx->gsspAcquireCred("LDAP", 2, "");
    EXPECT_EQ(accept.status.Major, 0u);
    EXPECT_EQ(accept.lifetime, 0xFFFFFFFFu);
    // Usage 2 accepts an empty name, which moves the refusal to the first leg. That leg has its
    // own minor and leaves completionStatus at 0.
    auto noName = ctx->gsspInitSecContext("", {});
    EXPECT_EQ(noName.status.Major, 0xD0000u);
    EXPECT_EQ(noName.status.Minor, 0xE3000207u);
    EXPECT_EQ(ctx->completionStatus, 0);
}

}  // namespace
}  // namespace vellamar::security
