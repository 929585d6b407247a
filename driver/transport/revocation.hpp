// Revocation checks of verified server certificate chains: OCSP first, then CRLs, with the
// process-wide cache of downloaded revocation lists.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/transport/cert_verify.hpp"

namespace vellamar::driver {

using CrlPtr = std::shared_ptr<X509_CRL>;

// The outcome of one certificate check, shared by every revocation run of that check. At most one
// flag is ever set: every walk stops as soon as one is.
struct certRevStatus {
    bool bGood = false;
    bool bRevoked = false;
    std::vector<Error> errs;

    bool known() const { return bGood || bRevoked; }
    void setGood() { bGood = true; }
    void setRevoked() { bRevoked = true; }
};

void checkRevocationStatus(const CertCheckParams& params, certRevStatus& status, std::string_view title,
                           const std::vector<CertChain>& verifiedChains);
void verifyOCSP(const CertCheckParams& params, certRevStatus& status, std::string_view title,
                const std::vector<CertChain>& verifiedChains);
void verifyCRL(const CertCheckParams& params, certRevStatus& status, std::string_view title,
               const std::vector<CertChain>& verifiedChains);
Result<CrlPtr> downloadCRL(const CertCheckParams& params, const std::string& url);

// The DER OCSP request for (cert, issuer): SHA-1 certificate identity, no nonce, no signature.
Result<Bytes> createOCSPRequest(const X509* cert, const X509* issuer);

// How long a downloaded list is served from the cache.
inline constexpr std::chrono::seconds kCrlTimeToLive{60};

// Downloaded revocation lists by distribution point URL. Each operation first drops expired
// entries; no lock is held during a download or a parse.
class crlCache {
public:
    using Clock = std::chrono::system_clock;

    CrlPtr readCache(const std::string& url, Clock::time_point now);
    void addToCache(const std::string& url, CrlPtr list, std::chrono::seconds ttl, Clock::time_point now);
    void deleteExpiredEntries(Clock::time_point now);
    // Drops every entry (tests start from an empty cache).
    void clear();
    size_t size() const;

private:
    struct crlCacheEntry {
        Clock::time_point m_timeExpire;
        CrlPtr m_revocationList;
    };
    mutable std::shared_mutex m_mutex;
    std::map<std::string, crlCacheEntry> m_entries;
};

extern crlCache g_crlCache;

}  // namespace vellamar::driver
