/*
 * Makes a key pair and a certificate from a short description, signs it, and uses the results to
 * sign CRLs and OCSP answers, all in memory through OpenSSL. Chains are built from the top:
 * issue() makes a CA first, and the object it returns serves as issuer or signer in later calls.
 * issue() advances the serial counter, while crl() and ocspResponse() are const and take just the
 * base time from the object. A step that is checked and fails ends in a std::runtime_error.
 */
#include "tests/support/test_pki.hpp"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace vellamar::testing {

namespace {

// Turns a failed step into an exception naming that step. OpenSSL's own reason stays in its error
// queue and is not part of the message.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// EVP_PKEY is an opaque type, so the shared pointer has to be given EVP_PKEY_free as its deleter.
// Copies of an Issued then share one key.
KeyPtr makeKey(bool rsa) {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return KeyPtr(key, EVP_PKEY_free);
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores
// a copy, so the extension made here is still ours to free, and -1 appends it behind those already
// present.
void addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// {"a", "b"} with the prefix "DNS:" gives "DNS:a,DNS:b", and an empty list gives an empty text,
// which issue() reads as no extension. The comma separates entries for OpenSSL's parser, so an
// item must not contain one.
std::string joined(const std::vector<std::string>& items, const std::string& prefix) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += ',';
        out += prefix + i;
    }
    return out;
}

ASN1_GENERALIZEDTIME* genTime(time_t t) {
    return ASN1_GENERALIZEDTIME_set(nullptr, t);
}

// Takes over the buffer that an i2d call allocates when handed a null pointer: the bytes are
// copied out and the buffer freed. A length of zero or less means that the encoding failed.
Bytes derOf(int len, unsigned char* der) {
    check(len > 0, "DER encoding");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::string Issued::pem() const {
    return TestPki::pem(cert.get());
}

std::string Issued::keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text has to be copied before
    // BIO_free.
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

std::string TestPki::pem(const X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

void TestPki::writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream in a bad state through the write, so this one check covers
    // opening as well.
    check(static_cast<bool>(out), "writing a file");
}

Issued TestPki::issue(const CertShape& shape, const Issued* issuer) {
    Issued out;
    out.key = makeKey(shape.rsa);
    X509* x = X509_new();
    check(x != nullptr, "certificate");
    // The certificate is handed to its owner before the later steps that may throw. From here on x
    // is a plain pointer that this method does not free.
    out.cert = driver::adoptCert(x);
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    // An explicit serial does not advance the counter. Drawn serials run from 100 upwards, so a
    // hand-picked one should stay clear of them where serials must differ.
    ASN1_INTEGER_set(X509_get_serialNumber(x), shape.serial ? shape.serial : m_nextSerial++);
    ASN1_TIME_set(X509_getm_notBefore(x), m_base + shape.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x), m_base + shape.notAfter);
    X509_set_pubkey(x, out.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    if (!shape.org.empty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(shape.org.c_str()), -1, -1, 0);
    if (!shape.cn.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(shape.cn.c_str()), -1, -1, 0);
    // For a self-signed certificate the signer is x itself, so its subject entries must be
    // complete before they are copied as the issuer name.
    X509* signerCert = issuer ? issuer->get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(signerCert));

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, signerCert, x, nullptr, nullptr, 0);
    if (shape.ca) {
        std::string bc = "critical,CA:TRUE";
        // A negative length leaves the limit out, while 0 is a real limit:
        // "critical,CA:TRUE,pathlen:0" lets the CA sign end certificates but no further CA.
        if (shape.pathLen >= 0) bc += ",pathlen:" + std::to_string(shape.pathLen);
        addExt(x, &ctx, NID_basic_constraints, bc);
        if (shape.keyUsage) addExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        addExt(x, &ctx, NID_basic_constraints, "CA:FALSE");
        if (shape.keyUsage) addExt(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    // "hash" is computed from the public key set above. "keyid:always" then copies this identifier
    // from the issuer, which works because issue() gives one to each certificate it makes.
    addExt(x, &ctx, NID_subject_key_identifier, "hash");
    if (issuer) addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
    if (shape.ocspSigning) addExt(x, &ctx, NID_ext_key_usage, "OCSPSigning");
    std::string san = joined(shape.dns, "DNS:");
    std::string ips = joined(shape.ips, "IP:");
    if (!ips.empty()) san += (san.empty() ? "" : ",") + ips;
    if (!san.empty()) addExt(x, &ctx, NID_subject_alt_name, san);
    if (!shape.ocsp.empty()) addExt(x, &ctx, NID_info_access, joined(shape.ocsp, "OCSP;URI:"));
    if (!shape.crl.empty()) addExt(x, &ctx, NID_crl_distribution_points, joined(shape.crl, "URI:"));

    EVP_PKEY* signerKey = issuer ? issuer->key.get() : out.key.get();
    // Signing comes last because the signature covers all the fields and extensions. X509_sign
    // returns the signature's size, hence the test for a positive number.
    check(X509_sign(x, signerKey, EVP_sha256()) > 0, "signing a certificate");
    return out;
}

Bytes TestPki::crl(const Issued& issuer, const std::vector<long>& revokedSerials, long lastUpdate,
                   std::optional<long> nextUpdate, const Issued* signer) const {
    X509_CRL* c = X509_CRL_new();
    check(c != nullptr, "CRL");
    // Zero-based as well: 1 means a v2 CRL.
    X509_CRL_set_version(c, 1);
    X509_CRL_set_issuer_name(c, X509_get_subject_name(issuer.get()));
    ASN1_TIME* last = ASN1_TIME_set(nullptr, m_base + lastUpdate);
    // The set1 calls copy the time, so the local one is freed at once. Without a nextUpdate the
    // field is left out altogether.
    X509_CRL_set1_lastUpdate(c, last);
    ASN1_TIME_free(last);
    if (nextUpdate) {
        ASN1_TIME* next = ASN1_TIME_set(nullptr, m_base + *nextUpdate);
        X509_CRL_set1_nextUpdate(c, next);
        ASN1_TIME_free(next);
    }
    for (long serial : revokedSerials) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* s = ASN1_INTEGER_new();
        ASN1_INTEGER_set(s, serial);
        X509_REVOKED_set_serialNumber(r, s);
        ASN1_INTEGER_free(s);
        ASN1_TIME* when = ASN1_TIME_set(nullptr, m_base - 3600);
        X509_REVOKED_set_revocationDate(r, when);
        ASN1_TIME_free(when);
        // add0 passes ownership of the entry to the CRL, so r is not freed here, unlike the serial
        // and the date, which were copied into it.
        X509_CRL_add0_revoked(c, r);
    }
    X509_CRL_sort(c);
    // The CRL still names `issuer` when another signer is given, which yields a list whose
    // signature does not match the CA it claims to come from.
    const Issued& by = signer ? *signer : issuer;
    check(X509_CRL_sign(c, by.key.get(), EVP_sha256()) > 0, "signing a CRL");
    unsigned char* der = nullptr;
    int len = i2d_X509_CRL(c, &der);
    X509_CRL_free(c);
    return derOf(len, der);
}

