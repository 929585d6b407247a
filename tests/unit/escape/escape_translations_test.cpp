// Scalar functions of function clauses and the native SQL they become.
#include <gtest/gtest.h>

#include "fake_session.hpp"

namespace vellamar::driver {
namespace {

using testing::driverMessage;
using testing::FakeEscapeSession;

// Feeds function clauses to toNativeSQL through a fake session and compares the resulting SQL, or
// the error message, with a table. A row pairs a clause with its expected text; in the table of
// wrong argument counts that second text is the error message, not SQL. The translate helper makes
// fresh request options for each call, so rows share nothing but the session. What the session
// reports as its database version decides how "right" is translated, so tests that depend on it
// set the number before translating.
struct Translation {
    std::string_view clause;
    std::string_view native;
};

// With an error pointer a failure is an expected outcome: its message is stored there, or an empty
// string on success, and the test is not failed. Without one, a failure is recorded along with the
// clause. EXPECT is used because ASSERT returns without a value and so cannot stand in a function
// that returns a string. Recording does not stop the run, so the caller's own comparison still
// takes place.
std::string translate(FakeEscapeSession& session, std::string_view clause, std::string* error = nullptr) {
    RequestOptions options;
    Status e = toNativeSQL(session, options, clause);
    if (error) *error = e ? "" : driverMessage(e.error());
    else EXPECT_TRUE(e) << clause << "\n" << (e ? "" : e.error().text());
    return options.m_sNativeSQL;
}

TEST(EscapeTranslations, EachFunctionsText) {
    FakeEscapeSession session;
    // One below 151000, the first version tested with a native "right", so the row for that
    // function expects ZEVEVEZ.ESCRIGHT. The session's default of 170000 would leave the call as
    // written.
    session.databaseVersionNumber = 150999;
    // Arguments are placed by position and may change order: atan2(y, x) becomes ATAN2(x,y), and
    // locate('b', s) becomes INDEX(s,'b'). The argument of rand is accepted but dropped, so rand,
    // rand() and rand(5) give the same SQL. In the last row '$2' is the first argument and '$1'
    // the second; replacing markers again inside text already put in would spoil that result.
    const Translation cases[] = {
        {"{fn atan2(y, x)}", "ATAN2(x,y)"},
        {"{fn char(65)}", "CHR(65)"},
        {"{fn concat(a, b)}", "(a || b)"},
        {"{fn cot(x)}", "(1 / TAN(x))"},
        {"{fn curdate()}", "CURRENT_DATE"},
        {"{fn curtime()}", "CURRENT_TIME(0)"},
        {"{fn dayofmonth(d)}", "EXTRACT(DAY FROM d)"},
        {"{fn difference(a, b)}", "(4 - EDITDISTANCE(SOUNDEX(a),SOUNDEX(b)))"},
        {"{fn hour(t)}", "EXTRACT(HOUR FROM t)"},
        {"{fn ifnull(a, b)}", "COALESCE(a,b)"},
        {"{fn insert(s, 1, 2, 'x')}", "ZEVEVEZ.ESCINSERT(s,1,2,'x')"},
        {"{fn lcase(s)}", "LOWER(s)"},
        {"{fn left(s, 3)}", "SUBSTRING(s FROM 1 FOR 3)"},
        {"{fn length(s)}", "CHARACTER_LENGTH(s)"},
        {"{fn locate('b', s)}", "INDEX(s,'b')"},
        {"{fn log10(x)}", "LOG(x)"},
        {"{fn log(x)}", "LN(x)"},
        {"{fn ltrim(s)}", "TRIM(LEADING FROM s)"},
        {"{fn minute(t)}", "EXTRACT(MINUTE FROM t)"},
        {"{fn mod(a, b)}", "(a MOD b)"},
        {"{fn month(d)}", "EXTRACT(MONTH FROM d)"},
        {"{fn now()}", "CURRENT_TIMESTAMP(0)"},
        {"{fn pi()}", "3.14159265358979323"},
        {"{fn rand()}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
        {"{fn rand(5)}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
        {"{fn rand}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
        {"{fn repeat(s, 3)}", "ZEVEVEZ.ESCREPEAT(s,3)"},
        {"{fn replace(s, 'a', 'b')}", "OREPLACE(s,'a','b')"},
        {"{fn right(s, 3)}", "ZEVEVEZ.ESCRIGHT(s,3)"},
        {"{fn rtrim(s)}", "TRIM(TRAILING FROM s)"},
        {"{fn second(t)}", "EXTRACT(SECOND FROM t)"},
        {"{fn space(4)}", "RPAD('', 4)"},
        {"{fn substring(s, 2, 3)}", "SUBSTRING(s FROM 2 FOR 3)"},
        {"{fn truncate(x, 2)}", "TRUNC(x,2)"},
        {"{fn ucase(s)}", "UPPER(s)"},
        {"{fn week(d)}", "EXTRACT(WEEK FROM d)"},
        {"{fn year(d)}", "EXTRACT(YEAR FROM d)"},
        // Names in any case, with or without blanks before the parenthesis.
        {"{fn UCase (s)}", "UPPER(s)"},
        {"{fn LOG10\t(x)}", "LOG(x)"},
        // An argument that holds "$1" is put in as written.
        {"{fn atan2('$2', '$1')}", "ATAN2('$1','$2')"},
    };
    for (const Translation& c : cases) EXPECT_EQ(translate(session, c.clause), c.native) << c.clause;
}

TEST(EscapeTranslations, Convert) {
    FakeEscapeSession session;
    // Type names match in any case, with or without the sql_ prefix, and a length in parentheses
    // is kept: sql_varbinary(10) gives VARBYTE(10), while sql_longvarbinary brings its own length
    // of 64000. The prefix is also dropped from a name that keeps its spelling, as sql_integer
    // becomes INTEGER.
    const Translation cases[] = {
        {"{fn convert(x, sql_varbinary(10))}", "CAST(x AS VARBYTE(10))"},
        {"{fn convert(x, double)}", "CAST(x AS DOUBLE PRECISION)"},
        {"{fn convert(x, SQL_DOUBLE)}", "CAST(x AS DOUBLE PRECISION)"},
        {"{fn convert(x, varchar(20))}", "CAST(x AS VARCHAR(20))"},
        {"{fn convert(x, sql_longvarbinary)}", "CAST(x AS VARBYTE(64000))"},
        {"{fn convert(x, longvarchar)}", "CAST(x AS LONG VARCHAR)"},
        {"{fn convert(x, numeric)}", "CAST(x AS NUMBER)"},
        {"{fn convert(x, sql_tinyint)}", "CAST(x AS BYTEINT)"},
        {"{fn convert(x, binary(4))}", "CAST(x AS BYTE(4))"},
        {"{fn convert(x, binary)}", "CAST(x AS BYTE)"},
        // Only exact names map; a longer name passes through in capitals.
        {"{fn convert(x, double_x)}", "CAST(x AS DOUBLE_X)"},
        {"{fn convert(x, sql_integer)}", "CAST(x AS INTEGER)"},
    };
    for (const Translation& c : cases) EXPECT_EQ(translate(session, c.clause), c.native) << c.clause;
}

TEST(EscapeTranslations, TimestampArithmetic) {
    FakeEscapeSession session;
    // Adding months uses ADD_MONTHS, while days and years multiply an interval of one unit. The
    // parentheses around each operand keep an expression passed as an argument whole. A difference
    // is the third argument minus the second, so t1, t2 gives (t2) - (t1). The nested ts clause is
    // translated before the outer function uses it, and an unknown unit such as fortnight passes
    // through in capitals.
    const Translation cases[] = {
        {"{fn timestampadd(SQL_TSI_MONTH, 2, ts)}", "ADD_MONTHS(ts,2)"},
        {"{fn timestampadd(month, 2, ts)}", "ADD_MONTHS(ts,2)"},
        {"{fn timestampadd(sql_tsi_day, 2, ts)}", "((ts) + (2) * INTERVAL '1' DAY)"},
        {"{fn timestampadd(SQL_TSI_YEAR, n, {ts '2024-01-31 10:00:00'})}",
         "((timestamp '2024-01-31 10:00:00') + (n) * INTERVAL '1' YEAR)"},
        {"{fn timestampdiff(SQL_TSI_HOUR, t1, t2)}", "CAST((((t2) - (t1)) HOUR) AS INTEGER)"},
        {"{fn timestampdiff(sql_tsi_month, t1, t2)}", "CAST((((t2) - (t1)) MONTH) AS INTEGER)"},
        {"{fn timestampdiff(fortnight, t1, t2)}", "CAST((((t2) - (t1)) FORTNIGHT) AS INTEGER)"},
    };
    for (const Translation& c : cases) EXPECT_EQ(translate(session, c.clause), c.native) << c.clause;
}

TEST(EscapeTranslations, RightOnlyBelowTheNativeVersion) {
    FakeEscapeSession session;
    session.databaseVersionNumber = 150999;
    EXPECT_EQ(translate(session, "{fn right(s, 3)}"), "ZEVEVEZ.ESCRIGHT(s,3)");
    // From this number on only the braces and fn go; the call keeps its own spelling, down to the
    // blank after the comma.
    session.databaseVersionNumber = 151000;
    EXPECT_EQ(translate(session, "{fn right(s, 3)}"), "right(s, 3)");
    // A wrong count is no error where the function is native.
    EXPECT_EQ(translate(session, "{fn right(s)}"), "right(s)");
    // Version 0 counts as below the limit, so the function is translated and its argument count is
    // checked again.
    session.databaseVersionNumber = 0;
    std::string error;
    translate(session, "{fn right(s)}", &error);
    EXPECT_EQ(error, "Escape function right expected 2 argument(s) but 1 argument(s) were provided");
}

TEST(EscapeTranslations, WrongArgumentCounts) {
    FakeEscapeSession session;
    // The message repeats the name as the clause spells it, so CONVERT stays in capitals. For rand
    // it names 1 as the expected count although a call without arguments is accepted too. Empty
    // parentheses and no parentheses both count as 0 arguments, while a lone comma separates two
    // empty ones.
    const Translation cases[] = {
        {"{fn rand(1, 2)}", "Escape function rand expected 1 argument(s) but 2 argument(s) were provided"},
        {"{fn curdate(x)}", "Escape function curdate expected 0 argument(s) but 1 argument(s) were provided"},
        {"{fn insert(s, 1, 2)}", "Escape function insert expected 4 argument(s) but 3 argument(s) were provided"},
        {"{fn ucase()}", "Escape function ucase expected 1 argument(s) but 0 argument(s) were provided"},
        {"{fn ucase}", "Escape function ucase expected 1 argument(s) but 0 argument(s) were provided"},
        {"{fn atan2(x)}", "Escape function atan2 expected 2 argument(s) but 1 argument(s) were provided"},
        // Two empty arguments are two arguments.
        {"{fn pi(,)}", "Escape function pi expected 0 argument(s) but 2 argument(s) were provided"},
        {"{fn CONVERT(x)}", "Escape function CONVERT expected 2 argument(s) but 1 argument(s) were provided"},
    };
    for (const Translation& c : cases) {
        std::string error;
        // The returned SQL is ignored here, since only the message matters.
        translate(session, c.clause, &error);
        EXPECT_EQ(error, c.native) << c.clause;
    }
}

}  // namespace
}  // namespace vellamar::driver
