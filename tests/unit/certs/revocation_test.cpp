/*
 * Runs the OCSP and CRL checks without a network, with an in-memory web in place of the HTTP
 * client and a clock the tests can move. A test loads answers into the fixture's web, and params()
 * hands that web and the clock to the code under test. The tests then compare the good and revoked
 * flags, the collected error texts and the list of requests made. The certificates are issued once
 * for the suite, while the web and the clock shift are new for each test. The global CRL cache has
 * to be emptied between tests, and between table cases that use the same URLs. The last test goes
 * through checkCert to show how level and policy weigh the same outcomes.
 */
#include <gtest/gtest.h>
#include <openssl/ocsp.h>

#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "driver/transport/cert_verify.hpp"
#include "driver/transport/revocation.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/unit/certs/cert_test_util.hpp"

namespace vellamar::driver {
namespace {

using testing::CertShape;
using testing::Issued;
using testing::TestPki;
using testing::withoutStack;

// These names are never resolved, because the fake web answers by comparing the whole URL. The
// leaf lists A before B, and the expected errors depend on that order.
constexpr const char* kOcspA = "http://ocsp-a.test/";
constexpr const char* kOcspB = "http://ocsp-b.test/";
constexpr const char* kCrl = "http://crl.test/root.crl";
constexpr const char* kCrl2 = "http://crl2.test/root.crl";

// Plays the responders: each URL has one canned answer or a transport failure.
struct FakeWeb {
    std::map<std::string, Result<HttpAnswer>> answers;
    // Holds every request in the order it was made, including those that failed, so tests can
    // prove both what was asked and that nothing was.
    std::vector<HttpAsk> asked;

