/*
 * Turns an X.509 certificate into readable text and also hands out single parts of it, such as the
 * subject common name and the CRL and OCSP addresses. formatPeerCertEntry is the widest entry
 * point: it writes one-line summaries and then appends the framed block of formatCert. That block
 * first gathers alternative names and name constraints into string lists, then prints field by
 * field. Decoded OpenSSL structures are copied into strings and released before a function
 * returns. The functions outside the unnamed namespace check for a null certificate; the helpers
 * inside it that take a certificate rely on that check. The OID name table is shared and is only
 * read here.
 */
#include "driver/transport/cert_dump.hpp"

#include "driver/core/startup.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <map>

#include "common/format.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "driver/transport/cert_verify.hpp"

namespace vellamar::driver {

namespace {

constexpr std::string_view kNotAvailable = "not available";
constexpr std::string_view kNotPresent = "not present";
// Starts each line of the framed dump. formatCert also passes it to helpers whose values span
// several lines, so their inner lines stay inside the frame.
constexpr std::string_view kLinePrefix = "  |  ";
constexpr std::string_view kRule = "  ----------------------------------------------";

// The display names are one process-wide table, built at start-up.
const std::map<std::string, std::string, std::less<>>& oidNames() { return driverTables().g_mapOIDs; }

// The null check must come first, because ASN1_TIME_to_tm treats a null time as the current moment
// and would report today's date for a missing field. An unparsable time also gives nullopt.
std::optional<std::tm> asn1TimeToTm(const ASN1_TIME* t) {
    if (!t) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return tm;
}

// Gives an empty text when the time is missing or unreadable. ASN.1 certificate times have whole
// seconds, so the milliseconds are a fixed 000.
std::string formatStampUTC(const ASN1_TIME* t) {
    auto tm = asn1TimeToTm(t);
    if (!tm) return std::string();
    // The tm fields count years from 1900 and months from 0, so tm_year 124 and tm_mon 0 print as
    // 2024-01.
    return formatText("%04d-%02d-%02d.%02d:%02d:%02d.000", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                    tm->tm_min, tm->tm_sec);
}

// "Mon Jan 02 15:04:05 UTC 2006".
std::string formatInstantLong(const ASN1_TIME* t) {
    auto tm = asn1TimeToTm(t);
    if (!tm) return std::string();
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // ASN1_TIME_to_tm leaves the weekday unset; timegm fills it.
    std::tm copy = *tm;
    // timegm reads the fields as UTC; mktime would apply the local time zone and could shift the
    // day and the hour. Its return value is not needed, just the weekday it leaves in the copy.
    timegm(&copy);
    return formatText("%v %v %02d %02d:%02d:%02d UTC %04d", kDays[static_cast<size_t>(copy.tm_wday) % 7],
                    kMonths[static_cast<size_t>(copy.tm_mon) % 12], copy.tm_mday, copy.tm_hour, copy.tm_min,
                    copy.tm_sec, copy.tm_year + 1900);
}

// The span borrows the bytes of `s`, so it must not be used after the owning certificate or
// decoded structure is freed. Null gives an empty span.
std::span<const uint8_t> asn1Bytes(const ASN1_STRING* s) {
    if (!s) return {};
    return {ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s))};
}

// Copies by length rather than up to a terminator, so a zero byte inside the string stays in the
// text. The copy outlives the ASN.1 structure it came from.
std::string asn1Text(const ASN1_STRING* s) {
    auto b = asn1Bytes(s);
    return std::string(b.begin(), b.end());
}

// The byte count selects the address family: 4 for IPv4, 16 for IPv6. Other lengths print as "?"
// followed by the hex digits, so a malformed entry still shows up in the dump.
std::string ipText(std::span<const uint8_t> addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.size() == 4) {
        inet_ntop(AF_INET, addr.data(), buf, sizeof buf);
        return buf;
    }
    if (addr.size() == 16) {
        // An IPv4-mapped address prints in its IPv4 form.
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(addr.begin(), addr.begin() + 12, kMapped)) return ipText(addr.subspan(12));
        inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
        return buf;
    }
    return "?" + hexText(addr);
}

