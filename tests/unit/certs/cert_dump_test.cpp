/*
 * Pins the text that certificate formatting produces, first for a fixed certificate whose expected
 * dump is stored beside it, then for certificates issued during the test. dataPath, readFile and
 * loadPem bring the stored files in, and the golden dump is compared whole. Dumps of issued
 * certificates are only searched for single lines. Null certificates, absent fields, a zero serial
 * and an uneven RSA key size have cases of their own, because each takes a different wording or
 * rounding.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "driver/transport/cert_dump.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/unit/certs/cert_test_util.hpp"

namespace vellamar::driver {
namespace {

using testing::CertShape;
using testing::Issued;
using testing::TestPki;

// Without VELLAMAR_TEST_DATA the path is relative, so the test then has to run from the directory
// that holds tests/data.
std::string dataPath(const std::string& name) {
    const char* base = std::getenv("VELLAMAR_TEST_DATA");
    return std::string(base ? base : "tests/data") + "/certs/" + name;
}

// A file that cannot be opened reads as empty text instead of failing here, so the mistake shows
// up in the caller's comparison or as a null certificate. Binary mode keeps line ends as stored,
// which the byte-for-byte comparison needs.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

CertPtr loadPem(const std::string& path) {
    std::string pem = readFile(path);
    // The BIO reads from pem's own memory without copying it, so pem has to outlive it. Input with
    // no certificate gives a null X509, which the callers catch with ASSERT_TRUE.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return adoptCert(cert);
}

// The fixed certificate carries every list the dump prints (DNS, IP, e-mail, URI, OCSP, CRL,
// policies), an RSA key, serial 1 and a critical extension the verifier does not know.
TEST(CertDump, GoldenCertificateDumpByteForByte) {
    CertPtr cert = loadPem(dataPath("golden.pem"));
    ASSERT_TRUE(cert);
    EXPECT_EQ(formatCert(cert.get()), readFile(dataPath("golden_dump.txt")));
}

TEST(CertDump, SummaryOfTheGoldenCertificate) {
    testing::useUtc();
    CertPtr cert = loadPem(dataPath("golden.pem"));
    ASSERT_TRUE(cert);
    EXPECT_EQ(formatDateRange(cert.get()), "2026-12-14.14:05:40.000 to 2036-12-11.14:05:40.000");
    EXPECT_EQ(formatCertPurpose(cert.get()), "DigitalSignature(0), KeyEncipherment(2)");
    EXPECT_EQ(formatDN(cert.get()), "CN=golden.example.com,O=Vellamar Test,C=FI");
    EXPECT_EQ(formatCN(cert.get()), "golden.example.com");
    EXPECT_EQ(formatSANs(cert.get()), "golden.example.com, *.golden.example.com, 127.0.0.1, ::1");
    const auto inRange = std::chrono::system_clock::from_time_t(2000000000);  // 2033
    const auto before = std::chrono::system_clock::from_time_t(1700000000);   // 2023-11-14 22:13:20
    EXPECT_EQ(formatValidity(cert.get(), inRange), "is valid");
    EXPECT_EQ(formatValidity(cert.get(), before),
              "is invalid due to certificate is not yet valid: Certificate is not valid yet because the current time "
              "2023-11-14.22:13:20.000 is before the certificate date range 2026-12-14.14:05:40.000 to "
              "2036-12-11.14:05:40.000");

    // The index counts from zero and the text from one, so index 0 prints as 1 of 3. Index 0 also
    // gets the words about the peer certificate, which index 1 below does not.
    std::string entry = formatPeerCertEntry(0, 3, cert.get(), inRange);
    std::string head =
        "state.PeerCertificates 1 of 3 which is the peer certificate\n"
        "  Certificate date range is 2026-12-14.14:05:40.000 to 2036-12-11.14:05:40.000\n"
        "  Certificate is valid\n"
        "  Certificate purpose is DigitalSignature(0), KeyEncipherment(2)\n"
        "  Subject Distinguished Name (DN) is CN=golden.example.com,O=Vellamar Test,C=FI\n"
        "  Subject Common Name (CN) is golden.example.com\n"
        "  Subject Alternative Names (SANs) are golden.example.com, *.golden.example.com, 127.0.0.1, ::1\n";
    EXPECT_EQ(entry, head + readFile(dataPath("golden_dump.txt")));
    EXPECT_TRUE(formatPeerCertEntry(1, 3, cert.get(), inRange).starts_with("state.PeerCertificates 2 of 3\n"));
}

TEST(CertDump, MissingCertificateAndMissingFields) {
    EXPECT_EQ(formatCert(nullptr), "not available");
    EXPECT_EQ(formatDateRange(nullptr), "not available");
    EXPECT_EQ(formatValidity(nullptr, {}), "validity is not available");
    EXPECT_EQ(formatCertPurpose(nullptr), "not available");
    // The cast gives the null pointer a type, which picks the overload for certificates.
    EXPECT_EQ(formatDN(static_cast<const X509*>(nullptr)), "not available");
    EXPECT_EQ(formatCN(nullptr), "not available");
    EXPECT_EQ(formatSANs(nullptr), "not available");
    EXPECT_TRUE(extractSANsFromCert(nullptr).empty());

    TestPki pki;
    Issued bare = pki.issue({.cn = "", .org = "Bare", .serial = 1, .keyUsage = false});
    EXPECT_EQ(formatSANs(bare.get()), "not present");
    EXPECT_EQ(formatCertPurpose(bare.get()), "not present");
    // An empty CN reads as empty text, unlike the absent lists above, which say so in words.
    EXPECT_EQ(formatCN(bare.get()), "");
    std::string dump = formatCert(bare.get());
    for (const char* line : {"  |  DNSNames: not present\n", "  |  EmailAddresses: not present\n",
                             "  |  IPAddresses: not present\n", "  |  URIs: not present\n", "  |  SerialNumber: 01\n",
                             "  |  PublicKeyAlgorithm: ECDSA\n"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << line;
    }
}

TEST(CertDump, ListsHexDumpsAndIdentifiers) {
    EXPECT_EQ(formatIndentedList("  |  ", {}), "not present");
    EXPECT_EQ(formatIndentedList("P", {"a", "b"}), "[\nP  a\nP  b\nP]");
    // No value gives the fallback text, while a value of zero bytes gives empty text.
    EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "  ", "not present"), "not present");
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const uint8_t>(), "  ", "not present"), "");
    // 18 bytes fill one row of 16 and leave 2 for a second row at offset 0x10. The prefix stands
    // before the second row but not before the first.
    std::vector<uint8_t> bytes(18, 0x41);
    EXPECT_EQ(formatByteSliceAsHexDump(bytes, ">>", "x"),
              "00000000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n"
              ">>00000010  41 41                                             |AA|");

    // The 1 accepts dotted numbers only, not names. The returned objects belong to the test, which
    // frees them below.
    ASN1_OBJECT* known = OBJ_txt2obj("2.5.29.15", 1);
    ASN1_OBJECT* unknown = OBJ_txt2obj("1.2.3.4.5.6", 1);
    EXPECT_EQ(formatOID(known), "CertificateExtension-KeyUsage 2.5.29.15");
    EXPECT_EQ(formatOID(unknown), "1.2.3.4.5.6");
    ASN1_OBJECT_free(known);
    ASN1_OBJECT_free(unknown);
}

TEST(CertDump, SerialZeroAndRsaSizeRoundedUp) {
    TestPki pki;
    Issued zero = pki.issue({.cn = "zero", .serial = 0});
    // The builder draws a serial for 0, so zero is written afterwards.
    ASN1_INTEGER_set(X509_get_serialNumber(zero.get()), 0);
    // The serial was changed in place inside the certificate. Zero prints as nothing after the
    // label, whereas serial 1 prints as 01.
    EXPECT_NE(formatCert(zero.get()).find("  |  SerialNumber: \n"), std::string::npos);

    // A modulus of 2047 bits takes 256 whole bytes, which the dump reports as 256 * 8 = 2048 bits.
    EVP_PKEY* odd = EVP_RSA_gen(2047);
    ASSERT_TRUE(odd);
    X509_set_pubkey(zero.get(), odd);
    // The certificate holds its own reference to the key, so this one can be released.
    EVP_PKEY_free(odd);
    EXPECT_NE(formatCert(zero.get()).find("  |    size: 2048 bits\n"), std::string::npos);
}

}  // namespace
}  // namespace vellamar::driver
