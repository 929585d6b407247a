// Revocation checks end to end: checkCert asks loopback OCSP and CRL servers through the
// driver's own HTTP client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "driver/transport/cert_verify.hpp"
#include "driver/transport/http_client.hpp"
#include "driver/transport/revocation.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/unit/certs/cert_test_util.hpp"
#include "tests/unit/certs/http_test_server.hpp"

namespace vellamar::driver {
namespace {

using ::testing::HasSubstr;
using testing::CertShape;
using testing::HttpTestServer;
using testing::Issued;
using testing::TestPki;
using testing::withoutStack;

// The server, the refusing port and the certificates are made once and shared by the whole suite,
// because the certificates carry the ports in their URLs. What differs per test is the reply map,
// the CRL cache and the clock shift.
class RevocationOverHttp : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        testing::useUtc();
        pki = new TestPki();
        // The handler runs on the server's threads while the tests change the replies, so both
        // sides take mu. The space after the path makes the match exact: "/ocsp" does not answer a
        // request for "/ocsp2". A path without a reply gets 404, which the "not found" case relies
        // on.
        server = HttpTestServer::start([](const std::string& req) -> std::optional<std::string> {
            std::lock_guard lock(mu);
            for (const auto& [path, reply] : replies)
                if (req.starts_with("GET " + path + " ") || req.starts_with("POST " + path + " ")) return reply;
            return HttpTestServer::answer(404, "Not Found", std::string());
        }).release();
        // Must exist before downLeaf is issued, since its port becomes part of that certificate's
        // OCSP URL, and must live as long as tests use that certificate, or the port could be
        // taken by a listener.
        down = new testing::RefusingPort();
        root = pki->issue({.cn = "Revocation Root", .ca = true});
        otherRoot = pki->issue({.cn = "Impostor Root", .ca = true});
        // The three leaves name one revocation source each, so a test chooses the method to
        // exercise by choosing the leaf.
        ocspLeaf = pki->issue({.cn = "ocsp.db.test", .serial = 501, .ocsp = {server->url("/ocsp")}}, &root);
        downLeaf = pki->issue(
            {.cn = "down.db.test", .serial = 502, .ocsp = {"http://127.0.0.1:" + std::to_string(down->port()) + "/ocsp"}},
            &root);
        // Serial 503 is the number the CRL tests put on a list to revoke this leaf.
        crlLeaf = pki->issue({.cn = "crl.db.test", .serial = 503, .crl = {server->url("/root.crl")}}, &root);
        // The process id keeps test processes that run at the same time from sharing or deleting
        // each other's directory.
        dir = std::filesystem::temp_directory_path() / ("vellamar-rev-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        TestPki::writeFile(dir / "root.pem", root.pem());
    }
    static void TearDownTestSuite() {
        delete server;
        delete down;
        std::filesystem::remove_all(dir);
        delete pki;
    }
    void SetUp() override {
        // The CRL cache is global to the process. A list left by an earlier test would answer for
        // the same URL and hide the reply this test serves.
        g_crlCache.clear();
        std::lock_guard lock(mu);
        replies.clear();
    }

    // Replaces the earlier reply for the path. It locks mu itself, and std::mutex is not
    // recursive, so a caller must not hold mu.
    static void serve(const std::string& path, std::string reply) {
        std::lock_guard lock(mu);
        replies[path] = std::move(reply);
    }
    static std::string der(const Bytes& b) { return HttpTestServer::answer(200, "OK", b, "application/octet-stream"); }

    // Default fetcher: the driver's own HTTP client.
    CertCheckResult check(const Issued& leaf, int level, const std::string& sslcrc, bool ocsp, bool crl) {
        // No fetcher is set here, which leaves the default one in place and makes the request
        // travel over a real socket.
        CertCheckParams p;
        p.sslca = (dir / "root.pem").string();
        p.sslcrc = sslcrc;
        p.sslocsp = ocsp;
        p.sslcrl = crl;
        // Reads shift at each call, so a test moves time by setting shift before the next check,
        // without waiting.
        p.clock = [this] { return pki->baseTime() + shift; };
        // An empty pool keeps the machine's own roots out of the result; trust can come from
        // root.pem alone.
        p.systemRoots = std::make_shared<CertPool>();
        TlsPeerState state;
        state.version = 0x0304;
        // The peer presents just the leaf. Its issuer has to come from the sslca file, which is
        // why the expected messages speak of "sslca certificate chain 1 of 1".
        state.peerCertificates = {leaf.cert};
        state.remoteAddress = "127.0.0.1";
        return checkCert(p, level, state, CertDestination{true, "", "", "https:127.0.0.1:443"});
    }

