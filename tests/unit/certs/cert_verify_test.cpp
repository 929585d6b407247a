/*
 * Checks how a server's certificate chain is judged: which CA pools accept it, which names match,
 * what status string results and at which sslmode level a finding becomes an error. The fixture
 * issues its certificates and writes the CA files once, and params() gives each test a fresh set
 * of settings with a fixed clock and a substitute platform pool. The large table drives checkCert
 * from end to end, while later tests take its parts singly: host names, name patterns, validity
 * and PEM loading. The last test reads the DEBUG output of one run. Tests share the certificates
 * and the folder, so they add files there but leave existing ones alone.
 */
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "driver/transport/cert_verify.hpp"
#include "driver/transport/revocation.hpp"
#include "tests/support/capture_stdout.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/unit/certs/cert_test_util.hpp"

namespace vellamar::driver {
namespace {

using testing::CertShape;
using testing::Issued;
using testing::TestPki;
using testing::withoutStack;

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty, since an empty one is found at
// every position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One PKI for every case: a root with an intermediate, servers of every name shape, and a second
// root that stands in for the platform's trust store.
class CertVerify : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Issuers come before what they sign, because
    // each issue call takes a pointer to an issuer that must already be filled in.
    static void SetUpTestSuite() {
        testing::useUtc();
        pki = new TestPki();
        root = pki->issue({.cn = "Vellamar Test Root", .ca = true});
        inter = pki->issue({.cn = "Vellamar Test Intermediate", .ca = true}, &root);
        sanServer = pki->issue({.cn = "db.example.com", .dns = {"db.example.com"}}, &inter);
        cnOnly = pki->issue({.cn = "legacy.example.com"}, &inter);
        wildcard = pki->issue({.cn = "", .dns = {"*.wild.example.com"}}, &inter);
        ipServer = pki->issue({.cn = "ipserver", .ips = {"127.0.0.1"}}, &inter);
        // Validity offsets are seconds from the PKI's base time. This certificate ran from one day
        // before it to one minute before it, and notYet starts one hour after it.
        expired = pki->issue({.cn = "db.example.com", .dns = {"db.example.com"}, .notBefore = -86400, .notAfter = -60}, &inter);
        notYet = pki->issue({.cn = "db.example.com", .dns = {"db.example.com"}, .notBefore = 3600}, &inter);
        // This root signs only systemServer and is not written to the folder, so a chain that ends
        // in it is accepted by the platform pool and rejected by sslca and sslcapath.
        systemRoot = pki->issue({.cn = "Platform Root", .ca = true});
        systemServer = pki->issue({.cn = "db.example.com", .dns = {"db.example.com"}}, &systemRoot);

        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir = new std::string(std::filesystem::temp_directory_path() / ("vellamar-certs-" + std::to_string(getpid())));
        std::filesystem::create_directories(*dir + "/capath");
        std::filesystem::create_directories(*dir + "/nopem");
        TestPki::writeFile(*dir + "/root.pem", root.pem());
        TestPki::writeFile(*dir + "/capath/root.pem", root.pem());
        // A file without the .pem ending in the CA directory must be passed over, and nopem holds
        // nothing but such a file, which makes the directory an error.
        TestPki::writeFile(*dir + "/capath/notes.txt", "not a certificate\n");
        TestPki::writeFile(*dir + "/nopem/readme.txt", "nothing here\n");
        // A readable file with PEM framing but no certificate block. It yields a pool that
        // rejects, which differs both from a missing file and from having no sslca at all.
        TestPki::writeFile(*dir + "/nocert.pem", "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
    }
    // The folder is removed before its name is deleted, as the name is read from the same string.
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir);
        delete dir;
        delete pki;
    }

    // Defaults shared by the cases: both revocation methods are off, so the status ends in SU
    // throughout the table, and the platform pool holds systemRoot alone, so results do not depend
    // on the machine's own trust store.
    CertCheckParams params() const {
        CertCheckParams p;
        p.sslocsp = false;
        p.sslcrl = false;
        // The clock is fixed at the time the certificates were dated from, so expired and notYet
        // stay on their side of it however long the suite runs. It reads the static pki and must
        // not be called after the suite is torn down.
        p.clock = [] { return pki->baseTime(); };
        auto sys = std::make_shared<CertPool>();
        sys->certs.push_back(systemRoot.cert);
        p.systemRoots = sys;
        return p;
    }

