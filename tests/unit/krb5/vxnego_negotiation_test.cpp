// VXNEGO negotiation against a scripted gateway: name processing, what the client offers, how
// it follows the gateway's answers, and the negotiation log. KRB5 is selected through the real
// KDC; VX2 and LDAP selection use stand-in contexts whose behaviour each test scripts.
#include <gtest/gtest.h>

#include <array>

#include "security/mechanisms/krb5.hpp"
#include "security/mechanisms/vxnego.hpp"
#include "testing/gateway/krb5_server.hpp"
#include "unit/krb5/exchange.hpp"
#include "testing/gateway/vxnego_server.hpp"
#include "unit/krb5/realm.hpp"

namespace vellamar::security {
namespace {

using testing::RecordingLogger;
namespace nego = vellamar::gateway::nego;

// ---- Stand-in mechanism contexts ------------------------------------------------------------

struct FakeScript {
    bool failConfigure = false;
    bool failAcquire = false;
    // Answers a call with empty input; `failLaterToken` answers a call that carries gateway bytes.
    bool failFirstToken = false;
    bool failLaterToken = false;
    // Counts constructions, so a test can show that a refused call made no mechanism context at
    // all.
    int contextsMade = 0;
    // Holds only the non-empty inputs, in order of arrival.
    std::vector<std::string> inputs;
};

// An index here must match the `makeFake<I>` that SetUp registers for the mechanism. The scripts
// live outside the contexts because the negotiation creates those itself: a test sets its script
// beforehand and reads the counters afterwards.
std::array<FakeScript, 3> gScripts;  // KRB5, LDAP, VX2

// A mechanism of two steps: empty input yields a first token and "continue needed", and the next
// input yields a second token and establishes the context. The token text starts with the
// mechanism's name, so a test can tell from the bytes alone which context made them.
class FakeMech final : public gssp {
public:
    // Keeps a reference to the script, not a copy. Assigning `gScripts = {}` clears the elements
    // in place, so the reference stays valid and a context still alive then sees the cleared
    // flags.
    FakeMech(const secContextInit& init, FakeScript& script) : m_mech(init.mech), m_script(script) {
        ++m_script.contextsMade;
    }
    AcquireCredResult gsspAcquireCred(std::string_view, int64_t, std::string_view) override {
        if (m_script.failAcquire) return {vxgssFail(major::kFailure, 0xE30002CA), 0};
        // A lifetime of 100 differs from the 0xFFFFFFFF that `start` expects, so VXNEGO's answer
        // cannot be a mechanism's lifetime passed through.
        return {{}, 100};
    }
    VxgssStatus gsspConfigure() override {
        if (m_script.failConfigure) return vxgssFail(major::kFailure, minor::kLibMechDisabled);
        return {};
    }
    VxgssStatus gsspDeleteContext() override {
        // Lets a test see that deleting the VXNEGO context reached the selected mechanism.
        deleted = true;
        return {};
    }
    const mechanismInfo& gsspGetMechInfo() const override { return *m_mech; }
    InitSecContextResult gsspInitSecContext(std::string_view, std::span<const uint8_t> in) override {
        InitSecContextResult r;
        if (in.empty()) {
            if (m_script.failFirstToken) {
                r.status = vxgssFail(major::kFailure, 0xE3000215, Error::fromText("no token today"));
                return r;
            }
            r.status.Major = major::kContinueNeeded;
            const std::string out = m_mech->mechName + "-first-token";
            r.output = Bytes(out.begin(), out.end());
            return r;
        }
        // Recorded before the failure check, so a token that the script makes the mechanism refuse
        // is still listed.
        m_script.inputs.emplace_back(asText(in));
        if (m_script.failLaterToken) {
            r.status = vxgssFail(major::kFailure, 0xE3000226);
            return r;
        }
        // Established as soon as one gateway token arrives, whether or not the gateway has
        // selected this mechanism yet. VX2 can thus be finished in round 2 and selected in round
        // 3.
        m_established = true;
        const std::string out = m_mech->mechName + "-second-token";
        r.output = Bytes(out.begin(), out.end());
        return r;
    }
    bool gsspIsEstablished() const override { return m_established; }
    VxgssStatus gsspReleaseCred() override { return {}; }
    UnwrapResult gsspUnwrap(std::span<const uint8_t> message) override {
        UnwrapResult r;
        // Drops the two bytes that `gsspWrap` puts in front, so "W:m" gives "m" back. The input
        // must be a token made there.
        r.message.assign(message.begin() + 2, message.end());
        return r;
    }
    WrapResult gsspWrap(int, uint32_t, std::span<const uint8_t> message) override {
        WrapResult r;
        r.token = {'W', ':'};
        r.token.insert(r.token.end(), message.begin(), message.end());
        return r;
    }
    bool deleted = false;

private:
    const mechanismInfo* m_mech;
    FakeScript& m_script;
    bool m_established = false;
};

// With the index as a template argument each mechanism gets a function of its own, so a maker that
// is passed nothing but `init` still finds its script.
template <size_t I>
std::unique_ptr<gssp> makeFake(const secContextInit& init) {
    return std::make_unique<FakeMech>(init, gScripts[I]);
}

class Negotiation : public ::testing::Test {
protected:
    // The scripts are cleared first, so flags and counters from an earlier test cannot leak into
    // this one. A test sets its flags after this and before its first `gsspInitSecContext`.
    void SetUp() override {
        gScripts = {};
        registerSecContextMaker(kMechKRB5, &makeFake<0>);
        registerSecContextMaker(kMechLDAP, &makeFake<1>);
        registerSecContextMaker(kMechVX2, &makeFake<2>);
        registerVxnegoMechanism();
    }
    void TearDown() override { registerKrb5Mechanism(); }

