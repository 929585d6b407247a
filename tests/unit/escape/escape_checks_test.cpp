// The driver's escape functions that answer from the session or its jobs, and the checks after the
// scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "escape_fixture.hpp"

namespace vellamar::driver {
namespace {

using testing::driverMessage;
using testing::EscapeFunctions;

// The defaults describe a job with sequence number 0, no warnings and no exporter, so each test
// names just the parts it looks at.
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

TEST_F(EscapeFunctions, ProvideAnswers) {
    session.hostId = 33;
    session.govern = false;
    session.local = "10.0.0.5:51234";
    session.remote = "[fe80::1]:1025";
    session.rnp = true;
    session.redrive = false;
    session.connectionId = "abc-123";
    // This name goes in front of the remote address, as in "db1.example/fe80::1", while
    // ORIGINAL_HOSTNAME answers with host.
    session.connectedHost = "db1.example";
    session.config = "{\"AMPCount\":24}";
    session.gatewayConfig = "{\"SSOSupport\":true}";
    session.host = "db1";
    // The keys "governed" and "Session_Charset_Name" are there to show that the case of a key does
    // not matter.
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
    // The key is repeated as it was written, in lower case, and a known key with something added
    // to it is not accepted.
    EXPECT_EQ(failure("{fn VELLAMAR_PROVIDE(host_id_x)}"),
              "Unrecognized argument host_id_x for escape function VELLAMAR_PROVIDE");
    // A call without parentheses counts as having no arguments.
    EXPECT_EQ(failure("{fn VELLAMAR_PROVIDE}"),
              "Escape function VELLAMAR_PROVIDE expected 1 argument(s) but 0 argument(s) were provided");
    // An address that cannot be split gives empty parts.
    session.local = "";
    // Both calls are replaced by empty text, so just the bar between them remains.
    EXPECT_EQ(native("{fn VELLAMAR_PROVIDE(LOCAL_PORT)}|{fn VELLAMAR_PROVIDE(LOCAL_ADDRESS)}"), "|");
}

TEST_F(EscapeFunctions, ProvideReadsTheRequestsOwnOptions) {
    options = {};
    // Each option starts in the state that one of the switches below has to change, so a switch
    // that did nothing would be noticed.
    options.m_bUseLOB = true;
    options.m_bWantSIP = true;
    options.m_bSendSIP = true;
    options.m_bColumnName = true;
    options.m_byRPO = 'E';
    // The calls take effect from left to right in one scan. LOB_SUPPORT answers true before its
    // switch and false after it, and SIP_SUPPORT does the same. The switches themselves leave no
    // text, so the blanks in the result are the ones written between the calls.
    ASSERT_TRUE(toNativeSQL(session, options,
                             "{fn VELLAMAR_PROVIDE(LOB_SUPPORT)} {fn VELLAMAR_PROVIDE(SIP_SUPPORT)} "
                             "{fn VELLAMAR_PROVIDE(request_scope_lob_support_off)}{fn VELLAMAR_PROVIDE(LOB_SUPPORT)} "
                             "{fn VELLAMAR_PROVIDE(REQUEST_SCOPE_SIP_SUPPORT_OFF)}{fn VELLAMAR_PROVIDE(SIP_SUPPORT)}"
                             "{fn VELLAMAR_PROVIDE(REQUEST_SCOPE_COLUMN_NAME_OFF)}"
                             "{fn VELLAMAR_PROVIDE(REQUEST_SCOPE_REFRESH_RSMD)}"));
    EXPECT_EQ(options.m_sNativeSQL, "true true false false");
    EXPECT_FALSE(options.m_bUseLOB);
    // One switch clears both SIP options, the wanted one and the sent one.
    EXPECT_FALSE(options.m_bWantSIP);
    EXPECT_FALSE(options.m_bSendSIP);
    EXPECT_FALSE(options.m_bColumnName);
    // Asking for the refresh turns the 'E' set above into 'B'.
    EXPECT_EQ(options.m_byRPO, 'B');
}

// The answer is true when the check-workload support is not 0 and either govern or the fail-fast
// support is on. The first case has both of the latter and still gives false, because the support
// is 0. The second has support 1 but neither of them, so it gives false too.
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
    // Without support on the server the function is refused even for a plain insert.
    session.agkrSupport = 0;
    EXPECT_EQ(failure("{fn VELLAMAR_AGKR(R)}INSERT INTO t VALUES (1)"),
              "Database does not support Auto-Generated Key Retrieval (AGKR)");
    // Support stays on from here, so the two failures that follow come from the bulk functions and
    // not from the server.
    session.agkrSupport = 1;
    EXPECT_EQ(native("{fn VELLAMAR_AGKR(R)}INSERT INTO t VALUES (1)"), "INSERT INTO t VALUES (1)");
    // The optional form of RushFill is refused as well: the request fails and does not fall back
    // to a plain insert.
    EXPECT_EQ(failure("{fn VELLAMAR_AGKR(R)}{fn VELLAMAR_TRY_RUSHFILL}INSERT INTO t VALUES (?)"),
              "Auto-Generated Key Retrieval (AGKR) cannot be used with RushFill");
    EXPECT_EQ(failure("{fn VELLAMAR_AGKR(R)}{fn VELLAMAR_REQUIRE_RUSHOUTPUT}SELECT 1"),
              "Auto-Generated Key Retrieval (AGKR) cannot be used with RushOutput");
}

TEST_F(EscapeFunctions, WriteCsvNeedsAWritableFile) {
    Status e = run("{fn VELLAMAR_WRITE_CSV(/no/such/dir/x.csv)}SELECT 1");
    // The assertion guards the calls to error() below, which need a failed status.
    ASSERT_FALSE(e);
    EXPECT_EQ(getErrorCode(e.error()), 548);
    // The text is cut at the first newline to compare the message alone, since the cause follows
    // on later lines.
    EXPECT_EQ(driverMessage(e.error()).substr(0, driverMessage(e.error()).find('\n')),
              "[Error 548] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file /no/such/dir/x.csv");
    // The search stops after the colon because the reason behind it is the system's own wording.
    EXPECT_NE(e.error().text().find("\nCaused by open /no/such/dir/x.csv: "), std::string::npos) << e.error().text();

    // Not executed: the path is dropped and nothing is checked.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_WRITE_CSV(/no/such/dir/x.csv)}SELECT 1"), "SELECT 1");
    // Neither the path nor the exporter type may reach the options when the request is only
    // translated.
    EXPECT_EQ(options.m_sExportPathName, "");
    EXPECT_EQ(options.m_nFileExporterType, 0);

    // A writable file is created when missing and kept when present.
    char dir[] = "/tmp/escape-csv-XXXXXX";
    // mkdtemp writes the unique name over the X characters, so dir has to be an array that can be
    // changed and not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path path = std::filesystem::path(dir) / "out.csv";
    EXPECT_EQ(native("{fn VELLAMAR_WRITE_CSV(" + path.string() + ")}SELECT 1"), "SELECT 1");
    EXPECT_EQ(options.m_sExportPathName, path.string());
    // The path and the exporter type are set together: type 1 goes with a CSV file named by the
    // escape function.
    EXPECT_EQ(options.m_nFileExporterType, 1);
    EXPECT_TRUE(std::filesystem::exists(path));
    // The temporary stream is destroyed at the end of this statement, so the four bytes are on
    // disk before the next request opens the file.
    std::ofstream(path) << "kept";
    native("{fn VELLAMAR_WRITE_CSV(" + path.string() + ")}SELECT 1");
    // A size of 4 shows that checking the file for writing did not truncate it.
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
    std::filesystem::remove_all(dir);
}

TEST_F(EscapeFunctions, LogonSequenceNumber) {
    session.lsn = 777;
    // With no request text besides the escape functions, the number is the session's own.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}"), "777");

    EscapeBulkJob fill = job(EscapeBulkJob::Kind::RushFill, true, 4242);
    session.jobs["INSERT INTO t VALUES (?)"] = fill;
    // The job is found by the request text with its outer blanks removed, and its number 4242
    // takes the place of the whole native SQL.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER} INSERT INTO t VALUES (?) "),
              "4242");
    session.jobs["SELECT * FROM t"] = job(EscapeBulkJob::Kind::RushOutput, true, 99);
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}SELECT * FROM t"), "99");
    // A job that is no longer connected gives empty text, although its number 99 is still stored.
    session.jobs["SELECT * FROM t"].connected = false;
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}SELECT * FROM t"), "");
    // A job of another kind is passed over even though it is connected and has a number.
    session.jobs["OTHER"] = job(EscapeBulkJob::Kind::Other, true, 5);
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}OTHER"), "");
    // Text that matches no job gives an empty answer, not an error and not the session's 777.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}no job"), "");

    // The number is an answer in place of SQL, so the request must not be one that gets executed.
    EXPECT_EQ(failure("{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}"),
              "Escape function vellamar_nativesql is required with escape function vellamar_logon_sequence_number");
    // Each of these functions replaces the native SQL with its own answer, so two of them in one
    // request are refused. The order in the message is fixed by the pair.
    EXPECT_EQ(failure("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}{fn VELLAMAR_GET_ERRORS}"),
              "Escape functions vellamar_logon_sequence_number and vellamar_get_errors cannot be used together");
    EXPECT_EQ(failure("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_LOGON_SEQUENCE_NUMBER}{fn VELLAMAR_GET_WARNINGS}"),
              "Escape functions vellamar_logon_sequence_number and vellamar_get_warnings cannot be used together");
}