    // Pointers, so that both objects are made in SetUpTestSuite and not during static
    // initialization, and are gone after TearDownTestSuite.
    static inline TestPki* pki = nullptr;
    static inline std::string* dir = nullptr;
    static inline Issued root, inter, sanServer, cnOnly, wildcard, ipServer, expired, notYet, systemRoot, systemServer;
};

// The status has ten parts: validity, the sslca, sslcapath and platform pools, the chain as a
// whole, host name, resolved name, peer IP, the full check, and revocation. For the pools A means
// accepted, R rejected and U not configured. The chain part is Y when a pool accepts and neither
// validity nor the revocation setting objects. The full part is Y when the chain is Y and either
// the host or the peer IP matches, so HY with IN still gives FY, and so does HN with IY.
TEST_F(CertVerify, StatusTextAndErrorByLevelPoolsAndNames) {
    struct Case {
        const char* name;
        // The server's own certificate comes first, as the peer sent it. An empty list means the
        // peer sent none.
        std::vector<const Issued*> chain;
        std::string sslca;      // "{dir}" stands for the test folder
        std::string sslcapath;
        // The sslmode as a number: 1 DISABLE, 2 ALLOW, 3 PREFER, 4 REQUIRE, 5 VERIFY-CA, 6
        // VERIFY-FULL. Findings about the chain become errors from 5 on and findings about names
        // at 6, while CA files that cannot be loaded are errors at lower levels too.
        int level;
        std::string sslcrc;
        std::string host;  // empty with literal = the host was an IP address
        bool literal;
        std::string peerIP;
        // Empty where loading the CA files failed, because the check then ends without a status.
        std::string status;
        std::string error;  // without stack lines; empty for none
    };
    // OpenSSL's wording for a chain whose issuer is not in the pool. It is the innermost cause of
    // each pool rejection below, except where the certificate has expired or is missing.
    const std::string chainRejected = "Caused by unable to get local issuer certificate";
    // Causes are numbered over everything that failed, and a pool that is not configured adds
    // none. In the row where the chain is rejected while the host matches, the platform pool gives
    // cause 1 and the peer IP gives 2 and 3, for CN and SANs, making 3 in all; the matching host
    // adds nothing. A single cause is written without a number. Where no pool or name failed, as
    // with the extra expired certificate or REQUIRE revocation with both methods off, the error is
    // the headline alone.
    const std::vector<Case> cases = {
        {"sslca trusts, REQUIRE reports only", {&sanServer, &inter}, "{dir}/root.pem", "", 4, "ALLOW", "db.example.com",
         false, "127.0.0.1", "V,PA,DU,TR,CY,HY,RY,IN,FY,SU", ""},
        {"nothing trusts at REQUIRE: no error", {&sanServer, &inter}, "", "", 4, "ALLOW", "db.example.com", false,
         "127.0.0.1", "V,PU,DU,TR,CN,HY,RY,IN,FN,SU", ""},
        {"nothing trusts at DISABLE: no error", {&sanServer, &inter}, "", "", 1, "ALLOW", "db.example.com", false,
         "127.0.0.1", "V,PU,DU,TR,CN,HY,RY,IN,FN,SU", ""},
        {"nothing trusts at VERIFY-CA", {&sanServer, &inter}, "", "", 5, "ALLOW", "db.example.com", false, "127.0.0.1",
         "V,PU,DU,TR,CN,HY,RY,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-CA\nCaused by System CertPool rejected certificate\n" + chainRejected},
        {"both named pools reject at VERIFY-FULL", {&systemServer}, "{dir}/root.pem", "{dir}/capath", 6, "ALLOW",
         "db.example.com", false, "127.0.0.1", "V,PR,DR,TA,CY,HY,RY,IN,FY,SU", ""},
        {"pool errors enumerated", {&sanServer}, "{dir}/root.pem", "{dir}/capath", 5, "ALLOW", "db.example.com", false,
         "127.0.0.1", "V,PR,DR,TR,CN,HY,RY,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-CA\nCaused by Error 1 of 3: sslca CertPool rejected certificate\n" +
             chainRejected + "\nError 2 of 3: sslcapath CertPool rejected certificate\n" + chainRejected +
             "\nError 3 of 3: System CertPool rejected certificate\n" + chainRejected},
        {"only the platform trusts", {&systemServer}, "{dir}/root.pem", "", 5, "ALLOW", "db.example.com", false,
         "127.0.0.1", "V,PR,DU,TA,CY,HY,RY,IN,FY,SU", ""},
        {"sslcapath trusts at VERIFY-FULL", {&sanServer, &inter}, "", "{dir}/capath", 6, "ALLOW", "db.example.com",
         false, "127.0.0.1", "V,PU,DA,TR,CY,HY,RY,IN,FY,SU", ""},
        {"file without certificates rejects, platform passes", {&systemServer}, "{dir}/nocert.pem", "", 5, "ALLOW",
         "db.example.com", false, "127.0.0.1", "V,PR,DU,TA,CY,HY,RY,IN,FY,SU", ""},
        {"names match neither host nor IP: four causes", {&sanServer, &inter}, "{dir}/root.pem", "", 6, "ALLOW",
         "other.example.com", false, "127.0.0.1", "V,PA,DU,TR,CY,HN,RN,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-FULL\n"
         "Caused by Error 1 of 4: Hostname other.example.com does not match Subject CN db.example.com\n"
         "Error 2 of 4: Hostname other.example.com does not match any SANs from certificate: [db.example.com]\n"
         "Error 3 of 4: IP Address 127.0.0.1 does not match Subject CN db.example.com\n"
         "Error 4 of 4: IP Address 127.0.0.1 does not match any SANs from certificate: [db.example.com]"},
        {"names mismatch below VERIFY-FULL: no error", {&sanServer, &inter}, "{dir}/root.pem", "", 5, "ALLOW",
         "other.example.com", false, "127.0.0.1", "V,PA,DU,TR,CY,HN,RN,IN,FN,SU", ""},
        {"literal IP matched by IP SAN", {&ipServer, &inter}, "{dir}/root.pem", "", 6, "ALLOW", "", true, "127.0.0.1",
         "V,PA,DU,TR,CY,HU,RU,IY,FY,SU", ""},
        {"literal IP without IP SAN", {&sanServer, &inter}, "{dir}/root.pem", "", 6, "ALLOW", "", true, "127.0.0.1",
         "V,PA,DU,TR,CY,HU,RU,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-FULL\n"
         "Caused by Error 1 of 3: Hostname is not available to match Subject CN or SANs\n"
         "Error 2 of 3: IP Address 127.0.0.1 does not match Subject CN db.example.com\n"
         "Error 3 of 3: IP Address 127.0.0.1 does not match any SANs from certificate: [db.example.com]"},
        {"host mismatch but peer IP named", {&ipServer, &inter}, "{dir}/root.pem", "", 6, "ALLOW", "db.example.com",
         false, "127.0.0.1", "V,PA,DU,TR,CY,HN,RN,IY,FY,SU", ""},
        {"subject CN alone names the host", {&cnOnly, &inter}, "{dir}/root.pem", "", 6, "ALLOW", "LEGACY.example.com",
         false, "127.0.0.1", "V,PA,DU,TR,CY,HY,RY,IN,FY,SU", ""},
        {"wildcard takes one label", {&wildcard, &inter}, "{dir}/root.pem", "", 6, "ALLOW", "a.wild.example.com",
         false, "127.0.0.1", "V,PA,DU,TR,CY,HY,RY,IN,FY,SU", ""},
        {"chain rejected while the host matches", {&sanServer}, "", "", 6, "ALLOW", "db.example.com", false, "10.0.0.9",
         "V,PU,DU,TR,CN,HY,RY,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-FULL\n"
         "Caused by Error 1 of 3: System CertPool rejected certificate\n" + chainRejected +
             "\nError 2 of 3: IP Address 10.0.0.9 does not match Subject CN db.example.com\n"
             "Error 3 of 3: IP Address 10.0.0.9 does not match any SANs from certificate: [db.example.com]"},
        {"extra expired certificate: validity is no cause", {&sanServer, &inter, &expired}, "{dir}/root.pem", "", 5,
         "ALLOW", "db.example.com", false, "127.0.0.1", "I,PA,DU,TR,CN,HY,RY,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-CA"},
        {"expired server certificate", {&expired, &inter}, "{dir}/root.pem", "", 5, "ALLOW", "db.example.com", false,
         "127.0.0.1", "I,PR,DU,TR,CN,HY,RY,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-CA\n"
         "Caused by Error 1 of 2: sslca CertPool rejected certificate\nCaused by certificate has expired\n"
         "Error 2 of 2: System CertPool rejected certificate\n" + chainRejected},
        {"not yet valid at PREFER: reported only", {&notYet, &inter}, "{dir}/root.pem", "", 3, "ALLOW",
         "db.example.com", false, "127.0.0.1", "I,PR,DU,TR,CN,HY,RY,IN,FN,SU", ""},
        {"REQUIRE revocation with both methods off fails VERIFY-CA bare", {&sanServer, &inter}, "{dir}/root.pem", "", 5,
         "REQUIRE", "db.example.com", false, "127.0.0.1", "V,PA,DU,TR,CN,HY,RY,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-CA"},
        {"REQUIRE revocation at sslmode REQUIRE never fails", {&sanServer, &inter}, "{dir}/root.pem", "", 4, "REQUIRE",
         "db.example.com", false, "127.0.0.1", "V,PA,DU,TR,CN,HY,RY,IN,FN,SU", ""},
        {"no peer certificate", {}, "{dir}/root.pem", "", 5, "ALLOW", "db.example.com", false, "127.0.0.1",
         "V,PR,DU,TR,CN,HN,RN,IN,FN,SU",
         "TLS certificate verification failed for VERIFY-CA\n"
         "Caused by Error 1 of 2: sslca CertPool cannot check server certificate validity because server certificate is "
         "missing\nError 2 of 2: System CertPool cannot check server certificate validity because server certificate "
         "is missing"},
        {"missing CA file fails even at ALLOW", {&sanServer, &inter}, "{dir}/missing.pem", "", 2, "ALLOW",
         "db.example.com", false, "127.0.0.1", "",
         "Unable to read PEM file {dir}/missing.pem\nCaused by open {dir}/missing.pem: No such file or directory"},
        {"directory without .pem files", {&sanServer, &inter}, "", "{dir}/nopem", 3, "ALLOW", "db.example.com", false,
         "127.0.0.1", "", "No .pem files found in directory {dir}/nopem"},
        {"CA directory is a file", {&sanServer, &inter}, "", "{dir}/root.pem", 5, "ALLOW", "db.example.com", false,
         "127.0.0.1", "", "{dir}/root.pem is not a directory"},
        {"CA directory missing", {&sanServer, &inter}, "", "{dir}/gone", 6, "ALLOW", "db.example.com", false,
         "127.0.0.1", "",
         "Unable to access directory {dir}/gone\nCaused by stat {dir}/gone: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh settings for each row, so no CA path or revocation mode carries over from the row
        // before.
        CertCheckParams p = params();
        p.sslca = replaceAll(c.sslca, "{dir}", *dir);
        p.sslcapath = replaceAll(c.sslcapath, "{dir}", *dir);
        p.sslcrc = c.sslcrc;
        TlsPeerState state;
        for (const Issued* i : c.chain) state.peerCertificates.push_back(i->cert);
        state.remoteAddress = c.peerIP;
        // For a literal address the peer IP stands in both name fields, and the flag makes the
        // host and resolved name parts read HU and RU instead of a match. Otherwise the resolved
        // name equals the host; the next test is the one that sets them apart.
        CertDestination dest{c.literal, c.literal ? c.peerIP : c.host, c.literal ? c.peerIP : c.host, c.host + ":443"};
        CertCheckResult r = checkCert(p, c.level, state, dest);
        EXPECT_EQ(r.certStatus, c.status);
        if (!c.status.empty()) {
            // One letter, nine codes of two letters and nine commas: 1 + 18 + 9 = 28.
            EXPECT_EQ(r.certStatus.size(), 28u);
        }
        // A missing error compares as empty text, so a row without an expected error also fails if
        // one appears. The folder is filled into the expected text because its name differs from
        // run to run.
        EXPECT_EQ(r.err ? withoutStack(r.err->text()) : std::string(), replaceAll(c.error, "{dir}", *dir));
    }
}

// The name that discovery resolved gets its own status part, but the full check looks only at the
// host the caller asked for and the peer IP.
TEST_F(CertVerify, ResolvedNameIsReportedButNeverDecides) {
    CertCheckParams p = params();
    p.sslca = *dir + "/root.pem";
    // The peer address is not named in the certificate, so the outcome here rests on the host name
    // alone.
    TlsPeerState state{0x0304, 0x1301, "TLS_AES_128_GCM_SHA256", {sanServer.cert, inter.cert}, "10.1.1.1"};
    // The host matches, the name found by discovery does not.
    CertCheckResult r = checkCert(p, 6, state, {false, "db.example.com", "cop1.example.com", "db.example.com:443"});
    // RN stands beside FY: the mismatch of the resolved name is reported and does no harm.
    EXPECT_EQ(r.certStatus, "V,PA,DU,TR,CY,HY,RN,IN,FY,SU");
    EXPECT_FALSE(r.err);
    // The other way round: the resolved name matching cannot rescue the host.
    r = checkCert(p, 6, state, {false, "cop1.example.com", "db.example.com", "cop1.example.com:443"});
    // RY stands beside FN, with the chain still accepted, so the failure comes from the names.
    EXPECT_EQ(r.certStatus, "V,PA,DU,TR,CY,HN,RY,IN,FN,SU");
    ASSERT_TRUE(r.err);
    // The four causes concern the host and the peer IP, each against CN and SANs. The resolved
    // name appears in none of them.
    EXPECT_EQ(withoutStack(r.err->text()),
              "TLS certificate verification failed for VERIFY-FULL\n"
              "Caused by Error 1 of 4: Hostname cop1.example.com does not match Subject CN db.example.com\n"
              "Error 2 of 4: Hostname cop1.example.com does not match any SANs from certificate: [db.example.com]\n"
              "Error 3 of 4: IP Address 10.1.1.1 does not match Subject CN db.example.com\n"
              "Error 4 of 4: IP Address 10.1.1.1 does not match any SANs from certificate: [db.example.com]");
}

// A name is accepted when either the CN or a SAN matches. When neither does, each of the two gives
// its own problem, so a mismatch has two texts and a match has none.
TEST_F(CertVerify, HostNameProblems) {
    struct Case {
        // Null stands for a peer without a certificate. That gives one problem, and an empty name
        // adds a second.
        const Issued* cert;
        std::string name;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {&wildcard, "a.wild.example.com", {}},
        {&wildcard, "A.WILD.example.COM", {}},
        {&wildcard, "a.b.wild.example.com",
         {"Hostname a.b.wild.example.com cannnot match missing Subject CN",
          "Hostname a.b.wild.example.com does not match any SANs from certificate: [*.wild.example.com]"}},
        {&wildcard, "wild.example.com",
         {"Hostname wild.example.com cannnot match missing Subject CN",
          "Hostname wild.example.com does not match any SANs from certificate: [*.wild.example.com]"}},
        {&cnOnly, "legacy.example.com", {}},
        {&cnOnly, "legacyXexample.com",
         {"Hostname legacyXexample.com does not match Subject CN legacy.example.com",
          "Hostname legacyXexample.com does not match any SANs from certificate: []"}},
        {&ipServer, "127.0.0.1", {}},
        {&ipServer, "127.0.0.10",
         {"Hostname 127.0.0.10 does not match Subject CN ipserver",
          "Hostname 127.0.0.10 does not match any SANs from certificate: [127.0.0.1]"}},
        {nullptr, "db.example.com", {"Peer certificate is not available to match Subject CN or SANs"}},
        {nullptr, "",
         {"Peer certificate is not available to match Subject CN or SANs",
          "Hostname is not available to match Subject CN or SANs"}},
    };
    CertCheckParams p = params();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument is the label that opens each text. The full check uses the same
        // wording with IP Address in its place.
        auto problems = getCertHostNameProblems(p, c.cert ? c.cert->get() : nullptr, "Hostname", c.name);
        std::vector<std::string> texts;
        for (const auto& e : problems) texts.push_back(e.text());
        EXPECT_EQ(texts, c.problems);
    }
}

