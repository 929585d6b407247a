/*
 * Checks the driver's shared lookup tables and compiled patterns against literal values, against
 * the numbers OpenSSL itself holds, and against what the connection parameter parser accepts. The
 * tests read one shared object through driverTables(), and the last test confirms that concurrent
 * callers get that same object. Several tests pin exact counts, so a new table entry needs the
 * matching number changed here as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/objects.h>
#include <openssl/ssl.h>

#include "driver/session/conparams.hpp"
#include "driver/core/startup.hpp"

namespace vellamar::driver {
namespace {

TEST(DriverTables, TlsVersionNames) {
    const DriverTables& t = driverTables();
    const std::map<std::string, uint16_t, std::less<>> names = {
        {"TLSv1.0", 0x0301}, {"TLSv1.1", 0x0302}, {"TLSv1.2", 0x0303}, {"TLSv1.3", 0x0304}};
    EXPECT_EQ(t.g_mapTLSVersionNameToID, names);
    // One entry more than the name-to-id map: 0x0300 has a name for display, but no name leads to
    // it, so SSLv3 can be shown and not requested. The parser check at the end of this test holds
    // the other half of that rule.
    EXPECT_EQ(t.g_mapTLSVersionIDToName.size(), 5u);
    EXPECT_EQ(t.g_mapTLSVersionIDToName.at(0x0300), "SSLv3");
    EXPECT_EQ(std::set<uint16_t>(t.g_auTLSVersions.begin(), t.g_auTLSVersions.end()),
              (std::set<uint16_t>{0x0301, 0x0302, 0x0303, 0x0304}));
    // The set comparison before this ignores order and duplicates; the size rules out a repeated
    // version.
    EXPECT_EQ(t.g_auTLSVersions.size(), 4u);

    for (const auto& [name, id] : names) {
        auto r = ParseConParams("{\"host\":\"h\",\"sslprotocol\":\"" + name + "\"}");
        ASSERT_TRUE(r.has_value()) << name;
        EXPECT_EQ(r->m_uTLSVersion, id);
    }
    EXPECT_FALSE(ParseConParams(R"({"host":"h","sslprotocol":"SSLv3"})").has_value());
}

// Names and numbers as the TLS library itself knows them: a wrong number in our table shows here.
TEST(DriverTables, CipherSuitesMatchTheTlsLibrary) {
    const DriverTables& t = driverTables();
    ASSERT_EQ(t.g_mapCipherNameToID.size(), 25u);
    ASSERT_EQ(t.g_aCiphers.size(), 25u);
    // Together with the loop below, this fixes the order: exactly 17 suites are secure and they
    // fill the first 17 places, so the remaining 8 are the insecure ones.
    EXPECT_EQ(std::count_if(t.g_aCiphers.begin(), t.g_aCiphers.end(), [](const CipherSuite& c) { return c.secure; }), 17);
    for (size_t i = 0; i < 17; ++i) EXPECT_TRUE(t.g_aCiphers[i].secure) << "secure suites come first";

    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    // Level 0 and COMPLEMENTOFALL bring in weak suites and those without encryption, so that the
    // insecure entries of our table can be compared too.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
    SSL* ssl = SSL_new(ctx);
    int compared = 0;
    // The list belongs to ssl and must not be freed here; ssl has to stay alive until the loop is
    // done.
    STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        const char* name = SSL_CIPHER_standard_name(c);
        // A suite may have no standard name, and a null pointer must not reach the map lookup.
        if (!name) continue;
        auto it = t.g_mapCipherNameToID.find(name);
        if (it == t.g_mapCipherNameToID.end()) continue;
        EXPECT_EQ(it->second, SSL_CIPHER_get_protocol_id(c)) << name;
        ++compared;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // The loop skips suites unknown to either side, so it would pass without comparing anything.
    // The limit is below 25 because a library build may lack some of the suites.
    EXPECT_GE(compared, 15);

    for (const CipherSuite& c : t.g_aCiphers) {
        // Suites for TLS 1.3 alone (0x0304) are named without a key exchange, as in
        // TLS_AES_128_GCM_SHA256, while older names contain _WITH_. Comparing the two booleans
        // catches a wrong version list in both directions.
        bool only13 = c.versions.size() == 1 && c.versions[0] == 0x0304;
        EXPECT_EQ(only13, std::string_view(c.name).find("_WITH_") == std::string_view::npos) << c.name;
        auto r = ParseConParams("{\"host\":\"h\",\"sslcipher\":\"" + std::string(c.name) + "\"}");
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->m_auTLSCiphers, std::vector<uint16_t>{c.id}) << c.name;
    }
}

TEST(DriverTables, ObjectIdentifiers) {
    const DriverTables& t = driverTables();
    EXPECT_EQ(t.g_mapOIDs.size(), 59u);
    EXPECT_EQ(t.g_mapOIDs.at("2.5.29.32"), "CertificateExtension-CertificatePolicies");
    EXPECT_EQ(t.g_mapOIDs.at("2.5.29.32.0"), "CertificateExtension-AnyCertificatePolicy");
    EXPECT_EQ(t.g_mapOIDs.at("2.5.29.37"), "CertificateExtension-ExtendedKeyUsage");
    EXPECT_EQ(t.g_mapOIDs.at("2.5.29.37.0"), "CertificateExtension-AnyExtendedKeyUsage");
    EXPECT_EQ(t.g_mapOIDs.at("1.3.6.1.5.5.7.48.1.5"), "AccessDescriptor-OCSPNoCheck");
    // Every key is a well-formed dotted identifier.
    for (const auto& [oid, name] : t.g_mapOIDs) {
        // The final 1 admits only the dotted numeric form, so a key that is a name known to
        // OpenSSL would fail.
        ASN1_OBJECT* o = OBJ_txt2obj(oid.c_str(), 1);
        EXPECT_NE(o, nullptr) << oid;
        char back[128];
        OBJ_obj2txt(back, sizeof back, o, 1);
        // The round trip also rejects keys that parse but are not in normal form: a component
        // written 032 would come back as 32.
        EXPECT_EQ(oid, back);
        ASN1_OBJECT_free(o);
    }
}

TEST(DriverTables, RuntimeText) {
    const std::string& rt = driverTables().G_sLibRuntime;
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_TRUE(rt.ends_with(" linux amd64")) << rt;
#endif
#if defined(__GNUC__) && !defined(__clang__)
    // Clang defines __GNUC__ as well, hence its exclusion from the condition above.
    EXPECT_TRUE(rt.starts_with("g++ " + std::to_string(__GNUC__) + ".")) << rt;
#endif
    // Two spaces in a row would mean that an empty part was joined into the text.
    EXPECT_EQ(rt.find("  "), std::string::npos);
}

TEST(DriverTables, EscapeClausePatterns) {
    const DriverTables& t = driverTables();
    struct Case {
        // A reference, because RE2 objects cannot be copied.
        const re2::RE2& re;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {t.reFN, "{fn concat(a,b)}", true},  {t.reFN, "{FN\tx}", true},        {t.reFN, "{fnx}", false},
        {t.reFN, " {fn x}", false},          {t.reD, "{d '2024-01-02'}", true}, {t.reD, "{ts '2024'}", false},
        {t.reTS, "{Ts '2024'}", true},       {t.reT, "{t '10:00'}", true},     {t.reOJ, "{oj a left join b}", true},
        {t.reCALL, "{call p(?)}", true},     {t.reESCAPE, "{escape '\\'}", true}, {t.reESCAPE, "{escape'\\'}", false},
    };
    // PartialMatch may match anywhere in the text, so the rejected " {fn x}" proves that the
    // pattern carries its own anchor at the start.
    for (const Case& c : cases) EXPECT_EQ(re2::RE2::PartialMatch(c.text, c.re), c.match) << c.text;
}

TEST(DriverTables, FunctionPatternsMatchWholeNamesOnly) {
    const DriverTables& t = driverTables();
    EXPECT_EQ(t.scalarFunctionPatterns.size(), 38u);
    EXPECT_EQ(t.escapeFunctionPatterns.size(), 54u);
    std::set<std::string_view> names;
    for (const auto& p : t.scalarFunctionPatterns) names.insert(p.name);
    for (const auto& p : t.escapeFunctionPatterns) names.insert(p.name);
    // All 92 names are distinct: none occurs twice in a list or in both lists.
    EXPECT_EQ(names.size(), 38u + 54u);
    EXPECT_EQ(t.escapeFunctionPatterns.front().name, "VELLAMAR_AGKR");
    EXPECT_EQ(t.escapeFunctionPatterns.back().name, "VELLAMAR_WRITE_CSV");

    struct Case {
        const char* name;
        bool scalar;
        const char* body;
        // Counts the blanks after the name but not the parenthesis: "atan2  (1, 2)" gives 5
        // letters plus 2 blanks, 7.
        int consumed;  // -1: no match
    };
    // Many cases pair a name with a longer one that begins with it. LOG must not take the first
    // three letters of log10(x), or the wrong function would be replaced.
    const Case cases[] = {
        {"ATAN2", true, "atan2  (1, 2)", 7},
        {"CHAR", true, "CHAR(65)", 4},
        {"CHAR", true, "char_length(x)", -1},
        {"LOG", true, "log10(x)", -1},
        {"LOG10", true, "LOG10 (x)", 6},
        {"NOW", true, "now", 3},
        {"LEFT", true, "leftover(x)", -1},
        {"VELLAMAR_FAKE_RESULT_SETS", false, "vellamar_fake_result_sets_on", -1},
        {"VELLAMAR_FAKE_RESULT_SETS", false, "Vellamar_Fake_Result_Sets", 25},
        {"VELLAMAR_AUTOCOMMIT", false, "vellamar_autocommit_off", -1},
        {"VELLAMAR_AUTOCOMMIT_OFF", false, "vellamar_autocommit_off ", 24},
        {"VELLAMAR_ROWS_HANDLE", false, "vellamar_rows_handle(7)", 20},
    };
    for (const Case& c : cases) {
        const re2::RE2* re = c.scalar ? t.scalarFunctionPattern(c.name) : t.escapeFunctionPattern(c.name);
        ASSERT_NE(re, nullptr) << c.name;
        re2::StringPiece body(c.body);
        // Consume matches only at the start and moves body past the match, so the shrinkage in
        // size is the length consumed. A failed match needs the separate -1.
        bool matched = re2::RE2::Consume(&body, *re);
        EXPECT_EQ(matched ? static_cast<int>(std::string_view(c.body).size() - body.size()) : -1, c.consumed) << c.body;
    }
    EXPECT_EQ(t.scalarFunctionPattern("CHAR_LENGTH"), nullptr);
}

TEST(DriverTables, OtherPatterns) {
    const DriverTables& t = driverTables();
    std::string db, table, cols;
    EXPECT_TRUE(re2::RE2::PartialMatch("insert into db1.tab1 (a, b) values (?, ?);", t.regexRushFillInsertValuesStatement, &db, &table, &cols));
    EXPECT_EQ(db, "db1");
    EXPECT_EQ(table, "tab1");
    EXPECT_EQ(cols, "a, b");
    EXPECT_TRUE(re2::RE2::PartialMatch("INSERT\nINTO \"my \"\"t\"\"\" VALUES\n(?,?)", t.regexRushFillInsertValuesStatement, &db, &table));
    // The optional database group took no part in this match, and RE2 then stores an empty string,
    // replacing the "db1" left from the first match.
    EXPECT_EQ(db, "");
    // The quoted name keeps its outer quotes and its doubled inner ones; nothing is unescaped by
    // the pattern.
    EXPECT_EQ(table, "\"my \"\"t\"\"\"");
    // Only question marks count as values; a single literal among them rules the statement out.
    EXPECT_FALSE(re2::RE2::PartialMatch("insert into t values (1, ?)", t.regexRushFillInsertValuesStatement));
    EXPECT_FALSE(re2::RE2::PartialMatch("insert into t select * from u", t.regexRushFillInsertValuesStatement));

    std::string code, reason;
    EXPECT_TRUE(re2::RE2::PartialMatch("HTTP/1.1 407 Proxy Authentication Required", t.regexHttpHeader, &code, &reason));
    EXPECT_EQ(code, "407");
    EXPECT_EQ(reason, "Proxy Authentication Required");
    EXPECT_FALSE(re2::RE2::PartialMatch("HTTP/1.1 200", t.regexHttpHeader));

    EXPECT_TRUE(re2::RE2::PartialMatch("x [Error 3807] y", t.regexErrorCode, &code));
    EXPECT_EQ(code, "3807");
    EXPECT_TRUE(re2::RE2::FullMatch("*", t.regexNonAlphaNumeric));
    // The underscore counts as alphanumeric for this pattern.
    EXPECT_FALSE(re2::RE2::FullMatch("_", t.regexNonAlphaNumeric));
    EXPECT_TRUE(re2::RE2::FullMatch("\\*", t.regexBackslashAsterisk));
    EXPECT_TRUE(re2::RE2::FullMatch(" \t\n", t.reWhiteSpace));
    EXPECT_TRUE(re2::RE2::FullMatch("a.-", t.reNonDigits));
}

TEST(DriverTables, ScanTypesOfTheFakeResultSet) {
    const std::array<ScanType, 9> expected = {ScanType::String, ScanType::Int32, ScanType::Int32, ScanType::Int16, ScanType::Int64,
                                              ScanType::Int32,  ScanType::String, ScanType::String, ScanType::String};
    EXPECT_EQ(s_atFakeColumnScanTypes, expected);
}

TEST(DriverTables, BuiltOnceForConcurrentCallers) {
    // Sized before the threads start and never grown, so each thread can write its own slot
    // without a lock.
    std::vector<const DriverTables*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            initDriverTables();
            seen[i] = &driverTables();
        });
    // Joining before the comparison makes the slots written by the threads visible here.
    for (auto& th : threads) th.join();
    for (const DriverTables* t : seen) EXPECT_EQ(t, &driverTables());
}

}  // namespace
}  // namespace vellamar::driver
