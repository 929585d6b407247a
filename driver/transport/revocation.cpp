/*
 * Decides whether server certificates in verified chains have been revoked, using OCSP answers
 * first and CRLs second. checkRevocationStatus starts both methods, and each runs the same walk
 * over the chains with its own function for judging one certificate against its issuer. Requests
 * leave through send, and downloaded CRLs are shared between checks through g_crlCache, keyed by
 * URL. A failed request or an unusable answer is noted in status.errs and the walk goes on, so an
 * undecided certificate leaves the outcome open. The walk ends early on a revoked certificate or
 * on a chain whose issued certificates are all good.
 */
#include "driver/transport/revocation.hpp"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <mutex>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/errors.hpp"
#include "driver/transport/http_client.hpp"

namespace vellamar::driver {

// Shared by every check in the process, so access goes through the methods of crlCache, which
// lock. It holds lists as downloaded and parsed, not as verified.
crlCache g_crlCache;

namespace {

// Clock differences between us and a responder that an OCSP answer's times may show.
constexpr long kOcspSkewSeconds = 5 * 60;
// An answer without a next-update time is taken as fresh for this long after its this-update time.
constexpr long kOcspMaxAgeSeconds = 24 * 60 * 60;

Error plain(std::string text) {
    return Error::fromText(std::move(text));
}

// Takes the oldest entry of OpenSSL's per-thread error queue, then empties the queue so that
// leftovers of this failure cannot be reported as the cause of a later one. An empty queue yields
// the fallback. Call it right after the failing OpenSSL function, as calls in between may add
// entries.
std::string opensslErrorText(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// "2006-01-02 15:04:05 +0000 UTC"; the zero instant when absent.
std::string formatAsn1Time(const ASN1_GENERALIZEDTIME* t) {
    // The null test must come first, because ASN1_TIME_to_tm takes a null time to mean the current
    // time. A time that cannot be converted also gives the zero instant.
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "0001-01-01 00:00:00 +0000 UTC";
    // std::tm counts years from 1900 and months from 0, so tm_year 106 with tm_mon 0 prints as
    // 2006-01.
    return formatText("%04d-%02d-%02d %02d:%02d:%02d +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The part of a verified OCSP answer that the verdict and the debug log need. The times are kept
// as text, so nothing here points into the OpenSSL response, which is freed when parsing ends.
struct OcspAnswer {
    int status = V_OCSP_CERTSTATUS_UNKNOWN;
    // Stays negative when the responder gives no revocation reason; the debug log then shows 0.
    int reason = -1;
    std::string producedAt;
    std::string revokedAt;
};

struct OcspRespFree {
    void operator()(OCSP_RESPONSE* r) const { OCSP_RESPONSE_free(r); }
};
struct OcspBasicFree {
    void operator()(OCSP_BASICRESP* b) const { OCSP_BASICRESP_free(b); }
};
struct OcspIdFree {
    void operator()(OCSP_CERTID* c) const { OCSP_CERTID_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
// Frees the stack alone and not the certificates on it. parseOCSPResponse relies on this: it
// pushes a borrowed issuer without taking a reference, so sk_X509_pop_free here would release a
// certificate the chain still owns.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

std::chrono::system_clock::time_point shifted(std::chrono::system_clock::time_point t, long seconds) {
    return t + std::chrono::seconds(seconds);
}

// Reads an OCSP answer for (cert, issuer): successful, signed by the issuer or by a responder the
// issuer vouches for, fresh, and holding an entry for exactly this certificate identity (issuer
// name hash, issuer key hash and serial), so an answer about another issuer's certificate with
// the same serial never counts.
Result<OcspAnswer> parseOCSPResponse(const Bytes& body, const X509* cert, const X509* issuer,
                                     std::chrono::system_clock::time_point now) {
    // d2i functions advance the pointer they are given, so a local copy is passed instead of the
    // body's own data pointer.
    const unsigned char* p = body.data();
    std::unique_ptr<OCSP_RESPONSE, OcspRespFree> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body.size())));
    if (!resp) return fail(plain("unable to parse OCSP response: " + opensslErrorText("malformed DER")));
    // This outer status is separate from the certificate's status: a responder that is busy or
    // refuses the request says so here and sends no signed part. It has to be successful before
    // the basic response is worth extracting.
    int rs = OCSP_response_status(resp.get());
    if (rs != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        return fail(plain(formatText("OCSP response status is %v (%v)", OCSP_response_status_str(rs), rs)));
    }
    std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(resp.get()));
    if (!basic) return fail(plain("OCSP response holds no basic response: " + opensslErrorText("missing")));

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> issuerOnly(sk_X509_new_null());
    if (!store || !issuerOnly) return fail(plain(opensslErrorText("out of memory")));
    // The store takes its own reference to the issuer while the stack merely borrows it. The store
    // makes the issuer the trust anchor; the stack lets OCSP_basic_verify find it as the signer
    // when the response does not include its certificate.
    X509_STORE_add_cert(store.get(), const_cast<X509*>(issuer));
    sk_X509_push(issuerOnly.get(), const_cast<X509*>(issuer));
    X509_VERIFY_PARAM* vp = X509_STORE_get0_param(store.get());
    // The issuer is the anchor even when it is itself an intermediate.
    X509_VERIFY_PARAM_set_flags(vp, X509_V_FLAG_PARTIAL_CHAIN);
    // Chain validity is judged at the caller's instant instead of the system clock, so the signer
    // check and the freshness checks below agree on the time.
    X509_VERIFY_PARAM_set_time(vp, std::chrono::system_clock::to_time_t(now));
    // The function may return 0 or a negative value on failure, so anything other than 1 is
    // refused. This comes before any entry is read, since the status and times mean nothing until
    // the signature holds.
    if (OCSP_basic_verify(basic.get(), issuerOnly.get(), store.get(), 0) != 1) {
        return fail(plain("OCSP response signature verification failed: " + opensslErrorText("untrusted signer")));
    }

    // Built by the same call, with the same default digest, as in createOCSPRequest, so the
    // identity looked up is the one that was asked about.
    std::unique_ptr<OCSP_CERTID, OcspIdFree> id(OCSP_cert_to_id(nullptr, cert, issuer));
    if (!id) return fail(plain("unable to build OCSP certificate identity: " + opensslErrorText("unknown error")));
    OcspAnswer answer;
    ASN1_GENERALIZEDTIME* revokedAt = nullptr;
    ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
    // The three time pointers are set to data inside basic and must not be freed or used after it
    // is gone. The queue is cleared on failure because the text returned is fixed and takes
    // nothing from it.
    if (OCSP_resp_find_status(basic.get(), id.get(), &answer.status, &answer.reason, &revokedAt, &thisUpdate,
                              &nextUpdate) != 1) {
        ERR_clear_error();
        return fail(plain("OCSP response holds no entry for the certificate"));
    }
    // With now at 12:00, a this-update of 12:04 is accepted as clock skew and one of 12:06 is
    // refused.
    if (!thisUpdate || compareAsn1TimeTo(thisUpdate, shifted(now, kOcspSkewSeconds)) > 0) {
        return fail(plain("OCSP response is not valid yet: its this-update time lies in the future"));
    }
    // The skew works the other way here: with now at 12:00, a next-update of 11:56 still passes
    // and one of 11:54 is stale. Without a next-update the age limit of a day applies instead,
    // with no skew added.
    if (nextUpdate) {
        if (compareAsn1TimeTo(nextUpdate, shifted(now, -kOcspSkewSeconds)) < 0) {
            return fail(plain("OCSP response is stale: its next-update time has passed"));
        }
    } else if (compareAsn1TimeTo(thisUpdate, shifted(now, -kOcspMaxAgeSeconds)) < 0) {
        return fail(plain("OCSP response is stale: it has no next-update time and is older than a day"));
    }
    answer.producedAt = formatAsn1Time(OCSP_resp_get0_produced_at(basic.get()));
    answer.revokedAt = formatAsn1Time(revokedAt);
    return answer;
}

// Only plain HTTP distribution points are fetched; the scheme is compared lower-cased.
bool isHttpURL(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
        scheme += static_cast<char>(std::tolower(c));
    }
    if (scheme != "http") return false;
    // Control characters and blanks make the text no URL at all.
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Checks that the issuer may sign CRLs before checking that it signed this one. Neither the list's
// dates nor its entries are looked at; crlVerdict does that afterwards.
Status checkCRLSignature(const X509_CRL* crl, const X509* issuer) {
    if (X509_check_ca(const_cast<X509*>(issuer)) < 1) {
        return fail(plain("CRL issuer is not a certificate authority"));
    }
    // The CRL signing bit is demanded when the issuer has a key usage extension. An issuer without
    // the extension is not restricted in its key usage, so it passes this step.
    if (X509_get_ext_by_NID(issuer, NID_key_usage, -1) >= 0 &&
        !(X509_get_key_usage(const_cast<X509*>(issuer)) & KU_CRL_SIGN)) {
        return fail(plain("CRL issuer is not allowed to sign revocation lists"));
    }
    // The key is borrowed from the issuer certificate and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    if (!key || X509_CRL_verify(const_cast<X509_CRL*>(crl), key) != 1) {
        return fail(plain("CRL signature verification failed: " + opensslErrorText("bad signature")));
    }
    return {};
}

// The enter and leave lines of a revocation check; the leave line shows what it found.
EnterLeave traceRevocationCheck(const CertCheckParams& params, std::string_view name, std::string_view title,
                                const certRevStatus& status,
                                const std::source_location& where = std::source_location::current()) {
    // The status is captured by reference so that the leave line reads the values at the end of
    // the check, not those at its start. It therefore has to outlive the returned object. The
    // title is a view, and its text must last as long too.
    return traceEnterLeave(
        params.trace(), name, [title] { return formatText("sTitle=%v", title); },
        [title, &status] { return formatText("sTitle=%v status.bGood=%v status.bRevoked=%v", title, status.bGood, status.bRevoked); },
        where);
}

// Without a fetcher of the caller's, the driver's own HTTP client asks directly (no proxy).
Result<HttpAnswer> send(const CertCheckParams& params, HttpAsk ask) {
    // OCSP posts and CRL downloads both go out through here, so a fetcher set in the parameters
    // sees every request a revocation check makes.
    if (params.fetch) return params.fetch(ask);
    TransportParams transport;
    transport.M_uLog = params.log;
    return makeHttpFetch(transport, params)(ask);
}

}  // namespace

// Builds the DER body to post to a responder for one certificate. The request carries no nonce, so
// parseOCSPResponse judges freshness by the times in the answer.
Result<Bytes> createOCSPRequest(const X509* cert, const X509* issuer) {
    if (!cert || !issuer) return fail(plain("certificate or issuer is missing"));
    OCSP_REQUEST* req = OCSP_REQUEST_new();
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, cert, issuer);
    if (!req || !id || !OCSP_request_add0_id(req, id)) {
        if (!req || !OCSP_request_add0_id(req, id)) OCSP_CERTID_free(id);
        OCSP_REQUEST_free(req);
        return fail(plain(opensslErrorText("unable to build OCSP request")));
    }
    unsigned char* der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself. It is copied into out and must then
    // be released with OPENSSL_free. Freeing the request also frees the id, which the request owns
    // once it has been added.
    int len = i2d_OCSP_REQUEST(req, &der);
    OCSP_REQUEST_free(req);
    if (len <= 0) return fail(plain(opensslErrorText("unable to encode OCSP request")));
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Runs the enabled methods in a fixed order and leaves the result in status. Both may be off, in
// which case status is returned as it came in. If both run, errors noted by OCSP stay in
// status.errs even when the CRL check then settles the matter.
void checkRevocationStatus(const CertCheckParams& params, certRevStatus& status, std::string_view title,
                           const std::vector<CertChain>& verifiedChains) {
    auto leave = traceRevocationCheck(params, "checkRevocationStatus", title, status);
    if (params.debug()) {
        debugLog(formatText("checkRevocationStatus: M_bSSLCRL=%v M_bSSLOCSP=%v", params.sslcrl, params.sslocsp));
    }
    if (params.sslocsp) verifyOCSP(params, status, title, verifiedChains);
    // An outcome settled by OCSP, good or revoked, is final; CRLs are consulted only while the
    // status is still open.
    if (status.known()) return;
    if (params.sslcrl) verifyCRL(params, status, title, verifiedChains);
}

namespace {

// Where a certificate stands in the verified chains, as every text of a revocation check names it.
struct ChainPlace {
    std::string_view check;  // the check's function name, which starts each of its texts
    std::string_view title;
    size_t chain, chains, cert, certs;

