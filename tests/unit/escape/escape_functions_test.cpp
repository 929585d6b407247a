// The driver's escape functions: options, facts, the auto-commit mode and the checks after the scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_session.hpp"

namespace vellamar::driver {
namespace {

using testing::driverMessage;
using testing::FakeEscapeSession;

EscapeBulkJob job(EscapeBulkJob::Kind kind, bool connected, uint32_t lsn = 0, std::vector<std::string> warnings = {},
                  std::shared_ptr<fileExporter> exporter = nullptr, int64_t exporterType = 0) {
    EscapeBulkJob j;
    j.kind = kind;
    j.connected = connected;
    j.controlLogonSequenceNumber = lsn;
    j.warnings = std::move(warnings);
    j.fileExporter = std::move(exporter);
    j.fileExporterType = exporterType;
    return j;
}

class EscapeFunctions : public ::testing::Test {
protected:
    FakeEscapeSession session;
    RequestOptions options;

    std::string native(std::string_view text) {
        options = {};
        Status e = toNativeSQL(session, options, text);
        EXPECT_TRUE(e) << text << "\n" << (e ? "" : e.error().text());
        return options.m_sNativeSQL;
    }
    Status run(std::string_view text) {
        options = {};
        return toNativeSQL(session, options, text);
    }
    std::string failure(std::string_view text) {
        Status e = run(text);
        EXPECT_FALSE(e) << text << " gave " << options.m_sNativeSQL;
        return e ? "" : driverMessage(e.error());
    }
};

TEST_F(EscapeFunctions, YieldSessionAndDriverFacts) {
    session.ampCount = 24;
    session.databaseVersion = "17.20.03.01";
    session.log = 6;
    session.runtime = "gcc 12.2 linux amd64";
    session.program = "/usr/bin/python3";
    session.sessionNo = 1234;
    session.host = "db1";
    session.local = "127.0.0.1:50000";
    session.remote = "[::1]:1025";
    session.attempts = 2;
    struct Case {
        std::string_view text;
        std::string native;
    } cases[] = {
        {"{fn VELLAMAR_AMP_COUNT}", "24"},
        {"{fn vellamar_database_version}", "17.20.03.01"},
        {"{fn VELLAMAR_DRIVER_VERSION}", versionNumber()},
        {"{fn VELLAMAR_GETLOGLEVEL}", "6"},
        {"{fn VELLAMAR_LIB_RUNTIME}", "gcc 12.2 linux amd64"},
        {"{fn VELLAMAR_PROGRAM_NAME}", "/usr/bin/python3"},
        {"SELECT {fn VELLAMAR_SESSION_NUMBER}", "SELECT 1234"},
        {"{fn VELLAMAR_SESSION_NUMBER ( ) }", "1234"},
        {"{fn VELLAMAR_SOCKET_INFO}", "socket orig=db1 local=127.0.0.1:50000 remote=[::1]:1025 connectattempts=2"},
        {"{fn VELLAMAR_UNTRUSTED}", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(native(c.text), c.native) << c.text;
}

TEST_F(EscapeFunctions, SetRequestFlags) {
    struct Case {
        std::string_view text;
        bool RequestOptions::*field;
        bool value;
    } cases[] = {
        {"{fn VELLAMAR_BYPASS_TX_COMMANDS}", &RequestOptions::m_bBypassTxCommands, true},
        {"{fn VELLAMAR_COMMIT}", &RequestOptions::m_bCommitRequest, true},
        {"{fn VELLAMAR_FAILFAST}", &RequestOptions::m_bFailFast, true},
        {"{fn VELLAMAR_FAKE_RESULT_SETS}", &RequestOptions::m_bFakeResultSets, true},
        {"{fn VELLAMAR_FAKE_RESULT_SETS}{fn VELLAMAR_FAKE_RESULT_SETS_OFF}", &RequestOptions::m_bFakeResultSets, false},
        {"{fn VELLAMAR_GOVERN_ON}", &RequestOptions::m_bIsGoverned, true},
        {"{fn VELLAMAR_GOVERN_ON}{fn VELLAMAR_GOVERN_OFF}", &RequestOptions::m_bIsGoverned, false},
        {"{fn VELLAMAR_MANAGE_ERROR_TABLES_ON}", &RequestOptions::m_bManageErrorTables, true},
        {"{fn VELLAMAR_MANAGE_ERROR_TABLES_ON}{fn VELLAMAR_MANAGE_ERROR_TABLES_OFF}",
         &RequestOptions::m_bManageErrorTables, false},
        {"{fn VELLAMAR_NATIVESQL}", &RequestOptions::m_bNoExecute, true},
        {"{fn VELLAMAR_POSIXLT_ON}", &RequestOptions::m_bPOSIXlt, true},
        {"{fn VELLAMAR_POSIXLT_ON}{fn VELLAMAR_POSIXLT_OFF}", &RequestOptions::m_bPOSIXlt, false},
        {"{fn VELLAMAR_SEND_RUN_STARTUP_PARCEL}", &RequestOptions::m_bSendRunStartupParcel, true},
        {"{fn VELLAMAR_UNTRUSTED}", &RequestOptions::m_bUntrusted, true},
        {"{fn VELLAMAR_VALUES_ON}", &RequestOptions::m_bVellamarValues, true},
        {"{fn VELLAMAR_VALUES_ON}{fn VELLAMAR_VALUES_OFF}", &RequestOptions::m_bVellamarValues, false},
        {"{fn VELLAMAR_REQUIRE_RUSHFILL}", &RequestOptions::m_bRequireRushFill, true},
        {"{fn VELLAMAR_TRY_RUSHFILL}", &RequestOptions::m_bTryRushFill, true},
        {"{fn VELLAMAR_REQUIRE_RUSHOUTPUT}", &RequestOptions::m_bRequireRushOutput, true},
        {"{fn VELLAMAR_TRY_RUSHOUTPUT}", &RequestOptions::m_bTryRushOutput, true},
        {"{fn vellamar_provide(request_scope_send_only)}", &RequestOptions::m_bSendOnly, true},
        {"{fn VELLAMAR_PROVIDE(REQUEST_SCOPE_RECEIVE_ONLY)}", &RequestOptions::m_bReceiveOnly, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native(std::string(c.text) + "select 1"), "select 1") << c.text;
        EXPECT_EQ(options.*c.field, c.value) << c.text;
    }
}

TEST_F(EscapeFunctions, SetRequestTexts) {
    native("{fn VELLAMAR_ERROR_TABLE_1_SUFFIX( _e1 )}{fn VELLAMAR_ERROR_TABLE_2_SUFFIX(_e2)}"
           "{fn VELLAMAR_ERROR_TABLE_DATABASE(errdb)}{fn VELLAMAR_READ_CSV(/tmp/in.csv)}INSERT INTO t VALUES (?)");
    EXPECT_EQ(options.m_sErrorTable1Suffix, "_e1");
    EXPECT_EQ(options.m_sErrorTable2Suffix, "_e2");
    EXPECT_EQ(options.m_sErrorTableDatabase, "errdb");
    EXPECT_EQ(options.m_sCSVPathName, "/tmp/in.csv");
    EXPECT_EQ(options.m_sNativeSQL, "INSERT INTO t VALUES (?)");
}

TEST_F(EscapeFunctions, NumericArguments) {
    EXPECT_EQ(native("{fn VELLAMAR_REQUEST_TIMEOUT(4294967295)}{fn VELLAMAR_SESSIONS(8)}"
                     "{fn VELLAMAR_ERROR_QUERY_COUNT(0)}{fn VELLAMAR_ERROR_QUERY_INTERVAL(250)}"
                     "{fn VELLAMAR_ROWS_HANDLE(4294967296)}x"),
              "x");
    EXPECT_EQ(options.m_uRequestTimeout, 4294967295u);
    EXPECT_EQ(options.m_uSessions, 8u);
    EXPECT_EQ(options.m_uErrorQueryCount, 0u);
    EXPECT_EQ(options.m_uErrorQueryInterval, 250u);
    EXPECT_EQ(options.m_uRowsHandle, 4294967296u);
    native("{fn VELLAMAR_ROWS_HANDLE(18446744073709551615)}");
    EXPECT_EQ(options.m_uRowsHandle, 18446744073709551615u);

    struct Case {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"{fn VELLAMAR_REQUEST_TIMEOUT(abc)}", "Escape function VELLAMAR_REQUEST_TIMEOUT requires numeric argument"},
        {"{fn VELLAMAR_REQUEST_TIMEOUT(4294967296)}",
         "Escape function VELLAMAR_REQUEST_TIMEOUT requires numeric argument"},
        {"{fn VELLAMAR_REQUEST_TIMEOUT(+5)}", "Escape function VELLAMAR_REQUEST_TIMEOUT requires numeric argument"},
        {"{fn VELLAMAR_REQUEST_TIMEOUT(-1)}", "Escape function VELLAMAR_REQUEST_TIMEOUT requires numeric argument"},
        {"{fn VELLAMAR_REQUEST_TIMEOUT(1 2)}", "Escape function VELLAMAR_REQUEST_TIMEOUT requires numeric argument"},
        {"{fn VELLAMAR_SESSIONS(x)}", "Escape function VELLAMAR_SESSIONS requires numeric argument"},
        {"{fn VELLAMAR_ERROR_QUERY_COUNT(1.5)}", "Escape function VELLAMAR_ERROR_QUERY_COUNT requires numeric argument"},
        {"{fn VELLAMAR_ERROR_QUERY_INTERVAL('')}",
         "Escape function VELLAMAR_ERROR_QUERY_INTERVAL requires numeric argument"},
        {"{fn VELLAMAR_ROWS_HANDLE(18446744073709551616)}",
         "Escape function VELLAMAR_ROWS_HANDLE requires numeric argument"},
        {"{fn VELLAMAR_REQUEST_TIMEOUT()}",
         "Escape function VELLAMAR_REQUEST_TIMEOUT expected 1 argument(s) but 0 argument(s) were provided"},
    };
    for (const Case& c : cases) {
        Status e = run(c.text);
        ASSERT_FALSE(e) << c.text;
        std::string text = e.error().text();
        EXPECT_EQ(driverMessage(e.error()), c.message) << c.text;
        if (!c.text.ends_with("()}")) {
            EXPECT_NE(text.find("\nCaused by parsing \""), std::string::npos) << text;
        }
        EXPECT_EQ(options.m_uRequestTimeout, 0u) << "a failed parse leaves the field unchanged";
    }
}

// The exported interface names each request's rows handle with one spelling of the clause, which
// has a way of its own through the scan; every outcome must be the one any other spelling has:
// the native text, the handle, the failure and the debug line.
TEST_F(EscapeFunctions, RowsHandleClauseOfTheInterfaceShapeEndsAsAnyOtherSpelling) {
    struct Outcome {
        bool ok;
        std::string native;
        uint64_t handle;
        std::string failure;
        std::string log;  // the debug lines without their times
    };
    auto outcome = [&](const std::string& text) {
        ::testing::internal::CaptureStdout();
        options = {};
        options.m_uRowsHandle = 99;
        Status e = toNativeSQL(session, options, text);
        std::string log;
        std::istringstream lines(::testing::internal::GetCapturedStdout());
        for (std::string line; std::getline(lines, line);) log += line.substr(line.find(']')) + "\n";
        // The failure's text without the stack it was made on.
        std::string failure;
        std::istringstream failureLines(e ? "" : e.error().text());
        for (std::string line; std::getline(failureLines, line);)
            if (!line.starts_with(" at ")) failure += line + "\n";
        return Outcome{bool(e), options.m_sNativeSQL, options.m_uRowsHandle, failure, log};
    };
    const std::string_view texts[] = {
        "{fn vellamar_rows_handle(1)}SELECT i, v FROM one",
        "  {fn vellamar_rows_handle(18446744073709551615)}SELECT 1  ",
        "{fn vellamar_rows_handle(007)}",
        "SELECT {fn vellamar_rows_handle(5)}1, {fn vellamar_rows_handle(6)}2",
        "{fn vellamar_rows_handle(18446744073709551616)}SELECT 1",
        "{fn vellamar_rows_handle(000000000000000000042)}SELECT 1",
        "{fn vellamar_rows_handle(9999999999999999999)}SELECT 1",
        "{fn vellamar_rows_handle(10000000000000000000)}SELECT 1",
        "{fn vellamar_rows_handle(99999999999999999999999)}SELECT 1",
        "{fn vellamar_rows_handle()}SELECT 1",
        "{fn vellamar_rows_handle(1 )}SELECT 1",
        "{fn vellamar_rows_handle(1,2)}SELECT 1",
        "{fn vellamar_rows_handle(1)) }SELECT 1",
        "{fn vellamar_rows_handle(1)",
        "{fn vellamar_rows_handle(1)}}",
        "'{fn vellamar_rows_handle(1)}'",
        "-- {fn vellamar_rows_handle(1)}\nSELECT 1",
        "{fn CONCAT({fn vellamar_rows_handle(3)}a, b)}",
        "{d '2024-01-02'}{fn vellamar_rows_handle(12)}",
    };
    // The same text with the keyword in capitals takes the general way; what it shows of its text
    // is turned back for the comparison.
    auto respelt = [](std::string text, std::string_view from, std::string_view to) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
        return text;
    };
    for (uint64_t log : {uint64_t{0}, uint64_t{2}}) {
        session.log = log;
        for (std::string_view text : texts) {
            const Outcome fast = outcome(std::string(text));
            const Outcome other = outcome(respelt(std::string(text), "{fn ", "{FN "));
            EXPECT_EQ(fast.ok, other.ok) << text;
            EXPECT_EQ(fast.native, respelt(other.native, "{FN ", "{fn ")) << text;
            EXPECT_EQ(fast.handle, other.handle) << text;
            EXPECT_EQ(fast.failure, respelt(other.failure, "{FN ", "{fn ")) << text;
            EXPECT_EQ(fast.log, respelt(other.log, "{FN ", "{fn ")) << text;
        }
    }
    // The outcomes that the comparison rests on.
    session.log = 2;
    const Outcome plain = outcome("{fn vellamar_rows_handle(1234)}SELECT i, v FROM one");
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.native, "SELECT i, v FROM one");
    EXPECT_EQ(plain.handle, 1234u);
    EXPECT_NE(plain.log.find("processEscapeBlock: abyFuncName=vellamar_rows_handle nActualArgCount=1 a1=1234 a2= a3= a4="),
              std::string::npos)
        << plain.log;
    EXPECT_EQ(outcome("{fn vellamar_rows_handle(18446744073709551616)}SELECT 1").ok, false);
}

TEST_F(EscapeFunctions, OptionBytes) {
    native("{fn VELLAMAR_RPO(E)}{fn VELLAMAR_LOBSELECT(D)}{fn VELLAMAR_CLOBTRANSLATE(U)}{fn VELLAMAR_AGKR(R)}");
    EXPECT_EQ(options.m_byRPO, 'E');
    EXPECT_EQ(options.m_byLOBSelect, 'D');
    EXPECT_EQ(options.m_byCLOBTranslate, 'U');
    EXPECT_EQ(options.m_byAGKR, 'R');

    struct Case {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"{fn VELLAMAR_RPO(EE)}", "Invalid argument EE for escape function VELLAMAR_RPO"},
        {"{fn VELLAMAR_RPO()}", "Escape function VELLAMAR_RPO expected 1 argument(s) but 0 argument(s) were provided"},
        {"{fn VELLAMAR_LOBSELECT(\xc3\xa9)}", "Invalid argument \xc3\xa9 for escape function VELLAMAR_LOBSELECT"},
        {"{fn VELLAMAR_CLOBTRANSLATE('U')}", "Invalid argument 'U' for escape function VELLAMAR_CLOBTRANSLATE"},
        {"{fn VELLAMAR_AGKR(%v)}", "Invalid argument %v for escape function VELLAMAR_AGKR"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST_F(EscapeFunctions, FieldDelimiters) {
    struct Case {
        std::string_view argument;
        bool valid;
        std::string_view delimiter;
    } cases[] = {
        {"'|'", true, "|"},
        {"\"|\"", true, "|"},
        {"''''", true, "'"},
        {"\"\"\"\"", true, "\""},
        {"'\t'", true, "\t"},
        {"'\xe2\x82\xac'", true, "\xe2\x82\xac"},
        {"'\\t'", false, ""},
        {"|", false, ""},
        {"x|x", false, ""},
        {"''", false, ""},
        {"'ab'", false, ""},
        {"'\xef\xbf\xbd'", false, ""},  // the replacement character
        {"'\xff'", false, ""},          // not UTF-8
        {"'\xed\xa0\x80'", false, ""},  // a surrogate
    };
    for (const Case& c : cases) {
        for (std::string_view function : {"VELLAMAR_FIELD_SEP", "VELLAMAR_FIELD_QUOTE"}) {
            // The other delimiter is moved out of the way so the two never collide.
            std::string text = std::string("{fn ") + std::string(function) + "(" + std::string(c.argument) + ")}";
            text = (function == "VELLAMAR_FIELD_SEP" ? "{fn VELLAMAR_FIELD_QUOTE('~')}" : "{fn VELLAMAR_FIELD_SEP('~')}") +
                   text;
            Status e = run(text);
            const std::string& field =
                function == "VELLAMAR_FIELD_SEP" ? options.m_sFieldSeparator : options.m_sFieldQuote;
            if (c.valid) {
                EXPECT_TRUE(e) << text << (e ? "" : e.error().text());
                EXPECT_EQ(field, c.delimiter) << text;
            } else {
                ASSERT_FALSE(e) << text;
                EXPECT_EQ(driverMessage(e.error()), "Escape function " + std::string(function) + " has invalid argument " +
                                                 std::string(c.argument));
            }
        }
    }
}

TEST_F(EscapeFunctions, EqualQuoteAndSeparatorFailWith550) {
    for (std::string_view text : {"{fn VELLAMAR_FIELD_SEP('\"')}select 1", "{fn VELLAMAR_FIELD_QUOTE(',')}select 1",
                                  "{fn VELLAMAR_FIELD_SEP('|')}{fn VELLAMAR_FIELD_QUOTE('|')}"}) {
        Status e = run(text);
        ASSERT_FALSE(e) << text;
        EXPECT_EQ(getErrorCode(e.error()), 550);
        EXPECT_NE(e.error().text().find("Different values must be specified for the field quote and field separator "
                                 "characters, but the same value "),
                  std::string::npos);
        // The scan itself had succeeded: the native SQL is set.
        if (std::string_view(text).ends_with("select 1")) {
            EXPECT_EQ(options.m_sNativeSQL, "select 1");
        }
    }
}

TEST_F(EscapeFunctions, AutoCommitLastsForLaterRequests) {
    session.autoCommitMode = true;
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_AUTOCOMMIT}"), "true");
    EXPECT_EQ(native("{fn vellamar_nativesql}{fn vellamar_autocommit_off}"), "");
    EXPECT_FALSE(session.autoCommitMode);
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_AUTOCOMMIT}"), "false");
    EXPECT_EQ(native("select {fn VELLAMAR_AUTOCOMMIT}"), "select false");
    EXPECT_EQ(native("{fn VELLAMAR_AUTOCOMMIT_ON}"), "");
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_AUTOCOMMIT}"), "true");
    // The change is made as the function is met, even when the request fails later.
    EXPECT_FALSE(run("{fn VELLAMAR_AUTOCOMMIT_OFF}}"));
    EXPECT_FALSE(session.autoCommitMode);
}

