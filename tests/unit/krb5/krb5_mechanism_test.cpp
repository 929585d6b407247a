// The KRB5 mechanism: token headers, the context's state rules, and real Kerberos exchanges with
// the emulator's acceptor through a KDC on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "security/mechanisms/krb5.hpp"
#include "unit/krb5/exchange.hpp"
#include "unit/krb5/realm.hpp"

namespace vellamar::security {
namespace {

using testing::hex;
using testing::RecordingLogger;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Keeps the name pointer without copying it, so the name must outlive the object; a string
    // literal does.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may become invalid once the variable is changed.
        if (const char* old = std::getenv(name)) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that did not exist before is removed, not set to an empty string, because a
        // reader can tell the two apart.
        if (m_old) setenv(m_name, m_old->c_str(), 1);
        else unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A header is 16 bytes: 02, the token type, ByteVar, a zero byte, the big-endian length, 03, the
// big-endian capabilities and three zero bytes. The arguments after the logger are type, ByteVar,
// length and capabilities in that order.
TEST(Krb5TokenHeader, WrittenForms) {
    RecordingLogger log;
    EXPECT_EQ(hexText(gssIntBuildTokenHdr(log, 1, 1, 3, 2)), "0201010000000003030000000200000" "0");
    // The length here counts a nested 16-byte header as well: 16 + 0x41 = 0x51, the shape that the
    // logon-data token uses.
    EXPECT_EQ(hexText(gssIntBuildTokenHdr(log, 1, 5, 16 + 0x41, 0)), "02010500000000510300000000000000");
    EXPECT_EQ(hexText(gssIntBuildTokenHdr(log, 3, 255, 0x01020304, 0)), "0203ff00010203040300000000000000");
}

TEST(Krb5TokenHeader, ReadAndRefused) {
    RecordingLogger log;
    // The header announces 16 bytes but only one follows, and reading still succeeds: this
    // function decodes the header and leaves the check against the real payload to its callers.
    gssHeaderResult h = gssIntRetrieveHeader(log, hex("02 01 01 00 00000010 03 00000002 000000 AA"));
    ASSERT_EQ(h.status.Major, 0u);
    EXPECT_EQ(h.header.ByteVar, 1);
    EXPECT_EQ(h.header.MsgLength, 16u);
    EXPECT_EQ(h.header.Capabilities, 2u);

    struct Case {
        const char* bytes;
        uint32_t minor;
    };
    // The first two inputs are shorter than the 16 header bytes. The last two are long enough and
    // differ from a good header in their first byte, where both 03 and 01 are refused with the
    // same minor code.
    const Case cases[] = {
        {"", krb5::kMinorBadParameter},
        {"02 01 01 00 00000000 03 00000000 0000", krb5::kMinorBadParameter},  // 15 bytes
        {"03 01 01 00 00000000 03 00000000 000000", krb5::kMinorOldVersion},
        {"01 01 04 00 00000000 03 00000000 000000", krb5::kMinorOldVersion},
    };
    for (const Case& c : cases) {
        gssHeaderResult bad = gssIntRetrieveHeader(log, hex(c.bytes));
        EXPECT_EQ(bad.status.Major, major::kFailure) << c.bytes;
        EXPECT_EQ(bad.status.Minor, c.minor) << c.bytes;
        EXPECT_TRUE(bad.status.Err.has_value());
    }
}

TEST(Krb5Context, RulesThatNeedNoLibrary) {
    RecordingLogger log;
    auto ctx = newKrb5(log);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->gsspGetMechInfo().mechName, "KRB5");
    EXPECT_EQ(ctx->gsspGetMechInfo().desiredServices, 0x3Fu);

    // Protection before the first leg.
    WrapResult w = ctx->gsspWrap(1, 0, asBytes("x"));
    // The major code combines two GSS fields: calling error 1 in the top byte (0x1000000) and
    // routine error 8, no context (0x80000).
    EXPECT_EQ(w.status.Major, 0x1080000u);
    EXPECT_EQ(w.status.Minor, 0xE30002BFu);
    UnwrapResult u = ctx->gsspUnwrap(asBytes("x"));
    EXPECT_EQ(u.status.Major, 0x1080000u);
    EXPECT_EQ(u.status.Minor, 0xE30002BFu);

