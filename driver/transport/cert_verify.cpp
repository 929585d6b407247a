/*
 * Judges the server's certificates after a TLS handshake and turns the outcome into a status text
 * and an optional error. checkCert drives the work: it loads the CA pools, checks the dates of the
 * peer certificates, builds chains against each trust source, runs revocation checks over the
 * trusted chains and compares names. The date and name checks return lists of problems, where an
 * empty list means passed. VERIFY-FULL needs everything that VERIFY-CA needs plus a match by host
 * name or IP address. Only levels 5 and 6 turn a negative verdict into an error; at other levels
 * it shows in the status text alone.
 */
#include "driver/transport/cert_verify.hpp"

#include <glob.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sstream>

#include "common/format.hpp"
#include "common/local_file.hpp"
#include "common/log.hpp"
#include "driver/transport/revocation.hpp"

namespace vellamar::driver {

namespace {

// Names the protocol number for the log. A number outside the list gives an empty string; logPeer
// prints the hex value beside it, so the line still tells the version.
const char* tlsVersionName(uint16_t v) {
    switch (v) {
        case 0x0300: return "SSLv3";
        case 0x0301: return "TLSv1.0";
        case 0x0302: return "TLSv1.1";
        case 0x0303: return "TLSv1.2";
        case 0x0304: return "TLSv1.3";
        default: return "";
    }
}

// Only verificationFailure calls this, and checkCert gets there only at level 5 or 6, so
// everything other than 5 can read as VERIFY-FULL.
std::string levelName(int level) {
    return level == 5 ? "VERIFY-CA" : "VERIFY-FULL";
}

// "2006-01-02.15:04:05.000" in local time, as the log lines write instants.
std::string formatLocalStamp(std::chrono::system_clock::time_point t) {
    return formatLogTime(t);
}

}  // namespace

// The sign tells where the certificate time lies relative to `now`. ASN1_TIME_diff counts days and
// seconds from the reference to `t`, and both carry the same sign, so one of them above or below
// zero settles the order.
int compareAsn1TimeTo(const ASN1_TIME* t, std::chrono::system_clock::time_point now) {
    time_t secs = std::chrono::system_clock::to_time_t(now);
    ASN1_TIME* ref = ASN1_TIME_set(nullptr, secs);
    int day = 0, sec = 0;
    int ok = ASN1_TIME_diff(&day, &sec, ref, t);
    ASN1_TIME_free(ref);
    if (!ok) return 0;
    if (day > 0 || sec > 0) return 1;
    if (day < 0 || sec < 0) return -1;
    // Whole seconds agree; a fraction of the current second lies past the stamp.
    auto frac = now - std::chrono::system_clock::from_time_t(secs);
    // With a stamp of 12:00:00 and `now` at 12:00:00.5 the result is -1: checkValidity then takes
    // a notAfter of 12:00:00 as expired and a notBefore of 12:00:00 as reached. At exactly
    // 12:00:00 the result is 0 and both bounds accept.
    return frac > std::chrono::system_clock::duration::zero() ? -1 : 0;
}

namespace {

Error plain(std::string text) {
    return Error::fromText(std::move(text));
}

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that a later
// failure cannot pick up a leftover of this one.
std::string opensslErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack but not its elements: the intermediates that getServerCertProblems pushes are
// borrowed from the peer list.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
// Frees the stack and drops one reference on each certificate, which a stack from
// X509_STORE_CTX_get1_chain requires.
struct StackPopFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// The pool is static, so the reference that checkCert keeps stays valid. Its `certs` are empty,
// and getServerCertProblems goes by the `system` mark alone.
const CertPool& platformPool() {
    // Compared by role only: verification given this pool asks the platform's store.
    static const CertPool pool{{}, true};
    return pool;
}

}  // namespace

// A null `ssl` gives a state with only the address set. Its empty certificate list is then refused
// by getServerCertProblems for each pool that is present.
TlsPeerState tlsPeerStateFromSSL(const SSL* ssl, std::string remoteAddress) {
    TlsPeerState state;
    state.remoteAddress = std::move(remoteAddress);
    if (!ssl) return state;
    state.version = static_cast<uint16_t>(SSL_version(ssl));
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
        state.cipherSuite = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
        // OpenSSL returns null for a suite without a standard name, and a std::string must not be
        // built from null.
        const char* name = SSL_CIPHER_standard_name(cipher);
        state.cipherName = name ? name : "";
    }
    // On the client side this chain begins with the server's own certificate, which is why element
    // 0 can be taken as the server's. The stack belongs to the SSL object and must not be freed
    // here.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) state.peerCertificates.push_back(shareCert(sk_X509_value(chain, i)));
    }
    return state;
}