TEST_F(EscapeFunctions, RollbackFollowsTheTransactionMode) {
    struct Case {
        std::string_view tmode;
        std::string_view serverDefault;
        std::string_view statement;
        std::string_view mode;
    } cases[] = {
        {"ANSI", "T", "ROLLBACK", "ANSI"},
        {"VELL", "A", "ABORT", "VELL"},
        {"DEFAULT", "A", "ROLLBACK", "ANSI"},
        {"DEFAULT", "T", "ABORT", "VELL"},
        {"DEFAULT", "AA", "ABORT", "VELL"},
        {"ansi", "T", "ABORT", "VELL"},
    };
    for (const Case& c : cases) {
        session.tmode = c.tmode;
        session.defaultTransactionSemantics = c.serverDefault;
        EXPECT_EQ(native("{fn VELLAMAR_ROLLBACK}"), c.statement) << c.tmode << "/" << c.serverDefault;
        EXPECT_TRUE(options.m_bBypassTxCommands);
        EXPECT_EQ(native("{fn VELLAMAR_PROVIDE(TRANSACTION_MODE)}"), c.mode) << c.tmode << "/" << c.serverDefault;
    }
}

TEST_F(EscapeFunctions, ProvideAnswers) {
    session.hostId = 33;
    session.govern = false;
    session.local = "10.0.0.5:51234";
    session.remote = "[fe80::1]:1025";
    session.rnp = true;
    session.redrive = false;
    session.connectionId = "abc-123";
    session.connectedHost = "db1.example";
    session.config = "{\"AMPCount\":24}";
    session.gatewayConfig = "{\"SSOSupport\":true}";
    session.host = "db1";
    struct Case {
        std::string_view key;
        std::string_view answer;
    } cases[] = {
        {"HOST_ID", "33"},
        {"governed", "false"},
        {"LOCAL_PORT", "51234"},
        {"RNP_ACTIVE", "true"},
        {"LOB_SUPPORT", "false"},
        {"REMOTE_PORT", "1025"},
        {"SIP_SUPPORT", "false"},
        {"CONNECTION_ID", "abc-123"},
        {"LOCAL_ADDRESS", "10.0.0.5"},
        {"GATEWAY_CONFIG", "{\"SSOSupport\":true}"},
        {"REDRIVE_ACTIVE", "false"},
        {"REMOTE_ADDRESS", "db1.example/fe80::1"},
        {"CONFIG_RESPONSE", "{\"AMPCount\":24}"},
        {"JAVA_CHARSET_NAME", "UTF8"},
        {"ORIGINAL_HOSTNAME", "db1"},
        {"DEFAULT_CONNECTION", "false"},
        {"USES_CHECK_WORKLOAD", "false"},
        {"SESSION_CHARSET_CODE", "191"},
        {"Session_Charset_Name", "UTF8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(native("{fn VELLAMAR_PROVIDE(" + std::string(c.key) + ")}"), c.answer) << c.key;

    EXPECT_EQ(failure("{fn VELLAMAR_PROVIDE(NO_SUCH_KEY)}"),
              "Unrecognized argument NO_SUCH_KEY for escape function VELLAMAR_PROVIDE");
    EXPECT_EQ(failure("{fn VELLAMAR_PROVIDE(host_id_x)}"),
              "Unrecognized argument host_id_x for escape function VELLAMAR_PROVIDE");
    EXPECT_EQ(failure("{fn VELLAMAR_PROVIDE}"),
              "Escape function VELLAMAR_PROVIDE expected 1 argument(s) but 0 argument(s) were provided");
    // An address that cannot be split gives empty parts.
    session.local = "";
    EXPECT_EQ(native("{fn VELLAMAR_PROVIDE(LOCAL_PORT)}|{fn VELLAMAR_PROVIDE(LOCAL_ADDRESS)}"), "|");
}

TEST_F(EscapeFunctions, ProvideReadsTheRequestsOwnOptions) {
    options = {};
    options.m_bUseLOB = true;
    options.m_bWantSIP = true;
    options.m_bSendSIP = true;
    options.m_bColumnName = true;
    options.m_byRPO = 'E';
    ASSERT_TRUE(toNativeSQL(session, options,
                             "{fn VELLAMAR_PROVIDE(LOB_SUPPORT)} {fn VELLAMAR_PROVIDE(SIP_SUPPORT)} "
                             "{fn VELLAMAR_PROVIDE(request_scope_lob_support_off)}{fn VELLAMAR_PROVIDE(LOB_SUPPORT)} "
                             "{fn VELLAMAR_PROVIDE(REQUEST_SCOPE_SIP_SUPPORT_OFF)}{fn VELLAMAR_PROVIDE(SIP_SUPPORT)}"
                             "{fn VELLAMAR_PROVIDE(REQUEST_SCOPE_COLUMN_NAME_OFF)}"
                             "{fn VELLAMAR_PROVIDE(REQUEST_SCOPE_REFRESH_RSMD)}"));
    EXPECT_EQ(options.m_sNativeSQL, "true true false false");
    EXPECT_FALSE(options.m_bUseLOB);
    EXPECT_FALSE(options.m_bWantSIP);
    EXPECT_FALSE(options.m_bSendSIP);
    EXPECT_FALSE(options.m_bColumnName);
    EXPECT_EQ(options.m_byRPO, 'B');
}

TEST_F(EscapeFunctions, UsesCheckWorkload) {
    struct Case {
        uint8_t checkWorkload;
        bool govern;
        uint8_t failFast;
        std::string_view answer;
    } cases[] = {
        {0, true, 1, "false"}, {1, false, 0, "false"}, {1, true, 0, "true"}, {1, false, 1, "true"}, {2, true, 0, "true"},
    };
    for (const Case& c : cases) {
        session.checkWorkloadSupport = c.checkWorkload;
        session.govern = c.govern;
        session.vxwmFailFastSupport = c.failFast;
        EXPECT_EQ(native("{fn VELLAMAR_PROVIDE(USES_CHECK_WORKLOAD)}"), c.answer);
    }
}

TEST_F(EscapeFunctions, AgkrNeedsServerSupportAndNoBulkJob) {
    session.agkrSupport = 0;
    EXPECT_EQ(failure("{fn VELLAMAR_AGKR(R)}INSERT INTO t VALUES (1)"),
              "Database does not support Auto-Generated Key Retrieval (AGKR)");
    session.agkrSupport = 1;
    EXPECT_EQ(native("{fn VELLAMAR_AGKR(R)}INSERT INTO t VALUES (1)"), "INSERT INTO t VALUES (1)");
    EXPECT_EQ(failure("{fn VELLAMAR_AGKR(R)}{fn VELLAMAR_TRY_RUSHFILL}INSERT INTO t VALUES (?)"),
              "Auto-Generated Key Retrieval (AGKR) cannot be used with RushFill");
    EXPECT_EQ(failure("{fn VELLAMAR_AGKR(R)}{fn VELLAMAR_REQUIRE_RUSHOUTPUT}SELECT 1"),
              "Auto-Generated Key Retrieval (AGKR) cannot be used with RushOutput");
}

TEST_F(EscapeFunctions, WriteCsvNeedsAWritableFile) {
    Status e = run("{fn VELLAMAR_WRITE_CSV(/no/such/dir/x.csv)}SELECT 1");
    ASSERT_FALSE(e);
    EXPECT_EQ(getErrorCode(e.error()), 548);
    EXPECT_EQ(driverMessage(e.error()).substr(0, driverMessage(e.error()).find('\n')),
              "[Error 548] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file /no/such/dir/x.csv");
    EXPECT_NE(e.error().text().find("\nCaused by open /no/such/dir/x.csv: "), std::string::npos) << e.error().text();

    // Not executed: the path is dropped and nothing is checked.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_WRITE_CSV(/no/such/dir/x.csv)}SELECT 1"), "SELECT 1");
    EXPECT_EQ(options.m_sExportPathName, "");
    EXPECT_EQ(options.m_nFileExporterType, 0);

    // A writable file is created when missing and kept when present.
    char dir[] = "/tmp/escape-csv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path path = std::filesystem::path(dir) / "out.csv";
    EXPECT_EQ(native("{fn VELLAMAR_WRITE_CSV(" + path.string() + ")}SELECT 1"), "SELECT 1");
    EXPECT_EQ(options.m_sExportPathName, path.string());
    EXPECT_EQ(options.m_nFileExporterType, 1);
    EXPECT_TRUE(std::filesystem::exists(path));
    std::ofstream(path) << "kept";
    native("{fn VELLAMAR_WRITE_CSV(" + path.string() + ")}SELECT 1");
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
    std::filesystem::remove_all(dir);
}

TEST_F(EscapeFunctions, LogonSequenceNumber) {
    session.lsn = 777;
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}"), "777");

    EscapeBulkJob fill = job(EscapeBulkJob::Kind::RushFill, true, 4242);
    session.jobs["INSERT INTO t VALUES (?)"] = fill;
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER} INSERT INTO t VALUES (?) "),
              "4242");
    session.jobs["SELECT * FROM t"] = job(EscapeBulkJob::Kind::RushOutput, true, 99);
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}SELECT * FROM t"), "99");
    session.jobs["SELECT * FROM t"].connected = false;
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}SELECT * FROM t"), "");
    session.jobs["OTHER"] = job(EscapeBulkJob::Kind::Other, true, 5);
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}OTHER"), "");
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}no job"), "");

    EXPECT_EQ(failure("{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}"),
              "Escape function vellamar_nativesql is required with escape function vellamar_logon_sequence_number");
    EXPECT_EQ(failure("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}{fn VELLAMAR_GET_ERRORS}"),
              "Escape functions vellamar_logon_sequence_number and vellamar_get_errors cannot be used together");
    EXPECT_EQ(failure("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}{fn VELLAMAR_GET_WARNINGS}"),
              "Escape functions vellamar_logon_sequence_number and vellamar_get_warnings cannot be used together");
}

