// Connection parameters: one JSON object whose keys are matched without regard to case.
//
// Every number and flag is written in the JSON text as a string. The record is read-only once
// parsed, except for the logon mechanism and logon data, which an identity-provider flow rewrites.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "driver/core/url.hpp"
#include "driver/transport/transport_params.hpp"

namespace vellamar::driver {

// The 75 parameters: JSON key, field, kind and default, in the record's order.
// Kinds: Text (JSON string), Flag ("true"/"false"), U16/U32/U64 (decimal digits), I32 (digits
// with an optional leading minus sign).
#define VELLAMAR_CON_PARAMS(X)                                               \
    X(account, M_sAccount, Text, "")                                         \
    X(browser, M_sBrowser, Text, "")                                         \
    X(browser_tab_timeout, M_nBrowserTabTimeout, I32, 5)                     \
    X(browser_timeout, M_uBrowserTimeout, U32, 180)                          \
    X(client_extra, M_sClientExtra, Text, "")                                \
    X(client_kind, M_sClientKind, Text, "")                                  \
    X(client_osname, M_sClientOsName, Text, "")                              \
    X(client_stack, M_sClientStack, Text, "")                                \
    X(client_vmname, M_sClientVmName, Text, "")                              \
    X(code_append_file, M_sCodeAppendFile, Text, "-out")                     \
    X(column_name, M_bColumnName, Flag, false)                               \
    X(concurrent_interval, M_uLCCIntervalMs, U32, 1000)                      \
    X(concurrent_limit, M_uLCCLimit, U32, 3)                                 \
    X(connect_failure_ttl, M_uConnectFailureTTL, U32, 0)                     \
    X(connect_function, M_uConnectFunction, U16, 0)                          \
    X(connect_timeout, M_uConnectTimeoutMs, U32, 10000)                      \
    X(cop, M_bCop, Flag, true)                                               \
    X(coplast, M_bCopLast, Flag, false)                                      \
    X(database, M_sDatabase, Text, "")                                       \
    X(dbs_port, M_uDbsPort, U32, 1025)                                       \
    X(encryptdata, M_bEncryptData, Flag, false)                              \
    X(error_query_count, M_uErrorQueryCount, U32, 21)                        \
    X(error_query_interval, M_uErrorQueryInterval, U32, 500)                 \
    X(error_table_1_suffix, M_sErrorTable1Suffix, Text, "_ERR_1")            \
    X(error_table_2_suffix, M_sErrorTable2Suffix, Text, "_ERR_2")            \
    X(error_table_database, M_sErrorTableDatabase, Text, "")                 \
    X(fake_result_sets, M_bFakeResultSets, Flag, false)                      \
    X(field_quote, M_sFieldQuote, Text, "\"")                                \
    X(field_sep, M_sFieldSeparator, Text, ",")                               \
    X(govern, M_bGovern, Flag, true)                                         \
    X(host, M_sHostName, Text, "")                                           \
    X(http_proxy, M_sHTTPProxy, Text, "")                                    \
    X(http_proxy_password, M_sHTTPProxyPassword, Text, "")                   \
    X(http_proxy_user, M_sHTTPProxyUser, Text, "")                           \
    X(https_port, M_uHTTPSPort, U32, 443)                                    \
    X(https_proxy, M_sHTTPSProxy, Text, "")                                  \
    X(https_proxy_password, M_sHTTPSProxyPassword, Text, "")                 \
    X(https_proxy_user, M_sHTTPSProxyUser, Text, "")                         \
    X(immediate, M_bImmediate, Flag, true)                                   \
    X(jws_algorithm, M_sJWSAlgorithm, Text, "RS256")                         \
    X(jws_cert, M_sJWSCert, Text, "")                                        \
    X(jws_private_key, M_sJWSPrivateKey, Text, "")                           \
    X(lob_support, M_bLOBSupport, Flag, true)                                \
    X(log, M_uLog, U64, 0)                                                   \
    X(logdata, M_sLogData, Text, "")                                         \
    X(logmech, M_sLogMech, Text, "VX2")                                      \
    X(logon_sequence_number, M_uLogonSequenceNumber, U32, 0)                 \
    X(logon_timeout, M_uLogonTimeout, U32, 0)                                \
    X(manage_error_tables, M_bManageErrorTables, Flag, true)                 \
    X(max_message_body, M_uMaxMessageBodySize, U32, 2097000)                 \
    X(oidc_clientid, M_sOIDCClientID, Text, "")                              \
    X(oidc_metadata, M_sOIDCMetadata, Text, "")                              \
    X(oidc_scope, M_sOIDCScope, Text, "")                                    \
    X(oidc_sslmode, M_sOIDCSSLMode, Text, "")                                \
    X(oidc_token, M_sOIDCToken, Text, "access_token")                        \
    X(partition, M_sPartition, Text, "QVS/SQL")                              \
    X(password, M_sPassword, Text, "")                                       \
    X(posixlt, M_bPOSIXlt, Flag, false)                                      \
    X(proxy_bypass_hosts, M_sProxyBypassHosts, Text, "")                     \
    X(request_timeout, M_uRequestTimeout, U32, 0)                            \
    X(runstartup, M_bRunStartup, Flag, false)                                \
    X(sessions, M_uSessions, U32, 0)                                         \
    X(sip_support, M_bSIPSupport, Flag, true)                                \
    X(sp_spl, M_bSaveSPL, Flag, true)                                        \
    X(sslca, M_sSSLCAFile, Text, "")                                         \
    X(sslcapath, M_sSSLCAPath, Text, "")                                     \
    X(sslcipher, M_sSSLCipher, Text, "")                                     \
    X(sslcrc, M_sSSLCRC, Text, "ALLOW")                                      \
    X(sslcrl, M_bSSLCRL, Flag, true)                                         \
    X(sslmode, M_sSSLMode, Text, "PREFER")                                   \
    X(sslocsp, M_bSSLOCSP, Flag, true)                                       \
    X(sslprotocol, M_sSSLProtocol, Text, "TLSv1.2")                          \
    X(vellamar_values, M_bVellamarValues, Flag, false)                       \
    X(tmode, M_sTMode, Text, "DEFAULT")                                      \
    X(user, M_sUserName, Text, "")

namespace conparam_kind {
using Text = std::string;
using Flag = bool;
using U16 = uint16_t;
using U32 = uint32_t;
using U64 = uint64_t;
using I32 = int32_t;
}  // namespace conparam_kind

struct ConParams {
#define VELLAMAR_CON_PARAM_FIELD(key, field, kind, def) conparam_kind::kind field = def;
    VELLAMAR_CON_PARAMS(VELLAMAR_CON_PARAM_FIELD)
#undef VELLAMAR_CON_PARAM_FIELD