// No paths means no pool, while files without a single usable certificate give an empty pool. The
// status text keeps them apart: a missing pool shows as U, an empty one trusts nothing and shows
// as R. The first file that cannot be read fails the whole set.
Result<std::optional<CertPool>> createCertPoolFromPEMFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::optional<CertPool>();
    CertPool pool;
    for (const auto& path : paths) {
        // A folder, a FIFO or an unreadable file is this file's failure, never an exception.
        auto read = readLocalFile(path);
        if (!read) return fail(formatError(read.error(), formatText("Unable to read PEM file %v", path)));
        const std::string& data = *read;
        // The BIO reads straight from `data` without copying it, so `data` must live until
        // BIO_free below.
        BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
        if (!bio) return fail(formatError(plain(opensslErrorText()), formatText("Unable to read PEM file %v", path)));
        // Walk every PEM block; blocks that are not certificates, or do not parse, are skipped.
        for (;;) {
            char* name = nullptr;
            char* header = nullptr;
            unsigned char* body = nullptr;
            long len = 0;
            // Reaching the end of the data is also a failed read for PEM_read_bio and is the
            // normal way out. A failed read hands out no buffers, so there is nothing to free on
            // this path.
            if (PEM_read_bio(bio, &name, &header, &body, &len) != 1) break;
            if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
                // d2i_X509 moves the pointer it is given past the parsed bytes. It works on the
                // copy `p`, because OPENSSL_free needs the original address in `body`.
                const unsigned char* p = body;
                X509* cert = d2i_X509(nullptr, &p, len);
                if (cert) pool.certs.push_back(adoptCert(cert));
            }
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(body);
        }
        BIO_free(bio);
        // The read that ended the loop left an entry in the error queue, as did any block that
        // failed to parse. Without clearing, a later opensslErrorText could report it for an
        // unrelated failure.
        ERR_clear_error();
    }
    return std::optional<CertPool>(std::move(pool));
}

// Turns a folder into a file list and leaves the loading to createCertPoolFromPEMFiles. An empty
// name means not configured, but a folder that is missing, unreadable or without .pem files is an
// error, not an empty pool.
Result<std::optional<CertPool>> createCertPoolFromPEMDirectory(const std::string& dir) {
    if (dir.empty()) return std::optional<CertPool>();
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        // errno is copied at once because the calls that build the message may change it.
        int code = errno;
        return fail(formatError(plain(formatText("stat %v: %v", dir, std::strerror(code))),
                                formatText("Unable to access directory %v", dir)));
    }
    if (!S_ISDIR(st.st_mode)) return fail(formatError(std::nullopt, formatText("%v is not a directory", dir)));
    // The directory name is matched literally: its own wildcard characters are escaped.
    std::string pattern;
    for (char c : dir) {
        // A folder /ca[1] becomes /ca\[1] here. The closing bracket needs no escape, since it is
        // an ordinary character without an open one before it.
        if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
        pattern += c;
    }
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    pattern += "*.pem";
    glob_t g{};
    // GLOB_ERR makes an unreadable directory an error instead of one without matches. The names
    // come back sorted, which fixes the order in which the files are loaded; names that begin with
    // a dot are not matched.
    int rc = ::glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
    std::vector<std::string> files;
    if (rc == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat fst{};
            // Only the directory's own files: no recursion into subdirectories named *.pem.
            if (::stat(g.gl_pathv[i], &fst) == 0 && S_ISDIR(fst.st_mode)) continue;
            // An entry whose stat fails, such as a dangling link, is kept as well, so that reading
            // it reports the failure instead of the file being dropped silently.
            files.emplace_back(g.gl_pathv[i]);
        }
    }
    globfree(&g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
        return fail(formatError(plain(rc == GLOB_NOSPACE ? "out of memory" : "read error"),
                                formatText("Unable to read directory %v", dir)));
    }
    if (files.empty()) return fail(formatError(std::nullopt, formatText("No .pem files found in directory %v", dir)));
    return createCertPoolFromPEMFiles(files);
}