    // Leaves a blank before the given text, so callers pass it without one. For the first of two
    // certificates in a single chain, "missing OCSP responder" becomes "verifyOCSP: <title>
    // certificate chain 1 of 1 issued certificate 1 of 2 missing OCSP responder".
    std::string text(std::string_view what) const {
        return formatText("%v: %v certificate chain %v of %v issued certificate %v of %v ", check, title, chain, chains,
                          cert, certs) +
               std::string(what);
    }
};

// What one certificate's check found. Open means no source gave a decision: the walk continues,
// but the chain can no longer count as good.
enum class Verdict { good, revoked, open };

// How one revocation check differs in its walk over the chains.
struct ChainWalk {
    std::string_view check;    // "verifyOCSP", "verifyCRL"
    std::string_view answers;  // what a good answer is called: "OCSP", "CRL"
    // Said of a chain of one self-signed certificate, which then is not good; empty: such a chain is
    // good at once, having no issued certificate to check.
    std::string_view selfSigned;
};

using CheckOne = Verdict (*)(const CertCheckParams& params, certRevStatus& status, const ChainPlace& place,
                             const X509* cert, const X509* issuer, std::chrono::system_clock::time_point now);

// Walks every issued certificate of every chain, with its issuer, until one is revoked or every
// issued certificate of one chain is good.
void walkIssuedCertificates(const CertCheckParams& params, certRevStatus& status, std::string_view title,
                            const std::vector<CertChain>& verifiedChains, const ChainWalk& walk, CheckOne checkOne) {
    auto leave = traceRevocationCheck(params, walk.check, title, status);
    const bool debug = params.debug();
    // Read once, so all certificates of the walk are judged against the same instant even if
    // downloads take a while.
    const auto now = params.now();
    const size_t n = verifiedChains.size();
    if (debug) debugLog(formatText("%v: len(verifiedChains)=%v", walk.check, n));
    for (size_t i = 1; i <= n; ++i) {
        const CertChain& chain = verifiedChains[i - 1];
        // The last certificate of a chain has no issuer in it and is not checked. A chain of leaf,
        // intermediate and root has size 3 and m 2. The empty case is handled apart because size()
        // - 1 would wrap around to a huge count.
        const size_t m = chain.empty() ? 0 : chain.size() - 1;
        if (debug) {
            debugLog(formatText("%v: %v certificate chain %v of %v has %v certificate(s)", walk.check, title, i, n,
                                chain.size()));
            debugLog(formatText("%v: %v certificate chain %v of %v has %v issued certificate(s)", walk.check, title, i,
                                n, m));
        }
        size_t good = 0;
        for (size_t j = 1; j <= m; ++j) {
            // Positions count from 1 for the texts, hence the shifted indexes: j = 1 checks
            // chain[0] against chain[1], and j = 2 checks chain[1] against chain[2].
            const ChainPlace place{walk.check, title, i, n, j, m};
            const Verdict verdict = checkOne(params, status, place, chain[j - 1].get(), chain[j].get(), now);
            // One revoked certificate ends the whole walk; later chains are not tried, even if one
            // of them would be good.
            if (verdict == Verdict::revoked) {
                status.setRevoked();
                return;
            }
            if (verdict == Verdict::good) ++good;
        }
        if (debug) {
            debugLog(formatText("%v: %v certificate chain %v of %v has %v issued certificate(s) and %v good %v "
                                "response(s)",
                                walk.check, title, i, n, m, good, walk.answers));
        }
        // Has to come before the comparison below, where a chain with m = 0 would count as good
        // because 0 equals 0. That is just what happens for a walk whose selfSigned text is empty.
        if (m == 0 && !walk.selfSigned.empty()) {
            status.errs.push_back(formatErrorDebug(
                std::nullopt, debug,
                formatText("%v: %v certificate chain %v of %v ", walk.check, title, i, n) + std::string(walk.selfSigned)));
            continue;
        }
        // A single open verdict is enough to fail this: with m = 2 and good = 1 the walk moves on
        // to the next chain. If no chain gets through, neither setGood nor setRevoked is called.
        if (good == m) {
            if (debug) debugLog(formatText("%v: %v certificate chain %v of %v has good status", walk.check, title, i, n));
            status.setGood();
            return;
        }
    }
}

// Asks one responder about (cert, issuer); a failure is kept in the status and gives nothing.
std::optional<OcspAnswer> askOCSPResponder(const CertCheckParams& params, certRevStatus& status,
                                           const ChainPlace& place, const Bytes& request, const X509* cert,
                                           const X509* issuer, const std::string& url,
                                           std::chrono::system_clock::time_point now) {
    const bool debug = params.debug();
    auto answer = send(params, HttpAsk{"POST",
                                       url,
                                       {{"Content-Type", "application/ocsp-request"},
                                        {"Accept", "application/ocsp-response"}},
                                       request});
    if (!answer) {
        status.errs.push_back(
            formatErrorDebug(answer.error(), debug, place.text(formatText("OCSP request failure for %v", url))));
        return std::nullopt;
    }
    // The body is parsed only for status 200, so an error page is reported with its HTTP status
    // instead of as malformed DER.
    if (answer->statusCode != 200) {
        status.errs.push_back(formatErrorDebug(
            std::nullopt, debug,
            place.text(formatText("OCSP request error %v %v from %v", answer->statusCode, answer->reason, url))));
        return std::nullopt;
    }
    auto parsed = parseOCSPResponse(answer->body, cert, issuer, now);
    if (!parsed) {
        status.errs.push_back(
            formatErrorDebug(parsed.error(), debug, place.text(formatText("invalid OCSP response from %v", url))));
        return std::nullopt;
    }
    return std::move(*parsed);
}

// Asks the certificate's responders in turn until one answers good or revoked.
Verdict ocspVerdict(const CertCheckParams& params, certRevStatus& status, const ChainPlace& place, const X509* cert,
                    const X509* issuer, std::chrono::system_clock::time_point now) {
    const bool debug = params.debug();
    const std::vector<std::string> urls = ocspResponderURLs(cert);
    if (debug) debugLog(place.text(formatText("has %v OCSP responder(s)", urls.size())));
    if (urls.empty()) {
        status.errs.push_back(formatErrorDebug(std::nullopt, debug, place.text("missing OCSP responder")));
        return Verdict::open;
    }
    // The request depends on the certificate and its issuer alone, so it is encoded once and sent
    // to each responder in turn.
    auto request = createOCSPRequest(cert, issuer);
    if (!request) {
        status.errs.push_back(formatErrorDebug(request.error(), debug, place.text("unable to create OCSP request")));
        return Verdict::open;
    }
    for (size_t k = 1; k <= urls.size(); ++k) {
        const std::string& url = urls[k - 1];
        if (debug) debugLog(place.text(formatText("OCSP responder %v of %v: %v", k, urls.size(), url)));
        auto parsed = askOCSPResponder(params, status, place, *request, cert, issuer, url, now);
        // The failure is already in status.errs, so the next responder simply gets its turn.
        if (!parsed) continue;
        if (debug) {
            debugLog(place.text(formatText("OCSP responder %v of %v: %v -> OCSP response: Status=%v ProducedAt=%v "
                                           "RevokedAt=%v RevocationReason=%v",
                                           k, urls.size(), url, parsed->status, parsed->producedAt, parsed->revokedAt,
                                           parsed->reason < 0 ? 0 : parsed->reason)));
        }
        // The text is added to status.errs although the check itself succeeded, so that the errors
        // also name the responder that reported the revocation.
        if (parsed->status == V_OCSP_CERTSTATUS_REVOKED) {
            status.errs.push_back(
                formatErrorDebug(std::nullopt, debug, place.text(formatText("revoked by OCSP response from %v", url))));
            return Verdict::revoked;
        }
        // A status of unknown matches neither branch, so the next responder is asked. If the last
        // one gives no decision either, the verdict is open.
        if (parsed->status == V_OCSP_CERTSTATUS_GOOD) {
            if (debug) debugLog(place.text(formatText("good OCSP status from %v", url)));
            return Verdict::good;
        }
    }
    return Verdict::open;
}

// Compares serial numbers alone, and serials are unique only within one issuer, so the list must
// already have passed checkCRLSignature for this certificate's issuer. A CRL without entries may
// return a null stack; its count is then -1, the loop does not run and the answer is false.
bool listsSerial(X509_CRL* crl, const ASN1_INTEGER* serial) {
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
    for (int r = 0; r < sk_X509_REVOKED_num(revoked); ++r) {
        const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, r);
        if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) == 0) return true;
    }
    return false;
}