    void ok(const std::string& url, Bytes body) { answers.insert_or_assign(url, HttpAnswer{200, "OK", std::move(body)}); }
    void status(const std::string& url, int code, std::string reason) {
        answers.insert_or_assign(url, HttpAnswer{code, std::move(reason), {}});
    }
    // A failure of the transport itself, unlike status(), which delivers an HTTP answer with an
    // error code. The checks report the two with different texts.
    void down(const std::string& url) {
        answers.insert_or_assign(url, fail(Error::fromText("dial tcp: connect: connection refused")));
    }
    // The returned function keeps a pointer to this object, so the FakeWeb must outlive it.
    // Assigning a fresh FakeWeb to the fixture's member is fine, as the object stays at its
    // address.
    HttpFetch fetch() {
        return [this](const HttpAsk& ask) -> Result<HttpAnswer> {
            // Recorded before the lookup, so a request to a URL without an answer is counted as
            // well.
            asked.push_back(ask);
            auto it = answers.find(ask.url);
            if (it == answers.end()) return fail(Error::fromText("no route to " + ask.url));
            return it->second;
        };
    }
    size_t count(const std::string& url) const {
        size_t n = 0;
        // The comparison binds tighter than +=, so each matching request adds one.
        for (const auto& a : asked) n += a.url == url;
        return n;
    }
};

std::vector<std::string> texts(const std::vector<Error>& errs) {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(withoutStack(e.text()));
    return out;
}

// A trailing "*" leaves the OCSP and X.509 library's own wording open.
void expectTexts(const std::vector<Error>& errs, const std::vector<std::string>& want) {
    auto got = texts(errs);
    // The sizes must agree before the loop indexes both lists. A failure returns from this helper
    // alone, and the calling test goes on with its next case.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
        if (want[i].ends_with("*")) {
            // For example, "signature verification failed*" accepts any text that starts with
            // "signature verification failed", with or without details after it.
            EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << got[i];
        } else {
            EXPECT_EQ(got[i], want[i]);
        }
    }
}

// Certificates and keys are static and shared by the tests; web and shift belong to the single
// test.
class Revocation : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        testing::useUtc();
        pki = new TestPki();
        root = pki->issue({.cn = "Revocation Root", .ca = true});
        otherRoot = pki->issue({.cn = "Other Root", .ca = true});
        // The four CRL points mix schemes on purpose: the LDAP and HTTPS entries come first and
        // have to be passed over to reach the two plain HTTP ones.
        leaf = pki->issue({.cn = "db.example.com", .dns = {"db.example.com"}, .serial = 4242, .ocsp = {kOcspA, kOcspB},
                           .crl = {"ldap://dir.test/cn=root", "https://crl.test/root.crl", kCrl, kCrl2}},
                          &root);
        // Has the same issuer as the leaf but another serial and no revocation URLs. It serves as
        // the wrong subject of an answer and as a certificate without a responder.
        sibling = pki->issue({.cn = "sibling", .serial = 4343}, &root);
        // Shares serial 4242 with the leaf but comes from the other root, so a check that compared
        // serials alone would mistake one for the other.
        twin = pki->issue({.cn = "twin", .serial = 4242}, &otherRoot);
        // Issued by the root and marked for OCSP signing, which lets it sign answers in the root's
        // place.
        responder = pki->issue({.cn = "OCSP Responder", .ocspSigning = true}, &root);
        // Has no OCSP responder and no plain HTTP CRL point, so neither method finds anyone to
        // ask.
        bare = pki->issue({.cn = "bare", .crl = {"https://crl.test/x.crl", "ldap://dir.test/x"}}, &root);
    }
    static void TearDownTestSuite() { delete pki; }
    void SetUp() override { g_crlCache.clear(); }

    CertCheckParams params(bool ocsp, bool crl) {
        CertCheckParams p;
        p.sslocsp = ocsp;
        p.sslcrl = crl;
        // The shift is read when the clock is called, not when the parameters are made, so a test
        // can move time under parameters it already holds.
        p.clock = [this] { return pki->baseTime() + shift; };
        p.fetch = web.fetch();
        return p;
    }
    // One chain with the leaf first and its issuer after it. The code under test needs the issuer
    // to build the OCSP request and to verify signatures.
    std::vector<CertChain> chainOf(const Issued& cert) { return {{cert.cert, root.cert}}; }
    // An answer about the leaf signed by the root itself, by default issued a minute ago and valid
    // for an hour; the times are seconds relative to the base time.
    Bytes ocsp(int status, long thisUpdate = -60, std::optional<long> nextUpdate = 3600) {
        return pki->ocspResponse(leaf, root, root, status, thisUpdate, nextUpdate);
    }

    static inline TestPki* pki = nullptr;
    static inline Issued root, otherRoot, leaf, sibling, twin, responder, bare;
    FakeWeb web;
    std::chrono::seconds shift{0};
};

const std::string kPre = "verifyOCSP: sslca certificate chain 1 of 1 issued certificate 1 of 1 ";
const std::string kCrlPre = "verifyCRL: sslca certificate chain 1 of 1 issued certificate 1 of 1 ";

