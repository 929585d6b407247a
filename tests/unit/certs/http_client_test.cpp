#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "driver/transport/http_client.hpp"
#include "driver/transport/http_headers.hpp"
#include "testing/gateway/connect_proxy.hpp"
#include "tests/support/capture_stdout.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/unit/certs/cert_test_util.hpp"
#include "tests/unit/certs/http_test_server.hpp"

namespace vellamar::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::HttpTestServer;
using testing::Issued;
using testing::TestPki;
using testing::withoutStack;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Requests to invented host names go through a CONNECT proxy that always tunnels to `server`, so
// no name is ever looked up.
struct Proxied {
    std::unique_ptr<gateway::ConnectProxy> proxy;
    TransportParams params;

    explicit Proxied(uint16_t serverPort, bool https = false) {
        std::string err;
        proxy = gateway::ConnectProxy::start("127.0.0.1", gateway::ProxyAnswer::Tunnel, "127.0.0.1", serverPort, err);
        EXPECT_TRUE(proxy) << err;
        (https ? params.m_urlHTTPSProxy : params.m_urlHTTPProxy) = ProxyURL{"127.0.0.1", proxy->port()};
        params.M_sProxyBypassHosts = "nothing.invalid";
    }
    ~Proxied() {
        if (proxy) proxy->stop();
    }
};

std::optional<std::string> okAnswer(const std::string&) { return HttpTestServer::answer(200, "OK", std::string("hi")); }

TEST(HttpClient, RequestBytes) {
    auto server = HttpTestServer::start(okAnswer);
    ASSERT_TRUE(server);
    Proxied via(server->port());
    struct Case {
        const char* name;
        std::string method, url;
        HttpHeaderList headers;
        std::optional<Bytes> body;
        std::string want;
        std::string connect;
    };
    const std::vector<Case> cases = {
        {"GET with port, path and query", "GET", "http://idp:8080/x?a=1", {}, std::nullopt,
         "GET /x?a=1 HTTP/1.0\r\nHost: idp:8080\r\nAccept: */*\r\n\r\n", "CONNECT idp:8080 HTTP/1.0\r\n\r\n"},
        {"no path and no port", "GET", "http://idp", {}, std::nullopt, "GET / HTTP/1.0\r\nHost: idp:80\r\nAccept: */*\r\n\r\n",
         "CONNECT idp:80 HTTP/1.0\r\n\r\n"},
        {"IPv6 host keeps its brackets", "GET", "http://[::1]:8080/v6", {}, std::nullopt,
         "GET /v6 HTTP/1.0\r\nHost: [::1]:8080\r\nAccept: */*\r\n\r\n", "CONNECT [::1]:8080 HTTP/1.0\r\n\r\n"},
        {"caller headers in order, lower-case accept replaces the default", "GET", "http://idp/h",
         {{"X-One", "1"}, {"accept", "text/plain"}}, std::nullopt,
         "GET /h HTTP/1.0\r\nHost: idp:80\r\nX-One: 1\r\naccept: text/plain\r\n\r\n", ""},
        {"empty but present body", "POST", "http://idp/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
         Bytes{}, "POST /token HTTP/1.0\r\nHost: idp:80\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Accept: */*\r\nContent-Length: 0\r\n\r\n", ""},
        {"body follows the empty line", "POST", "http://idp/token", {}, Bytes{'a', '=', '1'},
         "POST /token HTTP/1.0\r\nHost: idp:80\r\nAccept: */*\r\nContent-Length: 3\r\n\r\na=1", ""},
        {"escaped line breaks in the path stay escaped", "GET", "http://idp/a%0d%0aX-Injected:%201?q=%0d", {},
         std::nullopt, "GET /a%0D%0AX-Injected:%201?q=%0d HTTP/1.0\r\nHost: idp:80\r\nAccept: */*\r\n\r\n", ""},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpOutcome out = DoHttpRequest(via.params, c.method, c.url, c.headers, c.body, true);
        ASSERT_FALSE(out.err) << out.err->text();
        EXPECT_EQ(out.response.statusCode, 200);
        EXPECT_EQ(out.response.reason, "OK");
        EXPECT_EQ(str(out.response.body), "hi");
        EXPECT_EQ(out.response.certStatus, "");
        auto got = server->requests();
        ASSERT_EQ(got.size(), ++seen);
        EXPECT_EQ(got.back(), c.want);
        if (!c.connect.empty()) {
            EXPECT_EQ(via.proxy->requests().back(), c.connect);
        }
    }
}

