// Private keys from PEM and JSON Web Key files, certificate thumbprints and JWS signing.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "driver/federated/jws.hpp"
#include "driver/federated/oauth_text.hpp"
#include "driver/session/connection.hpp"
#include "key_files.hpp"
#include "tests/support/capture_stdout.hpp"

namespace vellamar::driver {
namespace {

using testkeys::KeyFolder;

// Checks the loading of RSA private keys and certificates from files, and the signing of tokens
// with them. One RSA key is generated for the whole suite and written out as PEM, as JWK and
// inside a self-signed certificate, so each loader's result can be compared with a known original.
// Signatures are checked independently through OpenSSL under the same key. The error cases alter a
// copy of the good JWK in one place each, and look for the right message without private key
// material in it.
struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// The key is static because generating 2048 bits is slow, and the tests share it, so none may
// change or free it. The connection and the folder are new for each test.
class JwsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { m_key = EVP_RSA_gen(2048); }
    static void TearDownTestSuite() { EVP_PKEY_free(m_key); }

    vellamarConnection con{ConParams{}};
    KeyFolder folder;
    static EVP_PKEY* m_key;

    // Whether `signature` is a PKCS#1 v1.5 signature of `data` under the test key's public half.
    static bool verifies(const EVP_MD* md, std::string_view data, const Bytes& signature) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // These OpenSSL calls return 1 for success and 0 or a negative number otherwise, so a
        // plain truth test would take an error for a valid signature.
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, m_key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
};
EVP_PKEY* JwsTest::m_key = nullptr;

TEST_F(JwsTest, PemAndJwkFilesGiveTheSameKey) {
    // The key block stands between plain text and a certificate, so the loader has to find it and
    // ignore the rest.
    const std::string pem = folder.write("k.pem", "Explanatory text first\n" + KeyFolder::pkcs8Pem(m_key) + KeyFolder::selfSignedCertPem(m_key));
    auto jwk = testkeys::jwkOf(m_key);
    jwk["kid"] = "key-1";
    const std::string jwkFile = folder.write("k.jwk", jwk.dump());

    auto fromPem = loadPrivateKeyFromFile(con, "RSA", pem);
    ASSERT_TRUE(fromPem) << fromPem.error().text();
    // A PEM file has no place for a key name, so the name stays empty; only the JWK carries a kid.
    EXPECT_EQ(fromPem->keyID, "");
    // EVP_PKEY_eq returns negative values for keys it cannot compare, hence the comparison with 1.
    EXPECT_EQ(EVP_PKEY_eq(fromPem->key.get(), m_key), 1);
    auto fromJwk = loadPrivateKeyFromFile(con, "RSA", jwkFile);
    ASSERT_TRUE(fromJwk) << fromJwk.error().text();
    EXPECT_EQ(fromJwk->keyID, "key-1");
    EXPECT_EQ(EVP_PKEY_eq(fromJwk->key.get(), m_key), 1);
}

TEST_F(JwsTest, SignsWithEachAlgorithmAndTheSignatureVerifies) {
    const std::string data = "header.payload";
    for (auto [alg, md] : {std::pair{"RS256", EVP_sha256()}, {"RS384", EVP_sha384()}, {"RS512", EVP_sha512()}}) {
        auto sig = signBytes(con, alg, m_key, asBytes(data));
        ASSERT_TRUE(sig) << alg;
        // The length follows the key and not the digest: 2048 bits are 256 bytes for all three
        // algorithms.
        EXPECT_EQ(sig->size(), 256u);
        EXPECT_TRUE(verifies(md, data, *sig)) << alg;
        auto again = signBytes(con, alg, m_key, asBytes(data));
        EXPECT_EQ(*again, *sig) << "PKCS#1 v1.5 signing is deterministic";
    }
}

TEST_F(JwsTest, AnUnknownAlgorithmIsAnErrorNeverAnEmptySignature) {
    // Names are matched exactly, so lower case fails too. With "none" or an empty name, an ignored
    // error would yield a token without a signature.
    for (const char* alg : {"rs256", "HS256", "none", "PS256", ""}) {
        auto sig = signBytes(con, alg, m_key, asBytes("x"));
        ASSERT_FALSE(sig) << alg;
        EXPECT_NE(sig.error().text().find("Unsupported JWS signature algorithm"), std::string::npos);
        EXPECT_FALSE(makeJWT(con, "{}", "{}", alg, m_key)) << alg;
    }
}

TEST_F(JwsTest, AKeyTooShortForTheDigestFailsToSign) {
    // A 512-bit key has room for 64 bytes. The padding takes at least 11 and the digest's header
    // 19, so SHA-256 needs 11 + 19 + 32 = 62 and fits, while SHA-512 needs 94 and cannot.
    EVP_PKEY* small = EVP_RSA_gen(512);
    EXPECT_TRUE(signBytes(con, "RS256", small, asBytes("x")));
    EXPECT_FALSE(signBytes(con, "RS512", small, asBytes("x")));
    EVP_PKEY_free(small);
}

TEST_F(JwsTest, AJwkWhosePrivateHalfDoesNotMatchFailsTheVerifyAfterSigning) {
    EVP_PKEY* other = EVP_RSA_gen(2048);
    auto jwk = testkeys::jwkOf(m_key);
    auto foreign = testkeys::jwkOf(other);
    // The public n and e stay those of the test key while all private members come from another,
    // so a signature made with them cannot verify under n.
    for (const char* m : {"d", "p", "q", "dp", "dq", "qi"}) jwk[m] = foreign[m];
    auto loaded = loadPrivateKeyFromFile(con, "RSA", folder.write("mixed.jwk", jwk.dump()));
    // The foreign members were copied out as JSON, so the second key is no longer needed.
    EVP_PKEY_free(other);
    if (!loaded) return;  // refused already while building the key: as good
    EXPECT_FALSE(signBytes(con, "RS256", loaded->key.get(), asBytes("x")));
}

TEST_F(JwsTest, MakeJWTIsTheSigningInputAndItsSignature) {
    auto jwt = makeJWT(con, R"({"alg": "RS256", "typ": "JWT"})", R"({"iss": "c"})", "RS256", m_key);
    ASSERT_TRUE(jwt);
    // The last dot separates the signature from the signing input; the base64url alphabet contains
    // no dot, so the split is unambiguous.
    const size_t last = jwt->rfind('.');
    EXPECT_EQ(jwt->substr(0, last),
              base64UrlEncode(asBytes(R"({"alg": "RS256", "typ": "JWT"})")) + "." + base64UrlEncode(asBytes(R"({"iss": "c"})")));
    auto sig = base64UrlDecode(jwt->substr(last + 1));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verifies(EVP_sha256(), jwt->substr(0, last), *sig));
}