    // Derived by ParseConParams; the defaults match the parameters' defaults.
    std::string m_sOriginalLogMech = "VX2";
    int m_nSSLModeLevel = 3;
    int m_nOIDCSSLModeLevel = 3;
    std::vector<uint16_t> m_auTLSCiphers;
    uint16_t m_uTLSVersion = 0x0303;
    std::optional<ParsedURL> m_urlHTTPProxy;
    std::optional<ParsedURL> m_urlHTTPSProxy;

    bool hasTraceLog() const { return (M_uLog & 1) != 0; }
    bool hasDebugLog() const { return (M_uLog & 2) != 0; }
    bool hasDumpLog() const { return (M_uLog & 4) != 0; }
    bool hasTimingLog() const { return (M_uLog & 8) != 0; }

    // The 32 parameters that a connection opened by the driver itself inherits, as texts: numbers
    // in decimal, flags "true"/"false", texts as normalised.
    std::map<std::string, std::string> getDelegatedConParams() const;
};

inline constexpr size_t kConParamCount = 75;

// Parses and validates the parameter text; every failure is a plain error without prefix.
Result<ConParams> ParseConParams(std::string_view json);

// Checks one proxy parameter; an empty value gives no URL and no error.
Result<std::optional<ParsedURL>> parseConParamURL(std::string_view name, std::string_view value);

// True for exactly one character that can quote or separate CSV fields.
bool validFieldDelimiter(std::string_view text);

// What the transport reads of the parameters, proxies included (host and port of each proxy URL).
TransportParams makeTransportParams(const ConParams& params);

}  // namespace vellamar::driver