// Verifies peers[0] against one pool and returns the single chain that OpenSSL built, or the
// reason why there is none. `title` only labels the errors. A null pool is a success without
// chains, so a caller has to look at the pool pointer or the list to tell "not configured" from
// "trusted".
Result<std::vector<CertChain>> getServerCertProblems(std::string_view title, const CertPool* pool,
                                                     const CertChain& peers,
                                                     std::chrono::system_clock::time_point now) {
    if (!pool) return std::vector<CertChain>();
    if (peers.empty() || !peers[0]) {
        return fail(formatError(std::nullopt, formatText("%v CertPool cannot check server certificate validity because "
                                                       "server certificate is missing",
                                                       title)));
    }
    // The context refers to the store and the intermediates without owning them. It is declared
    // last so that it is destroyed first.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !intermediates || !ctx) {
        return fail(formatError(plain(opensslErrorText()), formatText("%v CertPool rejected certificate", title)));
    }
    // The `system` mark wins: `certs` is not looked at when it is set. In the other case the store
    // takes its own reference on each certificate.
    if (pool->system) {
        X509_STORE_set_default_paths(store.get());
    } else {
        for (const auto& c : pool->certs) X509_STORE_add_cert(store.get(), c.get());
    }
    // Filling the store can leave entries in the error queue that say nothing about the
    // verification below.
    ERR_clear_error();
    // The peer's further certificates only help to build a path. Coming from the server, they gain
    // no trust; the path must still end at a certificate of the store.
    for (size_t i = 1; i < peers.size(); ++i) {
        if (peers[i]) sk_X509_push(intermediates.get(), peers[i].get());
    }
    X509_STORE_CTX_init(ctx.get(), store.get(), peers[0].get(), intermediates.get());
    X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(ctx.get());
    // Makes OpenSSL judge the chain's dates at the caller's instant instead of reading the system
    // clock itself.
    X509_VERIFY_PARAM_set_time(vp, std::chrono::system_clock::to_time_t(now));
    // Any certificate of the pool is a root, whether self-signed or not; no purpose is demanded.
    X509_VERIFY_PARAM_set_flags(vp, X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(ctx.get()) != 1) {
        int code = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return fail(formatError(plain(X509_verify_cert_error_string(code)), formatText("%v CertPool rejected certificate", title)));
    }
    // get1 returns a new stack that holds a reference on each certificate, hence the deleter that
    // also releases the elements.
    std::unique_ptr<STACK_OF(X509), StackPopFree> chain(X509_STORE_CTX_get1_chain(ctx.get()));
    CertChain verified;
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) verified.push_back(shareCert(sk_X509_value(chain.get(), i)));
    return std::vector<CertChain>{std::move(verified)};
}