// Each case states both flags and the complete list of problems. A good result may still carry
// errors, since a problem with the first responder is kept when the second one settles the matter.
TEST_F(Revocation, OcspAnswers) {
    struct Case {
        const char* name;
        std::function<void(Revocation&)> serve;
        // Both false means undetermined: no responder gave a usable verdict.
        bool good, revoked;
        std::vector<std::string> errs;
    };
    const std::vector<Case> cases = {
        {"good from the first responder", [](Revocation& t) { t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_GOOD)); },
         true, false, {}},
        {"good from a delegated responder",
         [](Revocation& t) {
             t.web.ok(kOcspA, t.pki->ocspResponse(t.leaf, t.root, t.responder, V_OCSP_CERTSTATUS_GOOD));
         },
         true, false, {}},
        {"revoked", [](Revocation& t) { t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_REVOKED)); }, false, true,
         {kPre + "revoked by OCSP response from " + kOcspA}},
        {"unknown, then good from the next responder",
         [](Revocation& t) {
             // An unknown status does not end the search and is not recorded as a problem, so the
             // good answer from B leaves the error list empty.
             t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_UNKNOWN));
             t.web.ok(kOcspB, t.ocsp(V_OCSP_CERTSTATUS_GOOD));
         },
         true, false, {}},
        {"unknown everywhere: undetermined without problems",
         [](Revocation& t) {
             t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_UNKNOWN));
             t.web.ok(kOcspB, t.ocsp(V_OCSP_CERTSTATUS_UNKNOWN));
         },
         false, false, {}},
        {"responder down, second answers good",
         [](Revocation& t) {
             t.web.down(kOcspA);
             t.web.ok(kOcspB, t.ocsp(V_OCSP_CERTSTATUS_GOOD));
         },
         true, false,
         {kPre + "OCSP request failure for " + kOcspA + "\nCaused by dial tcp: connect: connection refused"}},
        {"HTTP error and stale answer",
         [](Revocation& t) {
             t.web.status(kOcspA, 503, "Service Unavailable");
             // Valid from two hours to one hour before the base time, so it is stale although its
             // status is good and its signature is right.
             t.web.ok(kOcspB, t.ocsp(V_OCSP_CERTSTATUS_GOOD, -7200, -3600));
         },
         false, false,
         {kPre + "OCSP request error 503 Service Unavailable from " + kOcspA,
          kPre + "invalid OCSP response from " + kOcspB +
              "\nCaused by OCSP response is stale: its next-update time has passed"}},
        {"answer from the future and old answer without next update",
         [](Revocation& t) {
             // The answer's validity starts an hour after the base time, so it is refused as not
             // yet valid.
             t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_GOOD, 3600, 7200));
             // Without a next-update time, an answer is accepted for a day at most. This one is
             // three days old.
             t.web.ok(kOcspB, t.ocsp(V_OCSP_CERTSTATUS_GOOD, -3 * 86400, std::nullopt));
         },
         false, false,
         {kPre + "invalid OCSP response from " + kOcspA +
              "\nCaused by OCSP response is not valid yet: its this-update time lies in the future",
          kPre + "invalid OCSP response from " + kOcspB +
              "\nCaused by OCSP response is stale: it has no next-update time and is older than a day"}},
        {"answer about another certificate of the same issuer",
         [](Revocation& t) {
             // The root's signature is valid here, but the entry is for serial 4343 and not 4242.
             // A correctly signed answer must still be about the certificate in question.
             t.web.ok(kOcspA, t.pki->ocspResponse(t.sibling, t.root, t.root, V_OCSP_CERTSTATUS_GOOD));
             t.web.ok(kOcspB, TestPki::ocspFailure(OCSP_RESPONSE_STATUS_TRYLATER));
         },
         false, false,
         {kPre + "invalid OCSP response from " + kOcspA + "\nCaused by OCSP response holds no entry for the certificate",
          kPre + "invalid OCSP response from " + kOcspB + "\nCaused by OCSP response status is trylater (3)"}},
        {"entry with the same serial but another issuer's identity",
         [](Revocation& t) {
             // The trusted root signs an entry that names the other root as issuer. It is refused
             // during signature verification, before the search for a matching entry. B has no
             // answer loaded, hence the "no route" error.
             t.web.ok(kOcspA, t.pki->ocspResponse(t.twin, t.otherRoot, t.root, V_OCSP_CERTSTATUS_GOOD));
         },
         false, false,
         {kPre + "invalid OCSP response from " + kOcspA + "\nCaused by OCSP response signature verification failed*",
          kPre + "OCSP request failure for " + kOcspB + "\nCaused by no route to " + kOcspB}},
        {"same serial from another issuer, and garbage",
         [](Revocation& t) {
             // Here the untrusted root signs as well, so serial 4242 matches but the signer does
             // not belong to the leaf's issuer.
             t.web.ok(kOcspA, t.pki->ocspResponse(t.twin, t.otherRoot, t.otherRoot, V_OCSP_CERTSTATUS_GOOD));
             t.web.ok(kOcspB, Bytes{0x30, 0x03, 0x0a, 0x01});
         },
         false, false,
         {kPre + "invalid OCSP response from " + kOcspA + "\nCaused by OCSP response signature verification failed: *",
          kPre + "invalid OCSP response from " + kOcspB + "\nCaused by unable to parse OCSP response: *"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the answers and the request log of the previous case; without this, an answer left
        // for B would serve a case that sets just A.
        web = FakeWeb();
        c.serve(*this);
        certRevStatus st;
        checkRevocationStatus(params(true, false), st, "sslca", chainOf(leaf));
        EXPECT_EQ(st.bGood, c.good);
        EXPECT_EQ(st.bRevoked, c.revoked);
        expectTexts(st.errs, c.errs);
    }
}

