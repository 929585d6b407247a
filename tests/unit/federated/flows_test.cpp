// The flows' parameter checks, the gateway's settings, the assertion texts, the credentials, and
// HTTP requests to a provider that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "driver/federated/idp_logon.hpp"
#include "driver/session/connection.hpp"
#include "driver/transport/socket.hpp"

namespace vellamar::driver {
namespace {

// Hooks whose temporary connection reports `gateway` and counts how often it was made.
struct FakeGateway {
    gtwConfig gateway;
    int made = 0;
    // The lambda holds a pointer to this object, so the FakeGateway must outlive the hooks and
    // must not be moved while they are in use. Each call makes a new connection with a copy of the
    // settings as they are at that moment, so a test may fill in gateway after calling hooks().
    IdentityProviderHooks hooks() {
        IdentityProviderHooks h;
        h.makeLogMechNoneConnection = [this]() -> Result<std::unique_ptr<vellamarConnection>> {
            ++made;
            auto c = std::make_unique<vellamarConnection>(ConParams{});
            c->m_gtwConfig = gateway;
            return c;
        };
        return h;
    }
};

// Sets both the current and the original mechanism, as for a connection no flow has touched. A
// successful flow changes the first to JWT, and the difference between the two is what marks a
// token as the provider's.
ConParams paramsFor(std::string logmech) {
    ConParams p;
    p.M_sLogMech = logmech;
    p.m_sOriginalLogMech = logmech;
    return p;
}

TEST(FlowChecks, ParametersAreCheckedInOrderBeforeAnyConnection) {
    // Several rows break two rules at once, and the expected message shows which check comes
    // first. For CRED the order is user, password, oidc_clientid, oidc_scope, then the missing
    // logdata: with both password and client id set, the error is 553, not 554. ROPC asks for user
    // and password before it refuses logdata. BEARER checks password, then jws_algorithm, then
    // logdata, and last the missing private key.
    struct Case {
        std::string logmech;
        std::function<void(ConParams&)> set;
        std::string message;
    } cases[] = {
        {"CRED", [](ConParams& p) { p.M_sUserName = "u"; p.M_sPassword = "p"; }, "[Error 552] Do not specify user with logmech CRED"},
        {"CRED", [](ConParams& p) { p.M_sPassword = "p"; p.M_sOIDCClientID = "c"; }, "[Error 553] Do not specify password with logmech CRED"},
        {"CRED", [](ConParams& p) { p.M_sOIDCClientID = "c"; p.M_sOIDCScope = "s"; }, "[Error 554] Do not specify oidc_clientid with logmech CRED"},
        {"CRED", [](ConParams& p) { p.M_sOIDCScope = "s"; }, "[Error 554] Do not specify oidc_scope with logmech CRED"},
        {"CRED", [](ConParams&) {}, "] Connection parameter logdata is required with logmech CRED"},
        {"SECRET", [](ConParams& p) { p.M_sUserName = "u"; }, "[Error 552] Do not specify user with logmech SECRET"},
        {"SECRET", [](ConParams&) {}, "] Connection parameter logdata is required with logmech SECRET"},
        {"ROPC", [](ConParams& p) { p.M_sLogData = "x"; }, "] Connection parameter user is required with logmech ROPC"},
        {"ROPC", [](ConParams& p) { p.M_sUserName = "u"; p.M_sLogData = "x"; }, "] Connection parameter password is required with logmech ROPC"},
        {"ROPC", [](ConParams& p) { p.M_sUserName = "u"; p.M_sPassword = "p"; p.M_sLogData = "x"; }, "[Error 554] Do not specify logdata with logmech ROPC"},
        {"BEARER", [](ConParams& p) { p.M_sPassword = "p"; p.M_sJWSAlgorithm = "x"; }, "[Error 553] Do not specify password with logmech BEARER"},
        {"BEARER", [](ConParams& p) { p.M_sJWSAlgorithm = "rs384"; p.M_sLogData = "x"; }, "] Invalid argument rs384 was specified for the jws_algorithm connection parameter"},
        {"BEARER", [](ConParams& p) { p.M_sLogData = "x"; }, "[Error 554] Do not specify logdata with logmech BEARER"},
        {"BEARER", [](ConParams&) {}, "] Connection parameter jws_private_key is required with logmech BEARER"},
    };
    for (const auto& c : cases) {
        ConParams p = paramsFor(c.logmech);
        c.set(p);
        vellamarConnection con(p);
        FakeGateway fake;
        Status err = runIdentityProviderFlow(con, fake.hooks());
        ASSERT_FALSE(err) << c.message;
        // Only a part of the text is compared, because a driver error also carries a prefix and
        // stack lines.
        EXPECT_NE(err.error().text().find(c.message), std::string::npos) << err.error().text();
        // No temporary connection was made, so bad parameters are refused before the gateway is
        // asked for anything.
        EXPECT_EQ(fake.made, 0) << c.message;
        // A refused flow must leave the mechanism as it was; otherwise the connection would look
        // as if it held a provider's token.
        EXPECT_EQ(con.m_params.M_sLogMech, c.logmech);
    }
}

TEST(FlowChecks, AGatewayWithoutUrlOrClientIdDoesNotSupportTheMechanism) {
    // The first pair fixes the element type for the braced pairs after it. The rows leave out the
    // client id, then the URL, then both.
    for (auto [url, id] : {std::pair{"http://127.0.0.1:9/idp", ""}, {"", "client"}, {"", ""}}) {
        ConParams p = paramsFor("SECRET");
        p.M_sLogData = "secret";
        // The caller's own metadata URL and client id do not make up for what the gateway lacks:
        // the error stays 556.
        p.M_sOIDCMetadata = "http://127.0.0.1:9/other";
        p.M_sOIDCClientID = "mine";
        vellamarConnection con(p);
        FakeGateway fake;
        fake.gateway.M_sIdentityProviderURL = url;
        fake.gateway.M_sIdentityProviderClientID = id;
        Status err = runIdentityProviderFlow(con, fake.hooks());
        ASSERT_FALSE(err);
        EXPECT_NE(err.error().text().find("[Error 556] This database does not support logmech SECRET"), std::string::npos) << err.error().text();
        // The parameters are valid here, so the flow does reach the gateway, and asks it once.
        EXPECT_EQ(fake.made, 1);
    }
}

TEST(FlowChecks, ATemporaryConnectionFailureIsReturnedUnchanged) {
    ConParams p = paramsFor("CRED");
    p.M_sLogData = "grant_type=client_credentials";
    vellamarConnection con(p);
    IdentityProviderHooks hooks;
    hooks.makeLogMechNoneConnection = []() -> Result<std::unique_ptr<vellamarConnection>> {
        return fail(Error::fromText("gateway unreachable"));
    };
    Status err = runIdentityProviderFlow(con, hooks);
    ASSERT_FALSE(err);
    // Compared as a whole, so a prefix or an error number added on the way would fail the test.
    EXPECT_EQ(err.error().text(), "gateway unreachable");
}

TEST(FlowChecks, OnlyAFlowsTokenIsMarkedAsProviderLogonData) {
    ConParams p = paramsFor("SECRET");
    EXPECT_FALSE(logonDataFromIdentityProvider(p));
    p.M_sLogMech = "JWT";  // what a successful flow leaves
    EXPECT_TRUE(logonDataFromIdentityProvider(p));
    // A user who chose JWT has the same value in both fields, so the token counts as the user's
    // own and not as one from a flow.
    ConParams jwt = paramsFor("JWT");
    EXPECT_FALSE(logonDataFromIdentityProvider(jwt));
}

TEST(IdentityProviderTransport, VerifyFullUnlessOidcSslmodeSaysOtherwise) {
    ConParams p;
    p.m_nSSLModeLevel = 1;  // DISABLE for the database
    p.m_nOIDCSSLModeLevel = 1;
    // With no oidc_sslmode text the level is raised to 6, whatever the two numbers say; the
    // database's own mode has no influence.
    EXPECT_EQ(identityProviderTransport(p).m_nOIDCSSLModeLevel, 6);
    // Once the text is set, the level that goes with it is kept, even a weaker one.
    p.M_sOIDCSSLMode = "ALLOW";
    p.m_nOIDCSSLModeLevel = 2;
    EXPECT_EQ(identityProviderTransport(p).m_nOIDCSSLModeLevel, 2);
}

// The texts are compared as strings, so member order and blanks count as well as values. An empty
// key id or thumbprint leaves out its member instead of writing an empty one.
TEST(AssertionTexts, TheFixedLayout) {
    EXPECT_EQ(assertionHeader("RS256", "", ""), R"({"alg": "RS256", "typ": "JWT"})");
    EXPECT_EQ(assertionHeader("RS512", "k1", "thumb"), R"({"alg": "RS512", "kid": "k1", "typ": "JWT", "x5t": "thumb"})");
    EXPECT_EQ(assertionPayload("client", "https://idp/token", 1700000060, "jti"),
              R"({"iss": "client", "sub": "client", "aud": "https://idp/token", "exp": 1700000060, "jti": "jti"})");
}

TEST(AssertionTexts, QuotesAndBackslashesCannotAddClaims) {
    // Put in without escaping, the first quote would end the string and "admin" would become a
    // member of its own.
    const std::string evil = R"(x", "admin": true, "y": "\)";
    auto header = nlohmann::json::parse(assertionHeader("RS256", evil, ""));
    auto payload = nlohmann::json::parse(assertionPayload(evil, evil, 1, "j"));
    // The three members are alg, kid and typ; x5t is absent because its argument is empty. The
    // payload's five are iss, sub, aud, exp and jti.
    EXPECT_EQ(header.size(), 3u);
    EXPECT_EQ(header["kid"], evil);
    EXPECT_EQ(payload.size(), 5u);
    EXPECT_EQ(payload["iss"], evil);
    EXPECT_EQ(payload["aud"], evil);
    EXPECT_FALSE(payload.contains("admin"));
}

TEST(BasicAuthorization, BothPartsAreFormEncodedBeforeBase64) {
    EXPECT_EQ(basicAuthorization("client", "secret"), "Basic " + base64Encode(asBytes("client:secret")));
    // A colon inside either part becomes %3A, so the one plain colon left is the separator: "a:b
    // c" turns into "a%3Ab+c", and "p%w:" into "p%25w%3A".
    EXPECT_EQ(basicAuthorization("a:b c", "p%w:"), "Basic " + base64Encode(asBytes("a%3Ab+c:p%25w%3A")));
}

// A listener that takes connections (the kernel's backlog) and never answers.
class SilentListener {
public:
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which makes the kernel pick a free one, so test
        // runs side by side do not collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 8);
        // Reads back the port that bind chose; until then the structure still holds 0.
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/idp"; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

TEST(ProviderThatNeverAnswers, CancellationEndsTheReadAtOnce) {
    SilentListener silent;
    ConParams p = paramsFor("SECRET");
    p.M_sLogData = "secret";
    vellamarConnection con(p);
    FakeGateway fake;
    fake.gateway.M_sIdentityProviderURL = silent.url();
    fake.gateway.M_sIdentityProviderClientID = "client";
    IdentityProviderHooks hooks = fake.hooks();
    // The flow gets the context through the hooks, while the thread below holds the function that
    // cancels it.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    hooks.ctx = ctx;
    // The init capture copies the function into the lambda, since C++17 does not allow a
    // structured binding to be captured by name. The delay of 300 ms gives the flow time to send
    // its request and wait in the read.
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    Status err = runIdentityProviderFlow(con, hooks);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, because that macro may return from the test, and destroying
    // a thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text().find("[Error 566] Failed to obtain metadata from Identity Provider"), std::string::npos);
    EXPECT_NE(err.error().text().find("context canceled"), std::string::npos) << err.error().text();
    // The bound is far above the 300 ms delay so that a slow machine does not fail the test, yet
    // it still catches a read that goes on after cancellation.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ProviderThatNeverAnswers, TheReadTimesOut) {
    SilentListener silent;
    ConParams p = paramsFor("ROPC");
    p.M_sUserName = "u";
    p.M_sPassword = "p";
    vellamarConnection con(p);
    FakeGateway fake;
    fake.gateway.M_sIdentityProviderURL = silent.url();
    fake.gateway.M_sIdentityProviderClientID = "client";
    IdentityProviderHooks hooks = fake.hooks();
    // Nothing cancels this flow, so the read ends by this limit alone.
    hooks.httpResponseTimeout = std::chrono::milliseconds(200);
    Status err = runIdentityProviderFlow(con, hooks);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text().find("[Error 566]"), std::string::npos);
    EXPECT_NE(err.error().text().find("i/o timeout"), std::string::npos) << err.error().text();
    // The failed flow must not have replaced the mechanism or the password with token data.
    EXPECT_EQ(con.m_params.M_sLogMech, "ROPC");
    EXPECT_EQ(con.m_params.M_sPassword, "p");
}

}  // namespace
}  // namespace vellamar::driver
