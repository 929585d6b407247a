// Opening a connection against the emulator: the connection attempts at every sslmode, plain and
// TLS, direct and through the CONNECT proxy, the config handshake, and the driver's open and close.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "driver/requests/driver_registration.hpp"
#include "driver/requests/logon.hpp"
#include "session_support.hpp"
#include "sqlaccess/sql.hpp"
#include "testing/gateway/connect_proxy.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace gw = vellamar::gateway;

// A plain gateway for the database port and a TLS gateway for the HTTPS port, on one address.
struct Gateways {
    std::unique_ptr<gw::Gateway> plain;
    std::unique_ptr<gw::Gateway> tls;
};

Gateways startPair(gw::ListenMode plainMode = gw::ListenMode::Normal, gw::ListenMode tlsMode = gw::ListenMode::Normal) {
    Gateways g;
    gw::GatewayOptions o;
    o.listen = plainMode;
    g.plain = startGateway(false, o);
    o.listen = tlsMode;
    g.tls = startGateway(true, o);
    return g;
}

ConParams paramsFor(const Gateways& g, std::string sslmode, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json j = {{"host", "127.0.0.1"},
                        {"logmech", "NONE"},
                        {"cop", "false"},
                        {"sslmode", sslmode},
                        {"dbs_port", std::to_string(g.plain->port())},
                        {"https_port", std::to_string(g.tls->port())},
                        {"connect_timeout", "3000"}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    auto p = ParseConParams(j.dump());
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : ConParams{};
}

LogonHooks doubles() {
    LogonHooks h;
    h.makeSecurity = [](security::VxgssLogger&) { return std::make_shared<WrapDouble>(); };
    // A private fail-fast table: a test's refused ports never reach another test.
    static ConnectFailureTable table;
    h.failures = &table;
    return h;
}

TEST(Logon, LogmechNoneAtEverySslMode) {
    struct Case {
        const char* sslmode;
        bool tls;
        size_t configRequests;  // on the chosen socket: the probe's and the logon's
    };
    for (const Case& c : {Case{"DISABLE", false, 1}, Case{"ALLOW", false, 2}, Case{"PREFER", true, 2}, Case{"REQUIRE", true, 1}}) {
        SCOPED_TRACE(c.sslmode);
        Gateways g = startPair();
        // The gateway offers both ports, so ALLOW keeps the database port and PREFER the HTTPS one.
        NewConnection made = newVellamarConnection(paramsFor(g, c.sslmode), doubles());
        ASSERT_FALSE(made.err) << made.err->text();
        ASSERT_TRUE(made.con);
        vellamarConnection& con = *made.con;
        ASSERT_TRUE(con.channel().m_socket);
        EXPECT_EQ(con.channel().m_socket->isTls(), c.tls);
        EXPECT_FALSE(con.m_bLoggedOn);
        EXPECT_EQ(con.m_uSessionNumber, 0u);
        EXPECT_EQ(con.m_config.M_uFirstSessionNumber, 1000u);
        EXPECT_TRUE(con.m_gtwConfig.M_bSupportsTLS);
        gw::Gateway& chosen = c.tls ? *g.tls : *g.plain;
        auto configs = chosen.received(gw::kind::Config);
        EXPECT_EQ(configs.size(), c.configRequests);
        // Every Config request of the connection carries the next nonce.
        for (size_t i = 0; i < configs.size(); ++i) EXPECT_EQ(gw::readHead(configs[i])->nonce, i);

        // The close of a connection that never logged on sends nothing and closes the socket.
        ConnectionRoles role(std::move(made.con));
        ASSERT_TRUE(role.close());
        EXPECT_TRUE(chosen.waitAllClosed(1, 2s));
        EXPECT_EQ(chosen.received().size(), c.configRequests);
        // A second close sends nothing and succeeds.
        EXPECT_TRUE(role.close());
        auto ping = role.ping(Context::background());
        ASSERT_FALSE(ping);
        EXPECT_NE(ping.error().text().find("[Error 570] Connection is closed"), std::string::npos);
        EXPECT_TRUE(ping.error().isBadConnection());
    }
}

TEST(Logon, PreferFallsBackToTheDatabasePortWhenHttpsIsRefused) {
    Gateways g = startPair(gw::ListenMode::Normal, gw::ListenMode::Refuse);
    gw::ConfigScript noHttps;
    noHttps.offersHTTPSPort = false;
    g.plain->setConfig(noHttps);
    NewConnection made = newVellamarConnection(paramsFor(g, "PREFER"), doubles());
    ASSERT_FALSE(made.err) << made.err->text();
    EXPECT_FALSE(made.con->channel().m_socket->isTls());
    EXPECT_EQ(made.con->m_nConnectFailures, 1);
    made.con->channel().alwaysCloseSocket(nullptr);
    EXPECT_TRUE(g.plain->waitAllClosed(1, 2s));
}

TEST(Logon, PreferRefusesTheDatabasePortOfAGatewayThatOffersHttps) {
    Gateways g = startPair(gw::ListenMode::Normal, gw::ListenMode::Refuse);
    NewConnection made = newVellamarConnection(paramsFor(g, "PREFER"), doubles());
    ASSERT_TRUE(made.err);
    EXPECT_FALSE(made.con);
    EXPECT_NE(made.err->text().find("sslmode=PREFER cannot use Vellamar port " + std::to_string(g.plain->port()) +
                                    " connection because the database has HTTPS connections enabled, but a connection cannot be made on "
                                    "HTTPS port " +
                                    std::to_string(g.tls->port())),
              std::string::npos)
        << made.err->text();
    // The probed socket was discarded and closed.
    EXPECT_TRUE(g.plain->waitAllClosed(1, 2s));
}

TEST(Logon, ASecondGoodAttemptIsClosed) {
    Gateways g = startPair();
    // The HTTPS gateway is slow to shake hands, so the database port's attempt starts as well and
    // wins; the HTTPS attempt finishes later and must be closed.
    g.tls->setFault(faultOf(gw::Fault::Delay, 300ms));
    gw::ConfigScript noHttps;
    noHttps.offersHTTPSPort = false;
    g.plain->setConfig(noHttps);
    NewConnection made = newVellamarConnection(paramsFor(g, "PREFER", {{"concurrent_interval", "20"}}), doubles());
    ASSERT_FALSE(made.err) << made.err->text();
    EXPECT_FALSE(made.con->channel().m_socket->isTls());
    EXPECT_EQ(made.con->m_nConnectAttempts, 2);
    EXPECT_TRUE(g.tls->waitAllClosed(1, 3s));
    made.con->channel().alwaysCloseSocket(nullptr);
    EXPECT_TRUE(g.plain->waitAllClosed(1, 2s));
}

TEST(Logon, ThroughTheConnectProxy) {
    struct Case {
        const char* name;
        const char* sslmode;
        bool withCredentials;
        bool proxied;
    };
    for (const Case& c : {Case{"TLS through the proxy", "REQUIRE", false, true}, Case{"TLS with proxy credentials", "REQUIRE", true, true},
                          Case{"database socket never proxied", "DISABLE", true, false}}) {
        SCOPED_TRACE(c.name);
        Gateways g = startPair();
        gw::Gateway& target = c.proxied ? *g.tls : *g.plain;
        std::string error;
        auto proxy = gw::ConnectProxy::start("127.0.0.1", gw::ProxyAnswer::Tunnel, "127.0.0.1", target.port(), error);
        ASSERT_TRUE(proxy) << error;
        nlohmann::json extra = {{"host", "sales.example"}, {"https_proxy", "http://127.0.0.1:" + std::to_string(proxy->port())},
                                {"http_proxy", "http://127.0.0.1:" + std::to_string(proxy->port())}};
        if (c.withCredentials) {
            extra["https_proxy_user"] = "proxyuser";
            extra["https_proxy_password"] = "proxysecret";
            extra["http_proxy_user"] = "proxyuser";
            extra["http_proxy_password"] = "proxysecret";
        }
        LogonHooks hooks = doubles();
        // The invented name reaches no resolver.
        hooks.discovery.resolver = [](const std::string& name) -> Result<std::vector<std::string>> {
            if (name == "sales.example") return std::vector<std::string>{"127.0.0.1"};
            return fail(Error::fromText("lookup " + name + ": no such host"));
        };
        NewConnection made = newVellamarConnection(paramsFor(g, c.sslmode, extra), hooks);
        ASSERT_FALSE(made.err) << made.err->text();
        auto requests = proxy->requests();
        if (!c.proxied) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].rfind("CONNECT sales.example:" + std::to_string(g.tls->port()) + " HTTP/1.0\r\n", 0), 0u) << requests[0];
            // Basic authorization of "proxyuser:proxysecret".
            EXPECT_EQ(requests[0].find("Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5c2VjcmV0\r\n") != std::string::npos,
                      c.withCredentials)
                << requests[0];
        }
        EXPECT_EQ(made.con->m_sConnectedHostName, "sales.example");
        made.con->channel().alwaysCloseSocket(nullptr);
        EXPECT_TRUE(target.waitAllClosed(1, 2s));
        proxy->stop();
    }
}