// An address and mask of a name constraint as "address/prefix length".
std::string ipRangeText(std::span<const uint8_t> bytes) {
    // A constraint holds the address and then a mask of equal length: 4+4 bytes for IPv4, 16+16
    // for IPv6.
    if (bytes.size() != 8 && bytes.size() != 32) return "?" + hexText(bytes);
    size_t half = bytes.size() / 2;
    int ones = 0;
    for (size_t i = half; i < bytes.size(); ++i) ones += __builtin_popcount(bytes[i]);
    return ipText(bytes.subspan(0, half)) + "/" + std::to_string(ones);
}

std::string oidDotted(const ASN1_OBJECT* oid) {
    if (!oid) return std::string();
    char buf[256];
    // The last argument 1 asks for digits and dots even when OpenSSL knows a name, which keeps the
    // result usable as a key for lookupOIDName. The return value is the full text length without
    // the terminator, even if the buffer was too small.
    int n = OBJ_obj2txt(buf, sizeof buf, oid, 1);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    // Reached when n is 256 or more. The second call needs room for n characters plus the
    // terminator, so 256 takes a buffer of 257, and the resize then drops the terminator.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    OBJ_obj2txt(big.data(), n + 1, oid, 1);
    big.resize(static_cast<size_t>(n));
    return big;
}

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// Alternative names sorted by kind, each list in certificate order. The strings are copies and do
// not depend on the certificate.
struct SanLists {
    std::vector<std::string> dns, email, ip, uri;
};

SanLists readSANs(const X509* cert) {
    SanLists out;
    // The decoded list is a new object that the caller owns, hence the freeing pointer. An absent
    // extension and one that cannot be decoded both come back as null and lead to empty lists.
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        switch (gn->type) {
            case GEN_DNS: out.dns.push_back(asn1Text(gn->d.dNSName)); break;
            case GEN_EMAIL: out.email.push_back(asn1Text(gn->d.rfc822Name)); break;
            case GEN_IPADD: out.ip.push_back(ipText(asn1Bytes(gn->d.iPAddress))); break;
            case GEN_URI: out.uri.push_back(asn1Text(gn->d.uniformResourceIdentifier)); break;
            // Other kinds, such as directory names, are left out here; their raw bytes still
            // appear in the dump from formatExtensions.
            default: break;
        }
    }
    return out;
}

std::vector<std::string> policyIdentifiers(const X509* cert) {
    std::vector<std::string> out;
    auto* policies = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr));
    if (!policies) return out;
    // oidDotted copies the text, so the policies can be freed right after the loop.
    for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) out.push_back(oidDotted(sk_POLICYINFO_value(policies, i)->policyid));
    CERTIFICATEPOLICIES_free(policies);
    return out;
}

// Name constraints split by kind and by whether the subtree permits or excludes. The critical flag
// belongs to the extension as a whole, although its name mentions DNS.
struct Constraints {
    bool permittedDNSCritical = false;
    std::vector<std::string> permittedDNS, excludedDNS, permittedIP, excludedIP, permittedEmail, excludedEmail,
        permittedURI, excludedURI;
};

void readSubtrees(STACK_OF(GENERAL_SUBTREE)* trees, std::vector<std::string>& dns, std::vector<std::string>& ip,
                  std::vector<std::string>& email, std::vector<std::string>& uri) {
    // A null `trees` is fine: the stack count of null is -1, so the loop body does not run. That
    // happens when an extension has only permitted or only excluded subtrees.
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(trees); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(trees, i)->base;
        switch (gn->type) {
            case GEN_DNS: dns.push_back(asn1Text(gn->d.dNSName)); break;
            // Here the address bytes include a mask, unlike in readSANs, so they need ipRangeText
            // instead of ipText.
            case GEN_IPADD: ip.push_back(ipRangeText(asn1Bytes(gn->d.iPAddress))); break;
            case GEN_EMAIL: email.push_back(asn1Text(gn->d.rfc822Name)); break;
            case GEN_URI: uri.push_back(asn1Text(gn->d.uniformResourceIdentifier)); break;
            default: break;
        }
    }
}