    static inline TestPki* pki = nullptr;
    static inline HttpTestServer* server = nullptr;
    static inline testing::RefusingPort* down = nullptr;
    static inline Issued root, otherRoot, ocspLeaf, downLeaf, crlLeaf;
    static inline std::filesystem::path dir;
    static inline std::mutex mu;
    static inline std::map<std::string, std::string> replies;
    // Not static, unlike the rest: each test gets a new fixture object and so starts again at the
    // base time.
    std::chrono::seconds shift{0};
};

const std::string kFail = "TLS certificate verification failed for VERIFY-CA";
// The chain holds leaf and root, yet the text counts one issued certificate, because the
// self-signed root is not among those looked up.
const std::string kOcspPre = "verifyOCSP: sslca certificate chain 1 of 1 issued certificate 1 of 1 ";
const std::string kCrlPre = "verifyCRL: sslca certificate chain 1 of 1 issued certificate 1 of 1 ";

// In the status texts below, the last field is SG for good, SR for revoked and SU for
// undetermined. The fifth is CN when the revocation outcome is rejected under the policy, even at
// level 4, where no error follows.
struct Case {
    const char* name;
    std::function<void()> serve;
    int level;
    std::string sslcrc;
    std::string status;       // the certificate status text
    std::string errorCause;   // "": no error; "-": the bare message without cause
};

// Runs every case against the same leaf and URL, so replies and CRL cache are emptied before each
// one; otherwise a list cached by one case would decide the next.
void runCases(RevocationOverHttp& t, const Issued& leaf, bool ocsp, bool crl, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_crlCache.clear();
        {
            // The inner block releases mu before c.serve() runs, since serve() takes the same lock
            // and would otherwise deadlock.
            std::lock_guard lock(RevocationOverHttp::mu);
            RevocationOverHttp::replies.clear();
        }
        c.serve();
        CertCheckResult r = t.check(leaf, c.level, c.sslcrc, ocsp, crl);
        EXPECT_EQ(r.certStatus, c.status);
        if (c.errorCause.empty()) {
            EXPECT_FALSE(r.err) << r.err->text();
        } else {
            // A failed ASSERT returns from this helper, so the remaining cases of the table are
            // skipped; the EXPECT checks let them go on.
            ASSERT_TRUE(r.err);
            std::string text = withoutStack(r.err->text());
            // The bare message is compared as a whole, to prove that no cause was attached. The
            // other texts are compared by their beginning, which leaves room for details such as a
            // port number or the system's wording.
            if (c.errorCause == "-") {
                EXPECT_EQ(text, kFail);
            } else {
                EXPECT_THAT(text, ::testing::StartsWith(kFail + "\nCaused by " + c.errorCause)) << text;
            }
        }
    }
}