    // Releasing what was never made succeeds without a library call.
    EXPECT_EQ(ctx->gsspDeleteContext().Major, 0u);
    EXPECT_EQ(ctx->gsspReleaseCred().Major, 0u);

    // A first leg with input makes no library context: the next call is still a first call.
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/h", hex("01"));
    EXPECT_EQ(r.status.Major, major::kDefectiveToken);
    EXPECT_EQ(r.status.Minor, krb5::kMinorBadToken);
    // The trailer flag is set even on this refusal, since the call still counts as the first leg;
    // later legs clear it.
    EXPECT_TRUE(r.needTrailer);
    EXPECT_EQ(ctx->gsspWrap(1, 0, asBytes("x")).status.Minor, 0xE30002BFu);
}

// The inputs place a refused key alone, after a principal, inside a quoted principal with a realm,
// and after a permitted user= property. The key must be found in every position, or a secret could
// travel on as ordinary logon data.
TEST(Krb5Context, SecretKeysInLogonDataAreRefusedBeforeTheLibrary) {
    const char* names[] = {"password=x", "alice authcid=bob", "\"alice password=1\"@R", "user=u password=p"};
    for (const char* name : names) {
        RecordingLogger log;
        auto ctx = newKrb5(log);
        AcquireCredResult r = ctx->gsspAcquireCred("KRB5", 1, name);
        EXPECT_EQ(r.status.Major, major::kFailure) << name;
        EXPECT_EQ(r.status.Minor, 16u) << name;
        // No trace of the library call in the log shows that the refusal came first.
        EXPECT_FALSE(log.contains("gss_acquire_cred")) << name;
    }
}

TEST(Krb5Context, TraceLinesNameTheContext) {
    RecordingLogger log;
    auto ctx = newKrb5(log);
    // The cast also proves that the mechanism table built a gssSecContext for the name KRB5.
    auto* krb = dynamic_cast<gssSecContext*>(ctx.get());
    ASSERT_NE(krb, nullptr);
    ctx->gsspReleaseCred();
    EXPECT_TRUE(log.contains("TRACE > enter gsspReleaseCred " + krb->String()));
    EXPECT_TRUE(log.contains("TRACE < leave gsspReleaseCred " + krb->String()));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(krb->String().rfind("gssSecContext: 0x", 0), 0u);

    // With both logger switches off, even a refused call must leave no line behind.
    RecordingLogger quiet(false, false);
    auto other = newKrb5(quiet);
    other->gsspInitSecContext("VELLAMAR/h", hex("01"));
    EXPECT_TRUE(quiet.lines.empty());
}

// Gives each test a fresh context that is already configured but has no credential yet, so a test
// starts with gsspAcquireCred. A fatal failure in SetUp keeps the test body from running.
class Krb5Realm : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_REALM();
        ctx = newKrb5(log);
        ASSERT_TRUE(ctx);
        VxgssStatus c = ctx->gsspConfigure();
        ASSERT_EQ(c.Major, 0u);
        ASSERT_EQ(c.Minor, krb5::kMinorSuccess);
    }
    // Reaches members of the concrete class; casting a reference throws if the context is of
    // another type, so no null check is needed.
    gssSecContext& krb() { return dynamic_cast<gssSecContext&>(*ctx); }

    // Declared before ctx so that it is destroyed after it: the context was created with a
    // reference to this logger.
    RecordingLogger log;
    std::unique_ptr<gssp> ctx;
};

