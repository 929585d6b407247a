#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/session/conparams.hpp"
#include "driver/transport/proxy_bypass.hpp"

namespace vellamar::driver {
namespace {

// The message of a plain error is its first line; stack lines follow it directly.
std::string message(const Error& e) { return e.text().substr(0, e.text().find('\n')); }

struct FailCase {
    const char* json;
    const char* message;
};

// Each case breaks one check, often together with a later one, so that the order shows.
const FailCase kCheckFailures[] = {
    {R"({})", "A hostname or IP address must be specified for the host connection parameter"},
    {R"(null)", "A hostname or IP address must be specified for the host connection parameter"},
    {R"({"logmech":" ","host":""})", "A logon mechanism must be specified for the logmech connection parameter"},
    {R"({"logmech":" kerberos "})", "Invalid argument KERBEROS was specified for the logmech connection parameter"},
    {R"({"host":"  ","https_port":"1025"})", "A hostname or IP address must be specified for the host connection parameter"},
    {R"({"host":"h","https_port":"1025","sslcipher":"x"})",
     "Different values must be specified for the dbs_port and https_port connection parameters, but the same value 1025 was specified"},
    {R"({"host":"h","dbs_port":"443"})",
     "Different values must be specified for the dbs_port and https_port connection parameters, but the same value 443 was specified"},
    {R"({"host":"h","sslcipher":"tls_aes_128_gcm_sha256","sslcrc":"x"})",
     "Invalid argument tls_aes_128_gcm_sha256 was specified for the sslcipher connection parameter"},
    {R"({"host":"h","sslcipher":" TLS_AES_128_GCM_SHA256"})",
     "Invalid argument  TLS_AES_128_GCM_SHA256 was specified for the sslcipher connection parameter"},
    {R"({"host":"h","sslcrc":" deny ","sslmode":"x"})", "Invalid argument DENY was specified for the sslcrc connection parameter"},
    {R"({"host":"h","sslmode":"bogus","oidc_sslmode":"x"})", "Invalid argument BOGUS was specified for the sslmode connection parameter"},
    {R"({"host":"h","oidc_sslmode":"require","sslprotocol":"x"})",
     "Invalid argument REQUIRE was specified for the oidc_sslmode connection parameter"},
    {R"({"host":"h","oidc_sslmode":"disable"})", "Invalid argument DISABLE was specified for the oidc_sslmode connection parameter"},
    {R"({"host":"h","oidc_sslmode":"Prefer"})", "Invalid argument PREFER was specified for the oidc_sslmode connection parameter"},
    {R"({"host":"h","sslprotocol":"SSLv3","tmode":"x"})", "Invalid argument SSLv3 was specified for the sslprotocol connection parameter"},
    {R"({"host":"h","sslprotocol":"tlsv1.2"})", "Invalid argument tlsv1.2 was specified for the sslprotocol connection parameter"},
    {R"({"host":"h","sslprotocol":"TLSv1.2 "})", "Invalid argument TLSv1.2  was specified for the sslprotocol connection parameter"},
    {R"({"host":"h","tmode":"ansi","field_quote":""})", "Invalid argument ansi was specified for the tmode connection parameter"},
    {R"({"host":"h","tmode":" ANSI"})", "Invalid argument  ANSI was specified for the tmode connection parameter"},
    {R"({"host":"h","field_quote":"","field_sep":""})", "Invalid argument  was specified for the field_quote connection parameter"},
    {R"({"host":"h","field_quote":"''"})", "Invalid argument '' was specified for the field_quote connection parameter"},
    {R"({"host":"h","field_sep":"\r"})", "Invalid argument \r was specified for the field_sep connection parameter"},
    {R"({"host":"h","field_sep":"\n"})", "Invalid argument \n was specified for the field_sep connection parameter"},
    {R"({"host":"h","field_sep":""})", "Invalid argument  was specified for the field_sep connection parameter"},
    {R"({"host":"h","field_sep":";;"})", "Invalid argument ;; was specified for the field_sep connection parameter"},
    {R"({"host":"h","field_sep":"\ufffd"})", "Invalid argument \xEF\xBF\xBD was specified for the field_sep connection parameter"},
    {R"({"host":"h","field_quote":"|","field_sep":"|","proxy_bypass_hosts":"x"})",
     "Different values must be specified for the field_quote and field_sep connection parameters, but the same value | was specified"},
    {R"({"host":"h","proxy_bypass_hosts":" x ","http_proxy_user":"u"})", "proxy_bypass_hosts requires http_proxy or https_proxy"},
    {R"({"host":"h","http_proxy_user":"u","http_proxy_password":"p"})", "http_proxy_user requires http_proxy"},
    {R"({"host":"h","http_proxy_password":"p"})", "http_proxy_password requires http_proxy"},
    {R"({"host":"h","http_proxy":"http://p:1","http_proxy_user":"u"})", "http_proxy_user requires http_proxy_password"},
    {R"({"host":"h","http_proxy":"http://p:1","http_proxy_password":"p"})", "http_proxy_password requires http_proxy_user"},
    {R"({"host":"h","http_proxy":"  ","http_proxy_user":"u","https_proxy_user":"u"})", "http_proxy_user requires http_proxy"},
    {R"({"host":"h","https_proxy_user":"u","https_proxy_password":"p","http_proxy":"nope"})", "https_proxy_user requires https_proxy"},
    {R"({"host":"h","https_proxy_password":"p"})", "https_proxy_password requires https_proxy"},
    {R"({"host":"h","https_proxy":"http://p:1","https_proxy_user":"u"})", "https_proxy_user requires https_proxy_password"},
    {R"({"host":"h","https_proxy":"http://p:1","https_proxy_password":"p"})", "https_proxy_password requires https_proxy_user"},
    // Proxy URLs: http first, then https.
    {R"({"host":"h","http_proxy":"http://proxy","https_proxy":"bad"})",
     "http_proxy connection parameter value http://proxy is missing the required port number"},
    {R"({"host":"h","http_proxy":"http://proxy:"})", "http_proxy connection parameter value http://proxy: is missing the required port number"},
    {R"({"host":"h","https_proxy":"https://proxy:8080"})",
     "https_proxy connection parameter value https://proxy:8080 contains invalid scheme https instead of the required scheme http"},
    {R"({"host":"h","https_proxy":"proxy.corp:8080"})",
     "https_proxy connection parameter value proxy.corp:8080 contains invalid scheme proxy.corp instead of the required scheme http"},
    {R"({"host":"h","https_proxy":"//proxy:8080"})",
     "https_proxy connection parameter value //proxy:8080 is missing the required scheme http"},
    {R"({"host":"h","http_proxy":"http://proxy:8080/path"})",
     "http_proxy connection parameter value http://proxy:8080/path contains URI path /path which is not permitted"},
    {R"({"host":"h","http_proxy":"http://proxy:8080/"})",
     "http_proxy connection parameter value http://proxy:8080/ contains URI path / which is not permitted"},
    {R"({"host":"h","http_proxy":"http://proxy:8080?a=b"})",
     "http_proxy connection parameter value http://proxy:8080?a=b contains URI query a=b which is not permitted"},
    {R"({"host":"h","http_proxy":"http://proxy:8080#frag"})",
     "http_proxy connection parameter value http://proxy:8080#frag contains URI fragment frag which is not permitted"},
    {R"({"host":"h","http_proxy":"http://bob@proxy:8080"})",
     "http_proxy connection parameter value http://bob@proxy:8080 contains user information bob which is not permitted"},
    {R"({"host":"h","http_proxy":"http://bob:s3cr3t@proxy:8080"})",
     "http_proxy connection parameter value http://bob:********@proxy:8080 contains user information bob:******** which is not permitted"},
    {R"({"host":"h","http_proxy":"http://proxy:80a"})", "http_proxy connection parameter value http://proxy:80a is not a valid URI"},
    {R"({"host":"h","http_proxy":"http://bob:s3cr3t@pro xy:8080"})",
     "http_proxy connection parameter value http://bob:********@pro xy:8080 is not a valid URI"},
    {R"({"host":"h","http_proxy":"http://p:1","proxy_bypass_hosts":"(a"})",
     "proxy_bypass_hosts connection parameter value (a contains invalid pattern"},
};

TEST(ConParamsChecks, EachCheckFailsWithItsMessageInOrder) {
    for (const FailCase& c : kCheckFailures) {
        auto r = ParseConParams(c.json);
        ASSERT_FALSE(r.has_value()) << c.json;
        // Plain errors: the message, then stack lines; no driver prefix, no code.
        EXPECT_TRUE(r.error().text().starts_with(std::string(c.message) + "\n at ")) << c.json << "\n" << r.error().text();
        EXPECT_FALSE(r.error().isBadConnection());
        // No proxy password ever reaches an error text, neither in the message nor in a cause.
        EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos) << r.error().text();
    }
}

TEST(ConParamsChecks, CausesOfUrlAndPatternErrorsAreChained) {
    for (const char* json : {R"({"host":"h","http_proxy":"http://proxy:80a"})",
                             R"({"host":"h","http_proxy":"http://p:1","proxy_bypass_hosts":"(a"})"}) {
        auto r = ParseConParams(json);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find("\nCaused by "), std::string::npos) << r.error().text();
    }
}

// Decoding failures: one message, the reader's complaint as its cause.
const char* const kDecodeFailures[] = {
    "",
    "   ",
    "[]",
    R"("host")",
    "42",
    R"({"host":"h")",
    R"({"host":"h",})",
    R"({"host": 1})",
    R"({"host":"h","dbs_port":1025})",
    R"({"host":"h","cop":true})",
    R"({"host":"h","cop":"True"})",
    R"({"host":"h","cop":""})",
    R"({"host":"h","dbs_port":""})",
    R"({"host":"h","dbs_port":" 1025"})",
    R"({"host":"h","dbs_port":"1e3"})",
    R"({"host":"h","dbs_port":"0x10"})",
    R"({"host":"h","dbs_port":"-1"})",
    R"({"host":"h","dbs_port":"+1"})",
    R"({"host":"h","dbs_port":"4294967296"})",
    R"({"host":"h","dbs_port":"99999999999999999999999999999"})",
    R"({"host":"h","dbs_port":1e999})",
    R"({"host":"h","connect_function":"65536"})",
    R"({"host":"h","log":"18446744073709551616"})",
    R"({"host":"h","browser_tab_timeout":"2147483648"})",
    R"({"host":"h","browser_tab_timeout":"-"})",
    R"({"host":"h","browser_tab_timeout":"+5"})",
    R"({"host":"h","nosuchkey":"x"})",
    R"({"HOST_NAME":"h"})",
    R"({"host":["h"]})",
    R"({"host":{"name":"h"}})",
    "{\"host\":\"\xff\"}",
    "{\"host\":\"h\xc3\"}",
    "{\"host\":\"h\",\"logdata\":\"\xed\xa0\x80\"}",
};

TEST(ConParamsDecoding, BadTextFailsWithTheParseMessageAndACause) {
    for (const char* json : kDecodeFailures) {
        auto r = ParseConParams(json);
        ASSERT_FALSE(r.has_value()) << json;
        EXPECT_EQ(message(r.error()), "Unable to parse JSON connection parameters") << json;
        EXPECT_NE(r.error().text().find("\nCaused by "), std::string::npos) << json;
    }
}

TEST(ConParamsDecoding, UnknownKeyFailsEvenWhenOtherChecksWouldToo) {
    auto r = ParseConParams(R"({"Unknown_Key":"x"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), "Unable to parse JSON connection parameters");
    EXPECT_NE(r.error().text().find("Unknown_Key"), std::string::npos);
}

TEST(ConParamsDecoding, ABrokenTextNeverQuotesWhatItWasReading) {
    auto r = ParseConParams(R"({"host":"h","password":"hunter2-secret)");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
}

TEST(ConParamsDecoding, KeysIgnoreCaseAndTheLastOccurrenceWins) {
    struct Case {
        const char* json;
        const char* host;
    };
    const Case cases[] = {
        {R"({"host":"first","HOST":"second"})", "second"},
        {R"({"HOST":"first","host":"second"})", "second"},
        {R"({"host":"a","Host":"b","host":"c"})", "c"},
        {R"({"hOsT":"  spaced.example  "})", "spaced.example"},
        {R"({"host":"x","host":null})", "x"},
    };
    for (const Case& c : cases) {
        auto r = ParseConParams(c.json);
        ASSERT_TRUE(r.has_value()) << c.json << "\n" << r.error().text();
        EXPECT_EQ(r->M_sHostName, c.host) << c.json;
    }
}

TEST(ConParamsDecoding, AcceptedValuesAndDerivedFields) {
    auto r = ParseConParams(
        R"({"host":" db.example ","logmech":" vx2 ","DBS_PORT":"01026","browser_tab_timeout":"-1","cop":"false","log":"18446744073709551615",)"
        R"("connect_function":"65535","sslmode":"verify-full","sslcrc":" require","sslprotocol":"TLSv1.3","tmode":"ANSI",)"
        R"("field_sep":"\u20ac","field_quote":"\t","sslcipher":"TLS_ECDHE_RSA_WITH_RC4_128_SHA","dbs_port":null} trailing text is not read)");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const ConParams& p = *r;
    EXPECT_EQ(p.M_sHostName, "db.example");
    EXPECT_EQ(p.M_sLogMech, "VX2");
    EXPECT_EQ(p.m_sOriginalLogMech, "VX2");
    EXPECT_EQ(p.M_uDbsPort, 1026u);
    EXPECT_EQ(p.M_nBrowserTabTimeout, -1);
    EXPECT_FALSE(p.M_bCop);
    EXPECT_EQ(p.M_uLog, UINT64_MAX);
    EXPECT_EQ(p.M_uConnectFunction, 65535);
    EXPECT_EQ(p.M_sSSLMode, "VERIFY-FULL");
    EXPECT_EQ(p.m_nSSLModeLevel, 6);
    EXPECT_EQ(p.m_nOIDCSSLModeLevel, 6);
    EXPECT_EQ(p.M_sSSLCRC, "REQUIRE");
    EXPECT_EQ(p.m_uTLSVersion, 0x0304);
    EXPECT_EQ(p.m_auTLSCiphers, std::vector<uint16_t>{0xc011});
    EXPECT_EQ(p.M_sFieldSeparator, "\xE2\x82\xAC");
    EXPECT_FALSE(p.m_urlHTTPProxy.has_value());
    EXPECT_FALSE(p.m_urlHTTPSProxy.has_value());
}

TEST(ConParamsDecoding, SslModeLevels) {
    struct Case {
        const char* sslmode;
        const char* oidc;
        int level;
        int oidcLevel;
    };
    const Case cases[] = {
        {"disable", "", 1, 1},    {"Allow", "", 2, 2},          {"PREFER", "", 3, 3},
        {"require", "", 4, 4},    {"verify-ca", "", 5, 5},      {"VERIFY-FULL", "", 6, 6},
        {"require", "allow", 4, 2}, {"disable", " verify-ca ", 1, 5}, {"prefer", "Verify-Full", 3, 6},
    };
    for (const Case& c : cases) {
        nlohmann::json j = {{"host", "h"}, {"sslmode", c.sslmode}, {"oidc_sslmode", c.oidc}};
        auto r = ParseConParams(j.dump());
        ASSERT_TRUE(r.has_value()) << j.dump() << r.error().text();
        EXPECT_EQ(r->m_nSSLModeLevel, c.level) << j.dump();
        EXPECT_EQ(r->m_nOIDCSSLModeLevel, c.oidcLevel) << j.dump();
    }
}

TEST(ConParamsDecoding, ProxyUrlsAreParsed) {
    auto r = ParseConParams(
        R"({"host":"h","http_proxy":" HTTP://proxy.corp:3128 ","https_proxy":"http://[fd00::1]:8443","proxy_bypass_hosts":"*.corp|[::1]",)"
        R"("https_proxy_user":"u","https_proxy_password":"p w"})");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->m_urlHTTPProxy.has_value());
    EXPECT_EQ(r->M_sHTTPProxy, "HTTP://proxy.corp:3128");
    EXPECT_EQ(r->m_urlHTTPProxy->scheme, "http");
    EXPECT_EQ(r->m_urlHTTPProxy->hostname(), "proxy.corp");
    EXPECT_EQ(r->m_urlHTTPProxy->port(), "3128");
    ASSERT_TRUE(r->m_urlHTTPSProxy.has_value());
    EXPECT_EQ(r->m_urlHTTPSProxy->host, "[fd00::1]:8443");
    EXPECT_EQ(r->m_urlHTTPSProxy->hostname(), "fd00::1");
    EXPECT_EQ(r->m_urlHTTPSProxy->port(), "8443");
    EXPECT_EQ(r->m_urlHTTPSProxy->redacted(), "http://[fd00::1]:8443");
    EXPECT_EQ(r->M_sHTTPSProxyPassword, "p w");  // users and passwords are not trimmed
}

TEST(ConParamsDecoding, ProxyUrlWithEmptyUserKeepsItsPasswordOutOfTexts) {
    auto u = parseConParamURL("http_proxy", "http://:hidden@proxy:1");
    ASSERT_TRUE(u.has_value()) << u.error().text();
    ASSERT_TRUE(u->has_value());
    EXPECT_EQ((*u)->redacted(), "http://:********@proxy:1");
    EXPECT_EQ(formatText("%v", **u).find("hidden"), std::string::npos);
}

TEST(ConParamsDecoding, LogBits) {
    struct Case {
        const char* log;
        bool trace, debug, dump, timing;
    };
    const Case cases[] = {{"0", false, false, false, false}, {"1", true, false, false, false}, {"2", false, true, false, false},
                          {"4", false, false, true, false},  {"8", false, false, false, true},  {"15", true, true, true, true},
                          {"16", false, false, false, false}};
    for (const Case& c : cases) {
        auto r = ParseConParams(nlohmann::json({{"host", "h"}, {"log", c.log}}).dump());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hasTraceLog(), c.trace) << c.log;
        EXPECT_EQ(r->hasDebugLog(), c.debug) << c.log;
        EXPECT_EQ(r->hasDumpLog(), c.dump) << c.log;
        EXPECT_EQ(r->hasTimingLog(), c.timing) << c.log;
    }
}

template <typename T>
std::string asText(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) return v;
    else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    else return std::to_string(v);
}

TEST(ConParamsDefaults, EveryKeyHasItsDefault) {
    const std::map<std::string, std::string> expected = {
        {"account", ""}, {"browser", ""}, {"browser_tab_timeout", "5"}, {"browser_timeout", "180"},
        {"client_extra", ""}, {"client_kind", ""}, {"client_osname", ""}, {"client_stack", ""},
        {"client_vmname", ""}, {"code_append_file", "-out"}, {"column_name", "false"}, {"concurrent_interval", "1000"},
        {"concurrent_limit", "3"}, {"connect_failure_ttl", "0"}, {"connect_function", "0"}, {"connect_timeout", "10000"},
        {"cop", "true"}, {"coplast", "false"}, {"database", ""}, {"dbs_port", "1025"},
        {"encryptdata", "false"}, {"error_query_count", "21"}, {"error_query_interval", "500"}, {"error_table_1_suffix", "_ERR_1"},
        {"error_table_2_suffix", "_ERR_2"}, {"error_table_database", ""}, {"fake_result_sets", "false"}, {"field_quote", "\""},
        {"field_sep", ","}, {"govern", "true"}, {"host", "h"}, {"http_proxy", ""},
        {"http_proxy_password", ""}, {"http_proxy_user", ""}, {"https_port", "443"}, {"https_proxy", ""},
        {"https_proxy_password", ""}, {"https_proxy_user", ""}, {"immediate", "true"}, {"jws_algorithm", "RS256"},
        {"jws_cert", ""}, {"jws_private_key", ""}, {"lob_support", "true"}, {"log", "0"},
        {"logdata", ""}, {"logmech", "VX2"}, {"logon_sequence_number", "0"}, {"logon_timeout", "0"},
        {"manage_error_tables", "true"}, {"max_message_body", "2097000"}, {"oidc_clientid", ""}, {"oidc_metadata", ""},
        {"oidc_scope", ""}, {"oidc_sslmode", ""}, {"oidc_token", "access_token"}, {"partition", "QVS/SQL"},
        {"password", ""}, {"posixlt", "false"}, {"proxy_bypass_hosts", ""}, {"request_timeout", "0"},
        {"runstartup", "false"}, {"sessions", "0"}, {"sip_support", "true"}, {"sp_spl", "true"},
        {"sslca", ""}, {"sslcapath", ""}, {"sslcipher", ""}, {"sslcrc", "ALLOW"},
        {"sslcrl", "true"}, {"sslmode", "PREFER"}, {"sslocsp", "true"}, {"sslprotocol", "TLSv1.2"},
        {"vellamar_values", "false"}, {"tmode", "DEFAULT"}, {"user", ""},
    };
    ASSERT_EQ(expected.size(), 75u);
    auto r = ParseConParams(R"({"host":"h"})");
    ASSERT_TRUE(r.has_value());
    const ConParams& p = *r;
    std::map<std::string, std::string> actual;
#define VM_COLLECT(key, field, kind, def) actual[#key] = asText(p.field);
    VELLAMAR_CON_PARAMS(VM_COLLECT)
#undef VM_COLLECT
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(p.m_nSSLModeLevel, 3);
    EXPECT_EQ(p.m_nOIDCSSLModeLevel, 3);
    EXPECT_EQ(p.m_uTLSVersion, 0x0303);
    EXPECT_TRUE(p.m_auTLSCiphers.empty());
}

TEST(ConParamsDefaults, EveryKeyIsAcceptedInAnyCase) {
    std::vector<std::string> keys;
#define VM_KEY(key, field, kind, def) keys.push_back(#key);
    VELLAMAR_CON_PARAMS(VM_KEY)
#undef VM_KEY
    for (const std::string& key : keys) {
        std::string upper = key;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // null leaves the default, so every key can be named without picking a valid value.
        auto r = ParseConParams("{\"host\":\"h\",\"" + upper + "\":null}");
        EXPECT_TRUE(r.has_value()) << upper;
    }
}

TEST(ConParamsDelegated, DefaultsOfAHostOnlyRecord) {
    auto r = ParseConParams(R"({"host":" h.example "})");
    ASSERT_TRUE(r.has_value());
    auto m = r->getDelegatedConParams();
    EXPECT_EQ(m.size(), 32u);
    EXPECT_EQ(m.at("cop"), "true");
    EXPECT_EQ(m.at("log"), "0");
    EXPECT_EQ(m.at("dbs_port"), "1025");
    EXPECT_EQ(m.at("logmech"), "VX2");
    EXPECT_EQ(m.at("host"), "h.example");
    EXPECT_EQ(m.at("sslmode"), "PREFER");
    for (const char* key : {"account", "client_extra", "logdata", "password", "sslca", "sslcipher", "user"}) EXPECT_EQ(m.at(key), "") << key;
    for (const char* key : {"database", "partition", "tmode", "runstartup", "request_timeout", "sslcrc", "http_proxy", "oidc_sslmode",
                            "jws_algorithm", "immediate"})
        EXPECT_EQ(m.count(key), 0u) << key;
}

TEST(ConParamsDelegated, RoundTripThroughTheParser) {
    nlohmann::json in = {
        {"account", "acct"}, {"client_extra", "x=1"}, {"client_kind", "P"}, {"client_osname", "os"}, {"client_stack", "st"},
        {"client_vmname", "vm"}, {"concurrent_interval", "250"}, {"concurrent_limit", "7"}, {"connect_failure_ttl", "60"},
        {"connect_timeout", "1234"}, {"cop", "false"}, {"coplast", "true"}, {"dbs_port", "1026"}, {"encryptdata", "true"},
        {"govern", "false"}, {"host", "  db \"quoted\" \\ name  "}, {"https_port", "8443"}, {"log", "6"}, {"logdata", "token=a\"b"},
        {"logmech", " ldap "}, {"logon_timeout", "30"}, {"max_message_body", "1000000"}, {"password", "p\u00e4ss\n"},
        {"sslca", "/ca.pem"}, {"sslcapath", "/certs"}, {"sslcipher", "TLS_AES_256_GCM_SHA384"}, {"sslcrl", "false"},
        {"sslmode", "verify-ca"}, {"sslocsp", "false"}, {"sslprotocol", "TLSv1.3"}, {"vellamar_values", "true"}, {"user", "me"},
        // Not delegated: these must fall back to their defaults.
        {"database", "db1"}, {"tmode", "ANSI"}, {"request_timeout", "9"}, {"sslcrc", "REQUIRE"}, {"partition", "X"},
    };
    auto first = ParseConParams(in.dump());
    ASSERT_TRUE(first.has_value()) << first.error().text();
    auto delegated = first->getDelegatedConParams();
    EXPECT_EQ(delegated.at("logmech"), "LDAP");
    EXPECT_EQ(delegated.at("sslmode"), "VERIFY-CA");

    nlohmann::json out(delegated);
    auto second = ParseConParams(out.dump());
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(second->getDelegatedConParams(), delegated);
    EXPECT_EQ(second->m_auTLSCiphers, std::vector<uint16_t>{0x1302});
    EXPECT_EQ(second->m_nSSLModeLevel, 5);
    EXPECT_EQ(second->M_sDatabase, "");
    EXPECT_EQ(second->M_sTMode, "DEFAULT");
    EXPECT_EQ(second->M_uRequestTimeout, 0u);
    EXPECT_EQ(second->M_sSSLCRC, "ALLOW");
    EXPECT_EQ(second->M_sPartition, "QVS/SQL");

    // The temporary connection of an identity-provider flow overrides the mechanism.
    delegated["logmech"] = "NONE";
    auto third = ParseConParams(nlohmann::json(delegated).dump());
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->M_sLogMech, "NONE");
    EXPECT_EQ(third->M_sPassword, "p\u00e4ss\n");
}

TEST(ConParamsHelpers, FieldDelimiters) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {{",", true},          {"|", true},         {"\t", true},        {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
                          {"", false},          {"\r", false},       {"\n", false},       {",,", false},          {"\xff", false},
                          {"\xEF\xBF\xBD", false}, {"\xED\xA0\x80", false}, {"\xC3", false}, {"\xC0\x80", false}};
    for (const Case& c : cases) EXPECT_EQ(validFieldDelimiter(c.text), c.ok) << c.text;
}

TEST(ConParamsHelpers, BypassListToPattern) {
    EXPECT_EQ(convertProxyBypassHostsToRegex("localhost|127.*|[::1]"), R"(localhost|127\..+|\[::1\])");
    EXPECT_EQ(convertProxyBypassHostsToRegex("*.corp"), R"(.+\.corp)");
}

}  // namespace
}  // namespace vellamar::driver
