/*
 * Turns the constant lists below into the lookup tables and compiled patterns of one DriverTables
 * object. The constructor's initialiser list compiles the fixed patterns, then its body fills the
 * containers, where later steps read what earlier ones stored: suites give the versions, and
 * versions give the name lookup. Callers reach the object through driverTables(), which builds it
 * on the first call and hands out a const reference from then on. Pointers and views taken from
 * the tables therefore stay valid until the process ends.
 */
#include "driver/core/startup.hpp"

#include <algorithm>
#include <utility>

namespace vellamar::driver {
namespace {

// Two steps are needed because # does not expand its argument: VM_STR(__GNUC__) first becomes
// VM_STR2(12) and then "12", while VM_STR2 alone would give "__GNUC__".
#define VM_STR2(x) #x
#define VM_STR(x) VM_STR2(x)
#if defined(__clang__)
// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// g++.
constexpr std::string_view kCompilerVersion =
    "clang++ " VM_STR(__clang_major__) "." VM_STR(__clang_minor__) "." VM_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr std::string_view kCompilerVersion = "g++ " VM_STR(__GNUC__) "." VM_STR(__GNUC_MINOR__) "." VM_STR(__GNUC_PATCHLEVEL__);
#else
constexpr std::string_view kCompilerVersion = "c++";
#endif

// Keep the names in capitals, since the lookup compares them exactly, and keep the array size
// equal to their number. A size that is too large compiles and leaves empty names at the end,
// whose patterns would match at the start of any word; one that is too small does not compile.
constexpr std::array<std::string_view, 38> kScalarFunctions = {
    "ATAN2",   "CHAR",     "CONCAT",  "CONVERT", "COT",    "CURDATE",   "CURTIME",      "DAYOFMONTH",
    "DIFFERENCE", "HOUR",  "IFNULL",  "INSERT",  "LCASE",  "LEFT",      "LENGTH",       "LOCATE",
    "LOG",     "LOG10",    "LTRIM",   "MINUTE",  "MOD",    "MONTH",     "NOW",          "PI",
    "RAND",    "REPEAT",   "REPLACE", "RIGHT",   "RTRIM",  "SECOND",    "SPACE",        "SUBSTRING",
    "TIMESTAMPADD", "TIMESTAMPDIFF", "TRUNCATE", "UCASE", "WEEK", "YEAR"};

// The size and capitals rules of kScalarFunctions hold here too. Order does not decide a match:
// "_" is a word character, so the pattern for VELLAMAR_AUTOCOMMIT finds no boundary in
// VELLAMAR_AUTOCOMMIT_OFF, whichever of them is listed first.
constexpr std::array<std::string_view, 54> kEscapeFunctions = {
    "VELLAMAR_AGKR",
    "VELLAMAR_AMP_COUNT",
    "VELLAMAR_AUTOCOMMIT_OFF",
    "VELLAMAR_AUTOCOMMIT_ON",
    "VELLAMAR_AUTOCOMMIT",
    "VELLAMAR_BYPASS_TX_COMMANDS",
    "VELLAMAR_CLOBTRANSLATE",
    "VELLAMAR_COMMIT",
    "VELLAMAR_DATABASE_VERSION",
    "VELLAMAR_DRIVER_VERSION",
    "VELLAMAR_ERROR_QUERY_COUNT",
    "VELLAMAR_ERROR_QUERY_INTERVAL",
    "VELLAMAR_ERROR_TABLE_1_SUFFIX",
    "VELLAMAR_ERROR_TABLE_2_SUFFIX",
    "VELLAMAR_ERROR_TABLE_DATABASE",
    "VELLAMAR_FAILFAST",
    "VELLAMAR_FAKE_RESULT_SETS_OFF",
    "VELLAMAR_FAKE_RESULT_SETS",
    "VELLAMAR_FIELD_QUOTE",
    "VELLAMAR_FIELD_SEP",
    "VELLAMAR_GET_ERRORS",
    "VELLAMAR_GET_WARNINGS",
    "VELLAMAR_GETLOGLEVEL",
    "VELLAMAR_LIB_RUNTIME",
    "VELLAMAR_GOVERN_OFF",
    "VELLAMAR_GOVERN_ON",
    "VELLAMAR_LOBSELECT",
    "VELLAMAR_LOGON_SEQUENCE_NUMBER",
    "VELLAMAR_MANAGE_ERROR_TABLES_OFF",
    "VELLAMAR_MANAGE_ERROR_TABLES_ON",
    "VELLAMAR_NATIVESQL",
    "VELLAMAR_PARAMETER",
    "VELLAMAR_POSIXLT_OFF",
    "VELLAMAR_POSIXLT_ON",
    "VELLAMAR_PROGRAM_NAME",
    "VELLAMAR_PROVIDE",
    "VELLAMAR_READ_CSV",
    "VELLAMAR_REQUEST_TIMEOUT",
    "VELLAMAR_REQUIRE_RUSHOUTPUT",
    "VELLAMAR_REQUIRE_RUSHFILL",
    "VELLAMAR_ROLLBACK",
    "VELLAMAR_ROWS_HANDLE",
    "VELLAMAR_RPO",
    "VELLAMAR_SEND_RUN_STARTUP_PARCEL",
    "VELLAMAR_SESSION_NUMBER",
    "VELLAMAR_SESSIONS",
    "VELLAMAR_SET_FILE_EXPORTER",
    "VELLAMAR_SOCKET_INFO",
    "VELLAMAR_TRY_RUSHOUTPUT",
    "VELLAMAR_TRY_RUSHFILL",
    "VELLAMAR_UNTRUSTED",
    "VELLAMAR_VALUES_OFF",
    "VELLAMAR_VALUES_ON",
    "VELLAMAR_WRITE_CSV",
};

// Protocol version numbers as TLS itself writes them; TLS 1.x has the minor byte x + 1, so 1.2 is
// 0x0303.
constexpr uint16_t kTLS10 = 0x0301, kTLS11 = 0x0302, kTLS12 = 0x0303, kTLS13 = 0x0304;
// The suites below hold spans into these three arrays, and copies of a suite share them, so the
// arrays must keep static storage.
constexpr std::array<uint16_t, 1> kOnly13 = {kTLS13};
constexpr std::array<uint16_t, 1> kOnly12 = {kTLS12};
constexpr std::array<uint16_t, 3> kUpTo12 = {kTLS10, kTLS11, kTLS12};

// The TLS library's suites with their IANA numbers: the secure list, then the insecure one.
constexpr CipherSuite kCipherSuites[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f, true, kUpTo12},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, true, kUpTo12},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c, true, kOnly12},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d, true, kOnly12},
    {"TLS_AES_128_GCM_SHA256", 0x1301, true, kOnly13},
    {"TLS_AES_256_GCM_SHA384", 0x1302, true, kOnly13},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, true, kOnly13},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009, true, kUpTo12},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a, true, kUpTo12},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013, true, kUpTo12},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014, true, kUpTo12},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b, true, kOnly12},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c, true, kOnly12},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f, true, kOnly12},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030, true, kOnly12},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8, true, kOnly12},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9, true, kOnly12},
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, false, kUpTo12},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a, false, kUpTo12},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003c, false, kOnly12},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xc007, false, kUpTo12},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xc011, false, kUpTo12},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012, false, kUpTo12},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xc023, false, kOnly12},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xc027, false, kOnly12},
};