Constraints readConstraints(const X509* cert) {
    Constraints c;
    int crit = 0;
    auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr));
    if (!nc) return c;
    // OpenSSL sets crit to 1 for critical and 0 for not critical, and to negative values when
    // there is no single extension to decode. Comparing with 1 keeps the negative values from
    // counting as true.
    c.permittedDNSCritical = crit == 1;
    readSubtrees(nc->permittedSubtrees, c.permittedDNS, c.permittedIP, c.permittedEmail, c.permittedURI);
    readSubtrees(nc->excludedSubtrees, c.excludedDNS, c.excludedIP, c.excludedEmail, c.excludedURI);
    NAME_CONSTRAINTS_free(nc);
    return c;
}

std::string publicKeyAlgorithmName(const EVP_PKEY* key) {
    if (!key) return "unknown";
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: return "RSA";
        case EVP_PKEY_DSA: return "DSA";
        case EVP_PKEY_EC: return "ECDSA";
        case EVP_PKEY_ED25519: return "Ed25519";
        default: break;
    }
    // Key types outside the list above take the name that the library reports.
    const char* name = EVP_PKEY_get0_type_name(key);
    return name ? name : "unknown";
}

// Returns the named key number in decimal, or an empty text when the key does not have it. Both
// the number and its decimal string are allocated for this call and must be released here, the
// string with OPENSSL_free.
std::string bnParamDecimal(const EVP_PKEY* key, const char* param) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &bn) != 1 || !bn) return std::string();
    char* dec = BN_bn2dec(bn);
    std::string out = dec ? dec : "";
    OPENSSL_free(dec);
    BN_free(bn);
    return out;
}

// `prefix` goes in front of the inner lines of the RSA form. The first line has none because the
// caller places it behind a label; EC and other keys fit on one line.
std::string formatPublicKey(const EVP_PKEY* key, std::string_view prefix) {
    if (!key) return std::string(kNotAvailable);
    int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: {
            // Rounds up to whole bytes: a 2047-bit modulus gives (2047 + 7) / 8 = 256 bytes, shown
            // as 2048 bits.
            int size = (bits + 7) / 8 * 8;
            std::string out = "[\n";
            out += formatText("%v  size: %v bits\n", prefix, size);
            out += formatText("%v  modulus: %v\n", prefix, bnParamDecimal(key, OSSL_PKEY_PARAM_RSA_N));
            out += formatText("%v  public exponent: %v\n", prefix, bnParamDecimal(key, OSSL_PKEY_PARAM_RSA_E));
            out += prefix;
            out += "]";
            return out;
        }
        case EVP_PKEY_EC: {
            // If the key has no readable group name, `len` stays 0 and the curve prints as empty.
            char curve[80] = {};
            size_t len = 0;
            EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len);
            return formatText("ECDSA curve %v, %v bits", std::string_view(curve, len), bits);
        }
        default: return formatText("%v, %v bits", publicKeyAlgorithmName(key), bits);
    }
}

