// The certificate check hook on real TLS connections to the gateway emulator, directly and
// through a CONNECT proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "driver/transport/cert_hook.hpp"
#include "driver/transport/connect_attempts.hpp"
#include "testing/gateway/connect_proxy.hpp"
#include "testing/gateway/gateway.hpp"
#include "tests/support/capture_stdout.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/unit/certs/cert_test_util.hpp"

namespace vellamar::driver {
namespace {

using ::testing::HasSubstr;
using testing::Issued;
using testing::TestPki;

// The suite makes its certificates and files once, in static members, while each test gets a
// gateway and a failure table of its own. The chain runs root, intermediate, server; otherRoot
// signs none of them, so a client that trusts it instead must reject the gateway. Tests build
// parameters with params(), dial with connect(), and compare the outcome with a row of kCases or
// with captured log text.
class TlsConnect : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        testing::useUtc();
        pki = new TestPki();
        root = pki->issue({.cn = "Gateway Root", .ca = true});
        otherRoot = pki->issue({.cn = "Stranger Root", .ca = true});
        intermediate = pki->issue({.cn = "Gateway Intermediate", .ca = true, .pathLen = 0}, &root);
        server = pki->issue({.cn = "db.test", .dns = {"db.test", "*.nodes.db.test"}}, &intermediate);
        // The served chain is the server certificate first, then the intermediate. A client that
        // trusts just the root needs the intermediate sent along to build the path, and the debug
        // log test expects these two certificates.
        dir = testing::writeTlsGatewayFiles("vellamar-tls-", root, otherRoot, server.pem() + intermediate.pem(), server);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(dir);
        delete pki;
    }
    // A failed ASSERT here skips the test body but not TearDown(), which is why TearDown() tests
    // gw before stopping it.
    void SetUp() override {
        std::string err;
        gw = gateway::Gateway::start(testing::tlsGatewayOptions(dir), err);
        ASSERT_TRUE(gw) << err;
    }
    void TearDown() override {
        if (gw) gw->stop();
    }

    // ca is a file name inside dir, joined without checking that it exists, so "missing.pem" can
    // stand for an unreadable file. An empty ca leaves M_sSSLCAFile at its default. The HTTPS port
    // is read from the running gateway, so SetUp() must have succeeded.
    TransportParams params(int level, const std::string& ca, const std::string& host = "db.test") const {
        TransportParams p;
        p.M_sHostName = host;
        p.m_nSSLModeLevel = level;
        p.M_uHTTPSPort = gw->port();
        p.M_uDbsPort = 1;
        p.M_uConnectTimeoutMs = 5000;
        p.M_uConnectFailureTTL = 0;
        if (!ca.empty()) p.M_sSSLCAFile = (dir / ca).string();
        return p;
    }

    Status connect(const TransportParams& p, const std::string& hostName, ConnectOutcome& out) {
        ConnectHooks hooks;
        hooks.checkCert = makeCertCheckHook(nullptr, p);
        hooks.failures = &failures;
        return connectToHost(nullptr, p, Context::background(), {nameAddress{hostName, "127.0.0.1"}}, out, hooks);
    }

    static inline TestPki* pki = nullptr;
    static inline Issued root, otherRoot, intermediate, server;
    static inline std::filesystem::path dir;
    std::unique_ptr<gateway::Gateway> gw;
    ConnectFailureTable failures;
};

struct Case {
    const char* name;
    int level;
    std::string ca;
    std::string host;
    std::string status;               // of the winning attempt; "" when none won
    std::vector<std::string> errors;  // fragments of the error text; empty: success
};

// At level 5, going from db.test to elsewhere.test turns HY,RY,FY into HN,RN,FN and the connection
// still succeeds; at level 6 a wrong name fails. Without a CA file, PA becomes PU and CY becomes
// CN, which level 4 accepts. The successful rows hold IN because the server certificate carries no
// IP SAN.
const std::vector<Case> kCases = {
    {"VERIFY-CA with the right CA", 5, "root.pem", "db.test", "V,PA,DU,TR,CY,HY,RY,IN,FY,SU", {}},
    {"VERIFY-CA does not look at the name", 5, "root.pem", "elsewhere.test", "V,PA,DU,TR,CY,HN,RN,IN,FN,SU", {}},
    {"VERIFY-FULL with the right CA", 6, "root.pem", "db.test", "V,PA,DU,TR,CY,HY,RY,IN,FY,SU", {}},
    {"VERIFY-FULL through the wildcard name", 6, "root.pem", "n1.nodes.db.test", "V,PA,DU,TR,CY,HY,RY,IN,FY,SU", {}},
    {"VERIFY-CA with another CA", 5, "other.pem", "db.test", "",
     {"TLS certificate verification failed for VERIFY-CA", "sslca CertPool rejected certificate",
      "System CertPool rejected certificate"}},
    {"VERIFY-FULL with another name", 6, "root.pem", "other.test", "",
     {"TLS certificate verification failed for VERIFY-FULL", "Error 1 of 4: Hostname other.test does not match Subject CN db.test",
      "Error 2 of 4: Hostname other.test does not match any SANs from certificate: [db.test *.nodes.db.test]",
      "Error 3 of 4: IP Address 127.0.0.1 does not match Subject CN db.test"}},
    {"wildcard covers one label only", 6, "root.pem", "a.b.nodes.db.test", "",
     {"Hostname a.b.nodes.db.test does not match Subject CN db.test"}},
    {"missing CA file fails at every level", 4, "missing.pem", "db.test", "", {"Unable to read PEM file "}},
    {"no CA: the system store decides", 4, "", "db.test", "V,PU,DU,TR,CN,HY,RY,IN,FN,SU", {}},
};

