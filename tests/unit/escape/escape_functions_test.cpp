// The driver's escape functions: options, facts and the auto-commit mode.
#include <gtest/gtest.h>

#include <sstream>

#include "escape_fixture.hpp"

namespace vellamar::driver {
namespace {

using testing::driverMessage;
using testing::EscapeFunctions;

// The scan reads these facts from the session, so they have to be in place before the first
// native() call. The table also covers a lower-case name, empty parentheses with blanks in them
// counting as no arguments, and a clause in the middle of a statement.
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
    // The expected text is an owning std::string because one row takes its value from
    // versionNumber() at run time; the literals are copied in the same way.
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

// Two things are checked per row: the flag ends at the expected value, and the clause leaves no
// text behind.
TEST_F(EscapeFunctions, SetRequestFlags) {
    struct Case {
        std::string_view text;
        // A pointer to member lets a single loop check a different flag in each row.
        bool RequestOptions::*field;
        // The rows that expect false switch the flag on first and off again in the same text. This
        // shows that clauses take effect from left to right and that the later one wins; an OFF
        // clause alone could pass merely because the flag started out false.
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
        // native() has to run before the flag is read, since it resets options and then fills
        // them. The appended statement must come back alone, so a clause that left even a blank
        // between itself and the statement would fail here.
        EXPECT_EQ(native(std::string(c.text) + "select 1"), "select 1") << c.text;
        EXPECT_EQ(options.*c.field, c.value) << c.text;
    }
}

TEST_F(EscapeFunctions, SetRequestTexts) {
    // The returned text is dropped because options holds it too, and native() itself reports a
    // failed scan. The blanks around _e1 are there to show that an argument is trimmed before it
    // is stored.
    native("{fn VELLAMAR_ERROR_TABLE_1_SUFFIX( _e1 )}{fn VELLAMAR_ERROR_TABLE_2_SUFFIX(_e2)}"
           "{fn VELLAMAR_ERROR_TABLE_DATABASE(errdb)}{fn VELLAMAR_READ_CSV(/tmp/in.csv)}INSERT INTO t VALUES (?)");
    EXPECT_EQ(options.m_sErrorTable1Suffix, "_e1");
    EXPECT_EQ(options.m_sErrorTable2Suffix, "_e2");
    EXPECT_EQ(options.m_sErrorTableDatabase, "errdb");
    EXPECT_EQ(options.m_sCSVPathName, "/tmp/in.csv");
    EXPECT_EQ(options.m_sNativeSQL, "INSERT INTO t VALUES (?)");
}

TEST_F(EscapeFunctions, NumericArguments) {
    // The values sit on the edges of their types: 4294967295 is the largest 32-bit number, and
    // 4294967296, one more, needs the wider field of the rows handle. Zero is a valid count, not a
    // missing argument.
    EXPECT_EQ(native("{fn VELLAMAR_REQUEST_TIMEOUT(4294967295)}{fn VELLAMAR_SESSIONS(8)}"
                     "{fn VELLAMAR_ERROR_QUERY_COUNT(0)}{fn VELLAMAR_ERROR_QUERY_INTERVAL(250)}"
                     "{fn VELLAMAR_ROWS_HANDLE(4294967296)}x"),
              "x");
    EXPECT_EQ(options.m_uRequestTimeout, 4294967295u);
    EXPECT_EQ(options.m_uSessions, 8u);
    EXPECT_EQ(options.m_uErrorQueryCount, 0u);
    EXPECT_EQ(options.m_uErrorQueryInterval, 250u);
    EXPECT_EQ(options.m_uRowsHandle, 4294967296u);
    // This second scan resets options, so the checks of the first one have to stand above it. The
    // argument is 2^64 - 1, the largest value a 64-bit handle can hold.
    native("{fn VELLAMAR_ROWS_HANDLE(18446744073709551615)}");
    EXPECT_EQ(options.m_uRowsHandle, 18446744073709551615u);

    // The refused arguments include one past each limit (2^32 for the timeout, 2^64 for the
    // handle), signs, an inner blank, a fraction and an empty literal. Even +5 is refused, so
    // digits alone make a number here. Empty parentheses fail earlier, on the argument count.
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
        // run() is used instead of failure() because the full error text is needed as well as the
        // bare driver message.
        Status e = run(c.text);
        // ASSERT rather than EXPECT, because the lines below read e.error(), which is there only
        // after a failure.
        ASSERT_FALSE(e) << c.text;
        std::string text = e.error().text();
        EXPECT_EQ(driverMessage(e.error()), c.message) << c.text;
        // The row with empty parentheses is left out: its error comes from counting arguments, not
        // from parsing a number. The ('') row ends in a quote before the parenthesis, so it is
        // still checked.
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
    // Runs one scan with standard output captured and gathers what can be compared. It calls
    // toNativeSQL directly because native() and run() would reset options and lose the preset
    // handle. Captures cannot be nested, so each one ends inside this call.
    auto outcome = [&](const std::string& text) {
        ::testing::internal::CaptureStdout();
        options = {};
        // A marker that none of the texts uses as a handle: if the scan does not write the field,
        // 99 remains, which differs from a handle that was set.
        options.m_uRowsHandle = 99;
        Status e = toNativeSQL(session, options, text);
        std::string log;
        std::istringstream lines(::testing::internal::GetCapturedStdout());
        // Keeps each debug line from its first closing bracket on, which drops the varying time in
        // front. A line without a bracket would make substr throw std::out_of_range, so the log
        // format has to keep one.
        for (std::string line; std::getline(lines, line);) log += line.substr(line.find(']')) + "\n";
        // The failure's text without the stack it was made on.
        std::string failure;
        std::istringstream failureLines(e ? "" : e.error().text());
        // Stack lines are recognised by their leading " at ". They must go because the two ways
        // through the scan fail at different places in the code, though the message is the same.
        for (std::string line; std::getline(failureLines, line);)
            if (!line.starts_with(" at ")) failure += line + "\n";
        return Outcome{bool(e), options.m_sNativeSQL, options.m_uRowsHandle, failure, log};
    };
    // Numbers around the 64-bit limit come first: 18446744073709551615 fits and
    // 18446744073709551616 does not, while the long run of zeros before 42 shows that the number
    // of digits alone does not decide. The rest vary the shape: missing or extra arguments, a
    // stray blank, unbalanced parentheses or braces, and clauses inside quotes, comments and other
    // clauses.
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
        // The search goes on behind the inserted text, so a replacement that contained the
        // searched text could not be replaced again without end.
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
        return text;
    };
    // The debug line checked further down is written at level 2, so the comparison covers it there
    // and is repeated at level 0.
    for (uint64_t log : {uint64_t{0}, uint64_t{2}}) {
        session.log = log;
        for (std::string_view text : texts) {
            const Outcome fast = outcome(std::string(text));
            // Every "{fn " in the text is respelt, also inside quotes and comments, where it is
            // plain text and not a clause.
            const Outcome other = outcome(respelt(std::string(text), "{fn ", "{FN "));
            EXPECT_EQ(fast.ok, other.ok) << text;
            // Quoted or commented text is copied as it stands, so the capitals survive into the
            // native text and have to be turned back before comparing. The failure and debug texts
            // below can quote the input too.
            EXPECT_EQ(fast.native, respelt(other.native, "{FN ", "{fn ")) << text;
            EXPECT_EQ(fast.handle, other.handle) << text;
            EXPECT_EQ(fast.failure, respelt(other.failure, "{FN ", "{fn ")) << text;
            EXPECT_EQ(fast.log, respelt(other.log, "{FN ", "{fn ")) << text;
        }
    }
    // The outcomes that the comparison rests on.
    session.log = 2;
    // Two equal outcomes could both be wrong, so one success and one overflow are also checked
    // against fixed values.
    const Outcome plain = outcome("{fn vellamar_rows_handle(1234)}SELECT i, v FROM one");
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.native, "SELECT i, v FROM one");
    EXPECT_EQ(plain.handle, 1234u);
    // The debug line has four argument places whatever the count; with one argument, a1 is filled
    // and a2 to a4 stay empty.
    EXPECT_NE(plain.log.find("processEscapeBlock: abyFuncName=vellamar_rows_handle nActualArgCount=1 a1=1234 a2= a3= a4="),
              std::string::npos)
        << plain.log;
    EXPECT_EQ(outcome("{fn vellamar_rows_handle(18446744073709551616)}SELECT 1").ok, false);
}

