/*
 * Feeds hand-built server replies to the connection's config handshake and checks what it stores,
 * which error it returns and what it traces. The small builders make parcel bodies, the shared
 * fixtures wrap them into parcels and replies, and a MessageExchange lambda hands the reply over
 * in place of a server. The connection then takes the parcels in order: the config response first,
 * then gateway settings and mechanism parcels, the latter passed to the Recorder's sink. The last
 * test leaves the connection out and gives single gateway parcels straight to their parser.
 */
#include <gtest/gtest.h>

#include "driver/session/connection.hpp"
#include "driver/session/gtw_config.hpp"
#include "driver/core/wire.hpp"
#include "wire_fixtures.hpp"

namespace vellamar::driver {
namespace {

using namespace testing;

// Looked for inside the error text, since the version and session prefix stands before it.
constexpr std::string_view kNoConfig = "The Vellamar Database did not provide the expected Config Response parcel";

// Only the last byte varies; it comes out as M_sDefaultTransactionSemantics, which lets a test
// tell one config response from another. The leading 1 and 2 are the first session and request
// numbers seen in the trace test.
Bytes configBody(uint8_t semantics) {
    Bytes fixed = cat({be32(1), be32(2), be16(3), be16(0), be16(0), hex("7F 00"), be16(0), text("N"), hex("00")});
    return cat({fixed, be16(1), be16(1), Bytes{semantics}});
}
// The leading number must not be 0, or the parser skips the items. Items are joined as given, so a
// case can also pass a broken one.
Bytes gtwBody(std::initializer_list<Bytes> items) {
    Bytes b = be32(1);
    for (const auto& i : items) b = cat({b, i});
    return b;
}
// The length counts the item's own four-byte head, so one byte of data gives 5 and a length of 3
// can never be right.
Bytes item(uint16_t id, const Bytes& data) { return cat({be16(id), be16(uint16_t(data.size() + 4)), data}); }

// Stands in for the code that takes the mechanism parcels. Left alone, fail is a success; a test
// sets an error there to make the sink refuse.
struct Recorder {
    std::vector<Bytes> mechs;
    Status fail;
    MechanismListSink sink() {
        // The lambda holds a pointer to this Recorder, which must therefore outlive the sink.
        return [this](std::span<const uint8_t> p) -> Status {
            // The bytes are copied because the span only views the reply. This happens before fail
            // is returned, so a refused parcel is recorded too.
            mechs.emplace_back(p.begin(), p.end());
            return fail;
        };
    }
};

TEST(ConfigHandshake, StoresConfigGatewayAndMechanismsInParcelOrder) {
    auto con = newConnection();
    Recorder rec;
    // One mechanism parcel has the short head and one the long; the sink must get both whole,
    // heads included.
    Bytes mech1 = parcel(167, text("VX2")), mech2 = longParcel(167, text("LDAP"));
    Bytes request;
    MessageExchange exchange = [&](const std::vector<uint8_t>& req) -> Result<SharedBytes> {
        request = req;
        return std::make_shared<const Bytes>(reply(2, 10, 0,
                                                   {parcel(43, configBody('A')),
                                                    parcel(165, gtwBody({item(16, hex("00 01")), item(12, hex("03"))})), mech1, mech2}));
    };
    auto st = con->configMessageHandshake(exchange, rec.sink());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(request.size(), 106u);
    EXPECT_EQ(con->channel().m_uCryptoNonce, 1u);
    EXPECT_EQ(con->m_config.M_sDefaultTransactionSemantics, "A");
    // Item 16 being there at all turns TLS on; its two bytes say which ports are offered.
    EXPECT_TRUE(con->m_gtwConfig.M_bSupportsTLS);
    EXPECT_EQ(con->m_gtwConfig.M_uNegoMech, 3);
    EXPECT_EQ(rec.mechs, (std::vector<Bytes>{mech1, mech2}));

    // A second reply with only a config response keeps the gateway record.
    auto again = con->processConfigReply(reply(2, 10, 0, {parcel(43, configBody('T'))}), rec.sink());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(con->m_config.M_sDefaultTransactionSemantics, "T");
    EXPECT_TRUE(con->m_gtwConfig.M_bSupportsTLS);
}

TEST(ConfigHandshake, RepliesWithoutAUsableConfigResponse) {
    struct Case {
        const char* name;
        Bytes reply;
        std::string_view expect;
    };
    Bytes headerOnly = reply(2, 10, 0, {});
    // The first parcel must be the config response: a failure or gateway parcel ahead of a good
    // one gives the same error as an empty reply. In the two cases that append raw bytes, 00 A5 is
    // parcel 165, once with length 64 and no data behind it, once with length 2, less than its own
    // head.
    const Case cases[] = {
        {"empty reply body", headerOnly, kNoConfig},
        {"short reply", Bytes(20, 0), kNoConfig},
        {"failure parcel first", reply(2, 10, 0, {parcel(9, hex("00 01 00 00 0B B8 00 01 78")), parcel(43, configBody('A'))}),
         kNoConfig},
        {"gateway parcel first", reply(2, 10, 0, {parcel(165, be32(0)), parcel(43, configBody('A'))}), kNoConfig},
        {"config response cut short", reply(2, 10, 0, {parcel(43, hex("00 00 00 01"))}), "malformed PCLCONFIGRESP parcel 43"},
        {"parcel length past the reply", cat({reply(2, 10, 0, {parcel(43, configBody('A'))}), hex("00 A5 00 40")}),
         "malformed PCLGTWCONFIG parcel 165"},
        {"parcel length 2", cat({reply(2, 10, 0, {parcel(43, configBody('A'))}), hex("00 A5 00 02")}),
         "malformed Config reply"},
        {"gateway item of length 3", reply(2, 10, 0, {parcel(43, configBody('A')), parcel(165, gtwBody({hex("00 01 00 03")}))}),
         "malformed PCLGTWCONFIG parcel 165"},
    };
    for (const auto& c : cases) {
        auto con = newConnection();
        // Marks that no reply here carries. They must survive even where the config response is
        // good and only a later parcel is malformed, so a malformed reply changes nothing.
        con->m_config.M_uAMPCount = 99;
        con->m_gtwConfig.M_uNegoMech = 7;
        Recorder rec;
        auto st = con->processConfigReply(c.reply, rec.sink());
        ASSERT_FALSE(st) << c.name;
        EXPECT_NE(st.error().text().find(c.expect), std::string::npos) << c.name << ": " << st.error().text();
        EXPECT_TRUE(st.error().text().starts_with("[Version 20.0.13] [Session 0] [Vellamar SQL Driver] ")) << c.name;
        EXPECT_EQ(con->m_config.M_uAMPCount, 99) << c.name;
        EXPECT_EQ(con->m_gtwConfig.M_uNegoMech, 7) << c.name;
        EXPECT_TRUE(rec.mechs.empty()) << c.name;
    }
}

TEST(ConfigHandshake, ExchangeAndMechanismErrorsPassUnchanged) {
    auto con = newConnection();
    Recorder rec;
    Error lost = Error::fromText("lost", true);
    // The exchange fails before there is a reply, and its error must come back with nothing added.
    auto st = con->configMessageHandshake([&](const std::vector<uint8_t>&) -> Result<SharedBytes> { return fail(lost); },
                                          rec.sink());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), lost.text());