TEST_F(JwsTest, KeyFileErrors) {
    auto jwk = testkeys::jwkOf(m_key);
    auto padded = jwk;
    // JWK numbers are written without padding, so a value that is otherwise correct is refused for
    // its "==".
    padded["d"] = jwk["d"].get<std::string>() + "==";
    auto wideE = jwk;
    // These eight bytes are 2^63 + 1, or 9223372036854775809, just beyond the signed 64-bit range.
    // The message must show it as that positive number and not wrapped to a negative one.
    wideE["e"] = base64UrlEncode(Bytes{0x80, 0, 0, 0, 0, 0, 0, 1});
    auto numberN = jwk;
    numberN["n"] = 5;
    auto noDq = jwk;
    noDq.erase("dq");
    // This key is reported for its missing n and not for its type. The "oct" copy below keeps
    // every RSA member, so there the type is what gets reported.
    auto ec = nlohmann::json{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}, {"d", "AA"}};
    auto octKty = jwk;
    octKty["kty"] = "oct";
    auto numericKid = jwk;
    numericKid["kid"] = 3;
    // A sound key of the wrong kind: the PEM block parses, and the refusal comes from asking for
    // RSA.
    EVP_PKEY* ecKey = EVP_EC_gen("P-256");
    const std::string ecPem = folder.write("ec.pem", KeyFolder::pkcs8Pem(ecKey));
    EVP_PKEY_free(ecKey);

    // The expected texts differ on purpose: for e and n, which are public, the offending value is
    // printed, while for d the line ends right after "value ".
    struct Case {
        std::string file, message;
        bool showsValue;
    } cases[] = {
        {folder.write("upper.PEM", KeyFolder::pkcs8Pem(m_key)), "is missing a supported file extension .pem or .jwk", false},
        {folder.path("x"), "is missing a supported file extension .pem or .jwk", false},
        {folder.path("missing.pem"), "Unable to read private key from PEM file", false},
        {folder.write("none.pem", "no block"), "Unable to parse private key from PEM file", false},
        {ecPem, "Cannot obtain RSA private key from PEM file", false},
        {folder.write("padded.jwk", padded.dump()), "contains invalid d value \n", false},
        {folder.write("wide.jwk", wideE.dump()), "contains invalid e value 9223372036854775809\n", true},
        {folder.write("numn.jwk", numberN.dump()), "contains non-string n value 5\n", true},
        {folder.write("nodq.jwk", noDq.dump()), "does not contain required dq value", false},
        {folder.write("ec.jwk", ec.dump()), "does not contain required n value", false},
        {folder.write("oct.jwk", octKty.dump()), "has unsupported key type oct", false},
        {folder.write("kid.jwk", numericKid.dump()), "Unable to parse JWK file", false},
        {folder.write("text.jwk", "not json"), "Unable to parse JWK file", false},
    };
    for (const auto& c : cases) {
        auto r = loadPrivateKeyFromFile(con, "RSA", c.file);
        ASSERT_FALSE(r) << c.file;
        EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
        EXPECT_NE(r.error().text().find(c.file), std::string::npos) << r.error().text();
        // Private members never reach an error text.
        EXPECT_EQ(r.error().text().find(jwk["d"].get<std::string>().substr(0, 16)), std::string::npos);
    }
}