// Needs no certificates, so it stands outside the fixture and skips its setup.
TEST(CertNamePattern, EscapesAndWildcards) {
    struct Case {
        // The name as written in the certificate, the expression it must turn into, and a host
        // name to try against that expression.
        std::string certName, pattern, name;
        bool matches;
    };
    // A star becomes [^.]*, which stops at a dot but may also match nothing, so .example.com
    // passes. The expression must cover the whole name: xdb7 fails for its extra first letter.
    // Other special characters are escaped; with a bare | the name d would match as the second
    // alternative.
    const std::vector<Case> cases = {
        {"*.example.com", "[^.]*\\.example\\.com", "db.example.com", true},
        {"*.example.com", "[^.]*\\.example\\.com", ".example.com", true},
        {"db*.example.com", "db[^.]*\\.example\\.com", "db7.example.com", true},
        {"db*.example.com", "db[^.]*\\.example\\.com", "xdb7.example.com", false},
        {"a+b(c)|d", "a\\+b\\(c\\)\\|d", "a+b(c)|d", true},
        {"a+b(c)|d", "a\\+b\\(c\\)\\|d", "d", false},
        {"under_score", "under_score", "UNDER_SCORE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certName);
        EXPECT_EQ(convertHostNamePatternToRegexPattern(c.certName), c.pattern);
        EXPECT_EQ(matchesPatternIgnoreCase(c.name, c.pattern), c.matches);
    }
    // A name outside ASCII escapes to an invalid expression, which matches nothing.
    std::string accented = "b\xc3\xa4r.example.com";
    EXPECT_FALSE(matchesPatternIgnoreCase(accented, convertHostNamePatternToRegexPattern(accented)));
}

// Compares the complete texts, which works because the suite set the time zone to UTC and stamp
// formats in UTC as well.
TEST_F(CertVerify, ValidityProblemTexts) {
    const auto now = pki->baseTime();
    EXPECT_TRUE(checkValidity(sanServer.get(), now));
    // A missing certificate passes the validity check. The pools report it instead, which is why
    // the table's row without a peer certificate has V as its first part.
    EXPECT_TRUE(checkValidity(nullptr, now));
    // Builds the expected time in the form the messages use. The milliseconds can be a constant
    // because the times passed in are whole seconds.
    auto stamp = [](time_t t) {
        char buf[32];
        std::tm tm{};
        gmtime_r(&t, &tm);
        strftime(buf, sizeof buf, "%Y-%m-%d.%H:%M:%S.000", &tm);
        return std::string(buf);
    };
    // The same moment as now, in whole seconds, from which the expected ends of each range are
    // worked out.
    const time_t b = pki->base();
    auto e = checkValidity(expired.get(), now);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "certificate has expired: Certificate is expired because the current time " + stamp(b) +
                             " is after the certificate date range " + stamp(b - 86400) + " to " + stamp(b - 60));
    e = checkValidity(notYet.get(), now);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "certificate is not yet valid: Certificate is not valid yet because the current time " +
                             stamp(b) + " is before the certificate date range " + stamp(b + 3600) + " to " +
                             stamp(b + 30L * 86400));
    // Both ends of the range are still valid.
    EXPECT_TRUE(checkValidity(expired.get(), std::chrono::system_clock::from_time_t(b - 60)));
    EXPECT_TRUE(checkValidity(notYet.get(), std::chrono::system_clock::from_time_t(b + 3600)));
    // The comparison is finer than a second: one millisecond past the end already counts as
    // expired.
    EXPECT_FALSE(checkValidity(expired.get(), std::chrono::system_clock::from_time_t(b - 60) + std::chrono::milliseconds(1)));
}

