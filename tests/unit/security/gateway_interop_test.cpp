// The driver's key set-up and message protection against the emulator's independent server
// half: every QOP the cipher suites offer, both token schemes, both directions.
#include <gtest/gtest.h>

#include "security/core/protect.hpp"
#include "security/core/token.hpp"
#include "support.hpp"
#include "testing/gateway/security_server.hpp"

namespace vellamar::security {
namespace {

using gateway::SecurityQop;
using gateway::SecurityServer;
using testing::RecordingLogger;

// Each test builds a Session, whose constructor runs one key exchange: the server's token goes
// into Client::accept, which derives the client's keys and returns the public key the server then
// takes. After that, vlamWrap and vlamUnwrap on the client and wrap and unwrap on the server swap
// tokens under those keys. The client's ci carries both sequence counters, so the order in which
// tokens are made and consumed matters within a test. The two capability words differ in bit 0x10
// alone, which separates the TLV scheme from the old one.
constexpr uint32_t kTlvCaps = 0x15;
constexpr uint32_t kOldCaps = 0x05;

// The client's side of the key-exchange leg, as a key-exchange mechanism drives it.
struct Client {
    RecordingLogger log{false, false};
    confInteg ci;
    // Taken from the token header and used for the key set-up; the tests pass their own caps value
    // to wrap and unwrap.
    uint32_t caps = 0;

