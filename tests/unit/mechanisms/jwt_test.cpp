// The JWT mechanism's two legs against the emulator's independent gateway half, which verifies
// the token with its own test key.
#include <gtest/gtest.h>

#include "support.hpp"
#include "testing/gateway/ldap_jwt_server.hpp"

namespace vellamar::security {
namespace {

using gateway::JwtServer;
using gateway::makeTestJwt;
using testing::hex;
using testing::RecordingLogger;
using namespace std::chrono_literals;

// Drives a client JWT context and a JwtServer against each other by handing tokens across. Leg 1
// yields the client info, the server answers with its server information, and leg 2 turns that
// into the encrypted JWT, which the server opens to check format, signature and expiry. JwtLogon
// holds one such pair and acquires the credential on construction; its serverInfo runs leg 1 and
// the server's answer, so a test that calls it continues at leg 2. completionStatus is 1 between
// the legs, and a failed second leg must leave it there.
constexpr uint32_t kGatewayCaps = 0x15;

// The marker is found by plain, case-sensitive substring search, not as a separate word, and the
// token runs to the next blank or the end. An empty token is a success here; the refusal comes
// later, at the first leg. A second marker anywhere gives 26, a missing one 16.
TEST(JwtParseToken, FindsTheTokenAfterTheMarker) {
    struct {
        std::string text;
        uint32_t minor;
        std::string token;
    } cases[] = {
        {"token=abc", 0, "abc"},
        {"token=abc profile=x", 0, "abc"},
        {"user=u token=abc", 0, "abc"},
        {"mytoken=abc", 0, "abc"},                 // the marker also ends a longer word
        {"token=a\tb\"c", 0, "a\tb\"c"},           // only the blank ends the token
        {"token=", 0, ""},
        {"token= abc", 0, ""},
        {"abc", 16, ""},
        {"Token=abc", 16, ""},
        {"token=a token=b", 26, ""},
        {"token=a profile=xtoken=b", 26, ""},      // a second marker inside a later value
    };
    for (const auto& c : cases) {
        // The first and last log lines are checked below, so each row needs a logger of its own.
        RecordingLogger log;
        auto r = jwtParseToken(log, c.text);
        if (c.minor == 0) {
            EXPECT_EQ(r.status.Major, 0u) << c.text;
            EXPECT_EQ(r.token, c.token) << c.text;
        } else {
            EXPECT_EQ(r.status.Major, 0xD0000u) << c.text;
            EXPECT_EQ(r.status.Minor, c.minor) << c.text;
            ASSERT_TRUE(r.status.Err.has_value());
            // The minors 16 and 26 have no text of their own, so the error falls back to the
            // unknown-code wording.
            EXPECT_NE(r.status.Err->text().find("UNKNOWN MINORSTATUS CODE"), std::string::npos);
            EXPECT_TRUE(log.contains(c.minor == 16 ? "DEBUG jwtParseToken: token missing from content"
                                                   : "DEBUG jwtParseToken: multiple tokens found"));
        }
        // Both trace lines must appear on the failing paths too, with the leave line after any
        // debug line.
        EXPECT_EQ(log.lines.front(), "TRACE > enter jwtParseToken");
        EXPECT_EQ(log.lines.back(), "TRACE < leave jwtParseToken");
    }
}

struct JwtLogon {
    RecordingLogger log;
    // Members are initialised in the order they are declared, and the context is made with the
    // logger, so log has to stay above ctx.
    std::unique_ptr<jwtSecContext> ctx = testing::makeContext<jwtSecContext>(log, "JWT");
    JwtServer server;
    std::string token;