TEST_F(JwsTest, ThumbprintIsTheBase64UrlSha1OfTheCertificate) {
    const std::string certPem = KeyFolder::selfSignedCertPem(m_key);
    auto t = loadX509Thumbprint(con, folder.write("cert.pem", "leading text\n" + certPem + KeyFolder::pkcs8Pem(m_key)));
    ASSERT_TRUE(t);
    // A SHA-1 digest is 20 bytes, or 160 bits; at 6 bits a character that makes 27 characters, and
    // the one "=" of ordinary base64 is left off.
    EXPECT_EQ(t->size(), 27u);
    EXPECT_EQ(t->find('='), std::string::npos);
    // The BIO reads straight from certPem without copying it, so the string has to outlive it.
    BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(der, static_cast<size_t>(n), digest);
    EXPECT_EQ(*t, base64UrlEncode(digest));
    OPENSSL_free(der);
    X509_free(cert);
    BIO_free(bio);

    // The certificate has to be the first block of the file. A key may follow it, as above, but
    // not precede it.
    EXPECT_FALSE(loadX509Thumbprint(con, folder.write("key-first.pem", KeyFolder::pkcs8Pem(m_key) + certPem)));
    EXPECT_FALSE(loadX509Thumbprint(con, folder.path("missing.pem")));
}

TEST_F(JwsTest, TheDebugDumpOfACertificateFileShowsNoKeyMaterial) {
    const std::string keyPem = KeyFolder::pkcs8Pem(m_key);
    const std::string certPem = KeyFolder::selfSignedCertPem(m_key);
    const std::string file = folder.write("both.pem", certPem + "between\n" + keyPem);
    // Both the key and the loose text between the blocks are dropped, leaving exactly the
    // certificate.
    Bytes shown = certificateBlocksOnly(certPem + "between\n" + keyPem);
    EXPECT_EQ(std::string(asText(shown)), certPem);

    ConParams debug;
    debug.M_uLog = 3;
    vellamarConnection logging{debug};
    testing::CaptureStdout capture;
    ASSERT_TRUE(loadX509Thumbprint(logging, file));
    auto jwt = makeJWT(logging, "{}", "{}", "RS256", m_key);
    const std::string out = capture.finish();
    ASSERT_TRUE(jwt);
    // This proves the contents were dumped at all; without it, the checks for absent text would
    // also pass on an empty log.
    EXPECT_NE(out.find("loadX509Thumbprint: abyContents="), std::string::npos);
    EXPECT_EQ(out.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(out.find("between"), std::string::npos);
    // The part after the last dot is the signature, which would complete a usable token for anyone
    // reading the log.
    EXPECT_EQ(out.find(jwt->substr(jwt->rfind('.') + 1)), std::string::npos);
    EXPECT_NE(out.find("< leave makeJWT"), std::string::npos);
}

}  // namespace
}  // namespace vellamar::driver