    // Uses EXPECT throughout because the function returns a value and gtest's ASSERT macros need a
    // void function. A failed step is therefore recorded, but the later steps still run.
    Bytes accept(std::span<const uint8_t> token) {
        auto headers = vlamIntRetrieveHeadersV1(token);
        EXPECT_EQ(headers.status.Major, 0u);
        caps = headers.header.FQop;
        auto keys = vlamIntRetrievePGAndPublicKeys(headers.init, token);
        EXPECT_EQ(keys.status.Major, 0u);
        auto parcel = vlamIntRetrieveQOPs(headers.init, token);
        EXPECT_EQ(parcel.status.Major, 0u);
        auto qops = gsspGetSelectedQops(parcel.parcel);
        EXPECT_EQ(qops.status.Major, 0u);
        // The QOPs must sit in ci before vlamIntSetAlgCtx runs, since that call puts the keyed
        // contexts into these very elements.
        ci.algQopEx = std::move(qops.qops);
        // Leaves the shared secret in ci.algDH, from which vlamIntSetAlgCtx below cuts the QOP
        // keys, so the two calls cannot be swapped.
        auto pub = vlamComputeKeys(log, &ci.algDH, keys.P, keys.G, keys.publicKey);
        EXPECT_EQ(pub.status.Major, 0u) << formatVxgssStatusErrOnly(pub.status);
        auto set = vlamIntSetAlgCtx(log, &ci.algDH, ci.algQopEx, caps);
        EXPECT_EQ(set.Major, 0u) << formatVxgssStatusErrOnly(set);
        // Numbering starts at 1 in both directions, matching the first token the server sends and
        // expects.
        ci.mySeqNum = ci.peerSeqNum = 1;
        ci.replay = ci.sequence = true;
        // Until this is set, vlamWrap and vlamUnwrap refuse with kIdxNotReady.
        ci.protReady = true;
        return pub.out;
    }
};

struct Session {
    SecurityServer server;
    Client client;
    // Offers a single QOP, so index 0 in later wrap calls is the one under test.
    Session(uint32_t caps, SecurityQop qop) : server(caps, {qop}) {
        auto token = server.keyExchangeToken();
        EXPECT_TRUE(token.has_value());
        Bytes pub = client.accept(*token);
        EXPECT_TRUE(server.acceptClientPublicKey(pub).has_value());
    }
};

// Crosses modes, key sizes and digests: 7 x 3 x 3 = 63 QOPs, or 4 x 3 x 3 = 36 once modes 5, 8 and
// 9 are left out for the old scheme.
std::vector<SecurityQop> offeredQops(bool withGcm) {
    std::vector<SecurityQop> out;
    for (uint8_t mode : {1, 3, 4, 5, 7, 8, 9}) {
        if (!withGcm && (mode == 5 || mode == 8 || mode == 9)) continue;
        for (uint16_t bits : {128, 192, 256})
            for (uint8_t digest : {4, 6, 7}) out.push_back({digest, bits, mode});
    }
    return out;
}

std::string describe(const SecurityQop& q) {
    return "mode " + std::to_string(q.mode) + " key " + std::to_string(q.keySize) + " digest " + std::to_string(q.digest);
}

// One Session serves all six exchanges of a QOP in each direction, so the client's counters also
// have to advance correctly, from 1 to 7.
void roundTrips(uint32_t caps, bool withGcm) {
    // One byte, exactly one 16-byte AES block, and 1000 bytes, which is 62 blocks and 8 bytes
    // over. No empty message, because the TLV scheme cannot wrap one integrity-only.
    const Bytes messages[] = {Bytes{'a'}, Bytes(16, 0x42), Bytes(1000, 0x17)};
    for (const SecurityQop& qop : offeredQops(withGcm)) {
        SCOPED_TRACE(describe(qop));
        Session s(caps, qop);
        for (int conf : {0, 1}) {
            for (const Bytes& m : messages) {
                auto w = vlamWrap(s.client.log, s.client.ci, caps, conf, 0, m);
                ASSERT_EQ(w.status.Major, 0u) << formatVxgssStatusErrOnly(w.status);
                auto got = s.server.unwrap(w.token);
                ASSERT_TRUE(got.has_value()) << got.error().text();
                EXPECT_EQ(*got, m);

                auto back = s.server.wrap(conf != 0, 0, m);
                ASSERT_TRUE(back.has_value()) << back.error().text();
                auto u = vlamUnwrap(s.client.log, s.client.ci, caps, *back);
                ASSERT_EQ(u.status.Major, 0u) << formatVxgssStatusErrOnly(u.status);
                EXPECT_EQ(u.message, m);
                EXPECT_EQ(u.confState, conf);
                EXPECT_EQ(u.qopState, 0u);
            }
        }
    }
}

TEST(GatewayInterop, TlvSchemeEveryOfferedQopBothDirections) { roundTrips(kTlvCaps, true); }

TEST(GatewayInterop, OldSchemeEveryBlockAndCounterQopBothDirections) { roundTrips(kOldCaps, false); }

TEST(GatewayInterop, OldSchemeGcmWrapCarriesNoTagAndDoesNotUnwrap) {
    // For these two modes the client's wrap succeeds and the failure shows up at the server.
    for (uint8_t mode : {5, 8}) {
        Session s(kOldCaps, {6, 128, mode});
        auto w = vlamWrap(s.client.log, s.client.ci, kOldCaps, 1, 0, Bytes{1, 2, 3});
        ASSERT_EQ(w.status.Major, 0u);
        EXPECT_FALSE(s.server.unwrap(w.token).has_value());
    }
    // Mode 9 is refused earlier, by the client's own wrap, and the refusal uses up no sequence
    // number.
    Session s(kOldCaps, {6, 128, 9});
    auto w = vlamWrap(s.client.log, s.client.ci, kOldCaps, 1, 0, Bytes{1, 2, 3});
    EXPECT_EQ(w.status.Major, major::kFailure);
    EXPECT_EQ(w.status.Minor, minor::kIdxBadInput);
    EXPECT_EQ(s.client.ci.mySeqNum, 1u);
}

// Tampered, replayed, skipped, short and truncated server tokens never come back as success.
TEST(GatewayInterop, DamagedServerTokensFailWithAnError) {
    for (uint32_t caps : {kTlvCaps, kOldCaps}) {
        for (int conf : {0, 1}) {
            SCOPED_TRACE("caps " + std::to_string(caps) + " conf " + std::to_string(conf));
            Session s(caps, {6, 256, 1});
            const Bytes msg(40, 0x33);
            // The server numbers these 1, 2 and 3; the steps below depend on that order.
            auto t1 = *s.server.wrap(conf, 0, msg);
            auto t2 = *s.server.wrap(conf, 0, msg);
            auto t3 = *s.server.wrap(conf, 0, msg);

            // A flipped bit anywhere in the token. The only changes that may pass are those that
            // decode to the same token (a header element renumbered so that it is skipped while
            // its field was 0 anyway); they must then yield exactly the original message.
            int equivalent = 0;
            for (size_t at = 0; at < t1.size(); ++at) {
                Bytes bad = t1;
                bad[at] ^= 0x10;
                auto u = vlamUnwrap(s.client.log, s.client.ci, caps, bad);
                if (u.status.Major == 0) {
                    ASSERT_EQ(u.message, msg) << "byte " << at;
                    ++equivalent;
                    // The accepted variant moved the expected number to 2. Without the reset,
                    // later variants would fail on their sequence number instead of on the damage.
                    s.client.ci.peerSeqNum = 1;
                    continue;
                }
                ASSERT_TRUE(u.status.Err) << "byte " << at;
                ASSERT_TRUE(u.message.empty());
            }
            EXPECT_LE(equivalent, 2);
            // 15 is one byte short of the 16-byte header; the last cut drops just the final byte.
            for (size_t cut : {size_t{1}, size_t{15}, t1.size() / 2, t1.size() - 1}) {
                auto u = vlamUnwrap(s.client.log, s.client.ci, caps, std::span(t1).first(cut));
                EXPECT_NE(u.status.Major, 0u) << "cut " << cut;
                EXPECT_TRUE(u.status.Err);
            }
            // None of the failures above may advance the expected number, or the genuine t1 would
            // be refused next.
            EXPECT_EQ(s.client.ci.peerSeqNum, 1u);

            auto ok = vlamUnwrap(s.client.log, s.client.ci, caps, t1);
            ASSERT_EQ(ok.status.Major, 0u);
            // Replay of the same token: duplicate.
            auto replay = vlamUnwrap(s.client.log, s.client.ci, caps, t1);
            EXPECT_EQ(replay.status.Major, major::kFailure | major::kDuplicateToken);
            ASSERT_TRUE(replay.status.Err);
            EXPECT_NE(replay.status.Err->text().find("[Failure][Duplicate token]"), std::string::npos);
            EXPECT_TRUE(replay.message.empty());
            // Skipping t2: gap.
            auto gap = vlamUnwrap(s.client.log, s.client.ci, caps, t3);
            // The client expects 2 and receives 3. The refusal leaves the counter at 2, which is
            // why t2 and then t3 are accepted afterwards.
            EXPECT_EQ(gap.status.Major, major::kFailure | major::kGapToken);
            EXPECT_TRUE(gap.status.Err);
            // The stream carries on with the genuine next token.
            EXPECT_EQ(vlamUnwrap(s.client.log, s.client.ci, caps, t2).status.Major, 0u);
            EXPECT_EQ(vlamUnwrap(s.client.log, s.client.ci, caps, t3).status.Major, 0u);
            // Three accepted tokens take the counter from 1 to 4; the refused ones added nothing.
            EXPECT_EQ(s.client.ci.peerSeqNum, 4u);
        }
    }
}

TEST(GatewayInterop, ServerRefusesReplayedClientTokens) {
    Session s(kTlvCaps, {6, 128, 5});
    auto w = vlamWrap(s.client.log, s.client.ci, kTlvCaps, 1, 0, Bytes{9, 9});
    ASSERT_TRUE(s.server.unwrap(w.token).has_value());
    EXPECT_FALSE(s.server.unwrap(w.token).has_value());
}

}  // namespace
}  // namespace vellamar::security