TEST_F(EscapeFunctions, SavedErrorsAndWarnings) {
    session.errors[" INSERT INTO t VALUES (?)"] = {"row 1 failed", "row 3 failed"};
    session.errors["INSERT INTO t VALUES (?)"] = {"trimmed key"};
    // The saved errors are looked up exactly as the native SQL stands; the request text is trimmed
    // before the scan, so only a key without blanks can be reached.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_ERRORS}INSERT INTO t VALUES (?)"), "trimmed key");
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_ERRORS} INSERT INTO t VALUES (?)"),
              "row 1 failed\nrow 3 failed");
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_ERRORS}nothing saved"), "");
    EXPECT_EQ(failure("{fn VELLAMAR_GET_ERRORS}x"),
              "Escape function vellamar_nativesql is required with escape function vellamar_get_errors");
    EXPECT_EQ(failure("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_ERRORS}{fn VELLAMAR_GET_WARNINGS}x"),
              "Escape functions vellamar_get_errors and vellamar_get_warnings cannot be used together");

    EscapeBulkJob fill = job(EscapeBulkJob::Kind::RushFill, false, 0, {"w1", "w2"});
    session.jobs["INSERT INTO t VALUES (?)"] = fill;
    session.jobs["SELECT 1"] = job(EscapeBulkJob::Kind::RushOutput, false, 0, {"export warning"});
    session.jobs["OTHER"] = job(EscapeBulkJob::Kind::Other, true, 0, {"never"});
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_WARNINGS} INSERT INTO t VALUES (?) "), "w1\nw2");
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_WARNINGS}SELECT 1"), "export warning");
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_WARNINGS}OTHER"), "");
    EXPECT_EQ(failure("{fn VELLAMAR_GET_WARNINGS}SELECT 1"),
              "Escape function vellamar_nativesql is required with escape function vellamar_get_warnings");
}