// Reads the certificate's HTTP distribution points in turn until one gives a valid, current list.
Verdict crlVerdict(const CertCheckParams& params, certRevStatus& status, const ChainPlace& place, const X509* cert,
                   const X509* issuer, std::chrono::system_clock::time_point now) {
    const bool debug = params.debug();
    const std::vector<std::string> points = crlDistributionPoints(cert);
    const size_t q = points.size();
    if (debug) debugLog(place.text(formatText("has %v CRL distribution point(s)", q)));
    for (size_t p = 1; p <= q; ++p) {
        const std::string& url = points[p - 1];
        const bool usable = isHttpURL(url);
        if (debug) {
            debugLog(place.text(
                formatText("CRL distribution point %v of %v: %v --> %v", p, q, url, usable ? "download" : "skip")));
        }
        // Skipped points appear in the debug log but not in status.errs. A certificate with no
        // distribution points, or none over HTTP, ends as open without an error.
        if (!usable) continue;
        auto crl = downloadCRL(params, url);
        if (!crl) {
            status.errs.push_back(
                formatErrorDebug(crl.error(), debug, place.text(formatText("unable to download CRL from %v", url))));
            continue;
        }
        // Status converts to true on success, so the branch is taken when the signature check
        // failed. The check runs for cached lists as well, since downloadCRL returns them
        // unverified.
        if (Status bad = checkCRLSignature(crl->get(), issuer); !bad) {
            status.errs.push_back(
                formatErrorDebug(bad.error(), debug, place.text(formatText("invalid CRL signature from %v", url))));
            continue;
        }
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl->get());
        // A list without a next-update time counts as outdated. No clock skew is allowed here,
        // unlike for OCSP: with now at 12:00, a next-update of 11:58 is refused.
        if (!next || compareAsn1TimeTo(next, now) < 0) {
            status.errs.push_back(
                formatErrorDebug(std::nullopt, debug, place.text(formatText("outdated CRL from %v", url))));
            continue;
        }
        if (debug) {
            // The count is -1 when the list has no entries stack, which the log shows as 0.
            const int listed = sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl->get()));
            debugLog(place.text(formatText("CRL distribution point %v of %v: %v has %v revoked certificate(s) --> stop",
                                           p, q, url, listed < 0 ? 0 : listed)));
        }
        // Reached only with a correctly signed, current list, which settles the verdict either
        // way; the remaining distribution points are not read.
        if (listsSerial(crl->get(), X509_get0_serialNumber(cert))) {
            status.errs.push_back(
                formatErrorDebug(std::nullopt, debug, place.text(formatText("revoked by CRL from %v", url))));
            return Verdict::revoked;
        }
        return Verdict::good;
    }
    return Verdict::open;
}

}  // namespace