    explicit JwtLogon(std::string jwt = makeTestJwt("alice", std::chrono::system_clock::now() + 1h),
                      uint32_t caps = kGatewayCaps, bool bigEndianCaps = false)
        : server(caps, testing::emulatorQops(), std::string(gateway::kTestJwtKey), bigEndianCaps), token(std::move(jwt)) {
        // A constructor cannot use ASSERT, which returns from the function, so a refused
        // credential is reported and the test runs on.
        auto cred = ctx->gsspAcquireCred("JWT", 1, "token=" + token);
        EXPECT_EQ(cred.status.Major, 0u);
        EXPECT_EQ(cred.lifetime, 0xFFFFFFFFu);
    }
    Bytes serverInfo() {
        auto leg1 = ctx->gsspInitSecContext("", {});
        EXPECT_EQ(leg1.status.Major, 1u);
        // The client asks for a trailer on this token through needTrailer, and the gateway takes
        // the token with it attached.
        auto info = server.acceptClientInfo(testing::withTrailer(*ctx, leg1.output));
        EXPECT_TRUE(info.has_value());
        // When the gateway refuses, the caller gets empty bytes and not a dereferenced error; leg
        // 2 then fails on the empty input.
        return info ? *info : Bytes{};
    }
};

TEST(Jwt, EstablishesAndTheGatewayVerifiesTheToken) {
    JwtLogon l;
    // The first leg has no gateway token to read, so these three input bytes must have no effect.
    auto leg1 = l.ctx->gsspInitSecContext("", hex("010203"));
    ASSERT_EQ(leg1.status.Major, 1u);
    EXPECT_EQ(leg1.status.Minor, 0x23000463u);
    EXPECT_EQ(leg1.retFlags, 0x30u);
    EXPECT_EQ(leg1.lifetime, 0xFFFFFFFFu);
    EXPECT_TRUE(leg1.needTrailer);
    ASSERT_FALSE(leg1.output.empty());
    EXPECT_EQ(leg1.output[0], 0xE0);
    // The offset 2 skips the outer E0 and its single length byte; the 17 bytes after it are the
    // header pinned in the codec test.
    EXPECT_EQ(hexText(std::span(leg1.output).subspan(2, 17)), "e00fc00101c10101c20100c30115c4013c");

    auto info = l.server.acceptClientInfo(testing::withTrailer(*l.ctx, leg1.output));
    ASSERT_TRUE(info.has_value()) << info.error().text();

    // A second leg without the gateway's token fails and leaves the state for a retry.
    auto empty = l.ctx->gsspInitSecContext("", {});
    EXPECT_EQ(empty.status.Major, 0x90000u);
    EXPECT_EQ(empty.status.Minor, 0xE300045Cu);
    EXPECT_EQ(l.ctx->completionStatus, 1);

    auto leg2 = l.ctx->gsspInitSecContext("", *info);
    ASSERT_EQ(leg2.status.Major, 0u) << formatVxgssStatusErrOnly(leg2.status);
    EXPECT_EQ(leg2.status.Minor, 0x2300044Cu);
    EXPECT_EQ(leg2.retFlags, 0xB0u);
    EXPECT_FALSE(leg2.needTrailer);
    EXPECT_EQ(l.ctx->peerCapabilities, kGatewayCaps);
    EXPECT_TRUE(l.ctx->gsspIsEstablished());
    // E2 is the outer tag of the encrypted JWT, whose golden bytes are in the codec test. Leg 2
    // already reports success, so the client is established before the gateway has judged the
    // token.
    ASSERT_EQ(leg2.output[0], 0xE2);

    auto subject = l.server.acceptEncryptedJwt(leg2.output);
    ASSERT_TRUE(subject.has_value()) << subject.error().text();
    EXPECT_EQ(*subject, "alice");

    auto wrapped = l.ctx->gsspWrap(1, 0, asBytes("Connect"));
    ASSERT_EQ(wrapped.status.Major, 0u);
    EXPECT_EQ(wrapped.status.Minor, 0x2300044Cu);
    // Each side opens what the other protected, which works only if both derived the same keys
    // from the exchange.
    auto seen = l.server.protection().unwrap(wrapped.token);
    ASSERT_TRUE(seen.has_value()) << seen.error().text();
    EXPECT_EQ(asText(*seen), "Connect");
    auto reply = l.server.protection().wrap(true, 0, asBytes("Success"));
    auto opened = l.ctx->gsspUnwrap(*reply);
    ASSERT_EQ(opened.status.Major, 0u);
    EXPECT_EQ(opened.status.Minor, 0x2300044Cu);
    EXPECT_EQ(asText(opened.message), "Success");

    // Once established, a further call reports success with the same flags and produces no token,
    // even when given the server information again.
    auto again = l.ctx->gsspInitSecContext("", *info);
    EXPECT_EQ(again.status.Major, 0u);
    EXPECT_EQ(again.retFlags, 0xB0u);
    EXPECT_TRUE(again.output.empty());
}

TEST(Jwt, CapabilitiesWrittenBigEndianAlsoWork) {
    JwtLogon l(makeTestJwt("bob", std::chrono::system_clock::now() + 1h), kGatewayCaps, true);
    auto leg2 = l.ctx->gsspInitSecContext("", l.serverInfo());
    ASSERT_EQ(leg2.status.Major, 0u) << formatVxgssStatusErrOnly(leg2.status);
    EXPECT_EQ(l.ctx->peerCapabilities, kGatewayCaps);
    EXPECT_EQ(*l.server.acceptEncryptedJwt(leg2.output), "bob");
}

TEST(Jwt, ExpiredOrBadlySignedTokensAreRefusedByTheGateway) {
    const auto now = std::chrono::system_clock::now();
    std::string good = makeTestJwt("alice", now + 1h);
    std::string tampered = good;
    // The third character from the end is changed, not the last: in unpadded base64url the final
    // character can hold unused bits, so changing it might leave the decoded signature the same.
    // Picking B when an A is there guarantees a real change.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    struct {
        std::string jwt;
        const char* why;
    } cases[] = {
        {makeTestJwt("alice", now - 1s), "JWT has expired"},
        {makeTestJwt("alice", now + 1h, "some-other-key"), "JWT signature does not verify"},
        {tampered, "JWT signature does not verify"},
        {"not-a-jwt", "JWT is not three parts"},
    };
    for (const auto& c : cases) {
        JwtLogon l(c.jwt);
        auto leg2 = l.ctx->gsspInitSecContext("", l.serverInfo());
        // The client does not inspect the JWT: even "not-a-jwt" passes leg 2, and the refusal
        // comes from the gateway after decryption.
        ASSERT_EQ(leg2.status.Major, 0u);
        auto subject = l.server.acceptEncryptedJwt(leg2.output);
        ASSERT_FALSE(subject.has_value()) << c.why;
        EXPECT_EQ(subject.error().text(), c.why);
    }
}

TEST(Jwt, TheTokenNeverReachesTheLog) {
    JwtLogon l;
    auto leg2 = l.ctx->gsspInitSecContext("", l.serverInfo());
    ASSERT_EQ(leg2.status.Major, 0u);
    const std::string signature = l.token.substr(l.token.rfind('.') + 1);
    EXPECT_FALSE(l.log.contains(signature)) << l.log.all();
    // The signature check alone would miss a log line that cuts the token short, so the start of
    // the token is searched for as well.
    EXPECT_FALSE(l.log.contains(l.token.substr(0, 20))) << l.log.all();
    // These lines prove that the token dump and the traces were recorded, so the two absences
    // above are not the result of an empty log. Capabilities are logged in hex without a prefix:
    // 0x15 appears as 15.
    EXPECT_TRUE(l.log.contains("DEBUG JWT gsspInitSecContext Initial token:\n")) << l.log.all();
    EXPECT_TRUE(l.log.contains("DEBUG gsspInitSecContext peerCapabilities 15")) << l.log.all();
    EXPECT_TRUE(l.log.contains("TRACE > enter gsspInitSecContext jwtSecContext:0x")) << l.log.all();
}

TEST(Jwt, GatewayWithoutNegotiatedQopsIsRefused) {
    // Without capability 0x04 the gateway's QOP element is empty: the decoder's own failure.
    JwtLogon l(makeTestJwt("alice", std::chrono::system_clock::now() + 1h), 0x11);
    auto leg2 = l.ctx->gsspInitSecContext("", l.serverInfo());
    EXPECT_NE(leg2.status.Major, 0u);
    EXPECT_TRUE(l.log.contains("DEBUG JWT gsspInitSecContext Unable to convert QOPs from ASN.1!")) << l.log.all();
    EXPECT_TRUE(leg2.status.Err.has_value());
    EXPECT_TRUE(leg2.output.empty());
    EXPECT_EQ(l.ctx->completionStatus, 1);
    EXPECT_FALSE(l.ctx->gsspIsEstablished());
}

TEST(Jwt, MalformedServerInfoKeepsTheStateForARetry) {
    JwtLogon l;
    Bytes info = l.serverInfo();
    Bytes wrongOuter = info;
    // Only the outer tag changes, from E1 to E0, so the decoder stops at its first check. The
    // untouched copy in info then completes the leg without a new leg 1.
    wrongOuter[0] = 0xE0;
    auto bad = l.ctx->gsspInitSecContext("", wrongOuter);
    EXPECT_EQ(bad.status.Major, 0xD0000u);
    EXPECT_EQ(bad.status.Minor, 0xE10000F4u);
    EXPECT_TRUE(l.log.contains("DEBUG JWT gsspInitSecContext Unable to retrieve P, G, Server public key, and qops!"));
    EXPECT_EQ(l.ctx->completionStatus, 1);
    EXPECT_EQ(l.ctx->gsspInitSecContext("", info).status.Major, 0u);
}

TEST(Jwt, Credentials) {
    RecordingLogger log;
    auto ctx = testing::makeContext<jwtSecContext>(log, "jwt");
    auto empty = ctx->gsspAcquireCred("JWT", 1, "");
    EXPECT_EQ(empty.status.Minor, 0xE300045Fu);
    // An empty name fails yet still reports the full lifetime, unlike an unknown usage, which
    // reports 0.
    EXPECT_EQ(empty.lifetime, 0xFFFFFFFFu);

    auto none = ctx->gsspAcquireCred("JWT", 1, "user=x");
    EXPECT_EQ(none.status.Major, 0xD0000u);
    EXPECT_EQ(none.status.Minor, 16u);
    EXPECT_TRUE(ctx->jwtCred.principalName.empty());

    // Both names contain the marker followed by nothing or a blank, so acquiring succeeds with an
    // empty token and the first leg is what refuses it.
    for (std::string_view name : {"token=", "token= x"}) {
        auto emptyToken = ctx->gsspAcquireCred("JWT", 1, name);
        EXPECT_EQ(emptyToken.status.Major, 0u);
        auto leg = ctx->gsspInitSecContext("", {});
        EXPECT_EQ(leg.status.Major, 0x70000u);
        EXPECT_EQ(leg.status.Minor, 0xE300045Eu);
    }

    RecordingLogger log2;
    auto accept = testing::makeContext<jwtSecContext>(log2, "JWT");
    // With usage 2 the name is not read, so no token is stored and a first leg fails just as with
    // an empty one.
    auto usage2 = accept->gsspAcquireCred("JWT", 2, "token=ignored");
    EXPECT_EQ(usage2.status.Major, 0u);
    EXPECT_TRUE(accept->jwtCred.principalName.empty());
    EXPECT_EQ(accept->gsspInitSecContext("", {}).status.Minor, 0xE300045Eu);
}

TEST(Jwt, OddStatesFail) {
    RecordingLogger log;
    auto ctx = testing::makeContext<jwtSecContext>(log, "JWT");
    ctx->gsspAcquireCred("JWT", 1, "token=t");
    // The credential is good, so the state, forced by hand to a value with no leg behind it, is
    // the sole cause of the failure.
    ctx->completionStatus = 2;
    auto r = ctx->gsspInitSecContext("", {});
    EXPECT_EQ(r.status.Major, 0xD0000u);
    EXPECT_EQ(r.status.Minor, 0xE3000465u);
}

}  // namespace
}  // namespace vellamar::security