    // Returns a context that is configured and holds its credential, ready for the first
    // `gsspInitSecContext`. Mechanism credentials play no part yet: a test that sets `failAcquire`
    // still passes the checks here and meets the failure only in the first token call.
    std::unique_ptr<vxnegoSecContext> start(std::string_view desiredName) {
        NewSecContextResult made = newSecContext(log, "VXNEGO");
        EXPECT_TRUE(made.context);
        // Ownership moves to a pointer of the derived type, because the tests read the client
        // table, the negotiation log and the selected context, which they reach through
        // `vxnegoSecContext`.
        auto* raw = dynamic_cast<vxnegoSecContext*>(made.context.release());
        std::unique_ptr<vxnegoSecContext> ctx(raw);
        EXPECT_EQ(ctx->gsspConfigure().Major, 0u);
        AcquireCredResult cred = ctx->gsspAcquireCred("VXNEGO", 1, desiredName);
        EXPECT_EQ(cred.status.Major, 0u);
        EXPECT_EQ(cred.lifetime, 0xFFFFFFFFu);
        return ctx;
    }

    RecordingLogger log{true, true};
};

std::string text(const Bytes& b) { return std::string(asText(b)); }

// ---- Name processing -------------------------------------------------------------------------

TEST(VxnegoNames, DesiredNamesGiveTheirParts) {
    struct Case {
        const char* desired;
        const char* authId;
        const char* user;
        const char* profile;
    };
    // The rows pin the odd corners. Text from "@@" on never shows up in a name, and an opening
    // double quote stays part of the ID. Double quotes do not hold a value together, so
    // `profile="p q` gives the profile `"p` and the ID `q`, while single quotes do, as in `user='a
    // b'`. An empty `authcid=` does not wipe out the bare name `x` before it, and an unknown key
    // such as `other=1` is not taken for a name.
    const Case cases[] = {
        {"joe@@secret", "joe", "", ""},
        {"\"joe@@se cret\" user=u", "\"joe", "u", ""},
        {"", "", "", ""},
        {"authcid=joe user=u", "joe", "u", ""},
        {"authcid=joe ", "joe", "", ""},
        {"user='a b'", "", "'a b'", ""},
        {"profile=\"p q", "q", "", "\"p"},
        {"user=bob", "", "bob", ""},
        {"x authcid=", "x", "", ""},
        {"joe@@pw other=1", "joe", "", ""},
        {"other=1", "", "", ""},
        {"  jane  profile=p", "jane", "", "p"},
    };
    for (const Case& c : cases) {
        // A new context for each row, so that no part set by one row can satisfy the next.
        NullVxgssLogger quiet;
        vxnegoSecContext ctx(quiet);
        ctx.vxnegoIntProcessNames(c.desired);
        EXPECT_EQ(ctx.authId(), c.authId) << c.desired;
        EXPECT_EQ(ctx.userId(), c.user) << c.desired;
        EXPECT_EQ(ctx.profileId(), c.profile) << c.desired;
    }
}

// ---- Offer -----------------------------------------------------------------------------------

TEST_F(Negotiation, FirstCallWithInputIsRefusedAndLeavesTheContextNew) {
    // The client speaks first, so gateway input on the first call is an error. The refusal comes
    // before any mechanism is created, and the completion status is still 0 afterwards.
    auto ctx = start("joe@@pw");
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", asBytes("x"));
    EXPECT_EQ(r.status.Major, 0x90000u);
    EXPECT_EQ(r.status.Minor, 0xE300025Au);
    EXPECT_EQ(ctx->completionStatus(), 0);
    EXPECT_EQ(gScripts[0].contextsMade, 0);
}

TEST_F(Negotiation, OfferWithAuthenticationId) {
    auto ctx = start("\"joe@@pw\"");
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", {});
    EXPECT_EQ(r.status.Major, 1u);
    // This minor code accompanies "continue needed" in these tests; a finished negotiation reports
    // 0x230003E8.
    EXPECT_EQ(r.status.Minor, 0x230003E9u);
    // Set for the initial token only; the reply in round 2 of the VX2 test has it false.
    EXPECT_TRUE(r.needTrailer);
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output[0], 0xE0);