// Decodes the posted body to check that it asks about one certificate and carries no extension or
// signature.
TEST_F(Revocation, OcspRequestIsPostedWithIdentityOnly) {
    web.ok(kOcspA, ocsp(V_OCSP_CERTSTATUS_GOOD));
    certRevStatus st;
    verifyOCSP(params(true, false), st, "System", chainOf(leaf));
    // The good answer from A ends the search, so B is not contacted.
    ASSERT_EQ(web.asked.size(), 1u);
    const HttpAsk& ask = web.asked[0];
    EXPECT_EQ(ask.method, "POST");
    EXPECT_EQ(ask.url, kOcspA);
    EXPECT_EQ(ask.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "application/ocsp-request"}, {"Accept", "application/ocsp-response"}}));
    ASSERT_TRUE(ask.body);
    const unsigned char* p = ask.body->data();
    // Decoding advances the pointer it is given, so it works on the local p and leaves the
    // recorded body alone.
    OCSP_REQUEST* req = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(ask.body->size()));
    ASSERT_TRUE(req);
    ASSERT_EQ(OCSP_request_onereq_count(req), 1);
    // A null digest makes OpenSSL use SHA-1. The comparison covers the hash algorithm, the
    // issuer's name and key hashes and the serial, so a request built with another digest would
    // fail here.
    OCSP_CERTID* want = OCSP_cert_to_id(nullptr, leaf.get(), root.get());
    EXPECT_EQ(OCSP_id_cmp(OCSP_onereq_get0_id(OCSP_request_onereq_get0(req, 0)), want), 0);
    EXPECT_EQ(OCSP_REQUEST_get_ext_count(req), 0);  // no nonce
    EXPECT_FALSE(OCSP_request_is_signed(req));
    // want was allocated here and is freed separately. The identity it was compared with belongs
    // to req and goes with it.
    OCSP_CERTID_free(want);
    OCSP_REQUEST_free(req);
}

TEST_F(Revocation, OcspWalkProblemsForMissingRespondersAndSelfSigned) {
    certRevStatus st;
    // Two chains in one call, one whose leaf names no responder and one made of the root alone.
    // The messages number the chains, "1 of 2" and "2 of 2", and neither problem stops the walk.
    checkRevocationStatus(params(true, false), st, "sslcapath", {chainOf(sibling)[0], {root.cert}});
    EXPECT_FALSE(st.known());
    EXPECT_EQ(texts(st.errs),
              (std::vector<std::string>{
                  "verifyOCSP: sslcapath certificate chain 1 of 2 issued certificate 1 of 1 missing OCSP responder",
                  "verifyOCSP: sslcapath certificate chain 2 of 2 OCSP response not available for self-signed certificate"}));
    // With CRLs on, the self-signed chain has nothing to check and counts as good.
    certRevStatus withCrl;
    // The single error is the OCSP one for the self-signed certificate. The good verdict comes
    // from the CRL side, and it is reached without any request.
    checkRevocationStatus(params(true, true), withCrl, "System", {{root.cert}});
    EXPECT_TRUE(withCrl.bGood);
    EXPECT_EQ(withCrl.errs.size(), 1u);
    EXPECT_TRUE(web.asked.empty());
}