TEST(HttpClient, DirectRequestNamesTheAddressAndPort) {
    auto server = HttpTestServer::start(okAnswer);
    ASSERT_TRUE(server);
    TransportParams p;  // loopback bypasses any proxy
    p.m_urlHTTPProxy = ProxyURL{"127.0.0.1", 9};
    HttpOutcome out = DoHttpRequest(p, "GET", server->url("/crl"), {}, std::nullopt, true);
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_EQ(server->requests().at(0),
              "GET /crl HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\nAccept: */*\r\n\r\n");
}

TEST(HttpClient, StatusLines) {
    struct Case {
        std::string line;
        int code;
        std::string reason;
        bool matched;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 ", 200, "", true},
        {"HTTP/1.1 200", 0, "", false},
        {"HTTP/1.0 404 Not Found", 404, "Not Found", true},
        {"HTTP/2 503 Service Unavailable", 503, "Service Unavailable", true},
        {"HTTP/1.1 200 OK extra words", 200, "OK extra words", true},
        {"HTTPS/1.1 200 OK", 0, "", false},
        {"HTTP/x 200 OK", 0, "", false},
        {"HTTP/1.1 2a0 OK", 0, "", false},
        {"HTTP/1.1 99999999999999999999 Big", 0, "", false},
        {"", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        HttpStatusLine s = parseHttpHeader(c.line);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(s.matched, c.matched);
    }
}

TEST(HttpClient, ResponseShapes) {
    struct Case {
        const char* name;
        std::string raw;  // what the server sends before it closes
        int code;
        std::string reason, body;
        std::string errorStart;  // empty: no error
    };
    const std::vector<Case> cases = {
        {"body runs to the end of the stream, Content-Length ignored",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nlonger than announced", 200, "OK", "longer than announced", ""},
        {"status line of a later version with an empty reason", "HTTP/1.1 200 \r\n\r\n", 200, "", "", ""},
        {"status line that does not match", "HTTP/1.1 200\r\n\r\nx", 0, "", "x", ""},
        {"header block without any line", "\r\nbody", 0, "", "body", ""},
        {"3xx is returned like any other", "HTTP/1.0 302 Found\r\nLocation: http://elsewhere/\r\n\r\n", 302, "Found", "", ""},
        {"lone line feeds never end the block", "HTTP/1.0 200 OK\nX: y\n\nbody", 0, "", "", "EOF"},
        {"no answer at all", "", 0, "", "", "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = HttpTestServer::start([&](const std::string&) { return std::optional<std::string>(c.raw); });
        ASSERT_TRUE(server);
        HttpOutcome out = DoHttpRequest(TransportParams{}, "GET", server->url("/"), {}, std::nullopt, true);
        if (c.errorStart.empty()) {
            ASSERT_FALSE(out.err) << out.err->text();
        } else {
            ASSERT_TRUE(out.err);
            EXPECT_THAT(out.err->text(), HasSubstr(c.errorStart));
        }
        EXPECT_EQ(out.response.statusCode, c.code);
        EXPECT_EQ(out.response.reason, c.reason);
        EXPECT_EQ(str(out.response.body), c.body);
    }
}

TEST(HttpClient, ResponseWaitAndSizeAreBounded) {
    auto silent = HttpTestServer::start([](const std::string&) {
        // Longer than the client waits: an answer that ends in EOF would mean no bound was applied.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::optional<std::string>();
    });
    ASSERT_TRUE(silent);
    HttpClientOptions opts;
    opts.responseTimeout = std::chrono::milliseconds(150);
    HttpOutcome out = DoHttpRequest(TransportParams{}, "GET", silent->url("/"), {}, std::nullopt, true, opts);
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err->text(), HasSubstr("i/o timeout"));

    auto big = HttpTestServer::start(
        [](const std::string&) { return std::optional<std::string>("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x')); });
    ASSERT_TRUE(big);
    HttpClientOptions small;
    small.maxResponseBytes = 4096;
    out = DoHttpRequest(TransportParams{}, "GET", big->url("/"), {}, std::nullopt, true, small);
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err->text(), HasSubstr("longer than 4096 bytes"));
    EXPECT_LE(out.response.body.size(), 4096u);
}

TEST(HttpClient, UrlAndConnectFailures) {
    TransportParams p;
    HttpOutcome out = DoHttpRequest(p, "GET", "ftp://127.0.0.1/x", {}, std::nullopt, true);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(withoutStack(out.err->text()), "Invalid scheme ftp specified in URL ftp://127.0.0.1/x");

    out = DoHttpRequest(p, "GET", "http://127.0.0.1:80x/", {}, std::nullopt, true);
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err->text(), HasSubstr("invalid port"));

    out = DoHttpRequest(p, "GET", "http://127.0.0.1:1/", {{"X-Id", "a\r\nX-Evil: 1"}}, std::nullopt, true);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(withoutStack(out.err->text()), "Invalid HTTP header X-Id for URL http://127.0.0.1:1/");

    testing::RefusingPort closed;
    out = DoHttpRequest(p, "GET", "http://127.0.0.1:" + std::to_string(closed.port()) + "/", {}, std::nullopt, true);
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err->text(), HasSubstr("connection refused"));
}

TEST(HttpClient, OAuthErrorDetailsIn558) {
    struct Case {
        const char* name;
        std::string raw;
        std::optional<std::vector<int>> accepted;
        std::string detail;  // empty: accepted
        std::string oauthError;
    };
    const std::string json401 = R"({"error":"invalid_client","error_description":"client authentication failed","x":1})";
    const std::vector<Case> cases = {
        {"401 with a description", HttpTestServer::answer(401, "Unauthorized", json401, "application/json"),
         std::vector<int>{200}, "401 client authentication failed", "invalid_client"},
        {"400 with the error member only",
         HttpTestServer::answer(400, "Bad Request", std::string(R"({"error":"invalid_grant"})")), std::vector<int>{200},
         "400 invalid_grant", "invalid_grant"},
        {"400 whose body is no object falls back to the reason",
         HttpTestServer::answer(400, "Bad Request", std::string("[1,2]")), std::vector<int>{200}, "400 Bad Request", ""},
        {"500: the body is not read", HttpTestServer::answer(500, "Internal Server Error", json401),
         std::vector<int>{200}, "500 Internal Server Error", ""},
        {"status line without reason blank: code 0", "HTTP/1.1 200\r\n\r\n", std::vector<int>{200}, "0", ""},
        {"empty list accepts nothing", HttpTestServer::answer(200, "OK", std::string("x")), std::vector<int>{}, "200 OK",
         ""},
        {"no list accepts everything", HttpTestServer::answer(503, "Busy", std::string()), std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = HttpTestServer::start([&](const std::string&) { return std::optional<std::string>(c.raw); });
        ASSERT_TRUE(server);
        const std::string url = server->url("/token%2Fx?state=a%20b");
        HttpOutcome out = doHttpRequest(nullptr, TransportParams{}, "POST", url, {}, Bytes{'a'}, c.accepted);
        if (c.detail.empty()) {
            EXPECT_FALSE(out.err);
            continue;
        }
        ASSERT_TRUE(out.err);
        EXPECT_THAT(out.err->text(), HasSubstr("[Error 558] Received error response code " + c.detail + " from URL " + url));
        HttpErrorResponse direct =
            parseHttpErrorResponse(nullptr, url, out.response.statusCode, out.response.reason, out.response.body);
        EXPECT_EQ(direct.oauthError, c.oauthError);
    }
}

TEST(HttpClient, FailureOfTheRequestIsWrapped) {
    testing::RefusingPort closed;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/.well-known/openid-configuration";
    HttpOutcome out = doHttpRequest(nullptr, TransportParams{}, "GET", url, {}, std::nullopt, std::vector<int>{200});
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err->text(), HasSubstr("[Vellamar SQL Driver] HTTP request failed for " + url));
    EXPECT_THAT(out.err->text(), HasSubstr("Caused by dial tcp 127.0.0.1:"));

    // A password in the URL reaches neither the error nor the trace.
    const std::string withPassword = "http://client:s3cret@127.0.0.1:" + std::to_string(closed.port()) + "/token";
    TransportParams traced;
    traced.M_uLog = 1;
    testing::CaptureStdout cap;
    out = doHttpRequest(nullptr, traced, "POST", withPassword, {}, Bytes{}, std::vector<int>{200});
    std::string log = cap.finish();
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err->text(), HasSubstr("HTTP request failed for http://client:********@127.0.0.1:"));
    EXPECT_THAT(log, HasSubstr("> enter DoHttpRequest sMethod=POST sURL=http://client:********@127.0.0.1:"));
    EXPECT_EQ(out.err->text().find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST(HttpClient, DumpsLeaveOutBytesOfConnectionRequests) {
    auto server = HttpTestServer::start([](const std::string&) {
        return std::optional<std::string>(HttpTestServer::answer(200, "OK", std::string("secret-token-value")));
    });
    ASSERT_TRUE(server);
    TransportParams p;
    p.M_uLog = 4;
    const std::string url = server->url("/crl");
    {
        testing::CaptureStdout cap;
        ASSERT_FALSE(DoHttpRequest(p, "GET", url, {}, std::nullopt, true).err);
        std::string log = cap.finish();
        EXPECT_THAT(log, HasSubstr("Transmit HTTP request " + url + "\n00000000  47 45 54 20"));
        EXPECT_THAT(log, HasSubstr("Received HTTP response headers " + url + "\n00000000  48 54 54 50"));
        EXPECT_THAT(log, HasSubstr("|secret-token-val|"));
    }
    {
        testing::CaptureStdout cap;
        ASSERT_FALSE(doHttpRequest(nullptr, p, "POST", url, {}, Bytes{'p', 'w'}, std::vector<int>{200}).err);
        std::string log = cap.finish();
        EXPECT_THAT(log, HasSubstr("Transmit HTTP request " + url + "\n"));
        EXPECT_THAT(log, HasSubstr("Received HTTP response headers " + url + "\n"));
        EXPECT_THAT(log, HasSubstr("Received HTTP response body " + url + "\n"));
        EXPECT_EQ(log.find("00000000"), std::string::npos) << log;
        EXPECT_EQ(log.find("secret-token"), std::string::npos);
    }
}

TEST(HttpClient, TimingAndTraceLines) {
    auto server = HttpTestServer::start(okAnswer);
    ASSERT_TRUE(server);
    TransportParams p;
    p.M_uLog = 1 | 8;
    const std::string url = server->url("/t");
    testing::CaptureStdout cap;
    ASSERT_FALSE(DoHttpRequest(p, "GET", url, {}, std::nullopt, true).err);
    std::string log = cap.finish();
    EXPECT_THAT(log, HasSubstr("> enter DoHttpRequest sMethod=GET sURL=" + url + "\n"));
    EXPECT_THAT(log, HasSubstr("< leave DoHttpRequest sMethod=GET sURL=" + url + "\n"));
    for (const char* what : {"Transmit HTTP request ", "Read HTTP response headers ", "Read HTTP response body "}) {
        EXPECT_THAT(log, ::testing::ContainsRegex(std::string(what) + url + " took [0-9]+ ms and succeeded"));
    }
}

TEST(HttpClient, SocketReadCountsWhatArrivedBeforeTheFailure) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto sock = Socket::adopt(fds[0]);
    ASSERT_TRUE(sock);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    Bytes buf(2);
    SocketReadResult full = socketRead(**sock, buf);
    EXPECT_EQ(full.count, 2u);
    EXPECT_FALSE(full.error);
    ::close(fds[1]);
    Bytes rest(5);
    SocketReadResult part = socketRead(**sock, rest);
    EXPECT_EQ(part.count, 1u);
    EXPECT_EQ(rest[0], 'c');
    ASSERT_TRUE(part.error);
    EXPECT_EQ(part.error->code, IoErrc::Eof);
}

// HTTPS through the proxy: the server's certificate is judged at the level of the driver's own
// HTTPS requests before any byte of the request leaves.
class HttpsClient : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        testing::useUtc();
        pki = new TestPki();
        root = pki->issue({.cn = "Idp Root", .ca = true});
        otherRoot = pki->issue({.cn = "Stranger Root", .ca = true});
        idp = pki->issue({.cn = "idp.test", .dns = {"idp.test"}}, &root);
        dir = std::filesystem::temp_directory_path() / ("vellamar-https-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        TestPki::writeFile(dir / "root.pem", root.pem());
        TestPki::writeFile(dir / "other.pem", otherRoot.pem());
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(dir);
        delete pki;
    }

    static inline TestPki* pki = nullptr;
    static inline Issued root, otherRoot, idp;
    static inline std::filesystem::path dir;
};

TEST_F(HttpsClient, VerifyFullThroughTheProxy) {
    auto server = HttpTestServer::start(okAnswer, &idp, {&root});
    ASSERT_TRUE(server);
    Proxied via(server->port(), true);
    via.params.m_nOIDCSSLModeLevel = 6;
    via.params.M_sSSLCAFile = (dir / "root.pem").string();
    HttpOutcome out = DoHttpRequest(via.params, "GET", "https://idp.test/.well-known/openid-configuration", {},
                                    std::nullopt, false);
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_EQ(out.response.certStatus, "V,PA,DU,TR,CY,HY,RY,IN,FY,SU");
    EXPECT_EQ(out.response.statusCode, 200);
    EXPECT_EQ(via.proxy->requests().at(0), "CONNECT idp.test:443 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(server->requests().at(0),
              "GET /.well-known/openid-configuration HTTP/1.0\r\nHost: idp.test:443\r\nAccept: */*\r\n\r\n");
}

TEST_F(HttpsClient, FailedCheckSendsNothing) {
    struct Case {
        const char* name;
        std::string ca, host;
        int level;
        std::string status;
        std::vector<std::string> lines;  // expected lines of the error text, stack lines removed
    };
    const std::vector<Case> cases = {
        {"unknown CA at VERIFY-CA", "other.pem", "idp.test", 5, "V,PR,DU,TR,CN,HY,RY,IN,FN,SU",
         {"TLS certificate verification failed for VERIFY-CA", "Caused by Error 1 of 2: *sslca CertPool rejected certificate",
          "Caused by *", "Error 2 of 2: *System CertPool rejected certificate"}},
        {"wrong name at VERIFY-FULL", "root.pem", "other.test", 6, "V,PA,DU,TR,CY,HN,RN,IN,FN,SU",
         {"TLS certificate verification failed for VERIFY-FULL",
          "Caused by Error 1 of 4: Hostname other.test does not match Subject CN idp.test",
          "Error 2 of 4: Hostname other.test does not match any SANs from certificate: [idp.test]",
          "Error 3 of 4: IP Address 127.0.0.1 does not match Subject CN idp.test",
          "Error 4 of 4: IP Address 127.0.0.1 does not match any SANs from certificate: [idp.test]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = HttpTestServer::start(okAnswer, &idp, {&root});
        ASSERT_TRUE(server);
        Proxied via(server->port(), true);
        via.params.m_nOIDCSSLModeLevel = c.level;
        via.params.m_nSSLModeLevel = 3;  // the database's own level plays no part
        via.params.M_sSSLCAFile = (dir / c.ca).string();
        HttpOutcome out = DoHttpRequest(via.params, "GET", "https://" + c.host + "/x", {}, std::nullopt, false);
        ASSERT_TRUE(out.err);
        EXPECT_EQ(out.response.certStatus, c.status);
        std::string text = withoutStack(out.err->text());
        EXPECT_THAT(text, StartsWith(c.lines[0]));
        size_t pos = 0;
        for (const auto& want : c.lines) {
            // "*" leaves the TLS library's wording open.
            std::string fixed = want.substr(want.rfind('*') == std::string::npos ? 0 : want.rfind('*') + 1);
            size_t at = text.find(fixed, pos);
            EXPECT_NE(at, std::string::npos) << "missing " << fixed << " in\n" << text;
            if (at != std::string::npos) pos = at;
        }
        server->stop();
        // The handshake happened, but no request line reached the server.
        for (const auto& r : server->requests()) EXPECT_EQ(r.find("GET"), std::string::npos);
    }
}

TEST_F(HttpsClient, LowLevelsReportWithoutFailing) {
    auto server = HttpTestServer::start(okAnswer, &idp);
    ASSERT_TRUE(server);
    TransportParams p;
    p.m_nOIDCSSLModeLevel = 4;
    HttpOutcome out = DoHttpRequest(p, "GET", server->url("/"), {}, std::nullopt, false);
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_EQ(out.response.certStatus, "V,PU,DU,TR,CN,HU,RU,IN,FN,SU");
    EXPECT_EQ(out.response.statusCode, 200);

    p.M_sSSLCAFile = (dir / "missing.pem").string();
    out = DoHttpRequest(p, "GET", server->url("/"), {}, std::nullopt, false);
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err->text(), StartsWith("Unable to read PEM file " + p.M_sSSLCAFile));
    EXPECT_EQ(out.response.certStatus, "");
}

}  // namespace
}  // namespace vellamar::driver
