// VX2 against the emulator's independent server half: the first token's bytes, both roads to an
// established context, protection both ways, and the server tokens it must refuse.
#include <gtest/gtest.h>

#include "security/core/vellsso_security.hpp"
#include "security/mechanisms/vx2.hpp"
#include "testing/gateway/security_server.hpp"
#include "tests/support/vx2_parcel.hpp"
#include "unit/security/support.hpp"

namespace vellamar::security {
namespace {

using gateway::SecurityQop;
using gateway::SecurityServer;
using testing::RecordingLogger;
using vellamar::testing::kVx2Oid;
using vellamar::testing::vx2Parcel;


// A session logged on as the connection drives it, up to the first token.
struct Logon {
    // Declared before sec because sec is built from it; swapping the two would hand sec a logger
    // that does not exist yet.
    RecordingLogger log;
    vellssoSecurity sec{log};
    // The order is fixed: the offered mechanism must be known before GssInit, which looks the
    // chosen name up among the offers. EXPECT is used because the ASSERT macros cannot stand in a
    // constructor, so a failure here does not stop the test.
    explicit Logon(std::string_view mech = "VX2", bool trace = true) : log(trace, trace) {
        EXPECT_EQ(sec.GssAppendCommonMechsList(vx2Parcel()).Major, 0u);
        EXPECT_EQ(sec.GssSetUserMechInfo(mech, "").Major, 0u);
        auto init = sec.GssInit("db1", "\"guest\"", "\"secret\"");
        EXPECT_EQ(init.status.Major, 0u) << formatVxgssStatusErrOnly(init.status);
    }
    // Needs a context made by GssInit. A cast to a reference cannot yield null, so a context of
    // another type throws std::bad_cast.
    vx2SecContext& ctx() { return dynamic_cast<vx2SecContext&>(*sec.secContext); }
};

// The sum of 0x10, 0x04 and 0x01. Later tests clear one bit at a time: 0x14 drops the sequence
// capability and 0x11 the QOP capability.
constexpr uint32_t kCaps = 0x15;
const std::vector<SecurityQop> kQops = {{6, 256, 5}, {6, 128, 1}};

TEST(Vx2, FirstTokenBytesAndTrailer) {
    Logon l;
    auto first = l.sec.GssCall({});
    EXPECT_EQ(first.status.Major, 1u);
    EXPECT_EQ(first.status.Minor, 0x230001A4u);
    EXPECT_EQ(l.sec.actualServices, 0x30u);
    EXPECT_EQ(l.sec.actualCtxTime, 0xFFFFFFFFu);
    ASSERT_GT(first.out.size(), 150u);
    const Bytes head(first.out.begin(), first.out.begin() + 16);
    // The length in bytes 4 to 7 is 0x86, or 134: the 64-byte init message plus 70 bytes of cipher
    // suites. The 16-byte header is not counted, and neither is the trailer.
    EXPECT_EQ(hexText(head), "010101000000008600000015" "00000000");
    // Init message: version 20.0.0.0, every length 0 but the 70 bytes of cipher suites.
    EXPECT_EQ(hexText(std::span(first.out).subspan(16, 28)),
              "14000000" "00000000" "00000000" "00000000" "00000000" "00000046" "00000000");
    // The suites start at 16 + 64 = 80 and end at 150, where the trailer begins.
    EXPECT_EQ(Bytes(first.out.begin() + 80, first.out.begin() + 150), composeCipherSuites());
    auto trailer = findMechanism("VX2")->buildTrailer(l.log);
    EXPECT_EQ(Bytes(first.out.begin() + 150, first.out.end()), trailer.out);

    auto hello = gateway::readClientHello(first.out);
    ASSERT_TRUE(hello.has_value()) << hello.error().text();
    EXPECT_EQ(hello->capabilities, 0x15u);
    EXPECT_EQ(hello->majorVersion, 20);
    EXPECT_EQ(hello->mechanismOid, kVx2Oid);
    EXPECT_FALSE(l.log.contains(hexText(head)));
}

// Runs the exchange up to shared keys. The server can make its key token without seeing the
// client's first one, but it must accept the client's public key before it can wrap or unwrap.
// When verification is asked for, the client stays at major 1 and waits for one more reply.
struct Established {
    Logon l;
    SecurityServer server;
    explicit Established(uint32_t caps = kCaps, bool verify = false) : server(caps, kQops) {
        server.requireKeyVerification(verify);
        EXPECT_EQ(l.sec.GssCall({}).status.Major, 1u);
        auto keys = server.keyExchangeToken();
        EXPECT_TRUE(keys.has_value());
        auto answer = l.sec.GssCall(*keys);
        EXPECT_EQ(answer.status.Major, verify ? 1u : 0u) << formatVxgssStatusErrOnly(answer.status);
        auto pub = gateway::readClientKeyToken(answer.out);
        EXPECT_TRUE(pub.has_value()) << (pub ? "" : pub.error().text());
        // EXPECT does not stop the constructor, so the value is used only if there is one.
        if (pub) {
            EXPECT_TRUE(server.acceptClientPublicKey(*pub).has_value());
        }
        keyToken = answer.out;
    }
    Bytes keyToken;
};

TEST(Vx2, EstablishesAndProtectsBothWays) {
    Established e;
    EXPECT_TRUE(e.l.ctx().gsspIsEstablished());
    // 0x1BC is the 0x30 reported from the first token on, plus 0x0C that comes with the sequence
    // capability, plus 0x180 that is added once the context is established.
    EXPECT_EQ(e.l.sec.actualServices, 0x1BCu);
    EXPECT_EQ(e.keyToken[0], 3);
    EXPECT_EQ(e.keyToken.size(), 16u + 256u);
    // Both counters already stand at 1 before any message is wrapped; without the sequence
    // capability mySeqNum stays at 0.
    EXPECT_EQ(e.l.ctx().cI.mySeqNum, 1u);
    EXPECT_EQ(e.l.ctx().cI.peerSeqNum, 1u);
    EXPECT_TRUE(e.l.log.contains("DEBUG gsspInitSecContext peerCapabilities 15"));

    // All four rounds share one context in both directions, so a wrap or unwrap that upset its
    // state would make a later round fail.
    for (uint32_t qop : {0u, 1u}) {
        for (int conf : {1, 0}) {
            const Bytes msg(300, static_cast<uint8_t>(0x40 + qop));
            auto w = e.l.sec.GssWrap(conf, qop, msg);
            ASSERT_EQ(w.status.Major, 0u) << formatVxgssStatusErrOnly(w.status);
            EXPECT_EQ(w.status.Minor, 0x23000190u);
            auto got = e.server.unwrap(w.out);
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(*got, msg);
            auto back = e.server.wrap(conf != 0, static_cast<uint8_t>(qop), msg);
            ASSERT_TRUE(back.has_value());
            auto u = e.l.sec.GssUnwrap(*back);
            ASSERT_EQ(u.status.Major, 0u) << formatVxgssStatusErrOnly(u.status);
            EXPECT_EQ(u.out, msg);
            EXPECT_EQ(u.confState, conf);
            EXPECT_EQ(u.qopState, qop);
        }
    }
    // Once established, another step reports complete again without output.
    auto again = e.l.sec.GssCall(Bytes{1, 2, 3});
    EXPECT_EQ(again.status.Major, 0u);
    EXPECT_TRUE(again.out.empty());
    EXPECT_EQ(e.l.sec.GssTerm().Major, 0u);
}

TEST(Vx2, TamperedServerTokenFailsWithAnError) {
    Established e;
    auto token = *e.server.wrap(true, 0, Bytes(64, 0x11));
    // Flips a single bit in the middle of the token. The unwrap has to fail and also give no
    // output, so that altered data does not reach the caller.
    token[token.size() / 2] ^= 0x01;
    auto u = e.l.sec.GssUnwrap(token);
    EXPECT_NE(u.status.Major, 0u);
    ASSERT_TRUE(u.status.Err);
    EXPECT_TRUE(u.out.empty());
    EXPECT_TRUE(e.l.log.contains("DEBUG gsspUnwrap failed"));
    // The server refuses a client token that was altered on the way.
    auto w = e.l.sec.GssWrap(1, 0, Bytes(10, 1));
    w.out[w.out.size() - 3] ^= 0x80;
    EXPECT_FALSE(e.server.unwrap(w.out).has_value());
}

// The first byte of the reply decides: 0 completes the logon and the 0x55 after it is ignored,
// while 1 is a refusal with its own minor. An empty reply fails with minor 0. After either failure
// the context goes on waiting for verification.
TEST(Vx2, KeyVerificationRound) {
    struct Case {
        Bytes reply;
        uint32_t major, minor;
        uint8_t state;
    } cases[] = {
        {{0x00, 0x55}, 0, 0x23000190, vx2state::kEstablished},
        {{0x01}, 0xD0000, 0xE30001A0, vx2state::kAwaitingVerification},
        {{}, 0xD0000, 0, vx2state::kAwaitingVerification},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hexText(c.reply));
        // Each row needs a new exchange, since a good reply moves the context out of the waiting
        // state.
        Established e(kCaps, true);
        // Compared with 0x1BC this lacks 0x180, which appears after the good reply, even though
        // wrapping already works.
        EXPECT_EQ(e.l.sec.actualServices, 0x3Cu);
        EXPECT_EQ(e.l.ctx().completionStatus, vx2state::kAwaitingVerification);
        // Keys exist already: protection works before the reply.
        EXPECT_EQ(e.l.sec.GssWrap(1, 0, Bytes{1}).status.Major, 0u);
        auto r = e.l.sec.GssCall(c.reply);
        EXPECT_EQ(r.status.Major, c.major);
        EXPECT_EQ(r.status.Minor, c.minor);
        EXPECT_EQ(r.status.Err.has_value(), c.major != 0);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(e.l.ctx().completionStatus, c.state);
        if (c.major == 0) {
            EXPECT_EQ(e.l.sec.actualServices, 0x1BCu);
        }
    }
}

TEST(Vx2, ServerWithoutSequenceCapabilityGetsVersionOneKeyToken) {
    Logon l;
    // 0x14 is kCaps without its lowest bit. The client then answers with a key token of version 1
    // instead of 3, and its services lack 0x0C: 0x30 plus 0x180 is 0x1B0.
    SecurityServer server(0x14, kQops);
    l.sec.GssCall({});
    auto r = l.sec.GssCall(*server.keyExchangeToken());
    ASSERT_EQ(r.status.Major, 0u) << formatVxgssStatusErrOnly(r.status);
    EXPECT_EQ(r.out[0], 1);
    EXPECT_EQ(r.out[2], 2);
    EXPECT_EQ(l.sec.actualServices, 0x1B0u);
    EXPECT_EQ(l.ctx().cI.mySeqNum, 0u);
}

// Whichever part is bad, the rows share one major and minor, and the DEBUG text tells them apart.
// The context must still be waiting for keys, with protection not ready.
TEST(Vx2, MalformedServerKeyTokensLeaveTheStateAlone) {
    SecurityServer server(kCaps, kQops);
    const Bytes good = *server.keyExchangeToken();
    // Copies the good token and changes one byte, so each row has a single fault. Byte 0 is the
    // version, byte 1 the message type and byte 11 the low byte of the capabilities.
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    struct Case {
        std::string name;
        Bytes token;
        std::string_view debug;
    } cases[] = {
        {"empty", {}, "gsspInitSecContext Bad input data!"},
        {"message type 3", with(1, 3), "Unable to retrieve header!"},
        {"version 2", with(0, 2), "Unable to retrieve header!"},
        {"length below 64", [&] {
             Bytes b = good;
             b[4] = b[5] = b[6] = 0;
             b[7] = 63;
             return b;
         }(),
         "Unable to retrieve header!"},
        {"short of the init message", Bytes(good.begin(), good.begin() + 60), "Unable to retrieve header!"},
        {"no QOP capability", with(11, 0x11), "legacy Qops are not supported!"},
        {"keys cut off", Bytes(good.begin(), good.begin() + 200), "Unable to retrieve P, G, and Server public key!"},
        {"QOP parcel cut off", Bytes(good.begin(), good.end() - 1), "Unable to retrieve QOPs!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new logon for each row, so that no row starts from a state the previous token left
        // behind.
        Logon l;
        l.sec.GssCall({});
        auto r = l.sec.GssCall(c.token);
        EXPECT_EQ(r.status.Major, 0xD0000u);
        EXPECT_EQ(r.status.Minor, 0xE30001B2u);
        EXPECT_TRUE(r.status.Err);
        EXPECT_TRUE(l.log.contains(c.debug)) << l.log.all();
        EXPECT_EQ(l.ctx().completionStatus, vx2state::kAwaitingKeys);
        EXPECT_FALSE(l.ctx().cI.protReady);
    }
    // A bad QOP parcel is the decoder's failure, passed on with the dispatch's major.
    Bytes badQops = good;
    // The QOP parcel starts at offset 593: header 16, init message 64, P 256, G 1 and the server's
    // public key 256.
    badQops[16 + 64 + 256 + 1 + 256] = 0x30;  // the parcel's outer element gets another tag
    Logon l;
    l.sec.GssCall({});
    auto r = l.sec.GssCall(badQops);
    EXPECT_EQ(r.status.Major, 0xD0000u);
    EXPECT_TRUE(r.status.Err);
    EXPECT_EQ(l.ctx().completionStatus, vx2state::kAwaitingKeys);
}

TEST(Vx2, CredentialAndWrapBeforeKeys) {
    Logon l("vx2");
    // The credential keeps the mechanism name as it was typed, not the "VX2" of the offer.
    EXPECT_EQ(l.ctx().vx2Cred.principalName, "vx2");
    EXPECT_EQ(l.ctx().vx2Cred.lifeTime, 0xFFFFFFFFu);
    EXPECT_EQ(l.ctx().vx2Cred.credUsage, 1);
    auto bad = l.ctx().gsspAcquireCred("VX2", 3, "x@@y");
    EXPECT_EQ(bad.status.Major, 0xD0000u);
    EXPECT_EQ(bad.status.Minor, 0xE30001AEu);
    // No server token has arrived, so there are no keys and the wrap is refused. Once they exist
    // it works, even before verification is complete.
    auto early = l.sec.GssWrap(1, 0, Bytes{1});
    EXPECT_EQ(early.status.Major, 0xD0000u);
    EXPECT_EQ(early.status.Minor, 0xE30001ADu);
    EXPECT_TRUE(early.status.Err);
    EXPECT_TRUE(l.log.contains("DEBUG gsspWrap failed"));
    const std::string self = l.ctx().String();
    EXPECT_TRUE(l.log.contains("TRACE > enter gsspAcquireCred " + self));
    // The leave line must appear for a wrap that failed too.
    EXPECT_TRUE(l.log.contains("TRACE < leave gsspWrap " + self));
}

}  // namespace
}  // namespace vellamar::security