TEST_F(EscapeFunctions, SavedErrorsAndWarnings) {
    // The two keys differ just in a leading blank and hold different errors, so the answer tells
    // which key was looked up.
    session.errors[" INSERT INTO t VALUES (?)"] = {"row 1 failed", "row 3 failed"};
    session.errors["INSERT INTO t VALUES (?)"] = {"trimmed key"};
    // The saved errors are looked up exactly as the native SQL stands; the request text is trimmed
    // before the scan, so only a key without blanks can be reached.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_ERRORS}INSERT INTO t VALUES (?)"), "trimmed key");
    // The blank after the last escape function stays in the native SQL, so this request reaches
    // the key with the leading blank. Its two errors are joined by a newline, with none after the
    // last.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_ERRORS} INSERT INTO t VALUES (?)"),
              "row 1 failed\nrow 3 failed");
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_ERRORS}nothing saved"), "");
    EXPECT_EQ(failure("{fn VELLAMAR_GET_ERRORS}x"),
              "Escape function vellamar_nativesql is required with escape function vellamar_get_errors");
    EXPECT_EQ(failure("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_ERRORS}{fn VELLAMAR_GET_WARNINGS}x"),
              "Escape functions vellamar_get_errors and vellamar_get_warnings cannot be used together");

    // The job is not connected and its warnings can still be read, unlike its logon sequence
    // number.
    EscapeBulkJob fill = job(EscapeBulkJob::Kind::RushFill, false, 0, {"w1", "w2"});
    session.jobs["INSERT INTO t VALUES (?)"] = fill;
    session.jobs["SELECT 1"] = job(EscapeBulkJob::Kind::RushOutput, false, 0, {"export warning"});
    session.jobs["OTHER"] = job(EscapeBulkJob::Kind::Other, true, 0, {"never"});
    // Jobs are found by trimmed text, so the outer blanks that matter for the saved errors make no
    // difference here.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_WARNINGS} INSERT INTO t VALUES (?) "), "w1\nw2");
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_WARNINGS}SELECT 1"), "export warning");
    // The warning of this job is left out because of its kind; being connected does not help.
    EXPECT_EQ(native("{fn VELLAMAR_NATIVESQL}{fn VELLAMAR_GET_WARNINGS}OTHER"), "");
    EXPECT_EQ(failure("{fn VELLAMAR_GET_WARNINGS}SELECT 1"),
              "Escape function vellamar_nativesql is required with escape function vellamar_get_warnings");
}