    auto token = nego::parseClientToken(r.output);
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->initial);
    EXPECT_EQ(token->negState, 2);
    // The ID goes out with its opening quote, just as name processing leaves it, and without the
    // password part.
    EXPECT_EQ(token->authId, std::optional<std::string>("\"joe"));
    // Present but empty, whereas the user and the single sign-on flag below are missing from the
    // token altogether. The optional values keep these two cases apart.
    EXPECT_EQ(token->profile, std::optional<std::string>(""));
    EXPECT_FALSE(token->user.has_value());
    EXPECT_FALSE(token->sso.has_value());
    ASSERT_EQ(token->offers.size(), 3u);
    // Looks the offers up by OID, so the test does not depend on their order in the token.
    for (const auto& [oid, name] : {std::pair{nego::kKrb5Oid, "KRB5"}, {nego::kLdapOid, "LDAP"}, {nego::kVx2Oid, "VX2"}}) {
        const nego::Offer* o = token->find(oid);
        ASSERT_NE(o, nullptr) << name;
        EXPECT_EQ(o->state, 1);
        ASSERT_TRUE(o->token.has_value()) << name;
        EXPECT_EQ(text(*o->token), std::string(name) + "-first-token");
        // Present only in a single sign-on offer, where it is an empty string.
        EXPECT_FALSE(o->ssoAuthId.has_value());
    }
}