// Walks the leaf's two HTTP points in order: a list that cannot be used adds an error and the next
// point is tried, while a usable list settles the result.
TEST_F(Revocation, CrlAnswers) {
    struct Case {
        const char* name;
        std::function<void(Revocation&)> serve;
        bool good, revoked;
        std::vector<std::string> errs;
    };
    // Made std::string so the expected texts can be joined with + and the URLs compared by
    // content.
    const std::string c1 = kCrl, c2 = kCrl2;
    const std::vector<Case> cases = {
        {"good list", [](Revocation& t) { t.web.ok(kCrl, t.pki->crl(t.root, {1, 4343})); }, true, false, {}},
        {"revoked", [](Revocation& t) { t.web.ok(kCrl, t.pki->crl(t.root, {1, 4242})); }, false, true,
         {kCrlPre + "revoked by CRL from " + c1}},
        {"outdated, then good from the next point",
         [](Revocation& t) {
             // This list ran out a minute before the base time. It is reported, but the second
             // point still makes the result good.
             t.web.ok(kCrl, t.pki->crl(t.root, {}, -7200, -60));
             t.web.ok(kCrl2, t.pki->crl(t.root, {}));
         },
         true, false, {kCrlPre + "outdated CRL from " + c1}},
        {"no next update, and wrong signer",
         [](Revocation& t) {
             // A list without a next-update time counts as outdated, however recent it is.
             t.web.ok(kCrl, t.pki->crl(t.root, {}, -60, std::nullopt));
             // The list names the root as its issuer but is signed with the other root's key, so
             // the signature check has to catch it.
             t.web.ok(kCrl2, t.pki->crl(t.root, {}, -60, 3600, &t.otherRoot));
         },
         false, false,
         {kCrlPre + "outdated CRL from " + c1,
          kCrlPre + "invalid CRL signature from " + c2 + "\nCaused by CRL signature verification failed*"}},
        {"404 and transport failure",
         [](Revocation& t) {
             t.web.status(kCrl, 404, "Not Found");
             t.web.down(kCrl2);
         },
         false, false,
         {kCrlPre + "unable to download CRL from " + c1 + "\nCaused by Download CRL error 404 Not Found from " + c1,
          kCrlPre + "unable to download CRL from " + c2 + "\nCaused by Unable to download CRL from " + c2 +
              "\nCaused by dial tcp: connect: connection refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same URLs. Without this, the good list of the first case would come
        // from the cache and the later answers would not be fetched.
        g_crlCache.clear();
        web = FakeWeb();
        c.serve(*this);
        certRevStatus st;
        checkRevocationStatus(params(false, true), st, "sslca", chainOf(leaf));
        EXPECT_EQ(st.bGood, c.good);
        EXPECT_EQ(st.bRevoked, c.revoked);
        expectTexts(st.errs, c.errs);
        // The LDAP and HTTPS points are never fetched.
        for (const auto& a : web.asked) {
            EXPECT_TRUE(a.url == c1 || a.url == c2) << a.url;
        }
    }
}

// Takes the same list through DER, an X509_CRL object and PEM, so that the encoding is the one
// thing wrong with it.
TEST_F(Revocation, CrlInPemFormIsUnparsable) {
    Bytes der = pki->crl(root, {});
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the bytes are copied before
    // BIO_free releases it.
    web.ok(kCrl, Bytes(data, data + len));
    BIO_free(bio);
    X509_CRL_free(crl);
    auto r = downloadCRL(params(false, true), kCrl);
    ASSERT_FALSE(r);
    EXPECT_TRUE(withoutStack(r.error().text()).starts_with(std::string("Unable to parse CRL from ") + kCrl + "\nCaused by "));
    // A download that fails to parse must leave no entry, or later checks would be served from it.
    EXPECT_EQ(g_crlCache.size(), 0u);
}

TEST_F(Revocation, OnlyHttpDistributionPointsAreUsed) {
    certRevStatus st;
    checkRevocationStatus(params(true, true), st, "sslca", chainOf(bare));
    EXPECT_FALSE(st.known());
    // The missing responder is recorded as a problem, but CRL points with other schemes are
    // skipped silently, so one error is expected although both methods are on.
    EXPECT_EQ(texts(st.errs), std::vector<std::string>{kPre + "missing OCSP responder"});
    EXPECT_TRUE(web.asked.empty());
}

// The leaf has URLs for both methods, so the empty request log is the effect of the two switches.
TEST_F(Revocation, BothMethodsOffAskNothing) {
    certRevStatus st;
    checkRevocationStatus(params(false, false), st, "sslca", chainOf(leaf));
    EXPECT_FALSE(st.known());
    EXPECT_TRUE(st.errs.empty());
    EXPECT_TRUE(web.asked.empty());
}

TEST_F(Revocation, CrlCacheServesForSixtySeconds) {
    web.ok(kCrl, pki->crl(root, {}));
    // Built once and used for all checks; time still moves, because its clock reads shift on each
    // call.
    auto p = params(false, true);
    // Starts from a fresh status each time, so a good result cannot be carried over from the check
    // before.
    auto check = [&] {
        certRevStatus st;
        verifyCRL(p, st, "sslca", chainOf(leaf));
        return st.bGood;
    };
    EXPECT_TRUE(check());
    EXPECT_EQ(web.count(kCrl), 1u);
    EXPECT_EQ(web.asked[0].method, "GET");
    EXPECT_TRUE(web.asked[0].headers.empty());
    shift = std::chrono::seconds(60);
    EXPECT_TRUE(check());
    EXPECT_EQ(web.count(kCrl), 1u);  // expiry instant itself still serves
    // The list was fetched at 0 and served up to and including 60, so 61 is the first second that
    // needs a new download.
    shift = std::chrono::seconds(61);
    EXPECT_TRUE(check());
    EXPECT_EQ(web.count(kCrl), 2u);
    // A later download replaces the entry and its expiry.
    shift = std::chrono::seconds(100);
    // The second download at 61 lasts until 121, so the cache still answers at 100. If the first
    // expiry of 60 had been kept, this would be a third download.
    EXPECT_TRUE(check());
    EXPECT_EQ(web.count(kCrl), 2u);
}

// Passes the time in by hand, which allows expiry to be tested without a clock or a download.
TEST_F(Revocation, CacheDropsExpiredEntriesOnEveryOperation) {
    const auto t0 = pki->baseTime();
    Bytes der = pki->crl(root, {});
    const unsigned char* p = der.data();
    CrlPtr list(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), X509_CRL_free);
    g_crlCache.addToCache("a", list, kCrlTimeToLive, t0);
    // Added 30 seconds later, so "a" lasts until t0 + 60 and "b" until t0 + 90.
    g_crlCache.addToCache("b", list, kCrlTimeToLive, t0 + std::chrono::seconds(30));
    EXPECT_EQ(g_crlCache.size(), 2u);
    // The key does not exist, yet the read removes "a", which expired a second ago. Cleaning is
    // not tied to the key asked for, so unused entries do not pile up.
    EXPECT_FALSE(g_crlCache.readCache("zzz", t0 + std::chrono::seconds(61)));
    EXPECT_EQ(g_crlCache.size(), 1u);
    EXPECT_TRUE(g_crlCache.readCache("b", t0 + std::chrono::seconds(61)));
    // One second past the end of "b": the read finds nothing and leaves the cache empty.
    EXPECT_FALSE(g_crlCache.readCache("b", t0 + std::chrono::seconds(91)));
    EXPECT_EQ(g_crlCache.size(), 0u);
}

// The revocation outcome as the certificate check weighs it at each level.
TEST_F(Revocation, OutcomeByLevelAndPolicy) {
    // An empty error means the check let the connection pass, whatever the status text says.
    struct Case {
        const char* name;
        int level;
        std::string sslcrc;
        std::function<void(Revocation&)> serve;
        std::string status;
        std::string error;
    };
    const std::string down = "\nCaused by dial tcp: connect: connection refused";
    // The level decides whether a bad outcome stops the connection: in these cases 4 yields a
    // status without an error, 5 and 6 can fail. The policy decides whether an undetermined
    // outcome counts as bad: PREFER lets it pass, REQUIRE does not.
    const std::vector<Case> cases = {
        {"ALLOW below VERIFY-CA asks nobody", 4, "ALLOW",
         [](Revocation& t) { t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_REVOKED)); }, "V,PA,DU,TR,CY,HY,RY,IN,FY,SU", ""},
        {"PREFER reports a revocation only", 4, "PREFER",
         [](Revocation& t) { t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_REVOKED)); }, "V,PA,DU,TR,CN,HY,RY,IN,FN,SR", ""},
        {"good at VERIFY-FULL", 6, "ALLOW", [](Revocation& t) { t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_GOOD)); },
         "V,PA,DU,TR,CY,HY,RY,IN,FY,SG", ""},
        {"revoked fails VERIFY-FULL", 6, "ALLOW",
         [](Revocation& t) { t.web.ok(kOcspA, t.ocsp(V_OCSP_CERTSTATUS_REVOKED)); }, "V,PA,DU,TR,CN,HY,RY,IN,FN,SR",
         // The peer's IP address is not named either, so its problems join the revocation.
         "TLS certificate verification failed for VERIFY-FULL\nCaused by Error 1 of 3: " + kPre +
             "revoked by OCSP response from " + kOcspA +
             "\nError 2 of 3: IP Address 127.0.0.1 does not match Subject CN db.example.com\n"
             "Error 3 of 3: IP Address 127.0.0.1 does not match any SANs from certificate: [db.example.com]"},
        {"responders down soft-fail at VERIFY-CA", 5, "PREFER",
         [](Revocation& t) {
             t.web.down(kOcspA);
             t.web.down(kOcspB);
             t.web.down(kCrl);
             t.web.down(kCrl2);
         },
         "V,PA,DU,TR,CY,HY,RY,IN,FY,SU", ""},
        {"responders down fail VERIFY-CA under REQUIRE", 5, "REQUIRE",
         [](Revocation& t) {
             // No answer is set for the second CRL point, so it fails with "no route". Two OCSP
             // and two CRL problems make up the four numbered errors, in the order the methods and
             // URLs were tried.
             t.web.down(kOcspA);
             t.web.status(kOcspB, 500, "Internal Server Error");
             t.web.down(kCrl);
         },
         "V,PA,DU,TR,CN,HY,RY,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-CA\nCaused by Error 1 of 4: " + kPre +
             "OCSP request failure for " + kOcspA + down + "\nError 2 of 4: " + kPre +
             "OCSP request error 500 Internal Server Error from " + kOcspB + "\nError 3 of 4: " + kCrlPre +
             "unable to download CRL from " + kCrl + "\nCaused by Unable to download CRL from " + kCrl + down +
             "\nError 4 of 4: " + kCrlPre + "unable to download CRL from " + kCrl2 +
             "\nCaused by Unable to download CRL from " + kCrl2 + "\nCaused by no route to " + kCrl2},
        {"REQUIRE at sslmode REQUIRE reports only", 4, "REQUIRE", [](Revocation& t) { t.web.down(kOcspA); },
         "V,PA,DU,TR,CN,HY,RY,IN,FN,SU", ""},
    };
    // checkCert reads its CA from a file, and the process id in the name keeps parallel runs
    // apart.
    const std::string caFile = std::filesystem::temp_directory_path() / ("vellamar-rev-" + std::to_string(getpid()) + ".pem");
    TestPki::writeFile(caFile, root.pem());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_crlCache.clear();
        web = FakeWeb();
        c.serve(*this);
        CertCheckParams p = params(true, true);
        p.sslca = caFile;
        p.sslcrc = c.sslcrc;
        // An empty pool keeps the machine's roots out, so the leaf is trusted through the file
        // alone and the errors name "sslca".
        p.systemRoots = std::make_shared<CertPool>();
        TlsPeerState state;
        state.peerCertificates = {leaf.cert};
        state.remoteAddress = "127.0.0.1";
        CertCheckResult r = checkCert(p, c.level, state, {false, "db.example.com", "db.example.com", "db.example.com:443"});
        EXPECT_EQ(r.certStatus, c.status);
        EXPECT_EQ(r.err ? withoutStack(r.err->text()) : std::string(), c.error);
        // The served answer says revoked, and still the status is undetermined. The empty request
        // log shows that nobody was asked, as opposed to an answer being ignored.
        if (c.sslcrc == "ALLOW" && c.level < 5) {
            EXPECT_TRUE(web.asked.empty());
        }
    }
    std::filesystem::remove(caFile);
}

}  // namespace
}  // namespace vellamar::driver