// Maps the signature identifier to a short display name. Identifiers outside the list fall back to
// OpenSSL's long name.
std::string signatureAlgorithmName(const X509* cert) {
    int nid = X509_get_signature_nid(cert);
    switch (nid) {
        case NID_md2WithRSAEncryption: return "MD2-RSA";
        case NID_md5WithRSAEncryption: return "MD5-RSA";
        case NID_sha1WithRSAEncryption: return "SHA1-RSA";
        case NID_sha256WithRSAEncryption: return "SHA256-RSA";
        case NID_sha384WithRSAEncryption: return "SHA384-RSA";
        case NID_sha512WithRSAEncryption: return "SHA512-RSA";
        case NID_rsassaPss: return "RSASSA-PSS";
        case NID_dsaWithSHA1: return "DSA-SHA1";
        case NID_dsa_with_SHA256: return "DSA-SHA256";
        case NID_ecdsa_with_SHA1: return "ECDSA-SHA1";
        case NID_ecdsa_with_SHA256: return "ECDSA-SHA256";
        case NID_ecdsa_with_SHA384: return "ECDSA-SHA384";
        case NID_ecdsa_with_SHA512: return "ECDSA-SHA512";
        case NID_ED25519: return "Ed25519";
        default: break;
    }
    const char* name = OBJ_nid2ln(nid);
    return name ? name : "unknown";
}

std::string formatBasicConstraints(const X509* cert, std::string_view prefix) {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    if (!bc) return std::string(kNotPresent);
    // -1 stands for "no path length given". The separate zero flag marks an explicit limit of 0,
    // which allows no further intermediate CA below this one.
    long maxPathLen = -1;
    bool zero = false;
    if (bc->pathlen) {
        maxPathLen = ASN1_INTEGER_get(bc->pathlen);
        zero = maxPathLen == 0;
    }
    std::string out = "[\n";
    out += formatText("%v  IsCA: %v\n", prefix, bc->ca != 0);
    out += formatText("%v  MaxPathLen: %v\n", prefix, maxPathLen);
    out += formatText("%v  MaxPathLenZero: %v\n", prefix, zero);
    out += prefix;
    out += "]";
    BASIC_CONSTRAINTS_free(bc);
    return out;
}

std::string formatKeyId(const ASN1_OCTET_STRING* id) {
    if (!id) return std::string(kNotPresent);
    return hexText(asn1Bytes(id));
}

// Goes through a big number because a serial can be longer than any built-in integer. The bytes
// come out in big-endian order without leading zeros, so a serial of 0 yields no bytes.
std::string formatSerial(const X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!bn) return std::string();
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return hexText(bytes);
}

}  // namespace

std::string subjectCommonName(const X509* cert) {
    if (!cert) return std::string();
    const X509_NAME* name = X509_get_subject_name(cert);
    int last = -1;
    // Each search starts after the index passed in, so -1 begins at the first entry. A negative
    // result ends the loop and leaves `last` at the final match.
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i))
        last = i;
    if (last < 0) return std::string();
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
    unsigned char* utf8 = nullptr;
    // The name may be stored in another encoding, such as a two-byte one, so it is converted to
    // UTF-8. A negative length means failure with no buffer to free; otherwise the buffer belongs
    // to this function.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return std::string();
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

std::vector<std::string> crlDistributionPoints(const X509* cert) {
    std::vector<std::string> out;
    if (!cert) return out;
    auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    if (!points) return out;
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
        // The name field is a union: type 0 holds a list of full names, the other type a name
        // relative to the issuer. Reading `fullname` without this test would misread the relative
        // form.
        if (!dp->distpoint || dp->distpoint->type != 0) continue;
        const GENERAL_NAMES* names = dp->distpoint->name.fullname;
        for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
            if (gn->type == GEN_URI) out.push_back(asn1Text(gn->d.uniformResourceIdentifier));
        }
    }
    CRL_DIST_POINTS_free(points);
    return out;
}

std::vector<std::string> ocspResponderURLs(const X509* cert) {
    std::vector<std::string> out;
    if (!cert) return out;
    // Without responder addresses the list is null, its count is -1 and the loop is skipped.
    // X509_email_free releases the stack and its strings, so they are copied first.
    STACK_OF(OPENSSL_STRING)* list = X509_get1_ocsp(const_cast<X509*>(cert));
    for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i) out.emplace_back(sk_OPENSSL_STRING_value(list, i));
    X509_email_free(list);
    return out;
}