TEST_F(Krb5Realm, EstablishesAndSendsTheLogonData) {
    // The leading name selects the principal and the rest becomes logon data. The quotes around "p
    // 1" only hold the value together and are gone when the acceptor receives it.
    AcquireCredResult cred = ctx->gsspAcquireCred("KRB5", 1, "alice@vellamar.test user=u1 profile=\"p 1\"");
    ASSERT_EQ(cred.status.Major, 0u) << cred.status.displayText();
    EXPECT_GT(cred.lifetime, 0u);

    gateway::Krb5Server server;
    testing::ExchangeOutcome ex = testing::runExchange(*ctx, server, testing::kTarget);
    ASSERT_EQ(ex.status.Major, 0u) << ex.status.displayText() << ex.serverError;
    EXPECT_EQ(ex.serverError, "");
    EXPECT_EQ(ex.status.Minor, krb5::kMinorSuccess);
    EXPECT_TRUE(ctx->gsspIsEstablished());
    EXPECT_EQ(server.clientPrincipal(), "alice@VELLAMAR.TEST");

    // First token: context token, ByteVar 1, capability 2, length of the library token.
    ASSERT_GT(ex.firstToken.size(), 16u);
    EXPECT_EQ(hexText(std::span(ex.firstToken).first(4)), "02010100");
    EXPECT_EQ(hexText(std::span(ex.firstToken).subspan(8, 8)), "0300000002000000");
    // The announced length leaves out the 16 header bytes themselves.
    EXPECT_EQ(ByteReader(std::span(ex.firstToken).subspan(4)).u32().value(), ex.firstToken.size() - 16);

    // Logon-data token: header ByteVar 5 around a wrapped-message token.
    const Bytes& ld = ex.lastToken;
    // Two headers of 16 bytes are nested here, so the payload starts at offset 32. The outer
    // length covers everything after byte 16, inner header included, and the inner one everything
    // after byte 32.
    ASSERT_GT(ld.size(), 32u);
    EXPECT_EQ(hexText(std::span(ld).first(4)), "02010500");
    EXPECT_EQ(ByteReader(std::span(ld).subspan(4)).u32().value(), ld.size() - 16);
    EXPECT_EQ(hexText(std::span(ld).subspan(8, 8)), "0300000000000000");
    EXPECT_EQ(hexText(std::span(ld).subspan(16, 4)), "0203ff00");
    EXPECT_EQ(ByteReader(std::span(ld).subspan(20)).u32().value(), ld.size() - 32);

    ASSERT_TRUE(server.logonData().has_value());
    const std::string& props = *server.logonData();
    EXPECT_NE(props.find("user=u1 "), std::string::npos) << props;
    EXPECT_NE(props.find("profile=p 1 "), std::string::npos) << props;
    // The two searches leave the order of the properties open; the total of 8 + 12 = 20 characters
    // rules out anything extra, such as the principal.
    EXPECT_EQ(props.size(), std::string("user=u1 profile=p 1 ").size());

    // A further call with nothing to say is a no-op success.
    InitSecContextResult again = ctx->gsspInitSecContext(testing::kTarget, {});
    EXPECT_EQ(again.status.Major, 0u);
    EXPECT_TRUE(again.output.empty());

    // Messages both ways; the gateway sees confidential tokens under the wrapped-message header.
    WrapResult w = ctx->gsspWrap(1, 0, asBytes("SELECT 1"));
    ASSERT_EQ(w.status.Major, 0u);
    EXPECT_EQ(w.confState, 1);
    EXPECT_EQ(hexText(std::span(w.token).first(4)), "0203ff00");
    auto opened = server.unwrap(w.token);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(asText(*opened), "SELECT 1");

    auto reply = server.wrap(true, asBytes("one row"));
    ASSERT_TRUE(reply);
    UnwrapResult u = ctx->gsspUnwrap(*reply);
    ASSERT_EQ(u.status.Major, 0u) << u.status.displayText();
    EXPECT_EQ(asText(u.message), "one row");
    EXPECT_EQ(u.confState, 1);
    EXPECT_EQ(u.qopState, 0u);

    // Surplus bytes after the announced length go to the library with the token, which refuses.
    Bytes longer = *server.wrap(true, asBytes("two"));
    longer.push_back(0);
    EXPECT_NE(ctx->gsspUnwrap(longer).status.Major, 0u);
    // A token that announces more than it holds.
    Bytes shorter = *server.wrap(true, asBytes("three"));
    // Dropping the last byte leaves the header's length one higher than the bytes that follow it.
    shorter.pop_back();
    UnwrapResult s = ctx->gsspUnwrap(shorter);
    EXPECT_EQ(s.status.Major, major::kFailure);
    EXPECT_EQ(s.status.Minor, 0u);
    // A replayed message is refused, never passed on.
    EXPECT_NE(ctx->gsspUnwrap(*reply).status.Major, 0u);

    EXPECT_EQ(ctx->gsspDeleteContext().Major, 0u);
    EXPECT_EQ(ctx->gsspReleaseCred().Major, 0u);
    // Unlike the context that never started, this one held a library handle, so its deletion is
    // logged with the handle's text.
    EXPECT_TRUE(log.contains("GSS gssIntDeleteContext for ctxId &{C_vxgss_ctx_id_t:0x"));
}

