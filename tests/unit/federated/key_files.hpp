// RSA keys for the key-reader tests, written as PEM (PKCS#8) and JSON Web Key files in a
// temporary folder that goes with the fixture.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/federated/jws.hpp"
#include "driver/federated/oauth_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace vellamar::driver::testkeys {

// Turns an in-memory RSA key into the file forms a key reader takes. jwkOf gathers the key type
// and eight numbers, each fetched by bnMember as base64url of its big-endian bytes, while
// KeyFolder's static functions build PEM text through in-memory BIOs. The caller then hands either
// text to KeyFolder::write, which returns the path to read. The key pointer is borrowed throughout
// and stays the caller's to free.
inline std::string bnMember(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, so this function owns it and frees it
    // below.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    // The length is minimal, without leading zero bytes: a public exponent of 65537 gives 01 00
    // 01, which encodes as AQAB.
    Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return base64UrlEncode(b);
}

inline nlohmann::json jwkOf(EVP_PKEY* key) {
    return {{"kty", "RSA"},
            {"n", bnMember(key, OSSL_PKEY_PARAM_RSA_N)},
            {"e", bnMember(key, OSSL_PKEY_PARAM_RSA_E)},
            {"d", bnMember(key, OSSL_PKEY_PARAM_RSA_D)},
            {"p", bnMember(key, OSSL_PKEY_PARAM_RSA_FACTOR1)},
            {"q", bnMember(key, OSSL_PKEY_PARAM_RSA_FACTOR2)},
            {"dp", bnMember(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
            {"dq", bnMember(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
            {"qi", bnMember(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}};
}

class KeyFolder {
public:
    std::string path(const std::string& name) const { return m_dir.file(name); }

    std::string write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    static std::string pkcs8Pem(EVP_PKEY* key) {
        BIO* bio = BIO_new(BIO_s_mem());
        // A null cipher leaves the PKCS#8 key unencrypted.
        PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own buffer, so it is copied before BIO_free.
        std::string out(data, static_cast<size_t>(n));
        BIO_free(bio);
        return out;
    }

    static std::string selfSignedCertPem(EVP_PKEY* key) {
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
        // An issuer equal to the subject makes the certificate self-issued; signing comes last
        // because the signature covers the fields set above.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<size_t>(n));
        BIO_free(bio);
        X509_free(cert);
        return out;
    }

private:
    vellamar::testing::TempDir m_dir;
};

}  // namespace vellamar::driver::testkeys