// The shared pointer now owns the caller's reference and drops it through X509_free when the last
// copy goes. The caller must not free that reference itself.
CertPtr adoptCert(X509* cert) {
    return cert ? CertPtr(cert, X509_free) : CertPtr();
}

CertPtr shareCert(X509* cert) {
    if (!cert) return {};
    // The extra reference is the one adoptCert takes over, so the caller's own stays valid and
    // must still be released by its owner. Without it the certificate would be freed once too
    // often.
    X509_up_ref(cert);
    return adoptCert(cert);
}

// The table's transparent comparison allows the search without building a string. The result
// points into the shared table and is null for an unknown identifier, so callers must test it and
// must not free it.
const std::string* lookupOIDName(std::string_view dotted) {
    const auto& names = oidNames();
    auto it = names.find(dotted);
    return it == names.end() ? nullptr : &it->second;
}


std::string formatDateRange(const X509* cert) {
    if (!cert) return std::string(kNotAvailable);
    return formatStampUTC(X509_get0_notBefore(cert)) + " to " + formatStampUTC(X509_get0_notAfter(cert));
}

// A Status tests true on success, so `problem` carries an error just when the test below fails.
// error() may be read in that case alone.
std::string formatValidity(const X509* cert, std::chrono::system_clock::time_point now) {
    if (!cert) return "validity is not available";
    Status problem = checkValidity(cert, now);
    if (problem) return "is valid";
    return "is invalid due to " + problem.error().text();
}