TEST_F(EscapeFunctions, SetFileExporter) {
    static int target = 0;
    auto exporter = std::shared_ptr<fileExporter>(reinterpret_cast<fileExporter*>(&target), [](fileExporter*) {});
    session.jobs["SELECT a, b FROM t"] = job(EscapeBulkJob::Kind::RushOutput, true, 0, {}, exporter, 1);
    session.jobs["SELECT 2"] = job(EscapeBulkJob::Kind::RushFill, true, 0, {}, exporter, 1);

    // The whole argument text is the key, commas included.
    EXPECT_EQ(native("{fn VELLAMAR_SET_FILE_EXPORTER( SELECT a, b FROM t )}x"), "x");
    EXPECT_EQ(options.m_fileExporter, exporter);
    EXPECT_EQ(options.m_nFileExporterType, 1);

    // Another kind of job is ignored.
    EXPECT_EQ(native("{fn VELLAMAR_SET_FILE_EXPORTER(SELECT 2)}x"), "x");
    EXPECT_EQ(options.m_fileExporter, nullptr);

    EXPECT_EQ(failure("{fn VELLAMAR_SET_FILE_EXPORTER(SELECT 3)}x"),
              "Escape function VELLAMAR_SET_FILE_EXPORTER is unable to retrieve the RushOutputManager associated "
              "with the query 'SELECT 3'");
    EXPECT_EQ(failure("{fn VELLAMAR_SET_FILE_EXPORTER}x"),
              "Escape function VELLAMAR_SET_FILE_EXPORTER is unable to retrieve the RushOutputManager associated "
              "with the query ''");

    // A request that already has an exporter keeps it and looks nothing up.
    options = {};
    options.m_fileExporter = exporter;
    EXPECT_TRUE(toNativeSQL(session, options, "{fn VELLAMAR_SET_FILE_EXPORTER(SELECT 3)}x"));
}