// An empty desired name switches to single sign-on. LDAP and VX2 are then rejected on the client's
// side before the offer is built, although their scripts would let them start.
TEST_F(Negotiation, SingleSignOnOffersOnlyKerberos) {
    auto ctx = start("");
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", {});
    ASSERT_EQ(r.status.Major, 1u) << r.status.displayText();
    EXPECT_TRUE(ctx->isSSO());
    auto token = nego::parseClientToken(r.output);
    ASSERT_TRUE(token);
    ASSERT_EQ(token->offers.size(), 1u);
    EXPECT_EQ(token->offers[0].oid, nego::kKrb5Oid);
    EXPECT_EQ(token->offers[0].ssoAuthId, std::optional<std::string>(""));
    EXPECT_EQ(token->authId, std::optional<std::string>(""));
    EXPECT_EQ(token->sso, std::optional<int>(1));
    // The reverse of the named logon: there the empty profile is sent and the flag is missing,
    // here the flag is sent and the profile is missing.
    EXPECT_FALSE(token->profile.has_value());
    // Rejected mechanisms stay in the client table with their state and reason, but without a
    // context. Code that walks the table must therefore expect an empty `m_mechCtx`.
    for (const auto& [key, element] : ctx->clientTable().entries()) {
        if (element.getNegMechOidName() == "KRB5") continue;
        EXPECT_EQ(element.m_nMechState, 3);
        EXPECT_EQ(element.m_nMechReason, 7);
        EXPECT_FALSE(element.m_mechCtx);
    }
    EXPECT_NE(ctx->negotiationLog().find("rejectNonSSOmechs() NonSSO Mechanism is rejected based on credential"),
              std::string::npos);
}

// Two mechanisms drop out at different points, KRB5 when it acquires its credential and LDAP when
// it makes its first token. Neither stops the negotiation, and VX2 is offered alone.
TEST_F(Negotiation, MechanismsThatCannotStartAreLeftOut) {
    gScripts[0].failAcquire = true;     // KRB5: no credential
    gScripts[1].failFirstToken = true;  // LDAP: no first token
    auto ctx = start("joe@@pw");
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", {});
    ASSERT_EQ(r.status.Major, 1u) << r.status.displayText();
    auto token = nego::parseClientToken(r.output);
    ASSERT_TRUE(token);
    ASSERT_EQ(token->offers.size(), 1u);
    EXPECT_EQ(token->offers[0].oid, nego::kVx2Oid);
    const std::string& logText = ctx->negotiationLog();
    // Matched as one unbroken block, which pins the order of the fields and their column layout as
    // well as the values. The statuses appear in lower-case hex without a prefix: the scripted
    // 0xE3000215 reads `e3000215`.
    EXPECT_NE(logText.find("Text:                 BuildInitToken() Mechanism is rejected because it failed to generate a token\n"
                           "    Mechanism:            LDAP\n    MechState:            Rejected\n"
                           "    MechReason:           GSSAPI Error\n    MajorStatus:          d0000\n"
                           "    MinorStatus:          e3000215\n    MinorStatusText:      majorStatus="),
              std::string::npos)
        << logText;
    EXPECT_TRUE(log.contains("DEBUG InitSecContext:1 failed for LDAP. It was rejected because it failed to generate a token. Error is majorStatus="));
}

// A KRB5 credential failure is survivable in the test above, but the same failure in VX2 ends the
// call with that mechanism's own status, even though two others are ready.
TEST_F(Negotiation, SetUpFailsWithTheLastMechanismsStatus) {
    gScripts[2].failAcquire = true;  // VX2
    auto ctx = start("joe@@pw");
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", {});
    EXPECT_EQ(r.status.Major, 0xD0000u);
    EXPECT_EQ(r.status.Minor, 0xE30002CAu);
    EXPECT_EQ(ctx->completionStatus(), 0);
    // KRB5 and LDAP only: the mechanism that got no credential has no entry.
    EXPECT_EQ(ctx->clientTable().count(), 2);
}

// Here the credentials are all acquired and only the first tokens fail. The result is VXNEGO's own
// minor code, not the 0xE3000215 that each mechanism returned.
TEST_F(Negotiation, NothingLeftToOffer) {
    gScripts[0].failFirstToken = true;
    gScripts[1].failFirstToken = true;
    gScripts[2].failFirstToken = true;
    auto ctx = start("joe@@pw");
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", {});
    EXPECT_EQ(r.status.Major, 0xD0000u);
    EXPECT_EQ(r.status.Minor, 0xE3000406u);
    ASSERT_TRUE(r.status.Err);
    // `rfind` with position 0 tests for a prefix: the text must begin with "minorStatus=".
    EXPECT_EQ(r.status.Err->text().rfind("minorStatus=", 0), 0u);
    EXPECT_NE(r.status.Err->text().find("(0xE3000406) ERROR: The VXNEGO security mechanism could not find any mechanisms "
                                        "available for negotiation."),
              std::string::npos);
    EXPECT_TRUE(r.output.empty());
}