TEST_F(RevocationOverHttp, OcspAnswers) {
    const std::string url = server->url("/ocsp");
    // Returns a function that builds and serves the response when its case runs. The times are
    // seconds relative to the PKI's base time: the defaults give an answer issued a minute ago and
    // valid for another hour, while -7200 and -3600 give one that ran out an hour ago.
    auto answer = [](int status, long thisUpdate = -60, std::optional<long> next = 3600) {
        return [=] { serve("/ocsp", der(pki->ocspResponse(ocspLeaf, root, root, status, thisUpdate, next))); };
    };
    // The same answer is repeated with a different level or policy to separate the two: revoked
    // gives an error at level 5 and just a status at 4, and unknown passes under PREFER but fails
    // under REQUIRE.
    runCases(*this, ocspLeaf, true, false,
             {
                 {"good", answer(V_OCSP_CERTSTATUS_GOOD), 5, "ALLOW", "V,PA,DU,TR,CY,HU,RU,IN,FN,SG", ""},
                 {"revoked fails VERIFY-CA", answer(V_OCSP_CERTSTATUS_REVOKED), 5, "ALLOW",
                  "V,PA,DU,TR,CN,HU,RU,IN,FN,SR", kOcspPre + "revoked by OCSP response from " + url},
                 {"revoked is only reported below VERIFY-CA", answer(V_OCSP_CERTSTATUS_REVOKED), 4, "PREFER",
                  "V,PA,DU,TR,CN,HU,RU,IN,FN,SR", ""},
                 {"unknown soft-fails", answer(V_OCSP_CERTSTATUS_UNKNOWN), 5, "PREFER", "V,PA,DU,TR,CY,HU,RU,IN,FN,SU",
                  ""},
                 {"unknown under REQUIRE fails without cause", answer(V_OCSP_CERTSTATUS_UNKNOWN), 5, "REQUIRE",
                  "V,PA,DU,TR,CN,HU,RU,IN,FN,SU", "-"},
                 {"stale answer soft-fails", answer(V_OCSP_CERTSTATUS_GOOD, -7200, -3600), 5, "ALLOW",
                  "V,PA,DU,TR,CY,HU,RU,IN,FN,SU", ""},
                 {"stale answer under REQUIRE", answer(V_OCSP_CERTSTATUS_GOOD, -7200, -3600), 5, "REQUIRE",
                  "V,PA,DU,TR,CN,HU,RU,IN,FN,SU",
                  kOcspPre + "invalid OCSP response from " + url +
                      "\nCaused by OCSP response is stale: its next-update time has passed"},
                 {"HTTP error status under REQUIRE",
                  [] { serve("/ocsp", HttpTestServer::answer(503, "Service Unavailable", std::string())); }, 5,
                  "REQUIRE", "V,PA,DU,TR,CN,HU,RU,IN,FN,SU",
                  kOcspPre + "OCSP request error 503 Service Unavailable from " + url},
             });
    // The request went out as the responder expects it.
    const std::string last = server->requests().back();
    // The last recorded request belongs to the 503 case, which also posts a full request. The
    // compared text stops before the length value, as that depends on the encoded request.
    EXPECT_TRUE(last.starts_with("POST /ocsp HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                                 "\r\nContent-Type: application/ocsp-request\r\nAccept: application/ocsp-response\r\n"
                                 "Content-Length: "))
        << last;
}

TEST_F(RevocationOverHttp, OcspResponderDown) {
    // Must equal the URL that SetUpTestSuite wrote into downLeaf, because the error text quotes
    // it.
    const std::string url = "http://127.0.0.1:" + std::to_string(down->port()) + "/ocsp";
    // There is no reply to prepare: the connection is refused before any request could be sent.
    auto nothing = [] {};
    runCases(*this, downLeaf, true, false,
             {
                 {"soft-fails under ALLOW", nothing, 5, "ALLOW", "V,PA,DU,TR,CY,HU,RU,IN,FN,SU", ""},
                 {"soft-fails under PREFER", nothing, 5, "PREFER", "V,PA,DU,TR,CY,HU,RU,IN,FN,SU", ""},
                 {"reported only at sslmode REQUIRE", nothing, 4, "REQUIRE", "V,PA,DU,TR,CN,HU,RU,IN,FN,SU", ""},
                 {"fails under REQUIRE", nothing, 5, "REQUIRE", "V,PA,DU,TR,CN,HU,RU,IN,FN,SU",
                  kOcspPre + "OCSP request failure for " + url + "\nCaused by dial tcp 127.0.0.1:"},
             });
}

TEST_F(RevocationOverHttp, CrlAnswers) {
    const std::string url = server->url("/root.crl");
    // The list is dated 600 seconds back, so next = -60 describes one that was valid for nine
    // minutes and ran out a minute ago. Passing a signer produces a list that names the root as
    // issuer but carries another CA's signature.
    auto list = [](std::vector<long> revoked, std::optional<long> next = 3600, const Issued* signer = nullptr) {
        return [=] { serve("/root.crl", der(pki->crl(root, revoked, -600, next, signer))); };
    };
    // Serial 77 belongs to none of the suite's leaves. {77} must therefore count as good and {77,
    // 503} as revoked, which shows that the entries are compared by serial and that a list with
    // entries is not itself a reason to reject.
    runCases(*this, crlLeaf, false, true,
             {
                 {"good", list({77}), 5, "REQUIRE", "V,PA,DU,TR,CY,HU,RU,IN,FN,SG", ""},
                 {"revoked", list({77, 503}), 5, "ALLOW", "V,PA,DU,TR,CN,HU,RU,IN,FN,SR",
                  kCrlPre + "revoked by CRL from " + url},
                 {"outdated soft-fails", list({}, -60), 5, "ALLOW", "V,PA,DU,TR,CY,HU,RU,IN,FN,SU", ""},
                 {"outdated under REQUIRE", list({}, -60), 5, "REQUIRE", "V,PA,DU,TR,CN,HU,RU,IN,FN,SU",
                  kCrlPre + "outdated CRL from " + url},
                 {"signed by another CA", list({}, 3600, &otherRoot), 5, "REQUIRE", "V,PA,DU,TR,CN,HU,RU,IN,FN,SU",
                  kCrlPre + "invalid CRL signature from " + url + "\nCaused by CRL signature verification failed"},
                 {"not found", [] {}, 5, "REQUIRE", "V,PA,DU,TR,CN,HU,RU,IN,FN,SU",
                  kCrlPre + "unable to download CRL from " + url + "\nCaused by Download CRL error 404 Not Found from " +
                      url},
                 {"PEM instead of DER", [] { serve("/root.crl", HttpTestServer::answer(200, "OK", root.pem())); }, 5,
                  "REQUIRE", "V,PA,DU,TR,CN,HU,RU,IN,FN,SU",
                  kCrlPre + "unable to download CRL from " + url + "\nCaused by Unable to parse CRL from " + url},
             });
}

