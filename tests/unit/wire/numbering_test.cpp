/*
 * Checks the numbers a connection hands out: message nonces, request numbers, connection
 * identifiers and the tokens of deferred LOBs. Messages are built by a connection without any
 * socket, and their header fields are read back at fixed offsets. Nonces and request numbers
 * belong to each connection and start at 0, while identifiers come from a counter shared by the
 * process. Several tests set a counter by hand to reach a boundary, and the last one lets threads
 * compete for the final tokens.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <atomic>
#include <thread>

#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"
#include "wire_fixtures.hpp"

namespace vellamar::driver {
namespace {

using namespace testing;

// The nonce is the big-endian number in header bytes 24 to 31, between the session number at 20
// and the request number at 32.
uint64_t nonceOf(const Bytes& m) {
    uint64_t v = 0;
    for (int i = 24; i < 32; ++i) v = v << 8 | m[i];
    return v;
}
// Each byte is widened before its shift; otherwise it would become a signed int, and a top byte of
// 80 or more would reach the sign bit.
uint32_t u32At(const Bytes& m, size_t at) { return uint32_t(m[at]) << 24 | uint32_t(m[at + 1]) << 16 | uint32_t(m[at + 2]) << 8 | m[at + 3]; }

// The 52-byte header is followed by one parcel of 54 bytes, 106 in all. That 54 appears as 36 hex
// twice, in the header's body length and in the parcel's own length, so both must change if the
// parcel grows.
Bytes configRequestGolden(uint64_t nonce) {
    return cat({hex("03 01 0A 00 00 07 00 00 00 36 00 00 00 00 00 00 00 00 00 00"), be32(0), be64(nonce), be32(0),
                hex("00 BF 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
                hex("00 A6 00 36 00 00 00 01 00 02 00 04 14 00 00 00 00 01 00 0C"), text("VKP 15.00.00"),
                hex("00 04 00 00 00 08 00 01 01 00 0B 00 01 01 00 0E 00 00 00 0F 00 00")});
}

TEST(ConfigRequest, Is106BytesAndTheSameOnEveryConnectionButForTheNonce) {
    auto con = newConnection();
    auto first = con->makeConfigRequest();
    ASSERT_EQ(first.size(), 106u);
    EXPECT_EQ(first, configRequestGolden(0));
    // The second request on the same connection differs only in the nonce, now 1; building a
    // message is enough to use one up.
    EXPECT_EQ(con->makeConfigRequest(), configRequestGolden(1));
    auto other = newConnection();
    EXPECT_EQ(other->makeConfigRequest(), configRequestGolden(0));
}

TEST(MessageNumbering, NoncesAndRequestNumbersInLogonOrder) {
    auto con = newConnection();
    std::vector<Bytes> none;
    struct Step {
        const char* what;
        uint8_t kind;
        uint32_t requestArg;
        uint32_t session;  // session number the step runs under
        uint32_t wantRequest;
    };
    // The usable-socket probe and the logon each send a Config request; the Assign reply then
    // gives session 77; Connect draws the first request number.
    const Step steps[] = {
        {"probe config", msgkind::Config, 0, 0, 0},
        {"config", msgkind::Config, 0, 0, 0},
        {"assign", msgkind::Assign, 0, 0, 0},
        {"sso", msgkind::SSO, 0, 77, 0},
        {"sso", msgkind::SSO, 0, 77, 0},
        {"connect", msgkind::Connect, kNextRequestNumber, 77, 0},
        {"start", msgkind::Start, kNextRequestNumber, 77, 1},
        {"explicit", msgkind::Continue, 7, 77, 7},
        {"start", msgkind::Start, kNextRequestNumber, 77, 2},
        {"logoff", msgkind::Logoff, kNextRequestNumber, 77, 3},
    };
    uint64_t nonce = 0;
    for (const auto& s : steps) {
        // Set by hand, as no reply is read here that could assign it.
        con->m_uSessionNumber = s.session;
        Bytes m = s.kind == msgkind::Config ? con->makeConfigRequest()
                                            : con->makeMessage(msgclass::Request, s.kind, s.requestArg, none);
        EXPECT_EQ(nonceOf(m), nonce++) << s.what;
        EXPECT_EQ(u32At(m, 32), s.wantRequest) << s.what;
        EXPECT_EQ(u32At(m, 20), s.session) << s.what;
        EXPECT_EQ(m[2], s.kind) << s.what;
        EXPECT_EQ(m[37], 191) << s.what;
    }
    // Four steps drew 0, 1, 2 and 3, so the counter holds the next number to be drawn, not the
    // last one used.
    EXPECT_EQ(con->channel().m_uCurrentRequestNumber, 4u);
    EXPECT_EQ(con->channel().m_uCryptoNonce, nonce);
}

TEST(MessageNumbering, AbortNamesTheLastDrawnRequest) {
    auto con = newConnection();
    con->channel().m_uCurrentRequestNumber = 5;  // last drawn number was 4
    std::vector<Bytes> none;
    auto start = con->makeMessage(msgclass::Request, msgkind::Start, kNextRequestNumber, none);
    EXPECT_EQ(u32At(start, 32), 5u);
    // The start moved the counter from 5 to 6, so one less names that start. The number is passed
    // explicitly, which is why the counter is still 6 afterwards.
    auto abort = con->makeMessage(msgclass::Request, msgkind::Abort, con->channel().m_uCurrentRequestNumber - 1, none);
    EXPECT_EQ(u32At(abort, 32), 5u);
    EXPECT_EQ(con->channel().m_uCurrentRequestNumber, 6u);
}

TEST(ConnectionRecord, IdentifiersTextFormAndInitialState) {
    auto con = newConnection();
    // The loop below expects the identifiers that follow this one without a gap, so no other
    // connection may be created in the process meanwhile. Its 300 steps are more than 256, so a
    // carry out of the last two digits is always passed.
    uint64_t id = std::stoull(con->m_sConnectionID, nullptr, 16);
    // Identifiers are lower-case hexadecimal of one process-wide counter.
    for (uint64_t n = id + 1; n <= id + 300; ++n) {
        auto next = newConnection();
        ASSERT_EQ(next->m_sConnectionID, formatText("%x", n));
    }
    EXPECT_EQ(formatText("%x", 16), "10");
    EXPECT_EQ(formatText("%x", 255), "ff");

    EXPECT_TRUE(RE2::FullMatch(con->String(), R"(20\.0\.13 con=0x[0-9a-f]+ sess=0)")) << con->String();
    con->m_uSessionNumber = 1234;
    EXPECT_TRUE(con->String().ends_with(" sess=1234"));
    EXPECT_EQ(con->debugText(), con->String());
    EXPECT_EQ(con->errorSessionNumber(), 1234u);

    // A second connection is needed because the first has had its session number changed.
    auto fresh = newConnection();
    EXPECT_TRUE(fresh->m_bAutoCommit);
    EXPECT_EQ(fresh->channel().m_nFrameBytesToRead, -1);
    EXPECT_EQ(fresh->m_config, config{});
    EXPECT_EQ(fresh->m_gtwConfig, gtwConfig{});
    EXPECT_FALSE(fresh->m_bLoggedOn);
    // Errors raised before the Assign reply show session 0.
    Error e = makeDriverError(fresh.get(), std::nullopt, "x");
    EXPECT_TRUE(e.text().starts_with("[Version 20.0.13] [Session 0] [Vellamar SQL Driver] x")) << e.text();
}

TEST(ConnectionRecord, AnsiModeFromTmodeAndServerSemantics) {
    struct Case {
        const char* tmode;
        const char* semantics;
        bool ansi;
    };
    // ANSI as the transaction mode decides by itself. DEFAULT follows the server and requires
    // exactly "A", so "AA" and an empty text both give false. Any other mode ignores the server's
    // value, as the VELL case shows.
    for (auto c : {Case{"ANSI", "", true}, Case{"ANSI", "T", true}, Case{"DEFAULT", "A", true}, Case{"DEFAULT", "T", false},
                   Case{"DEFAULT", "", false}, Case{"DEFAULT", "AA", false}, Case{"VELL", "A", false}}) {
        ConParams p;
        p.M_sTMode = c.tmode;
        auto con = newConnection(p);
        con->m_config.M_sDefaultTransactionSemantics = c.semantics;
        EXPECT_EQ(con->isAnsiMode(), c.ansi) << c.tmode << "/" << c.semantics;
    }
}

TEST(DeferredLobs, TokensStartAtOneAndAreTakenBackOnce) {
    auto con = newConnection();
    auto a = std::make_shared<const Bytes>(hex("01 02"));
    auto b = std::make_shared<const Bytes>(hex("03"));
    EXPECT_EQ(*con->registerDeferredLob(a), 1);
    EXPECT_EQ(*con->registerDeferredLob(b), 2);
    auto back = con->unRegisterDeferredLob(1);
    EXPECT_EQ(back.get(), a.get());  // the caller's bytes, not a copy
    // Taking a LOB back removes its entry, so a second attempt finds nothing, just like a token
    // that was never given out.
    EXPECT_EQ(con->unRegisterDeferredLob(1), nullptr);
    EXPECT_EQ(con->unRegisterDeferredLob(99), nullptr);
    EXPECT_EQ(con->m_mapDeferredLobs.size(), 1u);
    EXPECT_EQ(*con->registerDeferredLob(a), 3);  // tokens are never reused
}

TEST(DeferredLobs, TokenCounterStopsAtItsMaximumInsteadOfWrapping) {
    auto con = newConnection();
    // The counter holds the last token given out, so exactly one more, the maximum itself, can
    // still be had.
    con->m_nDeferredLobToken = std::numeric_limits<int32_t>::max() - 1;
    auto bytes = std::make_shared<const Bytes>(hex("AA"));
    EXPECT_EQ(*con->registerDeferredLob(bytes), std::numeric_limits<int32_t>::max());
    auto over = con->registerDeferredLob(bytes);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().text().find("No deferred LOB token is left"), std::string::npos) << over.error().text();
    // A refused registration changes neither the counter nor the map, and the LOB registered
    // before it can still be taken back.
    EXPECT_EQ(con->m_nDeferredLobToken, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(con->m_mapDeferredLobs.size(), 1u);
    EXPECT_EQ(con->unRegisterDeferredLob(std::numeric_limits<int32_t>::max()).get(), bytes.get());
}

// Kept out of the sanitizer-for-threads program: refusals build errors, whose stack lines come from
// a library that program cannot see into.
TEST(DeferredLobRegistry, ConcurrentRegistrationsAtTheEndOfTheTokenSpaceNeverWrap) {
    auto owner = newConnection();
    vellamarConnection& con = *owner;
    // Ten tokens are left for 40 attempts by four threads, so 10 must succeed and 30 be refused in
    // whatever order they run.
    con.m_nDeferredLobToken = std::numeric_limits<int32_t>::max() - 10;
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto token = con.registerDeferredLob(std::make_shared<const Bytes>());
                if (token) {
                    // A counter that wrapped past the maximum would give a negative token.
                    EXPECT_GT(*token, 0);
                    ++ok;
                } else {
                    ++refused;
                }
            }
        });
    // The threads use the counters and the connection by reference, so they must all have ended
    // before the totals are read and these locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 10);
    EXPECT_EQ(refused.load(), 30);
    // Two threads given the same token would share one map entry, so ten entries show that the ten
    // tokens were distinct.
    EXPECT_EQ(con.m_mapDeferredLobs.size(), 10u);
}

}  // namespace
}  // namespace vellamar::driver