// These options take exactly one byte, stored as given.
TEST_F(EscapeFunctions, OptionBytes) {
    native("{fn VELLAMAR_RPO(E)}{fn VELLAMAR_LOBSELECT(D)}{fn VELLAMAR_CLOBTRANSLATE(U)}{fn VELLAMAR_AGKR(R)}");
    EXPECT_EQ(options.m_byRPO, 'E');
    EXPECT_EQ(options.m_byLOBSelect, 'D');
    EXPECT_EQ(options.m_byCLOBTranslate, 'U');
    EXPECT_EQ(options.m_byAGKR, 'R');

    // The two-byte character \xc3\xa9 is refused just as EE is, because bytes are counted and not
    // characters. Quotes are not stripped, so 'U' is three bytes. The %v must appear in the
    // message unchanged and not act as a format directive.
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

// A delimiter is one character in single or double quotes, and the enclosing quote is written
// twice to stand for itself, so '''' gives a single quote. Characters are counted here, not bytes:
// the three bytes \xe2\x82\xac pass, while 'ab' and a backslash followed by t do not.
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
            // Without this the row '"' for the separator would equal the default quote character
            // and fail with the collision error of the next test, not for its own argument.
            text = (function == "VELLAMAR_FIELD_SEP" ? "{fn VELLAMAR_FIELD_QUOTE('~')}" : "{fn VELLAMAR_FIELD_SEP('~')}") +
                   text;
            Status e = run(text);
            // Both branches are lvalues of the same type, so this refers to the field in options
            // itself. It reads the result of the run() just above.
            const std::string& field =
                function == "VELLAMAR_FIELD_SEP" ? options.m_sFieldSeparator : options.m_sFieldQuote;
            if (c.valid) {
                EXPECT_TRUE(e) << text << (e ? "" : e.error().text());
                EXPECT_EQ(field, c.delimiter) << text;
            } else {
                ASSERT_FALSE(e) << text;
                // The message repeats the argument as written, quotes included, so the raw
                // argument is compared and not an unquoted form.
                EXPECT_EQ(driverMessage(e.error()), "Escape function " + std::string(function) + " has invalid argument " +
                                                 std::string(c.argument));
            }
        }
    }
}