TEST_F(EscapeFunctions, ParameterTypesGoToTheRequestsHandler) {
    std::vector<std::pair<std::string, std::string>> seen;
    ParameterTypeHandler handler = [&](std::string_view number, std::string_view type) -> Status {
        seen.emplace_back(number, type);
        if (type == "bad") return fail(formatError(std::nullopt, std::string("refused")));
        return {};
    };
    RequestOptions o;
    EXPECT_TRUE(toNativeSQL(session, o, "{fn VELLAMAR_PARAMETER(1, DECIMAL(18,2))}{fn VELLAMAR_PARAMETER( 2 ,VARCHAR (10))}x",
                             handler));
    EXPECT_EQ(o.m_sNativeSQL, "x");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("1"), std::string("DECIMAL(18,2)")));
    EXPECT_EQ(seen[1], std::make_pair(std::string("2"), std::string("VARCHAR (10)")));

    Status e = toNativeSQL(session, o, "{fn VELLAMAR_PARAMETER(1, bad)}", handler);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().text().starts_with("refused"));
    e = toNativeSQL(session, o, "{fn VELLAMAR_PARAMETER(1)}", handler);
    ASSERT_FALSE(e);
    EXPECT_EQ(driverMessage(e.error()),
              "Escape function VELLAMAR_PARAMETER expected 2 argument(s) but 1 argument(s) were provided");
    // Without a handler the function is accepted and forces nothing.
    EXPECT_TRUE(toNativeSQL(session, o, "{fn VELLAMAR_PARAMETER(1, INTEGER)}x"));
    EXPECT_EQ(o.m_sNativeSQL, "x");
}