constexpr std::pair<std::string_view, std::string_view> kOIDs[] = {
    {"1.3.6.1.4.1.11129.2.4.2", "CertificateExtension-SignedCertificateTimestampList"},
    {"1.3.6.1.4.1.11129.2.4.5", "OCSPExtension-SignedCertificateTimestampList"},
    {"1.3.6.1.5.5.7.1.1", "PKIX-AuthInfoAccess"},
    {"1.3.6.1.5.5.7.1.11", "PKIX-SubjectInfoAccess"},
    {"1.3.6.1.5.5.7.3.1", "KeyPurpose-ServerAuth"},
    {"1.3.6.1.5.5.7.3.2", "KeyPurpose-ClientAuth"},
    {"1.3.6.1.5.5.7.3.3", "KeyPurpose-CodeSigning"},
    {"1.3.6.1.5.5.7.3.4", "KeyPurpose-EmailProtection"},
    {"1.3.6.1.5.5.7.3.5", "KeyPurpose-IPsecEndSystem"},
    {"1.3.6.1.5.5.7.3.6", "KeyPurpose-IPsecTunnel"},
    {"1.3.6.1.5.5.7.3.7", "KeyPurpose-IPsecUser"},
    {"1.3.6.1.5.5.7.3.8", "KeyPurpose-TimeStamping"},
    {"1.3.6.1.5.5.7.3.9", "KeyPurpose-OCSPSigning"},
    {"1.3.6.1.5.5.7.48.1", "AccessDescriptor-OCSP"},
    {"1.3.6.1.5.5.7.48.1.1", "AccessDescriptor-OCSPBasicResponse"},
    {"1.3.6.1.5.5.7.48.1.2", "AccessDescriptor-OCSPNonceExt"},
    {"1.3.6.1.5.5.7.48.1.5", "AccessDescriptor-OCSPNoCheck"},
    {"1.3.6.1.5.5.7.48.2", "AccessDescriptor-CAIssuers"},
    {"1.3.6.1.5.5.7.48.3", "AccessDescriptor-TimeStamping"},
    {"1.3.6.1.5.5.7.48.5", "AccessDescriptor-CARepository"},
    {"2.5.4.3", "X500-CommonName"},
    {"2.5.4.4", "X500-Surname"},
    {"2.5.4.5", "X500-SerialNumber"},
    {"2.5.4.6", "X500-CountryName"},
    {"2.5.4.7", "X500-LocalityName"},
    {"2.5.4.8", "X500-StateName"},
    {"2.5.4.9", "X500-StreetAddress"},
    {"2.5.4.10", "X500-OrganizationName"},
    {"2.5.4.11", "X500-OrganizationalUnitName"},
    {"2.5.4.12", "X500-Title"},
    {"2.5.4.42", "X500-GivenName"},
    {"2.5.4.43", "X500-Initials"},
    {"2.5.4.44", "X500-GenerationQualifier"},
    {"2.5.4.46", "X500-DNQualifier"},
    {"2.5.29.9", "CertificateExtension-SubjectDirectoryAttributes"},
    {"2.5.29.14", "CertificateExtension-SubjectKeyID"},
    {"2.5.29.15", "CertificateExtension-KeyUsage"},
    {"2.5.29.16", "CertificateExtension-PrivateKeyUsage"},
    {"2.5.29.17", "CertificateExtension-SubjectAlternativeName"},
    {"2.5.29.18", "CertificateExtension-IssuerAlternativeName"},
    {"2.5.29.19", "CertificateExtension-BasicConstraints"},
    {"2.5.29.20", "CertificateExtension-CRLNumber"},
    {"2.5.29.21", "CertificateExtension-ReasonCode"},
    {"2.5.29.23", "CertificateExtension-HoldInstructionCode"},
    {"2.5.29.24", "CertificateExtension-InvalidityDate"},
    {"2.5.29.27", "CertificateExtension-DeltaCRLIndicator"},
    {"2.5.29.28", "CertificateExtension-IssuingDistributionPoint"},
    {"2.5.29.29", "CertificateExtension-CertificateIssuer"},
    {"2.5.29.30", "CertificateExtension-NameConstraints"},
    {"2.5.29.31", "CertificateExtension-CRLDistributionPoints"},
    {"2.5.29.32", "CertificateExtension-CertificatePolicies"},
    {"2.5.29.32.0", "CertificateExtension-AnyCertificatePolicy"},
    {"2.5.29.33", "CertificateExtension-PolicyMappings"},
    {"2.5.29.35", "CertificateExtension-AuthorityKeyID"},
    {"2.5.29.36", "CertificateExtension-PolicyConstraints"},
    {"2.5.29.37", "CertificateExtension-ExtendedKeyUsage"},
    {"2.5.29.37.0", "CertificateExtension-AnyExtendedKeyUsage"},
    {"2.5.29.46", "CertificateExtension-FreshestCRL"},
    {"2.5.29.54", "CertificateExtension-InhibitAnyPolicy"},
};