TEST_F(Krb5Realm, PasswordPartIsNeitherUsedNorLogged) {
    // After C++ escaping the name holds two backslashes between Zq9 and pw-word. Both pieces are
    // searched for in the log below, so a leak of either side of the backslashes is noticed.
    AcquireCredResult cred = ctx->gsspAcquireCred("KRB5", 1, "\"alice@@Zq9\\\\pw-word\"");
    ASSERT_EQ(cred.status.Major, 0u) << cred.status.displayText();
    gateway::Krb5Server server;
    testing::ExchangeOutcome ex = testing::runExchange(*ctx, server, testing::kTarget);
    ASSERT_EQ(ex.status.Major, 0u) << ex.status.displayText() << ex.serverError;
    EXPECT_EQ(server.clientPrincipal(), "alice@VELLAMAR.TEST");
    // An empty string, not an absent value: the acceptor asked for logon data and received a token
    // with no properties in it.
    EXPECT_EQ(server.logonData(), std::optional<std::string>(""));
    EXPECT_FALSE(log.contains("Zq9")) << log.all();
    EXPECT_FALSE(log.contains("pw-word")) << log.all();
}

TEST_F(Krb5Realm, DefaultPrincipalWithoutLogonDataLeg) {
    // With no name given, the credential is the default one of the ticket cache.
    ASSERT_EQ(ctx->gsspAcquireCred("KRB5", 1, "").status.Major, 0u);
    EXPECT_EQ(krb().pendingLogonData(), "");
    gateway::Krb5Server server({.askLogonData = false});
    testing::ExchangeOutcome ex = testing::runExchange(*ctx, server, testing::kTarget);
    ASSERT_EQ(ex.status.Major, 0u) << ex.status.displayText() << ex.serverError;
    EXPECT_TRUE(ctx->gsspIsEstablished());
    // The first call sends the initial token and the second takes in the acceptor's answer. That
    // second call produces no output, which ends the loop in runExchange.
    EXPECT_EQ(ex.clientCalls, 2);
    EXPECT_FALSE(server.logonData().has_value());
}

TEST_F(Krb5Realm, PendingPropertiesNeedTheServersCapability) {
    // The property stays pending until the server announces that it accepts logon data. Without
    // that the logon must fail, or the property would be lost without notice.
    ASSERT_EQ(ctx->gsspAcquireCred("KRB5", 1, "profile=p").status.Major, 0u);
    gateway::Krb5Server server({.askLogonData = false});
    testing::ExchangeOutcome ex = testing::runExchange(*ctx, server, testing::kTarget);
    EXPECT_EQ(ex.status.Major, major::kFailure);
    EXPECT_EQ(ex.status.Minor, krb5::kMinorNoLogonDataCapability);
    EXPECT_FALSE(ctx->gsspIsEstablished());
}