// Both ends of the date range are inclusive. A null certificate passes, because a missing server
// certificate is reported by getServerCertProblems instead.
Status checkValidity(const X509* cert, std::chrono::system_clock::time_point now) {
    if (!cert) return {};
    if (compareAsn1TimeTo(X509_get0_notBefore(cert), now) > 0) {
        return fail(plain(formatText("%v: Certificate is not valid yet because the current time %v is before the certificate "
                              "date range %v",
                              X509_verify_cert_error_string(X509_V_ERR_CERT_NOT_YET_VALID), formatLocalStamp(now),
                              formatDateRange(cert))));
    }
    if (compareAsn1TimeTo(X509_get0_notAfter(cert), now) < 0) {
        return fail(plain(formatText("%v: Certificate is expired because the current time %v is after the certificate date "
                              "range %v",
                              X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED), formatLocalStamp(now),
                              formatDateRange(cert))));
    }
    return {};
}

// Covers each certificate that the server sent, not just those in a verified chain, so one expired
// extra certificate is enough to fail VERIFY-CA.
std::vector<Error> getValidityProblems(const CertChain& peers, std::chrono::system_clock::time_point now) {
    std::vector<Error> problems;
    for (const auto& c : peers) {
        if (auto st = checkValidity(c.get(), now); !st) problems.push_back(st.error());
    }
    return problems;
}

// Builds a regular expression in two passes. The first puts a backslash before each byte that is
// not an ASCII letter, digit or underscore; the second turns an escaped star into a run without
// dots. So *.example.com becomes \*\.example\.com and then [^.]*\.example\.com, where the star can
// stand for db but not for a.db.
std::string convertHostNamePatternToRegexPattern(std::string_view certName) {
    std::string escaped;
    escaped.reserve(certName.size() * 2);
    for (char c : certName) {
        unsigned char u = static_cast<unsigned char>(c);
        bool word = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
        if (!word) escaped += '\\';
        escaped += c;
    }
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        // Escapes are consumed in pairs, so a star behind a literal backslash is still recognised:
        // a\* is a\\\* after the first pass and a\\[^.]* after this one.
        if (escaped[i] == '\\' && i + 1 < escaped.size()) {
            if (escaped[i + 1] == '*') {
                out += "[^.]*";
            } else {
                out += escaped[i];
                out += escaped[i + 1];
            }
            ++i;
            continue;
        }
        out += escaped[i];
    }
    return out;
}


// An empty result means a match. The Subject CN or one SAN is enough; when neither matches, the
// result holds two problems, one for the CN and one for the SANs.
std::vector<Error> getCertHostNameProblems(const CertCheckParams& params, const X509* cert, std::string_view title,
                                           std::string_view name) {
    std::vector<Error> problems;
    if (!cert) problems.push_back(plain("Peer certificate is not available to match Subject CN or SANs"));
    if (name.empty()) problems.push_back(plain(formatText("%v is not available to match Subject CN or SANs", title)));
    // Both missing inputs are reported together, and the check stops here because the steps below
    // read the certificate.
    if (!problems.empty()) return problems;

    std::string cn = subjectCommonName(cert);
    bool cnMatches = !cn.empty() && matchesPatternIgnoreCase(name, convertHostNamePatternToRegexPattern(cn));
    std::vector<std::string> sans = extractSANsFromCert(cert);
    std::vector<std::string> matched;
    for (const auto& san : sans) {
        std::string pattern = convertHostNamePatternToRegexPattern(san);
        // The converted pattern is kept, so the debug line shows regular expressions, while the
        // final problem lists the SANs as they were extracted.
        if (matchesPatternIgnoreCase(name, pattern)) matched.push_back(std::move(pattern));
    }
    if (params.debug()) {
        std::string line = formatText("%v %v %v Subject CN", title, name, cnMatches ? "matches" : "does not match");
        if (!cn.empty()) line += " " + cn;
        debugLog(line);
        if (matched.empty()) {
            debugLog(formatText("%v %v does not match any SANs", title, name));
        } else {
            debugLog(formatText("%v %v matches SANs %v", title, name, matched));
        }
    }
    if (cnMatches || !matched.empty()) return problems;
    if (cn.empty()) {
        problems.push_back(plain(formatText("%v %v cannnot match missing Subject CN", title, name)));
    } else {
        problems.push_back(plain(formatText("%v %v does not match Subject CN %v", title, name, cn)));
    }
    problems.push_back(plain(formatText("%v %v does not match any SANs from certificate: %v", title, name, sans)));
    return problems;
}