// The self-signed text keeps a chain of one certificate from becoming good through OCSP, so
// checkRevocationStatus can still go on to CRLs.
void verifyOCSP(const CertCheckParams& params, certRevStatus& status, std::string_view title,
                const std::vector<CertChain>& verifiedChains) {
    walkIssuedCertificates(params, status, title, verifiedChains,
                           ChainWalk{"verifyOCSP", "OCSP", "OCSP response not available for self-signed certificate"},
                           ocspVerdict);
}

// With no self-signed text, a chain of one certificate is good without any download. If both
// methods are enabled, such a chain first leaves an OCSP error in status.errs and is then set good
// here.
void verifyCRL(const CertCheckParams& params, certRevStatus& status, std::string_view title,
               const std::vector<CertChain>& verifiedChains) {
    walkIssuedCertificates(params, status, title, verifiedChains, ChainWalk{"verifyCRL", "CRL", ""}, crlVerdict);
}

// Returns the parsed list for a URL, from the cache when possible. Its signature and dates are not
// checked here, so a caller must do that before relying on it, as crlVerdict does on each use.
// Failed downloads and lists that do not parse are not cached, so the next call tries again.
Result<CrlPtr> downloadCRL(const CertCheckParams& params, const std::string& url) {
    auto leave = traceEnterLeave(params.trace(), "downloadCRL", [&url] { return formatText("sURL=%v", url); });
    if (CrlPtr hit = g_crlCache.readCache(url, params.now())) {
        if (params.debug()) debugLog(formatText("downloadCRL: cache hit for CRL from %v", url));
        return hit;
    }
    if (params.debug()) debugLog(formatText("downloadCRL: cache miss, must download CRL from %v", url));
    auto answer = send(params, HttpAsk{"GET", url, {}, {}});
    if (!answer) return fail(formatError(answer.error(), formatText("Unable to download CRL from %v", url)));
    if (answer->statusCode != 200) {
        return fail(formatError(std::nullopt,
                                formatText("Download CRL error %v %v from %v", answer->statusCode, answer->reason, url)));
    }
    const unsigned char* p = answer->body.data();
    X509_CRL* raw = d2i_X509_CRL(nullptr, &p, static_cast<long>(answer->body.size()));
    if (!raw) {
        return fail(formatError(plain(opensslErrorText("malformed DER")), formatText("Unable to parse CRL from %v", url)));
    }
    // From here on the list is freed with its last owner. The cache and the caller share it, so an
    // entry may expire while a check is still reading the list.
    CrlPtr list(raw, X509_CRL_free);
    // The time is read again so that the entry's lifetime starts after the download and not before
    // it.
    g_crlCache.addToCache(url, list, kCrlTimeToLive, params.now());
    return list;
}