TEST_F(EscapeFunctions, SetFileExporter) {
    static int target = 0;
    // The test just compares this pointer, so the address of any object will do. The empty deleter
    // is needed because target is static and must not be freed.
    auto exporter = std::shared_ptr<fileExporter>(reinterpret_cast<fileExporter*>(&target), [](fileExporter*) {});
    session.jobs["SELECT a, b FROM t"] = job(EscapeBulkJob::Kind::RushOutput, true, 0, {}, exporter, 1);
    // This job carries a valid exporter as well, so its kind is the one reason for passing it over
    // below.
    session.jobs["SELECT 2"] = job(EscapeBulkJob::Kind::RushFill, true, 0, {}, exporter, 1);

    // The whole argument text is the key, commas included.
    EXPECT_EQ(native("{fn VELLAMAR_SET_FILE_EXPORTER( SELECT a, b FROM t )}x"), "x");
    // The key was found without the blanks around the argument, and the request now shares the
    // job's exporter and its type.
    EXPECT_EQ(options.m_fileExporter, exporter);
    EXPECT_EQ(options.m_nFileExporterType, 1);

    // Another kind of job is ignored.
    EXPECT_EQ(native("{fn VELLAMAR_SET_FILE_EXPORTER(SELECT 2)}x"), "x");
    EXPECT_EQ(options.m_fileExporter, nullptr);

    // A key with no job at all is an error, whereas a job of the wrong kind is quietly ignored.
    EXPECT_EQ(failure("{fn VELLAMAR_SET_FILE_EXPORTER(SELECT 3)}x"),
              "Escape function VELLAMAR_SET_FILE_EXPORTER is unable to retrieve the RushOutputManager associated "
              "with the query 'SELECT 3'");
    // Without an argument the lookup uses an empty key and fails in the same way, instead of
    // complaining about the argument count.
    EXPECT_EQ(failure("{fn VELLAMAR_SET_FILE_EXPORTER}x"),
              "Escape function VELLAMAR_SET_FILE_EXPORTER is unable to retrieve the RushOutputManager associated "
              "with the query ''");

    // A request that already has an exporter keeps it and looks nothing up.
    options = {};
    options.m_fileExporter = exporter;
    // The same call failed above for want of a job, so its success here shows that the lookup was
    // skipped.
    EXPECT_TRUE(toNativeSQL(session, options, "{fn VELLAMAR_SET_FILE_EXPORTER(SELECT 3)}x"));
}