TEST_F(CertVerify, PemFilesSkipOtherBlocksAndKeepCertificates) {
    // Two good certificates with two blocks between them that must be dropped: one of another
    // type, and one labelled as a certificate whose content does not parse as one. Neither may end
    // the reading early, or inter would be lost.
    std::string mixed = "junk before\n" + root.pem() + "-----BEGIN PRIVATE NOTE-----\nAAAA\n-----END PRIVATE NOTE-----\n" +
                        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" + inter.pem();
    // Written beside capath and not into it, so the directory pool used by other tests keeps its
    // content.
    TestPki::writeFile(*dir + "/mixed.pem", mixed);
    auto pool = createCertPoolFromPEMFiles({*dir + "/mixed.pem"});
    ASSERT_TRUE(pool);
    // The first check is that loading succeeded, this one that there is a pool. The two differ
    // below, where loading succeeds without one.
    ASSERT_TRUE(*pool);
    ASSERT_EQ((*pool)->certs.size(), 2u);
    // X509_cmp gives 0 for equal certificates. The pool keeps the order of the file.
    EXPECT_EQ(X509_cmp((*pool)->certs[0].get(), root.get()), 0);
    EXPECT_EQ(X509_cmp((*pool)->certs[1].get(), inter.get()), 0);

    // No files and no directory are a success with a null pool, not an empty pool. The status
    // depends on this: without a pool the part reads PU or DU and adds no cause, while a pool
    // without certificates reads PR.
    auto none = createCertPoolFromPEMFiles({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto noDir = createCertPoolFromPEMDirectory("");
    ASSERT_TRUE(noDir);
    EXPECT_FALSE(*noDir);
}

TEST_F(CertVerify, DirectoryPoolReadsOnlyItsOwnPemFiles) {
    const std::string d = *dir + "/nested";
    // A directory whose name ends in .pem, with a certificate inside. It must be neither read as a
    // file nor searched, so the pool below holds the certificate from b.pem alone.
    std::filesystem::create_directories(d + "/sub.pem");
    TestPki::writeFile(d + "/sub.pem/root.pem", root.pem());
    TestPki::writeFile(d + "/b.pem", inter.pem());
    // A glob character in the directory name is part of the name, not a pattern.
    std::filesystem::create_directories(*dir + "/star*");
    TestPki::writeFile(*dir + "/star*/a.pem", systemRoot.pem());
    auto pool = createCertPoolFromPEMDirectory(d);
    ASSERT_TRUE(pool);
    ASSERT_EQ((*pool)->certs.size(), 1u);
    EXPECT_EQ(X509_cmp((*pool)->certs[0].get(), inter.get()), 0);
    auto star = createCertPoolFromPEMDirectory(*dir + "/star*");
    ASSERT_TRUE(star);
    ASSERT_EQ((*star)->certs.size(), 1u);
}

}  // namespace
}  // namespace vellamar::driver