TEST_F(RevocationOverHttp, CrlCacheServesOneDownloadPerMinute) {
    // The list stays valid for a day, so any second download in this test comes from the cache's
    // own time limit and not from the list's next-update time.
    serve("/root.crl", der(pki->crl(root, {}, -600, 86400)));
    // The server's request log spans the whole suite and is not reset between tests, so the test
    // compares against the count at its start.
    const size_t before = server->count("/root.crl");
    EXPECT_EQ(check(crlLeaf, 5, "REQUIRE", false, true).certStatus, "V,PA,DU,TR,CY,HU,RU,IN,FN,SG");
    shift = std::chrono::seconds(30);
    // A different level shares the cached list: the count below rises by one for both checks
    // together.
    EXPECT_EQ(check(crlLeaf, 6, "REQUIRE", false, true).certStatus, "V,PA,DU,TR,CY,HU,RU,IN,FN,SG");
    EXPECT_EQ(server->count("/root.crl"), before + 1);
    EXPECT_EQ(g_crlCache.size(), 1u);

    // The list changes on the server; the cached copy answers until its minute is over.
    serve("/root.crl", der(pki->crl(root, {503}, -600, 86400)));
    // The new list on the server revokes 503, yet the answer is still SG, which proves that the
    // cached copy was used.
    shift = std::chrono::seconds(59);
    EXPECT_EQ(check(crlLeaf, 5, "ALLOW", false, true).certStatus, "V,PA,DU,TR,CY,HU,RU,IN,FN,SG");
    EXPECT_EQ(server->count("/root.crl"), before + 1);
    // The minute runs from the download at 0. Had the reads at 30 or 59 seconds extended it, the
    // entry would still serve at 61 and the revocation would stay unseen.
    shift = std::chrono::seconds(61);
    EXPECT_EQ(check(crlLeaf, 5, "ALLOW", false, true).certStatus, "V,PA,DU,TR,CN,HU,RU,IN,FN,SR");
    EXPECT_EQ(server->count("/root.crl"), before + 2);
}

TEST_F(RevocationOverHttp, FetcherOfTheTransportParametersUsesTheProxyRules) {
    // A proxy that refuses everything stands in the way unless the bypass list lets loopback through.
    testing::RefusingPort proxyPort;
    TransportParams t;
    t.m_urlHTTPProxy = ProxyURL{"127.0.0.1", proxyPort.port()};
    // A bypass list that does not match the loopback address sends the request to the proxy.
    t.M_sProxyBypassHosts = "nothing.invalid";
    t.M_bSSLOCSP = false;
    serve("/root.crl", der(pki->crl(root, {}, -600, 3600)));
    CertCheckParams p = certCheckParamsFor(t);
    auto got = p.fetch(HttpAsk{"GET", server->url("/root.crl"), {}, std::nullopt});
    ASSERT_FALSE(got);
    // The port in the message is the proxy's, which shows that the client dialled the proxy and
    // did not fall back to the server, which would have answered.
    EXPECT_THAT(got.error().text(), HasSubstr("dial tcp 127.0.0.1:" + std::to_string(proxyPort.port())));

    t.M_sProxyBypassHosts = "";  // the built-in list bypasses loopback
    // The parameters are built again so that the fetcher is made from the changed bypass list. The
    // request stays the same, so the different outcome is due to that list.
    p = certCheckParamsFor(t);
    EXPECT_FALSE(p.sslocsp);
    got = p.fetch(HttpAsk{"GET", server->url("/root.crl"), {}, std::nullopt});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->statusCode, 200);
}