TEST_F(EscapeFunctions, WrongCountsAndOptionsBeforeAFailure) {
    struct Case {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"{fn VELLAMAR_NATIVESQL(1)}",
         "Escape function VELLAMAR_NATIVESQL expected 0 argument(s) but 1 argument(s) were provided"},
        {"{fn vellamar_session_number(a, b)}",
         "Escape function vellamar_session_number expected 0 argument(s) but 2 argument(s) were provided"},
        {"{fn VELLAMAR_READ_CSV(/tmp/in, file.csv)}",
         "Escape function VELLAMAR_READ_CSV expected 1 argument(s) but 2 argument(s) were provided"},
        {"{fn VELLAMAR_WRITE_CSV}",
         "Escape function VELLAMAR_WRITE_CSV expected 1 argument(s) but 0 argument(s) were provided"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;

    // Options set before the failing function stay set; the native SQL is not.
    options = {};
    Status e = toNativeSQL(session, options, "{fn VELLAMAR_FAILFAST}{fn VELLAMAR_RPO(XY)}{fn VELLAMAR_COMMIT}x");
    ASSERT_FALSE(e);
    EXPECT_TRUE(options.m_bFailFast);
    EXPECT_FALSE(options.m_bCommitRequest);
    EXPECT_EQ(options.m_sNativeSQL, "");
}

}  // namespace
}  // namespace vellamar::driver