TEST_F(EscapeFunctions, ParameterTypesGoToTheRequestsHandler) {
    std::vector<std::pair<std::string, std::string>> seen;
    // The handler gets number and type as text, which is copied into seen because a view need not
    // outlive the call.
    ParameterTypeHandler handler = [&](std::string_view number, std::string_view type) -> Status {
        seen.emplace_back(number, type);
        if (type == "bad") return fail(formatError(std::nullopt, std::string("refused")));
        return {};
    };
    RequestOptions o;
    // A comma inside parentheses does not separate arguments, so "1, DECIMAL(18,2)" is two
    // arguments and not three. Blanks around an argument are dropped, while the one inside
    // "VARCHAR (10)" stays.
    EXPECT_TRUE(toNativeSQL(session, o, "{fn VELLAMAR_PARAMETER(1, DECIMAL(18,2))}{fn VELLAMAR_PARAMETER( 2 ,VARCHAR (10))}x",
                             handler));
    EXPECT_EQ(o.m_sNativeSQL, "x");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("1"), std::string("DECIMAL(18,2)")));
    EXPECT_EQ(seen[1], std::make_pair(std::string("2"), std::string("VARCHAR (10)")));

    // A failure of the handler ends the translation and is passed on, with its text at the front.
    Status e = toNativeSQL(session, o, "{fn VELLAMAR_PARAMETER(1, bad)}", handler);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().text().starts_with("refused"));
    // The argument count is checked as well, so a call without a type fails even though a handler
    // is present.
    e = toNativeSQL(session, o, "{fn VELLAMAR_PARAMETER(1)}", handler);
    ASSERT_FALSE(e);
    EXPECT_EQ(driverMessage(e.error()),
              "Escape function VELLAMAR_PARAMETER expected 2 argument(s) but 1 argument(s) were provided");
    // Without a handler the function is accepted and forces nothing.
    EXPECT_TRUE(toNativeSQL(session, o, "{fn VELLAMAR_PARAMETER(1, INTEGER)}x"));
    EXPECT_EQ(o.m_sNativeSQL, "x");
}

// The first part covers argument counts, the second the state of the options after a failure
// midway through the scan.
TEST_F(EscapeFunctions, WrongCountsAndOptionsBeforeAFailure) {
    // The messages repeat the function name in the case it was written. The comma in the READ_CSV
    // path splits it into two arguments, unlike the text given to VELLAMAR_SET_FILE_EXPORTER.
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
    // Fail-fast is applied first, then the two-letter RPO value is refused, so the commit function
    // after it is not reached. That is why one flag below is set and the other is not.
    Status e = toNativeSQL(session, options, "{fn VELLAMAR_FAILFAST}{fn VELLAMAR_RPO(XY)}{fn VELLAMAR_COMMIT}x");
    ASSERT_FALSE(e);
    EXPECT_TRUE(options.m_bFailFast);
    EXPECT_FALSE(options.m_bCommitRequest);
    // The native SQL is stored when the whole scan has succeeded, so the empty value from the
    // reset remains.
    EXPECT_EQ(options.m_sNativeSQL, "");
}

}  // namespace
}  // namespace vellamar::driver