namespace {

// The server's chains as each source of trusted certificates builds them: the sslca file, the
// sslcapath folder and the system's roots (no pool: that source is not configured).
struct ChainsBySource {
    // Both pointers are borrowed from checkCert's local pools, which must outlive this object.
    const CertPool* filePool;
    const CertPool* dirPool;
    // For a null pool the Result is a success with an empty list, so success alone does not mean
    // that the source accepted. The methods below therefore test the list as well.
    Result<std::vector<CertChain>> fileChains;
    Result<std::vector<CertChain>> dirChains;
    Result<std::vector<CertChain>> systemChains;

    bool byFile() const { return filePool && fileChains && !fileChains->empty(); }
    bool byDir() const { return dirPool && dirChains && !dirChains->empty(); }
    bool bySystem() const { return systemChains && !systemChains->empty(); }
    // One accepting source is enough; a refusal by another does not count against the certificate.
    bool any() const { return byFile() || byDir() || bySystem(); }
};

// The server's certificates against each configured source's trusted ones. The system's roots
// are always there.
ChainsBySource chainsBySource(const CertPool* filePool, const CertPool* dirPool, const CertPool& systemPool,
                              const CertChain& peers, std::chrono::system_clock::time_point now) {
    return {filePool, dirPool, getServerCertProblems("sslca", filePool, peers, now),
            getServerCertProblems("sslcapath", dirPool, peers, now), getServerCertProblems("System", &systemPool, peers, now)};
}

void logPeer(const TlsPeerState& state, std::chrono::system_clock::time_point now) {
    const CertChain& peers = state.peerCertificates;
    debugLog(formatText("ConnectionState.Version=0x%04x %v CipherSuite=0x%04x %v", state.version,
                        tlsVersionName(state.version), state.cipherSuite, state.cipherName));
    for (size_t i = 0; i < peers.size(); ++i) debugLog(formatPeerCertEntry(i, peers.size(), peers[i].get(), now));
}

void logTrust(const std::vector<Error>& validityProblems, const ChainsBySource& chains,
              const std::vector<std::string>& caFiles, const std::string& caPath) {
    if (validityProblems.empty()) {
        debugLog("getValidityProblems accepted certificate");
    } else {
        debugLog(formatText("getValidityProblems found %v certificate problem(s): %v", validityProblems.size(),
                            validityProblems));
    }
    // `configured` must be tested first: a source without a pool has a successful Result and would
    // otherwise be logged as accepting.
    auto ending = [](bool configured, const Result<std::vector<CertChain>>& r) -> std::string {
        if (!configured) return "is not available";
        if (!r) return formatText("found certificate problem: %v", r.error());
        return "accepted certificate";
    };
    debugLog(formatText("createCertPoolFromPEMFiles(%v) ", caFiles) + ending(chains.filePool, chains.fileChains));
    debugLog("createCertPoolFromPEMDirectory(" + caPath + ") " + ending(chains.dirPool, chains.dirChains));
    debugLog("System verifier " + ending(true, chains.systemChains));
}

// Runs the revocation checks the level or sslcrc asks for over the trusted chains; whether the
// outcome lets the certificate pass.
bool revocationPasses(const CertCheckParams& params, int sslModeLevel, const ChainsBySource& chains, certRevStatus& rev) {
    // Outside levels 5 and 6, an sslcrc of ALLOW runs no check and `rev` keeps its initial values.
    const bool performCRC = sslModeLevel == 5 || sslModeLevel == 6 || params.sslcrc == "PREFER" || params.sslcrc == "REQUIRE";
    const bool crcSoftFail = params.sslcrc != "REQUIRE";
    if (params.debug()) {
        debugLog(formatText("checkCert: nSSLModeLevel=%v M_sSSLCRC=%v bPerformCRC=%v bCRCSoftFail=%v", sslModeLevel,
                            params.sslcrc, performCRC, crcSoftFail));
    }
    if (performCRC) {
        // The sources are asked in a fixed order, and a later one only while the status is still
        // unknown, so an answer reached through sslca is not asked for again.
        if (chains.byFile()) checkRevocationStatus(params, rev, "sslca", *chains.fileChains);
        if (chains.byDir() && !rev.known()) checkRevocationStatus(params, rev, "sslcapath", *chains.dirChains);
        if (chains.bySystem() && !rev.known()) checkRevocationStatus(params, rev, "System", *chains.systemChains);
    }
    // REQUIRE lets only a good status pass. With the other settings only a revoked one is refused,
    // so a status that could not be found out passes.
    return crcSoftFail ? !rev.bRevoked : rev.bGood;
}

// The name checks of the server's certificate against the names it was reached by.
struct NameProblems {
    // `resolved` only feeds the status text; VERIFY-FULL is decided on `host` and `ip`.
    std::vector<Error> host, resolved, ip;
};

NameProblems nameProblems(const CertCheckParams& params, const X509* peer, const CertDestination& dest,
                          const TlsPeerState& state) {
    // A literal IP has no name to compare. The empty strings make getCertHostNameProblems return a
    // problem for both names, so VERIFY-FULL then rests on the IP address alone.
    const std::string hostName = dest.literalIP ? std::string() : dest.originalHostName;
    const std::string resolvedName = dest.literalIP ? std::string() : dest.resolvedHostName;
    NameProblems out;
    out.host = getCertHostNameProblems(params, peer, "Hostname", hostName);
    out.resolved = getCertHostNameProblems(params, peer, "Resolved", resolvedName);
    out.ip = getCertHostNameProblems(params, peer, "IP Address", state.remoteAddress);
    return out;
}

// The certificate status letters: validity, each source, VERIFY-CA, each name, VERIFY-FULL,
// revocation.
std::string certStatusText(bool valid, const ChainsBySource& chains, bool verifyCA, bool literalIP,
                           const NameProblems& names, bool verifyFull, const certRevStatus& rev) {
    auto poolLetter = [](const CertPool* pool, bool trusted) { return !pool ? "U" : trusted ? "A" : "R"; };
    auto yn = [](bool b) { return b ? "Y" : "N"; };
    // Nine parts of three characters follow the first letter, 1 + 9 * 3 = 28, so each letter keeps
    // its position. A certificate trusted by the system's roots alone, matched by host name alone
    // and with good revocation status gives V,PU,DU,TA,CY,HY,RN,IN,FY,SG.
    std::string status = valid ? "V" : "I";
    status += std::string(",P") + poolLetter(chains.filePool, chains.byFile());
    status += std::string(",D") + poolLetter(chains.dirPool, chains.byDir());
    status += std::string(",T") + (chains.bySystem() ? "A" : "R");
    status += std::string(",C") + yn(verifyCA);
    // For a literal IP the two name letters are U although the lists hold problems, since those
    // only say that no name was given.
    status += std::string(",H") + (literalIP ? "U" : yn(names.host.empty()));
    status += std::string(",R") + (literalIP ? "U" : yn(names.resolved.empty()));
    status += std::string(",I") + yn(names.ip.empty());
    status += std::string(",F") + yn(verifyFull);
    status += std::string(",S") + (rev.bGood ? "G" : rev.bRevoked ? "R" : "U");
    return status;
}

// Why a certificate that the level refuses is refused: what no source accepted, what revoked it,
// and for VERIFY-FULL the names it does not match.
Error verificationFailure(int sslModeLevel, const ChainsBySource& chains, bool statusOkay, const certRevStatus& rev,
                          bool failedFull, const NameProblems& names) {
    std::vector<Error> causes;
    // A source's failure is a cause only if no source accepted. A source that is not configured
    // holds a success and adds nothing.
    if (!chains.any()) {
        if (!chains.fileChains) causes.push_back(chains.fileChains.error());
        if (!chains.dirChains) causes.push_back(chains.dirChains.error());
        if (!chains.systemChains) causes.push_back(chains.systemChains.error());
    }
    if (!statusOkay) causes.insert(causes.end(), rev.errs.begin(), rev.errs.end());
    // The problems of the resolved name are left out because that name does not count for
    // VERIFY-FULL.
    if (failedFull) {
        causes.insert(causes.end(), names.host.begin(), names.host.end());
        causes.insert(causes.end(), names.ip.begin(), names.ip.end());
    }
    // Stays unset when none of the groups above added a cause; the message is then the headline
    // alone.
    std::optional<Error> cause;
    if (!causes.empty()) cause = enumerateErrors(causes);
    return formatError(cause, "TLS certificate verification failed for " + levelName(sslModeLevel));
}

}  // namespace