TEST(Logon, AFailedLogonClosesTheSocketWithoutLogoff) {
    Gateways g = startPair();
    // The security double completes nothing the emulator accepts: the logon fails after the
    // config handshake, and the socket must not stay open.
    NewConnection made = newVellamarConnection(paramsFor(g, "DISABLE", {{"logmech", "VX2"}, {"user", "u"}, {"password", "p"}}), doubles());
    ASSERT_TRUE(made.err);
    EXPECT_FALSE(made.con);
    EXPECT_TRUE(g.plain->waitAllClosed(1, 2s));
    EXPECT_TRUE(g.plain->received(gw::kind::Logoff).empty());
}

TEST(Logon, LogonTimeoutBoundsASilentConfigHandshake) {
    Gateways g = startPair();
    g.plain->setFault(faultOf(gw::Fault::NoReply));
    auto t0 = std::chrono::steady_clock::now();
    NewConnection made = newVellamarConnection(paramsFor(g, "DISABLE", {{"logon_timeout", "1"}}), doubles());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(made.err);
    EXPECT_NE(made.err->text().find("Failure receiving message header"), std::string::npos) << made.err->text();
    EXPECT_NE(made.err->text().find("i/o timeout"), std::string::npos) << made.err->text();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(g.plain->waitAllClosed(1, 2s));
    EXPECT_TRUE(g.plain->received(gw::kind::Abort).empty());
}

