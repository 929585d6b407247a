// A throwaway PKI made at test time: CAs, server certificates, CRLs and OCSP answers.
//
// Every time is an offset in seconds from the PKI's base instant, so a test that checks against
// that instant sees the same validity whatever the wall clock says.
#pragma once

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "driver/transport/cert_dump.hpp"

namespace vellamar::testing {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

struct CertShape {
    std::string cn;
    std::string org = "Vellamar Test";
    std::vector<std::string> dns{};
    std::vector<std::string> ips{};
    bool ca = false;
    int pathLen = -1;
    long serial = 0;  // 0 draws the next serial of the PKI
    long notBefore = -3600;
    long notAfter = 30L * 86400;
    std::vector<std::string> ocsp{};  // responder URLs
    std::vector<std::string> crl{}; // distribution point URLs
    bool keyUsage = true;
    bool ocspSigning = false;  // extended key usage of a delegated OCSP responder
    bool rsa = false;          // RSA 2048 instead of EC P-256
};

struct Issued {
    driver::CertPtr cert;
    KeyPtr key;
    X509* get() const { return cert.get(); }
    std::string pem() const;
    // The private key in PKCS#8 PEM form (for servers that read files).
    std::string keyPem() const;
};

class TestPki {
public:
    explicit TestPki(time_t base = std::time(nullptr)) : m_base(base) {}

    time_t base() const { return m_base; }
    std::chrono::system_clock::time_point baseTime() const { return std::chrono::system_clock::from_time_t(m_base); }

    // Signed by `issuer`, or self-signed when it is null.
    Issued issue(const CertShape& shape, const Issued* issuer = nullptr);

    // A DER CRL of `issuer` listing `revokedSerials`, signed by `signer` (the issuer when null).
    Bytes crl(const Issued& issuer, const std::vector<long>& revokedSerials, long lastUpdate = -600,
              std::optional<long> nextUpdate = 3600, const Issued* signer = nullptr) const;

    // A DER OCSP answer about `subject` (issued by `issuer`) signed by `signer`.
    // status: V_OCSP_CERTSTATUS_GOOD, _REVOKED or _UNKNOWN.
    Bytes ocspResponse(const Issued& subject, const Issued& issuer, const Issued& signer, int status,
                       long thisUpdate = -60, std::optional<long> nextUpdate = 3600) const;
    // An OCSP answer whose response status is not successful (for instance OCSP_RESPONSE_STATUS_TRYLATER).
    static Bytes ocspFailure(int responseStatus);

    static std::string pem(const X509* cert);
    static void writeFile(const std::string& path, const std::string& text);

private:
    time_t m_base;
    long m_nextSerial = 100;
};

}  // namespace vellamar::testing