// ---- Following the gateway ---------------------------------------------------------------------

TEST_F(Negotiation, GatewayFeedsAndRejectsThenSelectsVx2) {
    // Each entry of a scripted response holds an OID, a state and a token. State 3 rejects the
    // mechanism, state 1 keeps it in play, and state 2 goes with its selection.
    auto ctx = start("joe@@pw");
    ASSERT_EQ(ctx->gsspInitSecContext("VELLAMAR/h", {}).status.Major, 1u);

    // Round 2: LDAP is not available at the gateway, VX2 gets its second token.
    Bytes resp = nego::response(2, {{nego::kLdapOid, 3, {}}, {nego::kVx2Oid, 1, Bytes{'g', '1'}}, {nego::kKrb5Oid, 1, {}}});
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", resp);
    ASSERT_EQ(r.status.Major, 1u) << r.status.displayText();
    EXPECT_EQ(r.status.Minor, 0x230003E9u);
    EXPECT_FALSE(r.needTrailer);
    // Only the mechanism that was sent bytes is fed: "g1" reaches VX2 once.
    EXPECT_EQ(gScripts[2].inputs, std::vector<std::string>{"g1"});
    auto reply = nego::parseClientToken(r.output);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->initial);
    EXPECT_EQ(reply->negState, 2);
    // A mechanism the gateway rejected is left out of the reply.
    EXPECT_EQ(reply->find(nego::kLdapOid), nullptr);
    ASSERT_NE(reply->find(nego::kVx2Oid), nullptr);
    EXPECT_EQ(text(*reply->find(nego::kVx2Oid)->token), "VX2-second-token");
    ASSERT_NE(reply->find(nego::kKrb5Oid), nullptr);
    // KRB5 was kept in play but got no token, so it has nothing new to say and its first token is
    // sent again.
    EXPECT_EQ(text(*reply->find(nego::kKrb5Oid)->token), "KRB5-first-token");
    for (const auto& [key, element] : ctx->clientTable().entries())
        if (element.getNegMechOidName() == "LDAP") {
            // Reason 4 marks a rejection by the gateway; the client's own single sign-on rejection
            // gives 7.
            EXPECT_EQ(element.m_nMechReason, 4);
        }

    // Round 3: the gateway selects VX2, which is already established: no output.
    Bytes done = nego::response(1, {{nego::kVx2Oid, 2, {}}}, nego::kVx2Oid, 1);
    // VX2 was established by "g1" in round 2, so a selection without a token completes the
    // negotiation with nothing left to send.
    InitSecContextResult fin = ctx->gsspInitSecContext("VELLAMAR/h", done);
    ASSERT_EQ(fin.status.Major, 0u) << fin.status.displayText();
    EXPECT_EQ(fin.status.Minor, 0x230003E8u);
    EXPECT_TRUE(fin.output.empty());
    EXPECT_TRUE(ctx->gsspIsEstablished());
    ASSERT_TRUE(ctx->selectedContext());
    EXPECT_EQ(ctx->selectedContext()->gsspGetMechInfo().mechName, "VX2");
    // The outer context goes on reporting VXNEGO after the selection; the mechanism in use is
    // visible only through `selectedContext`.
    EXPECT_EQ(ctx->gsspGetMechInfo().mechName, "VXNEGO");
    EXPECT_EQ(ctx->negState(), 1);

    WrapResult w = ctx->gsspWrap(1, 0, asBytes("m"));
    EXPECT_EQ(text(w.token), "W:m");
    EXPECT_EQ(text(ctx->gsspUnwrap(w.token).message), "m");
    ctx->gsspDeleteContext();
    EXPECT_TRUE(dynamic_cast<FakeMech&>(*ctx->selectedContext()).deleted);
}