TEST(Logon, ConfigReplyWithoutConfigResponseFails) {
    Gateways g = startPair();
    gw::ConfigScript bad;
    bad.rawReply = gw::makeReply(gw::kind::Config, 0, 0, std::vector<Bytes>{gw::successParcel()});
    g.plain->setConfig(bad);
    NewConnection made = newVellamarConnection(paramsFor(g, "DISABLE"), doubles());
    ASSERT_TRUE(made.err);
    EXPECT_NE(made.err->text().find("The Vellamar Database did not provide the expected Config Response parcel"), std::string::npos);
    EXPECT_TRUE(g.plain->waitAllClosed(1, 2s));
}

TEST(Logon, MechanismParcelsReachTheSecurityObject) {
    Gateways g = startPair();
    gw::ConfigScript s;
    s.mechanismParcels = {gw::authMechParcel(Bytes{0x2B, 0x06, 0x01}, true), gw::authMechParcel(Bytes{0x2B, 0x06, 0x02})};
    g.plain->setConfig(s);
    std::shared_ptr<std::vector<Bytes>> seen = std::make_shared<std::vector<Bytes>>();
    class Sink : public WrapDouble {
    public:
        explicit Sink(std::shared_ptr<std::vector<Bytes>> s) : m_seen(std::move(s)) {}
        security::VxgssStatus GssAppendCommonMechsList(std::span<const uint8_t> p) override {
            m_seen->emplace_back(p.begin(), p.end());
            return {};
        }

    private:
        std::shared_ptr<std::vector<Bytes>> m_seen;
    };
    LogonHooks hooks = doubles();
    hooks.makeSecurity = [seen](security::VxgssLogger&) { return std::make_shared<Sink>(seen); };
    NewConnection made = newVellamarConnection(paramsFor(g, "DISABLE"), hooks);
    ASSERT_FALSE(made.err) << made.err->text();
    EXPECT_EQ(*seen, s.mechanismParcels);
    made.con->channel().alwaysCloseSocket(nullptr);
}

TEST(DriverRegistration, OpenThroughTheSqlAccessLayer) {
    registerVellamarDriver();
    registerVellamarDriver();  // a second registration changes nothing
    Gateways g = startPair();
    gw::installRequestEngine(*g.plain, std::make_shared<gw::RequestEngine>());
    nlohmann::json j = {{"host", "127.0.0.1"}, {"logmech", "NONE"}, {"cop", "false"}, {"sslmode", "DISABLE"},
                        {"dbs_port", std::to_string(g.plain->port())}, {"https_port", std::to_string(g.tls->port())}};
    auto db = sqlaccess::openDB("vellamar", j.dump());
    ASSERT_TRUE(db) << db.error().text();
    {
        auto conn = db->conn(Context::background());
        ASSERT_TRUE(conn) << conn.error().text();
        auto ping = conn->ping(Context::background());
        EXPECT_TRUE(ping) << ping.error().text();
        EXPECT_TRUE(conn->close());
    }
    EXPECT_TRUE(db->close());
    EXPECT_TRUE(g.plain->waitAllClosed(1, 2s));

    // A parameter error is the parser's, unchanged and without the bad-connection mark.
    auto bad = sqlaccess::openDB("vellamar", R"({"host":"127.0.0.1","sslmode":"SOMETIMES"})");
    ASSERT_TRUE(bad);
    auto conn = bad->conn(Context::background());
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text().find("Invalid argument SOMETIMES was specified for the sslmode connection parameter"), std::string::npos)
        << conn.error().text();
    EXPECT_FALSE(conn.error().isBadConnection());
}

}  // namespace
}  // namespace vellamar::driver