std::string formatCertPurpose(const X509* cert) {
    if (!cert) return std::string(kNotAvailable);
    static constexpr std::array<std::pair<uint32_t, std::string_view>, 9> kBits = {{
        {KU_DIGITAL_SIGNATURE, "DigitalSignature(0)"},
        {KU_NON_REPUDIATION, "ContentCommitment(1)"},
        {KU_KEY_ENCIPHERMENT, "KeyEncipherment(2)"},
        {KU_DATA_ENCIPHERMENT, "DataEncipherment(3)"},
        {KU_KEY_AGREEMENT, "KeyAgreement(4)"},
        {KU_KEY_CERT_SIGN, "CertSign(5)"},
        {KU_CRL_SIGN, "CRLSign(6)"},
        {KU_ENCIPHER_ONLY, "EncipherOnly(7)"},
        {KU_DECIPHER_ONLY, "DecipherOnly(8)"},
    }};
    // Without the extension the library reports every bit set; only a present extension counts.
    if (X509_get_ext_by_NID(cert, NID_key_usage, -1) < 0) return std::string(kNotPresent);
    // The bits are tested in table order, so the output follows the bit numbers. A usage with bits
    // 0 and 2 set gives "DigitalSignature(0), KeyEncipherment(2)".
    uint32_t usage = X509_get_key_usage(const_cast<X509*>(cert));
    std::string out;
    for (const auto& [bit, name] : kBits) {
        if (!(usage & bit)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out.empty() ? std::string(kNotPresent) : out;
}

// Writes the name in RFC 2253 form, which puts the last entry first: O=Example followed by CN=db
// prints as "CN=db,O=Example".
std::string formatDN(const X509_NAME* name) {
    if (!name) return std::string(kNotAvailable);
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return std::string();
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // The memory belongs to the BIO and has no terminator, so it is copied by length before
    // BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data ? data : "", data ? static_cast<size_t>(len) : 0);
    BIO_free(bio);
    return out;
}

std::string formatDN(const X509* cert) {
    if (!cert) return std::string(kNotAvailable);
    return formatDN(X509_get_subject_name(cert));
}

// A certificate without a common name gives an empty text here; "not available" is kept for a
// missing certificate.
std::string formatCN(const X509* cert) {
    if (!cert) return std::string(kNotAvailable);
    return subjectCommonName(cert);
}

std::vector<std::string> extractSANsFromCert(const X509* cert) {
    if (!cert) return {};
    SanLists sans = readSANs(cert);
    // The DNS list is moved out and becomes the result; the IP texts follow it. E-mail addresses
    // and URIs are not returned.
    std::vector<std::string> out = std::move(sans.dns);
    out.insert(out.end(), sans.ip.begin(), sans.ip.end());
    return out;
}

std::string formatSANs(const X509* cert) {
    if (!cert) return std::string(kNotAvailable);
    auto sans = extractSANsFromCert(cert);
    if (sans.empty()) return std::string(kNotPresent);
    std::string out;
    for (size_t i = 0; i < sans.size(); ++i) {
        if (i) out += ", ";
        out += sans[i];
    }
    return out;
}

std::string formatOID(const ASN1_OBJECT* oid) {
    std::string dotted = oidDotted(oid);
    if (const std::string* name = lookupOIDName(dotted)) return *name + " " + dotted;
    return dotted;
}

// The opening bracket has no prefix because it follows a label on a line already started. Items
// are indented two columns beyond the prefix, and the closing bracket lines up with it. There is
// no line break after that bracket; the caller adds it.
std::string formatIndentedList(std::string_view prefix, const std::vector<std::string>& items) {
    if (items.empty()) return std::string(kNotPresent);
    std::string out = "[\n";
    for (const auto& item : items) {
        out += prefix;
        out += "  ";
        out += item;
        out += '\n';
    }
    out += prefix;
    out += "]";
    return out;
}

std::string formatExtensions(std::string_view prefix, const X509* cert) {
    if (!cert) return std::string(kNotAvailable);
    // The stack and its entries still belong to the certificate, so nothing is freed here.
    const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(cert);
    if (!exts) return std::string(kNotPresent);
    std::string out = "[\n";
    std::string valuePrefix = std::string(prefix) + "    ";
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        bool critical = X509_EXTENSION_get_critical(ext) == 1;
        out += prefix;
        out += "  ";
        out += formatOID(X509_EXTENSION_get_object(ext));
        if (critical) out += " Critical";
        // A critical extension that the verifier does not understand makes it refuse the chain.
        if (critical && !X509_supported_extension(ext)) out += " Unhandled";
        out += " [\n";
        out += valuePrefix;
        // Values are dumped as raw DER, not decoded, so extensions that this file cannot interpret
        // are shown too. The deeper prefix keeps them inside the inner brackets.
        out += formatByteSliceAsHexDump(asn1Bytes(X509_EXTENSION_get_data(ext)), valuePrefix, kNotPresent);
        out += '\n';
        out += prefix;
        out += "  ]\n";
    }
    out += prefix;
    out += "]";
    return out;
}

std::string formatCert(const X509* cert) {
    if (!cert) return std::string(kNotAvailable);
    const std::string_view p = kLinePrefix;
    std::string out(kRule);
    out += '\n';
    // Adds the frame prefix once, before the first line of `text`. Values with several lines must
    // bring the prefix for their later lines, which is why the list and block helpers receive `p`.
    auto line = [&](std::string text) {
        out += p;
        out += text;
        out += '\n';
    };
    // The key is borrowed from the certificate. It is null when the key cannot be decoded, and the
    // two key lines then read "unknown" and "not available".
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    SanLists sans = readSANs(cert);
    Constraints nc = readConstraints(cert);

    // The encoded version counts from 0, so a stored 2 prints as V3.
    line(formatText("Version: V%v", X509_get_version(cert) + 1));
    line(formatText("Subject: %v", formatDN(cert)));
    line(formatText("PublicKeyAlgorithm: %v", publicKeyAlgorithmName(key)));
    line(formatText("PublicKey: %v", formatPublicKey(key, p)));
    line("Validity: [");
    line(formatText("  From: %v", formatInstantLong(X509_get0_notBefore(cert))));
    line(formatText("  To:   %v", formatInstantLong(X509_get0_notAfter(cert))));
    line("]");
    line(formatText("Issuer: %v", formatDN(X509_get_issuer_name(cert))));
    line(formatText("SerialNumber: %v", formatSerial(cert)));
    // The cast is needed because this getter takes a non-const certificate: OpenSSL may parse the
    // extensions and cache them inside the object on first use.
    line(formatText("SubjectKeyId:   %v", formatKeyId(X509_get0_subject_key_id(const_cast<X509*>(cert)))));
    line(formatText("AuthorityKeyId: %v", formatKeyId(X509_get0_authority_key_id(const_cast<X509*>(cert)))));
    line(formatText("BasicConstraints: %v", formatBasicConstraints(cert, p)));
    line(formatText("DNSNames: %v", formatIndentedList(p, sans.dns)));
    line(formatText("EmailAddresses: %v", formatIndentedList(p, sans.email)));
    line(formatText("IPAddresses: %v", formatIndentedList(p, sans.ip)));
    line(formatText("URIs: %v", formatIndentedList(p, sans.uri)));
    line(formatText("OCSPServer: %v", formatIndentedList(p, ocspResponderURLs(cert))));
    line(formatText("CRLDistributionPoints: %v", formatIndentedList(p, crlDistributionPoints(cert))));
    line(formatText("PolicyIdentifiers: %v", formatIndentedList(p, policyIdentifiers(cert))));
    line(formatText("PermittedDNSDomainsCritical: %v", nc.permittedDNSCritical));
    line(formatText("PermittedDNSDomains: %v", formatIndentedList(p, nc.permittedDNS)));
    line(formatText("ExcludedDNSDomains: %v", formatIndentedList(p, nc.excludedDNS)));
    line(formatText("PermittedIPRanges: %v", formatIndentedList(p, nc.permittedIP)));
    line(formatText("ExcludedIPRanges: %v", formatIndentedList(p, nc.excludedIP)));
    line(formatText("PermittedEmailAddresses: %v", formatIndentedList(p, nc.permittedEmail)));
    line(formatText("ExcludedEmailAddresses: %v", formatIndentedList(p, nc.excludedEmail)));
    line(formatText("PermittedURIDomains: %v", formatIndentedList(p, nc.permittedURI)));
    line(formatText("ExcludedURIDomains: %v", formatIndentedList(p, nc.excludedURI)));
    line(formatText("Extensions: %v", formatExtensions(p, cert)));
    line(formatText("SignatureAlgorithm: %v", signatureAlgorithmName(cert)));
    line("Signature: [");
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    std::string sigPrefix = std::string(p) + "  ";
    std::optional<std::span<const uint8_t>> sigBytes;
    // An absent or empty signature leaves the optional unset, which tells the dump function that
    // there is no value, as opposed to an empty span.
    if (sig && ASN1_STRING_length(sig) > 0) sigBytes = asn1Bytes(sig);
    line("  " + formatByteSliceAsHexDump(sigBytes, sigPrefix, kNotPresent));
    line("]");
    out += kRule;
    return out;
}

std::string formatPeerCertEntry(size_t index, size_t count, const X509* cert,
                                std::chrono::system_clock::time_point now) {
    // The index counts from 0 but is shown from 1, so index 0 of 3 reads "1 of 3". In a TLS chain
    // that first entry is the peer's own certificate.
    std::string out = formatText("state.PeerCertificates %v of %v", index + 1, count);
    if (index == 0) out += " which is the peer certificate";
    out += "\n  Certificate date range is " + formatDateRange(cert);
    out += "\n  Certificate " + formatValidity(cert, now);
    out += "\n  Certificate purpose is " + formatCertPurpose(cert);
    out += "\n  Subject Distinguished Name (DN) is " + formatDN(cert);
    out += "\n  Subject Common Name (CN) is " + formatCN(cert);
    out += "\n  Subject Alternative Names (SANs) are " + formatSANs(cert);
    // Comes last because it spans many lines. With a null certificate it adds just "not
    // available", as the lines above also have their own texts for that case.
    out += "\n" + formatCert(cert);
    return out;
}

}  // namespace vellamar::driver