// A failed ASSERT returns from this helper alone: the rest of this case's checks are skipped, and
// the caller's loop goes on to the next case.
void expectOutcome(const Case& c, const Status& st, const ConnectOutcome& out) {
    if (c.errors.empty()) {
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_TRUE(out.m_socket);
    } else {
        ASSERT_FALSE(st);
        for (const auto& fragment : c.errors) EXPECT_THAT(st.error().text(), HasSubstr(fragment));
        EXPECT_FALSE(out.m_socket);
    }
    // Checked for both outcomes: a rejected connection must leave the status empty.
    EXPECT_EQ(out.m_sCertStatus, c.status);
}

TEST_F(TlsConnect, Direct) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ConnectOutcome out;
        Status st = connect(params(c.level, c.ca, c.host), c.host, out);
        expectOutcome(c, st, out);
    }
}

TEST_F(TlsConnect, ThroughTheProxy) {
    std::string perr;
    auto proxy = gateway::ConnectProxy::start("127.0.0.1", gateway::ProxyAnswer::Tunnel, "127.0.0.1", gw->port(), perr);
    ASSERT_TRUE(proxy) << perr;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TransportParams p = params(c.level, c.ca, c.host);
        p.m_urlHTTPSProxy = ProxyURL{"127.0.0.1", proxy->port()};
        p.M_sProxyBypassHosts = "nothing.invalid";
        // requests() grows over the whole loop, so the count taken here is the index of this
        // case's first CONNECT. The ASSERT_GT below guards that index, and shows that rejected
        // cases went through the proxy too.
        const size_t before = proxy->requests().size();
        ConnectOutcome out;
        Status st = connect(p, c.host, out);
        expectOutcome(c, st, out);
        ASSERT_GT(proxy->requests().size(), before);
        EXPECT_EQ(proxy->requests()[before], "CONNECT " + c.host + ":" + std::to_string(gw->port()) + " HTTP/1.0\r\n\r\n");
    }
    proxy->stop();
}

TEST_F(TlsConnect, DebugLogShowsTheCertificates) {
    TransportParams p = params(6, "root.pem");
    p.M_uLog = 2;
    ConnectOutcome out;
    testing::CaptureStdout cap;
    Status st = connect(p, "db.test", out);
    // Capture ends before the first assertion, so failure messages are not swallowed with the log.
    std::string log = cap.finish();
    ASSERT_TRUE(st) << st.error().text();
    // Either protocol version will do: 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3.
    EXPECT_THAT(log, ::testing::ContainsRegex("ConnectionState.Version=0x030[34] TLSv1.[23] CipherSuite=0x[0-9a-f]{4} TLS_"));
    EXPECT_THAT(log, HasSubstr("state.PeerCertificates 1 of 2 which is the peer certificate\n  Certificate date range is "));
    EXPECT_THAT(log, HasSubstr("\n  Subject Common Name (CN) is db.test\n  Subject Alternative Names (SANs) are db.test, "
                               "*.nodes.db.test\n  ----------------------------------------------\n  |  Version: V3\n"));
    EXPECT_THAT(log, HasSubstr("state.PeerCertificates 2 of 2\n  Certificate date range is "));
    EXPECT_THAT(log, HasSubstr("Subject Common Name (CN) is Gateway Intermediate"));
    EXPECT_THAT(log, HasSubstr("createCertPoolFromPEMFiles([" + p.M_sSSLCAFile + "]) accepted certificate"));
    EXPECT_THAT(log, HasSubstr("sCertStatus=V,PA,DU,TR,CY,HY,RY,IN,FY,SU"));
}

TEST_F(TlsConnect, TraceOfTheHook) {
    TransportParams p = params(5, "root.pem");
    p.M_uLog = 1;
    ConnectOutcome out;
    testing::CaptureStdout cap;
    Status st = connect(p, "db.test", out);
    std::string log = cap.finish();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_THAT(log, HasSubstr("> enter checkCertForThread  thread="));
    EXPECT_THAT(log, HasSubstr("< leave checkCertForThread  thread="));
    EXPECT_THAT(log, HasSubstr("> enter checkCert nSSLModeLevel=5 addrDest=https:db.test/127.0.0.1:"));
}

}  // namespace
}  // namespace vellamar::driver