Bytes TestPki::ocspResponse(const Issued& subject, const Issued& issuer, const Issued& signer, int status,
                            long thisUpdate, std::optional<long> nextUpdate) const {
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    // The identifier is made of hashes of the issuer's name and key plus the subject's serial, so
    // a wrong issuer gives an answer about a different certificate.
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, subject.get(), issuer.get());
    check(bs && id, "OCSP answer");
    ASN1_GENERALIZEDTIME* thisUpd = genTime(m_base + thisUpdate);
    ASN1_GENERALIZEDTIME* nextUpd = nextUpdate ? genTime(m_base + *nextUpdate) : nullptr;
    // OpenSSL demands a revocation time for the revoked status. For the other statuses the time
    // stays null and the reason -1, which means none.
    ASN1_GENERALIZEDTIME* revTime = status == V_OCSP_CERTSTATUS_REVOKED ? genTime(m_base - 3600) : nullptr;
    int reason = status == V_OCSP_CERTSTATUS_REVOKED ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1;
    check(OCSP_basic_add1_status(bs, id, status, reason, revTime, thisUpd, nextUpd) != nullptr, "OCSP status");
    ASN1_TIME_free(thisUpd);
    ASN1_TIME_free(nextUpd);
    ASN1_TIME_free(revTime);
    OCSP_CERTID_free(id);
    // With no flags set the signer's certificate is embedded in the answer, so a client can find a
    // delegated responder's certificate there.
    check(OCSP_basic_sign(bs, signer.get(), signer.key.get(), EVP_sha256(), nullptr, 0) == 1, "signing an OCSP answer");
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    OCSP_BASICRESP_free(bs);
    unsigned char* der = nullptr;
    int len = i2d_OCSP_RESPONSE(resp, &der);
    OCSP_RESPONSE_free(resp);
    return derOf(len, der);
}

Bytes TestPki::ocspFailure(int responseStatus) {
    // An unsuccessful response carries a status and no signed body, so there is nothing to sign
    // and no time to set.
    OCSP_RESPONSE* resp = OCSP_response_create(responseStatus, nullptr);
    unsigned char* der = nullptr;
    int len = i2d_OCSP_RESPONSE(resp, &der);
    OCSP_RESPONSE_free(resp);
    return derOf(len, der);
}

}  // namespace vellamar::testing