// LDAP has sent only its first token when it is selected, so the token in the selection must be
// fed to it in the same call. "lx" goes in, the second token comes out, and both the mechanism and
// the negotiation are finished.
TEST_F(Negotiation, SelectionOfLdapFeedsItsToken) {
    auto ctx = start("joe@@pw");
    ASSERT_EQ(ctx->gsspInitSecContext("VELLAMAR/h", {}).status.Major, 1u);
    Bytes pick = nego::response(1, {{nego::kLdapOid, 2, Bytes{'l', 'x'}}}, nego::kLdapOid);
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", pick);
    ASSERT_EQ(r.status.Major, 0u) << r.status.displayText();
    // The selected mechanism's own token, not a response token.
    EXPECT_EQ(text(r.output), "LDAP-second-token");
    EXPECT_EQ(gScripts[1].inputs, std::vector<std::string>{"lx"});
    EXPECT_EQ(ctx->selectedContext()->gsspGetMechInfo().mechName, "LDAP");
}

// Being selected is not enough: the mechanism must also accept the token that came with the
// selection. If it refuses, its status is returned as it stands and the context is not
// established.
TEST_F(Negotiation, SelectedMechanismFailingOnTheGatewaysTokenFailsTheLogon) {
    gScripts[1].failLaterToken = true;
    auto ctx = start("joe@@pw");
    ASSERT_EQ(ctx->gsspInitSecContext("VELLAMAR/h", {}).status.Major, 1u);
    InitSecContextResult r =
        ctx->gsspInitSecContext("VELLAMAR/h", nego::response(1, {{nego::kLdapOid, 2, Bytes{'l'}}}, nego::kLdapOid));
    EXPECT_EQ(r.status.Major, 0xD0000u);
    EXPECT_EQ(r.status.Minor, 0xE3000226u);
    EXPECT_FALSE(ctx->gsspIsEstablished());
}

TEST_F(Negotiation, GatewayAnswersThatEndTheNegotiation) {
    struct Case {
        const char* name;
        Bytes response;
        uint32_t major;
        uint32_t minor;
        const char* text = nullptr;  // what the error says, where the case pins it
    };
    // Not among the offered OIDs. The gateway both lists and selects it, so the failure comes from
    // the client having no such mechanism, not from an inconsistent response.
    const Bytes unknownOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x02};
    // Every row is sent as the second call, after a normal offer. That matters for "empty input":
    // an empty span is what starts a negotiation on the first call, but here it counts as a
    // missing answer.
    const Case cases[] = {
        {"rejected", nego::response(3, {{nego::kVx2Oid, 3, {}}}), 0xD0000, 0xE3000414},
        {"selection not offered", nego::response(1, {{unknownOid, 2, {}}}, unknownOid), 0xD0000, 0xE3000413,
         "minorStatus=3808429075 (0xE3000413) ERROR: Selected mechanism from context token not found."},
        {"empty list", nego::response(2, {}), 0xD0000, 0xE3000408},
        {"empty input", {}, 0xD0000, 0xE30001B2},
        {"malformed", Bytes{0xE1, 0x05, 0xE0}, 0xD0000, 0xE10000F4},
    };
    // A bad answer ends the negotiation, so each row needs its own context along with clean
    // scripts and an empty log.
    for (const Case& c : cases) {
        gScripts = {};
        log.lines.clear();
        auto ctx = start("joe@@pw");
        ASSERT_EQ(ctx->gsspInitSecContext("VELLAMAR/h", {}).status.Major, 1u);
        InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", c.response);
        EXPECT_EQ(r.status.Major, c.major) << c.name;
        EXPECT_EQ(r.status.Minor, c.minor) << c.name;
        EXPECT_TRUE(r.status.Err.has_value()) << c.name;
        // Also tests `Err`, so that a missing error is reported by the expectation above and not
        // by dereferencing an empty optional.
        if (c.text && r.status.Err) {
            EXPECT_NE(r.status.Err->text().find(c.text), std::string::npos) << r.status.Err->text();
        }
        // The first token had already gone out, unlike the cases that fail within the first call,
        // where this value is 0.
        EXPECT_EQ(ctx->completionStatus(), 1) << c.name;
        EXPECT_FALSE(ctx->selectedContext()) << c.name;
    }
    // The rejection writes the whole log.
    gScripts = {};
    // Emptied again, so the match below can come only from this run and not from the rows above.
    log.lines.clear();
    auto ctx = start("joe@@pw");
    ctx->gsspInitSecContext("VELLAMAR/h", {});
    ctx->gsspInitSecContext("VELLAMAR/h", nego::response(3, {{nego::kVx2Oid, 3, {}}}));
    EXPECT_TRUE(log.contains("DEBUG Negotiation context establishment failed\nVXNEGO Negotiation Log"));
}

