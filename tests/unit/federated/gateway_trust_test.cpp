// The emulator's check of identity-provider tokens: signature, issuer, audience and expiry. The
// end-to-end tests rely on it to prove that a flow's token is the provider's.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "driver/federated/oauth_text.hpp"
#include "testing/gateway/ldap_jwt_server.hpp"

namespace vellamar::gateway {
namespace {

using driver::base64UrlEncode;

// Signs JSON web tokens with RSA keys made for the run and passes them to verifyProviderJwt along
// with a trust record. One key pair is the provider's, and its public half goes into the record as
// PEM; the other stands for a foreign signer. The keys and the record are static, made once before
// the first test and shared by the tests, which only read them. One test expects good tokens to be
// accepted, the other changes a good token one part at a time.
class ProviderTokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        m_key = EVP_RSA_gen(2048);
        m_other = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, m_key);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // The BIO owns the memory that data points to, so the text must be copied out before
        // BIO_free.
        m_trust.publicKeyPem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
        m_trust.issuer = "idp";
        m_trust.audience = "gateway";
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(m_key);
        EVP_PKEY_free(m_other);
    }

    // The header and the digest are chosen separately and nothing ties them together. That lets a
    // test name RS384 in the header while signing with SHA-256.
    static std::string sign(const nlohmann::json& header, const nlohmann::json& claims, EVP_PKEY* key = m_key,
                            const EVP_MD* md = EVP_sha256()) {
        const std::string input = base64UrlEncode(asBytes(header.dump())) + "." + base64UrlEncode(asBytes(claims.dump()));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
        // With a null buffer this call only reports the size needed. The second call writes the
        // signature; for a 2048-bit RSA key both lengths are 256 bytes, so the buffer needs no
        // trimming.
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        Bytes sig(len);
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(ctx);
        return input + "." + base64UrlEncode(sig);
    }

    // Seconds since the Unix epoch, the unit of the exp claim.
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    static EVP_PKEY* m_key;
    static EVP_PKEY* m_other;
    static IdentityProviderTrust m_trust;
};
EVP_PKEY* ProviderTokens::m_key = nullptr;
EVP_PKEY* ProviderTokens::m_other = nullptr;
IdentityProviderTrust ProviderTokens::m_trust;

TEST_F(ProviderTokens, AGoodTokenGivesItsSubject) {
    const nlohmann::json claims = {{"iss", "idp"}, {"aud", "gateway"}, {"sub", "alice"}, {"exp", now() + 60}};
    auto s = verifyProviderJwt(sign({{"alg", "RS256"}}, claims), m_trust);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, "alice");
    auto list = claims;
    // Two plain strings make a JSON array, so this covers an audience list in which the gateway is
    // not the first entry.
    list["aud"] = {"other", "gateway"};
    EXPECT_TRUE(verifyProviderJwt(sign({{"alg", "RS512"}}, list, m_key, EVP_sha512()), m_trust));
}

TEST_F(ProviderTokens, EachBrokenPartIsRefused) {
    const nlohmann::json good = {{"iss", "idp"}, {"aud", "gateway"}, {"sub", "alice"}, {"exp", now() + 60}};
    // Changes one claim in a copy, so good stays intact for the next row.
    auto with = [&](const char* k, nlohmann::json v) {
        auto c = good;
        c[k] = std::move(v);
        return c;
    };
    const std::string token = sign({{"alg", "RS256"}}, good);
    // The second text is a part of the expected error, which shows that the token failed at the
    // intended check and not at another. An expiry one second in the past is already refused.
    // Adding ".x" makes four parts, and the last row keeps the signed text with its final dot but
    // swaps the signature for "AAAA".
    struct Case {
        std::string token, why;
    } cases[] = {
        {sign({{"alg", "RS256"}}, good, m_other), "signature does not verify"},
        {sign({{"alg", "RS256"}}, with("iss", "elsewhere")), "issuer"},
        {sign({{"alg", "RS256"}}, with("aud", "another gateway")), "audience"},
        {sign({{"alg", "RS256"}}, with("exp", now() - 1)), "expired"},
        {sign({{"alg", "RS384"}}, good), "signature does not verify"},  // signed with SHA-256, named RS384
        {sign({{"alg", "none"}}, good), "not one of RS256"},
        {token + ".x", "not three parts"},
        {token.substr(0, token.rfind('.') + 1) + "AAAA", "signature does not verify"},
    };
    for (const auto& c : cases) {
        auto s = verifyProviderJwt(c.token, m_trust);
        ASSERT_FALSE(s) << c.why;
        EXPECT_NE(s.error().text().find(c.why), std::string::npos) << s.error().text();
    }
}

}  // namespace
}  // namespace vellamar::gateway