// A linear search with an exact comparison: "CHAR" is found but "char" gives null, although the
// pattern behind the name ignores case. The caller must therefore put the name in capitals first.
// The returned pattern still belongs to the tables.
const re2::RE2* findNamed(const std::vector<NamedPattern>& list, std::string_view name) {
    for (const auto& p : list)
        if (p.name == name) return p.re;
    return nullptr;
}

}  // namespace

// Members are built in declaration order, which is the order the tables depend on one another.
DriverTables::DriverTables()
    : regexNonAlphaNumeric(R"([\W])"),
      regexBackslashAsterisk(R"(\\\*)"),
      G_sLibRuntime(std::string(kCompilerVersion) + " " + std::string(G_sLibPlatform)),
      regexRushFillInsertValuesStatement(
          R"((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)"),
      regexErrorCode(R"(\[Error (\d+)\])"),
      reD(R"((?i)^\{d\s+)"),
      reT(R"((?i)^\{t\s+)"),
      reTS(R"((?i)^\{ts\s+)"),
      reFN(R"((?i)^\{fn\s+)"),
      reOJ(R"((?i)^\{oj\s+)"),
      reCALL(R"((?i)^\{call\s+)"),
      reESCAPE(R"((?i)^\{escape\s+)"),
      regexHttpHeader(R"(^HTTP/[0-9.]+ ([0-9]+) (.*)$)"),
      reNonDigits(R"(\D+)"),
      reWhiteSpace(R"(\s+)") {
    // A name must end at a word boundary, so that a longer name that merely begins with a known
    // one (CHAR_LENGTH, VELLAMAR_FAKE_RESULT_SETS_ON) is left alone.
    auto build = [this](std::span<const std::string_view> names, std::vector<NamedPattern>& out) {
        // One allocation is enough for out, because each name adds one entry.
        out.reserve(names.size());
        for (std::string_view name : names) {
            // The patterns are held through unique_ptr, so when m_owned grows only the pointers
            // move and the raw pointers stored in the lists stay good. The trailing \s* also takes
            // the blanks after the name, so the match ends where the next text begins.
            m_owned.push_back(std::make_unique<re2::RE2>("(?i)^" + std::string(name) + R"(\b\s*)"));
            // The name is only a view; it stays valid because it refers to a string literal.
            out.push_back({name, m_owned.back().get()});
        }
    };
    // Both calls append to m_owned, which ends up owning 92 patterns, while each list refers only
    // to its own.
    build(kScalarFunctions, scalarFunctionPatterns);
    build(kEscapeFunctions, escapeFunctionPatterns);

    // Copying in table order keeps the secure suites ahead of the insecure ones.
    for (const CipherSuite& c : kCipherSuites) g_aCiphers.push_back(c);
    // Gathers each version once, in the order met: the first suite brings 0x0301, 0x0302 and
    // 0x0303, and the first TLS 1.3 suite adds 0x0304. A suite with a new version needs no change
    // here, but it does need a name in the map below.
    for (const CipherSuite& c : g_aCiphers)
        for (uint16_t v : c.versions)
            if (std::find(g_auTLSVersions.begin(), g_auTLSVersions.end(), v) == g_auTLSVersions.end())
                g_auTLSVersions.push_back(v);
    // The string key is a copy, and the map's transparent comparison lets callers look it up by
    // string_view.
    for (const CipherSuite& c : g_aCiphers) g_mapCipherNameToID.emplace(std::string(c.name), c.id);
    // SSLv3 has a name here although no suite lists 0x0300, so its number can be shown as text.
    g_mapTLSVersionIDToName = {
        {0x0300, "SSLv3"}, {kTLS10, "TLSv1.0"}, {kTLS11, "TLSv1.1"}, {kTLS12, "TLSv1.2"}, {kTLS13, "TLSv1.3"}};
    // Runs after both containers it reads are filled. Since it walks the versions in use,
    // "TLSv1.2" leads to 0x0303 while "SSLv3" gets no entry, and a version without a name is
    // skipped.
    for (uint16_t v : g_auTLSVersions) {
        auto it = g_mapTLSVersionIDToName.find(v);
        if (it != g_mapTLSVersionIDToName.end()) g_mapTLSVersionNameToID.emplace(it->second, v);
    }
    for (const auto& [oid, name] : kOIDs) g_mapOIDs.emplace(std::string(oid), std::string(name));
}

const re2::RE2* DriverTables::scalarFunctionPattern(std::string_view name) const {
    return findNamed(scalarFunctionPatterns, name);
}

const re2::RE2* DriverTables::escapeFunctionPattern(std::string_view name) const {
    return findNamed(escapeFunctionPatterns, name);
}

// The language runs the initialiser of a local static once, and other threads arriving meanwhile
// wait for it to finish. If the constructor throws, the next call tries again.
const DriverTables& driverTables() {
    // Never destroyed: threads of the host may still match patterns while the process exits.
    static const DriverTables* tables = new DriverTables();
    return *tables;
}

// Calls the accessor only for its side effect, so that the cost of compiling the patterns falls
// here and not on the first lookup.
void initDriverTables() { (void)driverTables(); }

}  // namespace vellamar::driver