    rec.fail = fail(Error::fromText("mechanism refused"));
    // The refusing mechanism parcel stands between the two others, so the config is stored before
    // it and the gateway item with 5 is never reached. Unlike a malformed reply, a refusal leaves
    // the config replaced.
    Bytes r = reply(2, 10, 0, {parcel(43, configBody('A')), parcel(167, text("A")), parcel(165, gtwBody({item(12, hex("05"))}))});
    auto st2 = con->processConfigReply(r, rec.sink());
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().text(), "mechanism refused");
    EXPECT_EQ(rec.mechs.size(), 1u);
    EXPECT_EQ(con->m_config.M_sDefaultTransactionSemantics, "A");  // already replaced
    EXPECT_EQ(con->m_gtwConfig.M_uNegoMech, 0);                      // came after the failing parcel
}

TEST(ConfigHandshake, TraceAndDebugLines) {
    ConParams p;
    p.M_uLog = 3;
    auto con = newConnection(p);
    Recorder rec;
    MessageExchange exchange = [&](const std::vector<uint8_t>&) -> Result<SharedBytes> {
        return std::make_shared<const Bytes>(
            reply(2, 10, 0, {parcel(43, configBody('A')), parcel(165, be32(0)), parcel(167, text("VX2"))}));
    };
    ::testing::internal::CaptureStdout();
    auto st = con->configMessageHandshake(exchange, rec.sink());
    // Capturing ends before the first ASSERT, which would leave the test on failure with standard
    // output still captured.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().text();
    // Each piece stops short of the connection's address, which changes from run to run. Only
    // their presence is checked, not their order.
    for (std::string_view line : {"> enter configMessageHandshake 20.0.13 con=0x", "> enter makeMessage 20.0.13 con=0x",
                                  " sess=0 Config Request\n", "req=0 Config Request len=106\n",
                                  "Config Response = {M_uFirstSessionNumber:1 M_uFirstRequestNumber:2 ",
                                  "Parcel 1 of 3 PCLCONFIGRESP 43\n", "Parcel 2 of 3 PCLGTWCONFIG 165\n",
                                  "Parcel 3 of 3 PCLAUTHMECH 167\n", "GssAppendCommonMechsList SUCCESS\n",
                                  "< leave configMessageHandshake 20.0.13 con=0x"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // A gateway parcel whose leading number is 0 is not dumped.
    EXPECT_EQ(out.find("GtwConfig Response"), std::string::npos) << out;
}

TEST(GatewayConfig, ItemsByTheirTable) {
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        // Left empty where only success or failure matters; calling an empty std::function throws,
        // so the loop tests it first.
        std::function<void(const gtwConfig&)> check;
    };
    // An item's length must cover its head and stay inside the body: 3 fails, and so does 9 with
    // one byte of data left. Two bytes at the end, too few for a head, are ignored.
    const Case cases[] = {
        {"leading 0 skips items", cat({be32(0), item(16, hex("00 01"))}), true,
         [](const gtwConfig& g) { EXPECT_EQ(g, gtwConfig{}); }},
        {"TLS with HTTPS only", hex("00 00 00 01 00 10 00 06 00 01"), true,
         [](const gtwConfig& g) {
             // The body reads as number 1, item 16, length 6 (head plus two bytes), legacy port 0,
             // HTTPS port 1.
             EXPECT_TRUE(g.M_bSupportsTLS);
             EXPECT_EQ(g.M_byOffersLegacyPort, 0);
             EXPECT_EQ(g.M_byOffersHTTPSPort, 1);
             EXPECT_FALSE(g.isLegacyPortAvailable());
             EXPECT_TRUE(g.isHTTPSPortAvailable());
         }},
        {"no item 16", gtwBody({item(1, hex("01"))}), true,
         [](const gtwConfig& g) {
             // Without item 16 the legacy port counts as available, although its offer byte was
             // never set.
             EXPECT_TRUE(g.isLegacyPortAvailable());
             EXPECT_FALSE(g.isHTTPSPortAvailable());
             EXPECT_EQ(g.M_uSSOSupport, 1);
         }},
        {"item 16 with one byte", gtwBody({item(16, hex("01"))}), false, {}},
        {"item 3 without data", gtwBody({item(3, {})}), true, [](const gtwConfig& g) { EXPECT_TRUE(g.M_bUTF16Credentials); }},
        {"item 1 without data", gtwBody({item(1, {})}), false, {}},
        {"item 2 version", gtwBody({item(2, hex("14 00 00 00"))}), true,
         [](const gtwConfig& g) { EXPECT_EQ(g.M_sVXGSSVersion, "20.00.00.00"); }},
        {"item 15 texts", gtwBody({item(15, cat({be16(3), text("cid"), be16(0)}))}), true,
         [](const gtwConfig& g) {
             // Each text has a two-byte length before it: 3 and "cid", then 0 for an empty URL.
             EXPECT_EQ(g.M_sIdentityProviderClientID, "cid");
             EXPECT_EQ(g.M_sIdentityProviderURL, "");
         }},
        {"item 15 text past the item", gtwBody({item(15, cat({be16(9), text("cid"), be16(0)}))}), false, {}},
        {"item 17 scope", gtwBody({item(17, cat({be16(6), text("openid")}))}), true,
         [](const gtwConfig& g) { EXPECT_EQ(g.M_sIdentityProviderOIDCScope, "openid"); }},
        {"item length 3", gtwBody({hex("00 08 00 03"), item(1, hex("01"))}), false, {}},
        {"item past the body", gtwBody({hex("00 08 00 09 00")}), false, {}},
        {"skipped ids", gtwBody({item(8, hex("01")), item(9, {}), item(11, hex("0102")), item(13, {}), item(14, hex("01")),
                                 item(4, hex("01 02")), item(5, {}), item(6, {}), item(7, {}), item(10, hex("09"))}),
         true,
         [](const gtwConfig& g) {
             EXPECT_EQ(g.M_uGatewayNodeId, 0x0102);
             EXPECT_TRUE(g.M_bRecoverableProtocol && g.M_bControlData && g.M_bRedrive);
             // The 9 comes from item 10, the last in the body, so every id before it was stepped
             // over by its right length.
             EXPECT_EQ(g.M_uSecurityPolicy, 9);
         }},
        {"repeated item: later wins", gtwBody({item(12, hex("01")), item(12, hex("02"))}), true,
         [](const gtwConfig& g) { EXPECT_EQ(g.M_uNegoMech, 2); }},
        {"no leading number", hex("00 00"), false, {}},
        {"two trailing bytes ignored", cat({gtwBody({item(12, hex("01"))}), hex("00 01")}), true, {}},
    };
    for (const auto& c : cases) {
        // Every body goes through with the short and the long parcel head, and the outcome must be
        // the same.
        for (bool longHeader : {false, true}) {
            auto r = parseGtwConfigParcel(longHeader ? longParcel(165, c.body) : parcel(165, c.body));
            // error() may be asked only when there is no value, hence the choice inside the
            // message.
            EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().text());
            if (r && c.check) c.check(*r);
        }
    }
    // The offer bytes count only once TLS is supported: here both are 0, yet the legacy port is
    // available, while the TLS case above with the same legacy byte says it is not.
    gtwConfig empty;
    EXPECT_TRUE(empty.isLegacyPortAvailable());
    EXPECT_FALSE(empty.isHTTPSPortAvailable());
    // The whole string is compared, so key order and spacing are fixed; the port offers print as
    // numbers, the flags as true or false.
    EXPECT_EQ(gtwConfigToJson(empty),
              R"({"SSOSupport":0,"VXGSSVersion":"","UTF16Credentials":false,"GatewayNodeId":0,"RecoverableProtocol":false,)"
              R"("ControlData":false,"Redrive":false,"SecurityPolicy":0,"NegoMech":0,"IdentityProviderClientID":"",)"
              R"("IdentityProviderURL":"","IdentityProviderOIDCScope":"","SupportsTLS":false,"OffersLegacyPort":0,"OffersHTTPSPort":0})");
}

}  // namespace
}  // namespace vellamar::driver