namespace vellamar::driver {
namespace {

// The DEBUG lines name what each pool found; the peer dumps come first, one entry per certificate.
TEST_F(CertVerify, DebugLinesReportFindings) {
    CertCheckParams p = params();
    // This level prints the DEBUG lines but not the lines that mark entry into a function, which
    // the last check relies on.
    p.log = 2;
    p.sslca = *dir + "/root.pem";
    TlsPeerState state{0x0303, 0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", {sanServer.cert, inter.cert, expired.cert},
                       "127.0.0.1"};
    // Capturing has to start before the call, as the lines go to standard output while checkCert
    // runs.
    testing::CaptureStdout capture;
    // Level 4 only reports, so the output says that VERIFY-CA and VERIFY-FULL would reject. The
    // result is not looked at, since the status is also printed.
    checkCert(p, 4, state, {false, "db.example.com", "db.example.com", "db.example.com:443"});
    std::string out = capture.finish();
    // Each text is searched for in the whole output, so the order of the lines is not tested.
    // Entries without a line end are beginnings, used where more detail such as the dates follows.
    // The matching SAN is printed as its expression, hence the escaped dots.
    for (const std::string& line : std::vector<std::string>{
             "ConnectionState.Version=0x0303 TLSv1.2 CipherSuite=0xc02f TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n",
             "state.PeerCertificates 1 of 3 which is the peer certificate\n",
             "state.PeerCertificates 2 of 3\n",
             "state.PeerCertificates 3 of 3\n",
             "getValidityProblems found 1 certificate problem(s): [certificate has expired: Certificate is expired",
             "createCertPoolFromPEMFiles([" + *dir + "/root.pem]) accepted certificate\n",
             "createCertPoolFromPEMDirectory() is not available\n",
             "System verifier found certificate problem: System CertPool rejected certificate",
             "checkCert: nSSLModeLevel=4 M_sSSLCRC=ALLOW bPerformCRC=false bCRCSoftFail=true\n",
             "VERIFY-CA would reject this connection\n",
             "Hostname db.example.com matches Subject CN db.example.com\n",
             "Hostname db.example.com matches SANs [db\\.example\\.com]\n",
             "IP Address 127.0.0.1 does not match any SANs\n",
             "VERIFY-FULL would reject this connection\n",
             "sCertStatus=I,PA,DU,TR,CN,HY,RY,IN,FN,SU\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(out.find("> enter checkCert"), std::string::npos);
}

}  // namespace
}  // namespace vellamar::driver