// Takes the exclusive lock itself, so the caller must not hold m_mutex. The comparison is strict:
// an entry due to expire at 12:10:00 is still kept at that very instant and goes on the first
// purge after it.
void crlCache::deleteExpiredEntries(Clock::time_point now) {
    std::unique_lock lock(m_mutex);
    std::erase_if(m_entries, [now](const auto& e) { return e.second.m_timeExpire < now; });
}

void crlCache::addToCache(const std::string& url, CrlPtr list, std::chrono::seconds ttl, Clock::time_point now) {
    // The purge must finish before the lock below is taken, because the mutex is not recursive. An
    // entry already stored for the URL is replaced, list and expiry both.
    deleteExpiredEntries(now);
    std::unique_lock lock(m_mutex);
    m_entries[url] = crlCacheEntry{now + ttl, std::move(list)};
}

// Purges first, so an expired list is treated as a miss; this means that even a read briefly needs
// the exclusive lock. The lookup itself runs under a shared lock and hands out a shared owner, or
// an empty pointer when the URL is not cached.
CrlPtr crlCache::readCache(const std::string& url, Clock::time_point now) {
    deleteExpiredEntries(now);
    std::shared_lock lock(m_mutex);
    auto it = m_entries.find(url);
    return it == m_entries.end() ? CrlPtr() : it->second.m_revocationList;
}

// Drops the cache's own references; lists already handed out stay valid for their holders.
void crlCache::clear() {
    std::unique_lock lock(m_mutex);
    m_entries.clear();
}

// Does not purge, so expired entries count until the next read or add removes them.
size_t crlCache::size() const {
    std::shared_lock lock(m_mutex);
    return m_entries.size();
}

}  // namespace vellamar::driver