TEST_F(Krb5Realm, CompletionMarkerEndsTheExchangeWithoutTheLibrary) {
    ASSERT_EQ(ctx->gsspAcquireCred("KRB5", 1, "alice").status.Major, 0u);
    InitSecContextResult first = ctx->gsspInitSecContext(testing::kTarget, {});
    ASSERT_EQ(first.status.Major, major::kContinueNeeded);
    EXPECT_TRUE(first.needTrailer);
    // The marker is a bare header with ByteVar 4 and length 0. No Kerberos token is inside, so
    // there is nothing to hand to the library.
    InitSecContextResult done = ctx->gsspInitSecContext(testing::kTarget, hex("02 01 04 01 00000000 03 00000000 000000"));
    EXPECT_EQ(done.status.Major, 0u);
    EXPECT_EQ(done.status.Minor, krb5::kMinorSuccess);
    EXPECT_FALSE(done.needTrailer);
    EXPECT_TRUE(done.output.empty());
    EXPECT_TRUE(ctx->gsspIsEstablished());

    // Later server tokens must carry a header and must not be empty.
    auto other = testing::newKrb5(log);
    ASSERT_EQ(other->gsspAcquireCred("KRB5", 1, "alice").status.Major, 0u);
    ASSERT_EQ(other->gsspInitSecContext(testing::kTarget, {}).status.Major, major::kContinueNeeded);
    // Empty input is right on the first call but refused on the second, where a server token is
    // due.
    InitSecContextResult empty = other->gsspInitSecContext(testing::kTarget, {});
    EXPECT_EQ(empty.status.Major, major::kDefectiveToken);
    EXPECT_EQ(empty.status.Minor, krb5::kMinorBadToken);
    InitSecContextResult shortToken = other->gsspInitSecContext(testing::kTarget, hex("02 01 04"));
    EXPECT_EQ(shortToken.status.Major, major::kFailure);
    EXPECT_EQ(shortToken.status.Minor, krb5::kMinorBadParameter);
    InitSecContextResult oldVersion =
        other->gsspInitSecContext(testing::kTarget, hex("03 01 04 01 00000000 03 00000000 000000"));
    EXPECT_EQ(oldVersion.status.Minor, krb5::kMinorOldVersion);
}

TEST_F(Krb5Realm, NoTicketFailsReadably) {
    // Must be in place before the credential is acquired, and stays until the test ends so that
    // the first leg sees the empty cache too.
    ScopedEnv cache("KRB5CCNAME", testing::emptyCcache());
    AcquireCredResult cred = ctx->gsspAcquireCred("KRB5", 1, "alice");
    InitSecContextResult step;
    // Depending on the library, the missing ticket shows when the credential is acquired or only
    // when the first token is built. The test accepts either and examines whichever status failed.
    if (cred.status.Major == 0) step = ctx->gsspInitSecContext(testing::kTarget, {});
    const VxgssStatus& failed = cred.status.Major != 0 ? cred.status : step.status;
    ASSERT_EQ(failed.Major, major::kFailure);
    ASSERT_TRUE(failed.Err.has_value());
    const std::string text = failed.Err->text();
    if (cred.status.Major != 0) {
        EXPECT_EQ(failed.Minor, krb5::kMinorCredential);
        EXPECT_NE(text.find("Error while inquiring credential."), std::string::npos) << text;
        EXPECT_NE(text.find("gss_acquire_cred failed. Major = 0x"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("gss_init_sec_context failed. Major = 0x"), std::string::npos) << text;
    }
}

TEST_F(Krb5Realm, UnknownServiceFailsReadably) {
    // The user's own ticket is good, so this succeeds; the unknown service matters only when a
    // ticket for it is requested in the first leg.
    ASSERT_EQ(ctx->gsspAcquireCred("KRB5", 1, "alice").status.Major, 0u);
    InitSecContextResult r = ctx->gsspInitSecContext("VELLAMAR/unknown.vellamar.test", {});
    EXPECT_EQ(r.status.Major, major::kFailure);
    EXPECT_NE(r.status.Minor, 0u);
    ASSERT_TRUE(r.status.Err.has_value());
    EXPECT_NE(r.status.Err->text().find("[Failure]"), std::string::npos);
    EXPECT_NE(r.status.Err->text().find("gss_init_sec_context failed. Major = 0x"), std::string::npos)
        << r.status.Err->text();
    EXPECT_TRUE(log.contains("DEBUG gssIntInitSecContext returned an error: Major=0x"));
    EXPECT_TRUE(r.output.empty());
}

}  // namespace
}  // namespace vellamar::security