// State 4 completes the negotiation without naming a mechanism. The context then counts as
// established but has nothing to protect messages with, so wrap and unwrap both fail with
// 0xE30003FF, while releasing the credential succeeds. Callers cannot take `gsspIsEstablished` to
// mean that `selectedContext` is set.
TEST_F(Negotiation, RequestMicCompletesWithoutSelection) {
    auto ctx = start("joe@@pw");
    ASSERT_EQ(ctx->gsspInitSecContext("VELLAMAR/h", {}).status.Major, 1u);
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", nego::response(4, {{nego::kVx2Oid, 1, {}}}));
    EXPECT_EQ(r.status.Major, 0u);
    EXPECT_EQ(r.status.Minor, 0x230003E8u);
    EXPECT_TRUE(ctx->gsspIsEstablished());
    EXPECT_FALSE(ctx->selectedContext());
    WrapResult w = ctx->gsspWrap(1, 0, asBytes("m"));
    EXPECT_EQ(w.status.Major, 0xD0000u);
    EXPECT_EQ(w.status.Minor, 0xE30003FFu);
    EXPECT_EQ(ctx->gsspUnwrap(asBytes("m")).status.Minor, 0xE30003FFu);
    EXPECT_EQ(ctx->gsspReleaseCred().Major, 0u);
}