CertCheckResult checkCert(const CertCheckParams& params, int sslModeLevel, const TlsPeerState& state,
                          const CertDestination& dest) {
    auto leave = traceEnterLeave(params.trace(), "checkCert",
                                 [sslModeLevel, &dest] { return formatText("nSSLModeLevel=%v addrDest=%v", sslModeLevel, dest.text); });
    // Read once, so that the dates and the chains are judged at the same instant however long the
    // check takes.
    const auto now = params.now();
    const CertChain& peers = state.peerCertificates;
    if (params.debug()) logPeer(state, now);

    std::vector<std::string> caFiles;
    if (!params.sslca.empty()) caFiles.push_back(params.sslca);
    auto filePool = createCertPoolFromPEMFiles(caFiles);
    // A CA source that cannot be loaded fails the check at every level, and the status text is
    // empty because nothing has been judged yet.
    if (!filePool) return {std::string(), filePool.error()};
    auto dirPool = createCertPoolFromPEMDirectory(params.sslcapath);
    if (!dirPool) return {std::string(), dirPool.error()};
    const CertPool& systemPool = params.systemRoots ? *params.systemRoots : platformPool();

    std::vector<Error> validityProblems = getValidityProblems(peers, now);
    // The first star opens the Result, the second the optional. The pools stay in locals of this
    // function because `chains` keeps pointers to them.
    const ChainsBySource chains = chainsBySource(*filePool ? &**filePool : nullptr, *dirPool ? &**dirPool : nullptr,
                                                 systemPool, peers, now);
    if (params.debug()) logTrust(validityProblems, chains, caFiles, params.sslcapath);

    certRevStatus rev;
    const bool statusOkay = revocationPasses(params, sslModeLevel, chains, rev);
    const bool verifyCA = validityProblems.empty() && chains.any() && statusOkay;
    if (params.debug()) debugLog(std::string("VERIFY-CA would ") + (verifyCA ? "accept" : "reject") + " this connection");

    const NameProblems names = nameProblems(params, peers.empty() ? nullptr : peers[0].get(), dest, state);
    // A matching name is worth nothing without a trusted certificate. With verifyCA true, an empty
    // host list and two problems for the IP address, the result is accept.
    const bool verifyFull = verifyCA && (names.host.empty() || names.ip.empty());
    if (params.debug()) {
        debugLog(std::string("VERIFY-FULL would ") + (verifyFull ? "accept" : "reject") + " this connection");
    }

    std::string status = certStatusText(validityProblems.empty(), chains, verifyCA, dest.literalIP, names, verifyFull, rev);
    if (params.debug()) debugLog("sCertStatus=" + status);

    // Each level looks at its own verdict only, so at level 5 a name mismatch does not refuse the
    // connection.
    const bool failedCA = sslModeLevel == 5 && !verifyCA;
    const bool failedFull = sslModeLevel == 6 && !verifyFull;
    if (!failedCA && !failedFull) return {status, std::nullopt};
    return {status, verificationFailure(sslModeLevel, chains, statusOkay, rev, failedFull, names)};
}

}  // namespace vellamar::driver