// An OCSP responder reached over HTTPS has its own certificate checked, and that check asks the
// same responder again. The nesting ends after a fixed depth instead of recursing forever.
TEST(RevocationNesting, HttpsResponderChecksItselfUpToTheBound) {
    testing::useUtc();
    TestPki pki;
    Issued root = pki.issue({.cn = "Nest Root", .ca = true});
    std::mutex mu;
    std::map<long, const Issued*> bySerial;
    auto server = HttpTestServer::start(
        [&](const std::string& req) -> std::optional<std::string> {
            // The OCSP request is the HTTP body, which starts four bytes after the start of the
            // blank-line sequence.
            size_t end = req.find("\r\n\r\n");
            const unsigned char* p = reinterpret_cast<const unsigned char*>(req.data()) + end + 4;
            OCSP_REQUEST* ask = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(req.size() - end - 4));
            if (!ask) return HttpTestServer::answer(400, "Bad Request", std::string());
            ASN1_INTEGER* serial = nullptr;
            // The serial obtained here points into the request and is not a copy, so it has to be
            // converted to a number before OCSP_REQUEST_free.
            OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, OCSP_onereq_get0_id(OCSP_request_onereq_get0(ask, 0)));
            long n = ASN1_INTEGER_get(serial);
            OCSP_REQUEST_free(ask);
            std::lock_guard lock(mu);
            auto it = bySerial.find(n);
            if (it == bySerial.end()) return HttpTestServer::answer(404, "Not Found", std::string());
            return HttpTestServer::answer(
                200, "OK", pki.ocspResponse(*it->second, root, root, V_OCSP_CERTSTATUS_GOOD), "application/ocsp-response");
        },
        nullptr);
    ASSERT_TRUE(server);
    const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/ocsp";
    Issued responder = pki.issue({.cn = "responder", .ips = {"127.0.0.1"}, .serial = 71, .ocsp = {url}}, &root);
    Issued leaf = pki.issue({.cn = "leaf", .serial = 72, .ocsp = {url}}, &root);
    {
        std::lock_guard lock(mu);
        // The map holds pointers to the local certificates and is filled under the lock because
        // the handler reads it on the server's threads.
        bySerial = {{71, &responder}, {72, &leaf}};
    }
    ASSERT_TRUE(server->setIdentity(responder));
    auto dir = std::filesystem::temp_directory_path() / ("vellamar-nest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    TestPki::writeFile(dir / "root.pem", root.pem());

    TlsPeerState state;
    state.peerCertificates = {leaf.cert};
    state.remoteAddress = "127.0.0.1";
    for (const std::string sslcrc : {"ALLOW", "REQUIRE"}) {
        SCOPED_TRACE(sslcrc);
        TransportParams t;
        t.M_sSSLCAFile = (dir / "root.pem").string();
        t.M_sSSLCRC = sslcrc;
        t.M_bSSLCRL = false;
        t.m_nOIDCSSLModeLevel = 5;
        // Both passes use one server, so each counts just the requests added by its own check.
        const size_t before = server->requests().size();
        CertCheckResult r = checkCert(certCheckParamsFor(t), 5, state, CertDestination{true, "", "", "leaf"});
        if (sslcrc == "ALLOW") {
            // The innermost check of the responder could not ask anybody and soft-failed; the one
            // above it got a good answer for the responder, so the leaf's answer was trusted.
            EXPECT_FALSE(r.err) << r.err->text();
            EXPECT_THAT(r.certStatus, ::testing::EndsWith(",SG"));
            // Asking about leaf 72 first needs a check of the responder, which asks about 71 over
            // a second HTTPS connection. The check on that connection hits the depth limit and
            // sends nothing. So 71 and then 72 are asked, which makes two requests.
            EXPECT_EQ(server->requests().size() - before, 2u);
        } else {
            ASSERT_TRUE(r.err);
            // REQUIRE does not tolerate the innermost check that could ask nobody. Its failure
            // passes outward through the connections, so the leaf gets no answer and stays
            // undetermined.
            EXPECT_THAT(r.err->text(), HasSubstr("revocation servers reached over HTTPS are nested too deep"));
            EXPECT_THAT(r.certStatus, ::testing::EndsWith(",SU"));
        }
    }
    // responder and leaf are declared after the server and would be destroyed before it, while the
    // handler still reaches them through bySerial. Stopping here ends the serving first.
    server->stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellamar::driver