TEST_F(Negotiation, LogAtDebugHoldsNoTokenBytes) {
    // The password part is a distinctive string, so a hit for "Zq8" in the log could come only
    // from there.
    auto ctx = start("\"joe@@Zq8-pass\"");
    ctx->gsspInitSecContext("VELLAMAR/h", {});
    ctx->gsspInitSecContext("VELLAMAR/h", nego::response(2, {{nego::kVx2Oid, 1, Bytes{'g', '1'}}}));
    ctx->gsspInitSecContext("VELLAMAR/h", nego::response(1, {{nego::kVx2Oid, 2, {}}}, nego::kVx2Oid));
    ASSERT_TRUE(ctx->gsspIsEstablished());
    // Read after all three rounds, so the search covers the initial token, the reply and the
    // selection.
    const std::string all = log.all();
    // Stops after "Run on:", as the block below stops after "Elapsed Time:", because the values
    // that follow change from run to run.
    EXPECT_NE(all.find("\nVXNEGO Negotiation Log\n\n\nPackage:  VELLGSSJAVA\nversion:  20.00.00.00\nRun on:   "),
              std::string::npos);
    EXPECT_NE(all.find("Text:                 BuildRespToken() Negotiation State set to Completed due to Server "
                       "selection\n    Mechanism:            VX2\n    MechState:            Available\n"
                       "    MechReason:           Available\n    IsContextEstablished: true\n"
                       "    IsPolicyApplied:      false\n    NegState:             Completed\n"
                       "    NegStateFromPeer:     Completed\n    Elapsed Time:         "),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\nRecord:1 InitSecContext() 1\n"), std::string::npos);
    EXPECT_TRUE(log.contains("DEBUG gsspInitSecContext Initial token:\n"));
    // Neither the mechanisms' tokens nor their hex forms reach a line.
    for (std::string_view secret : {"first-token", "second-token", "6669727374", "Zq8"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    // Cut off after "0x", since the address that follows differs in every run.
    EXPECT_TRUE(log.contains("TRACE > enter gsspInitSecContext vxNegoSecContext:0x"));
}

// The usage is 3, where `start` passes 1. The context is not configured first, so the range check
// does not depend on `gsspConfigure`.
TEST_F(Negotiation, CredentialUsageOutOfRange) {
    NewSecContextResult made = newSecContext(log, "VXNEGO");
    AcquireCredResult r = made.context->gsspAcquireCred("VXNEGO", 3, "joe");
    EXPECT_EQ(r.status.Major, 0xD0000u);
    EXPECT_EQ(r.status.Minor, 0xE30003F6u);
    EXPECT_EQ(r.lifetime, 0u);
}

// ---- Kerberos selected through the real KDC --------------------------------------------------

TEST_F(Negotiation, KerberosSelectedWithTheLogonDataLeg) {
    // Comes first, so that without a KDC the test is skipped before it touches the registry.
    // TearDown runs either way.
    REQUIRE_REALM();
    registerKrb5Mechanism();
    auto ctx = start("alice profile=p7");
    InitSecContextResult first = ctx->gsspInitSecContext(testing::kTarget, {});
    ASSERT_EQ(first.status.Major, 1u) << first.status.displayText();
    auto offer = nego::parseClientToken(first.output);
    ASSERT_TRUE(offer);
    const nego::Offer* krb = offer->find(nego::kKrb5Oid);
    ASSERT_NE(krb, nullptr);
    ASSERT_TRUE(krb->token.has_value());
    EXPECT_EQ(offer->authId, std::optional<std::string>("alice"));
    EXPECT_EQ(offer->profile, std::optional<std::string>("p7"));

    // The gateway's policy: Kerberos, answered by its acceptor.
    gateway::Krb5Server acceptor;
    // The acceptor works on the Kerberos token taken out of the offer; it never sees the VXNEGO
    // wrapping around it.
    auto answer = acceptor.accept(*krb->token);
    ASSERT_TRUE(answer) << answer.error().text();
    // Carries the acceptor's answer inside the selection, so one call both picks KRB5 and
    // completes its context.
    Bytes pick = nego::response(1, {{nego::kKrb5Oid, 2, *answer}}, nego::kKrb5Oid, 1);
    InitSecContextResult fin = ctx->gsspInitSecContext(testing::kTarget, pick);
    ASSERT_EQ(fin.status.Major, 0u) << fin.status.displayText();
    EXPECT_EQ(fin.status.Minor, 0x230003E8u);
    ASSERT_TRUE(ctx->selectedContext());
    EXPECT_EQ(ctx->selectedContext()->gsspGetMechInfo().mechName, "KRB5");
    EXPECT_TRUE(ctx->selectedContext()->gsspIsEstablished());

    // The output is KRB5's logon-data token, which the acceptor opens.
    ASSERT_GT(fin.output.size(), 16u);
    EXPECT_EQ(fin.output[2], 5);
    // Feeds the acceptor a second time. This token carries the logon data, so `logonData` can be
    // checked only after this call.
    auto none = acceptor.accept(fin.output);
    ASSERT_TRUE(none) << none.error().text();
    // Only the profile travels as logon data, with a trailing space. The name "alice" is not
    // repeated there, since the ticket already proves it as the client principal.
    EXPECT_EQ(acceptor.logonData(), std::optional<std::string>("profile=p7 "));
    EXPECT_EQ(acceptor.clientPrincipal(), "alice@VELLAMAR.TEST");

    // Checks a message end to end: VXNEGO hands it to the real KRB5 context, and the acceptor
    // opens it with its own side of that context.
    WrapResult w = ctx->gsspWrap(1, 0, asBytes("Connect"));
    ASSERT_EQ(w.status.Major, 0u);
    auto opened = acceptor.unwrap(w.token);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(asText(*opened), "Connect");
    EXPECT_NE(ctx->negotiationLog().find("Negotiation State set to Completed due to Server selection\n"
                                         "    Mechanism:            KRB5\n"),
              std::string::npos)
        << ctx->negotiationLog();
}

}  // namespace
}  // namespace vellamar::security