TEST_F(EscapeFunctions, EqualQuoteAndSeparatorFailWith550) {
    // The first two texts set one delimiter to the other one's default, the double quote for
    // quoting and the comma for separating. The third sets both to the same value itself.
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
            // A filled native text is therefore no sign of success; a caller has to look at the
            // Status.
            EXPECT_EQ(options.m_sNativeSQL, "select 1");
        }
    }
}

// The mode lives in the session and not in the request options, so it outlasts the reset that
// native() and run() do before each scan. The steps build on each other and their order matters.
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
    // The mode was true after the step before, so false can only come from the failed request: its
    // unmatched closing brace does not undo the change.
    EXPECT_FALSE(session.autoCommitMode);
}

// ANSI or VELL in the session decides by itself. For DEFAULT the server's default decides, and
// only exactly A means ANSI: AA gives ABORT. Names are compared with case, so ansi is not taken as
// ANSI and with T ends as VELL.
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
        // Has to be read before the next native() call, which resets options. It shows that the
        // rollback clause sets the bypass flag by itself, without its own clause.
        EXPECT_TRUE(options.m_bBypassTxCommands);
        EXPECT_EQ(native("{fn VELLAMAR_PROVIDE(TRANSACTION_MODE)}"), c.mode) << c.tmode << "/" << c.serverDefault;
    }
}

}  // namespace
}  // namespace vellamar::driver