namespace vellamar::security {
namespace {

// Connections configure and log on side by side: one load, and each context keeps to its own
// library handles.
TEST(Krb5Concurrency, ParallelLogons) {
    REQUIRE_REALM();
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> established{0};
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it, while the counter
        // is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&established, i] {
            testing::RecordingLogger log(false, false);
            auto ctx = testing::newKrb5(log);
            // A thread that fails at any step returns without counting itself, and the total at
            // the end exposes it.
            if (ctx->gsspConfigure().Minor != krb5::kMinorSuccess) return;
            if (ctx->gsspAcquireCred("KRB5", 1, "alice profile=t" + std::to_string(i)).status.Major != 0) return;
            gateway::Krb5Server server;
            testing::ExchangeOutcome ex = testing::runExchange(*ctx, server, testing::kTarget);
            // Each thread sends its own property, t0 to t3, so handles mixed up between contexts
            // would show as another thread's text. An absent value also compares unequal.
            if (ex.status.Major != 0 || server.logonData() != "profile=t" + std::to_string(i) + " ") return;
            WrapResult w = ctx->gsspWrap(1, 0, asBytes("m"));
            // The status of the wrap is not looked at separately: a token that does not open to
            // "m" leaves the thread uncounted.
            auto opened = server.unwrap(w.token);
            if (opened && asText(*opened) == "m") ++established;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(established.load(), kThreads);
}

}  // namespace
}  // namespace vellamar::security

namespace vellamar::security {
namespace {

// The emulator's logon hook: a KRB5 first token starts a Kerberos logon in the session, later
// tokens continue it, and the established context protects the session's messages.
TEST(Krb5EmulatorHook, DrivesTheSessionsLogon) {
    REQUIRE_REALM();
    gateway::Session session;
    // These bytes do not begin like a KRB5 token, so the hook declines them with an empty optional
    // and must leave the session without a Kerberos logon.
    EXPECT_FALSE(gateway::stepKrb5Logon(session, testing::hex("E0 05 E0 00 C1 01 02")).has_value());
    EXPECT_EQ(gateway::krb5LogonOf(session), nullptr);

    testing::RecordingLogger log(false, false);
    auto ctx = testing::newKrb5(log);
    ASSERT_EQ(ctx->gsspConfigure().Major, 0u);
    ASSERT_EQ(ctx->gsspAcquireCred("KRB5", 1, "alice user=hooked").status.Major, 0u);
    InitSecContextResult first = ctx->gsspInitSecContext(testing::kTarget, {});
    auto answer = gateway::stepKrb5Logon(session, first.output);
    // The answer has two layers: the optional tells whether the hook took the token, and the
    // result inside tells whether the acceptor agreed. Both are checked before the double
    // dereference below.
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error().text();
    InitSecContextResult second = ctx->gsspInitSecContext(testing::kTarget, **answer);
    ASSERT_EQ(second.status.Major, 0u) << second.status.displayText();
    auto last = gateway::stepKrb5Logon(session, second.output);
    ASSERT_TRUE(last && last->has_value());
    // The logon-data token is the last one, so the acceptor has nothing more to send.
    EXPECT_TRUE((*last)->empty());
    auto logon = gateway::krb5LogonOf(session);
    ASSERT_NE(logon, nullptr);
    EXPECT_EQ(logon->logonData(), std::optional<std::string>("user=hooked "));
    // The hook installs both functions in the session; they are tested before use because calling
    // an empty std::function throws.
    ASSERT_TRUE(session.unwrap && session.wrap);
    WrapResult w = ctx->gsspWrap(1, 0, asBytes("Connect"));
    auto opened = session.unwrap(w.token);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(asText(*opened), "Connect");
    auto back = session.wrap(true, asBytes("ok"));
    ASSERT_TRUE(back);
    EXPECT_EQ(asText(ctx->gsspUnwrap(*back).message), "ok");
}

}  // namespace
}  // namespace vellamar::security
