// The scan itself: clauses, quoting, comments, pass-through sections, parentheses and the errors.
#include <gtest/gtest.h>

#include "fake_session.hpp"

namespace vellamar::driver {
namespace {

using testing::driverMessage;
using testing::FakeEscapeSession;

struct Rewrite {
    std::string_view input;
    std::string_view native;
};

class EscapeScan : public ::testing::Test {
protected:
    FakeEscapeSession session;
    RequestOptions options;

    std::string native(std::string_view text) {
        Status e = toNativeSQL(session, options, text);
        EXPECT_TRUE(e) << text << "\n" << (e ? "" : e.error().text());
        return options.m_sNativeSQL;
    }
    std::string failure(std::string_view text) {
        Status e = toNativeSQL(session, options, text);
        EXPECT_FALSE(e) << text << " gave " << options.m_sNativeSQL;
        return e ? "" : driverMessage(e.error());
    }
};

TEST_F(EscapeScan, RewritesClauses) {
    const Rewrite cases[] = {
        {"select {fn ucase('a')} from t", "select UPPER('a') from t"},
        {"{d '2024-01-31'}", "date '2024-01-31'"},
        {"{ts  '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'"},
        {"{t\t'10:00:00'}", "time '10:00:00'"},
        {"{D '2024-01-31'}", "date '2024-01-31'"},
        {"{call myproc}", "call myproc()"},
        {"{call myproc;}", "call myproc()"},
        {"{call myproc;;}", "call myproc()"},
        {"{call myproc(?, ?)}", "call myproc(?, ?)"},
        {"{oj t1 LEFT OUTER JOIN t2 ON t1.a = t2.a}", "t1 LEFT OUTER JOIN t2 ON t1.a = t2.a"},
        {"x LIKE 'a!%' {escape '!'}", "x LIKE 'a!%' escape '!'"},
        {"{FN ucase(x)}", "UPPER(x)"},
        {"{Fn ucase(x)}", "UPPER(x)"},
        {"{fn\nucase(x)}", "UPPER(x)"},
        {"{tS\f\r '10:00:00'}", "timestamp '10:00:00'"},
        {"{CaLl \n myproc}", "call myproc()"},
        // Keyword letters outside ASCII that case folding turns into the keyword's letters.
        {"{t\u017F '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'"},
        {"x LIKE 'a' {e\u017Fcape '!'}", "x LIKE 'a' escape '!'"},
        {"{fn ucase({fn lcase(x)})}", "UPPER(LOWER(x))"},
        {"{fn concat({fn ucase(a)}, {fn lcase(b)})}", "(UPPER(a) || LOWER(b))"},
        // Everything from the name to the closing brace is replaced.
        {"{fn ucase(x) || 'a'}", "UPPER(x)"},
        {"{fn myfunc(a, b)}", "myfunc(a, b)"},
        {"{fn myfunc}", "myfunc"},
        {"{fn curdate()}", "CURRENT_DATE"},
        {"{fn curdate}", "CURRENT_DATE"},
        {"{fn ucase (x)}", "UPPER(x)"},
        // Commas inside nested parentheses and literals do not split arguments.
        {"{fn ifnull(f(a, b), 'x,y')}", "COALESCE(f(a, b),'x,y')"},
        {"{fn ifnull( a , b )}", "COALESCE(a,b)"},
        // Clauses nest inside clauses of any kind.
        {"{oj t1 LEFT JOIN t2 ON t1.d = {d '2024-01-31'}}", "t1 LEFT JOIN t2 ON t1.d = date '2024-01-31'"},
        {"{call p({fn ucase(x)}, {ts '2024-01-31 10:00:00'})}", "call p(UPPER(x), timestamp '2024-01-31 10:00:00')"},
        // Text outside every clause, with parentheses, commas, line ends and lone dashes and
        // slashes, reaches the next clause or quote unchanged.
        {"{fn ucase(x)}, f(a), \r\n{fn lcase(y)}", "UPPER(x), f(a), \r\nLOWER(y)"},
        {"select a-b, c/d, (e){fn ucase(x)}", "select a-b, c/d, (e)UPPER(x)"},
        {"{d '2024-01-31'}, ('a{', \"b}\"), {fn ucase(x)}", "date '2024-01-31', ('a{', \"b}\"), UPPER(x)"},
        {"{fn ucase(x)}-- {\n, {fn lcase(y)}", "UPPER(x)-- {\n, LOWER(y)"},
        {"{fn ucase(x)}/* { */, @BEGIN_PASS_THRU {y} @END_PASS_THRU, {fn lcase(y)}",
         "UPPER(x)/* { */, @BEGIN_PASS_THRU {y} @END_PASS_THRU, LOWER(y)"},
        // Deeper nesting and more arguments than a scan holds without the heap.
        {"{fn ucase({fn lcase({fn ucase({fn lcase({fn ucase({fn lcase(x)})})})})})}",
         "UPPER(LOWER(UPPER(LOWER(UPPER(LOWER(x))))))"},
        {"{fn myfunc(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, {fn ucase(t)})}",
         "myfunc(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, UPPER(t))"},
        {"{call p(a, {fn myfunc(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q)}, {fn ifnull(x, y)})}",
         "call p(a, myfunc(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q), COALESCE(x,y))"},
        // Leading and trailing white space, Unicode included, is trimmed.
        {"  \t select 1 \n", "select 1"},
        {"\u00a0\u3000select 1\u2003", "select 1"},
        {"", ""},
    };
    for (const Rewrite& c : cases) {
        options = {};
        EXPECT_EQ(native(c.input), c.native) << c.input;
    }
}

TEST_F(EscapeScan, FindsFunctionNamesOfAnyLengthAndBytes) {
    const std::string longName(70, 'a');
    const std::string roomFull(64, 'a');
    const std::string spaces(70, ' ');
    struct Owned {
        std::string input;
        std::string native;
    };
    const Owned cases[] = {
        // Longer than every catalogue name: passed on as written.
        {"{fn " + longName + "(x)}", longName + "(x)"},
        // Long only by its trailing white space: found by the name before it.
        {"{fn ucase" + spaces + "(x)}", "UPPER(x)"},
        {"{fn UcAsE\t(x)}", "UPPER(x)"},
        // A byte outside ASCII anywhere, past the first 64 too, sends the name to the patterns.
        {"{fn " + roomFull + "\xc3\xa9(x)}", roomFull + "\xc3\xa9(x)"},
        {"{fn \xc3\xa9(x)}", "\xc3\xa9(x)"},
    };
    for (const Owned& c : cases) {
        options = {};
        EXPECT_EQ(native(c.input), c.native) << c.input;
    }
}

TEST_F(EscapeScan, CopiesQuotedCommentedAndPassThroughTextUnchanged) {
    const std::string_view cases[] = {
        "select '{fn ucase(x)}' from t",
        "select 'it''s {' from t",
        "select \"{weird} name\" from t",
        "select 1 -- {unclosed brace\n, 2",
        "select 1 --}\rfrom t",
        "select /* { } ) ( */ 1",
        "select /* a /* b */ 1",
        "@BEGIN_PASS_THRU {raw} 'x @END_PASS_THRU select 1",
        // Unterminated sections are no error.
        "select 'abc {",
        "select \"abc {",
        "select 1 -- {",
        "select /* {",
        "@BEGIN_PASS_THRU {",
        // Parentheses and commas outside any clause are plain characters.
        "select f(a, (b)) ) from t",
    };
    for (std::string_view text : cases) {
        options = {};
        EXPECT_EQ(native(text), text);
    }
    // Markers are compared byte for byte: lower case starts no pass-through section.
    EXPECT_EQ(failure("@begin_pass_thru {x"), "Unrecognized escape syntax {x");
}

TEST_F(EscapeScan, EndOfLineEndsOnlyLineComments) {
    EXPECT_EQ(native("select 1 -- c\n{fn ucase(x)}"), "select 1 -- c\nUPPER(x)");
    EXPECT_EQ(native("select 1 /* c\n{ */ x"), "select 1 /* c\n{ */ x");
    EXPECT_EQ(native("select '\n{' x"), "select '\n{' x");
}

TEST_F(EscapeScan, KeepsInvalidUtf8AndMultiByteCharacters) {
    const std::string text = std::string("select '\xff\xfe' \xc3\xa9 \xe2\x82") + "{fn ucase(\xf0\x9f\x98\x80)}";
    EXPECT_EQ(native(text), std::string("select '\xff\xfe' \xc3\xa9 \xe2\x82") + "UPPER(\xf0\x9f\x98\x80)");
}

TEST_F(EscapeScan, ReportsSyntaxErrors) {
    const Rewrite cases[] = {
        {"{fn}", "Unrecognized escape syntax {fn}"},
        {"{d'2024-01-31'}", "Unrecognized escape syntax {d'2024-01-31'}"},
        {"select {x} from t", "Unrecognized escape syntax {x} from t"},
        {"select { fn ucase(x)}", "Unrecognized escape syntax { fn ucase(x)}"},
        {"{fnucase(x)}", "Unrecognized escape syntax {fnucase(x)}"},
        {"{d\v'2024-01-31'}", "Unrecognized escape syntax {d\v'2024-01-31'}"},
        {"{escape", "Unrecognized escape syntax {escape"},
        {"{f\u00E4 x}", "Unrecognized escape syntax {f\u00E4 x}"},
        {"}", "Unexpected escape syntax character }"},
        {"select 1 }", "Unexpected escape syntax character }"},
        {"{fn ucase(x)", "Missing escape syntax character }"},
        {"{fn ucase({fn lcase(x)}", "Missing escape syntax character }"},
        {"{fn ucase(x))}", "Too many close parentheses inside escape syntax"},
        {"{fn ucase((x)}", "Too many open parentheses inside escape syntax"},
        {"{oj t1 LEFT OUTER JOIN t2 ON (t1.a = t2.a) AND (t1.b = t2.b)}",
         "Too many pairs of parentheses inside escape syntax"},
        {"{call p(a)(b)}", "Too many pairs of parentheses inside escape syntax"},
        {"{fn ucase(x, y)}", "Escape function ucase expected 1 argument(s) but 2 argument(s) were provided"},
        {"{fn ucase({fn lcase({fn ucase({fn lcase({fn ucase(x, y)})})})})}",
         "Escape function ucase expected 1 argument(s) but 2 argument(s) were provided"},
        {"select f(a, b), c }", "Unexpected escape syntax character }"},
        {"{fn ucase(x)}, (a, b)}", "Unexpected escape syntax character }"},
        {"{fn ucase (x, y)}", "Escape function ucase  expected 1 argument(s) but 2 argument(s) were provided"},
    };
    for (const Rewrite& c : cases) {
        options = {};
        options.m_sNativeSQL = "untouched";
        EXPECT_EQ(failure(c.input), c.native) << c.input;
        EXPECT_EQ(options.m_sNativeSQL, "untouched") << c.input;
    }
}

TEST_F(EscapeScan, ErrorsCarryTheDriverPrefixAndSession) {
    session.origin.session = 4711;
    Status e = toNativeSQL(session, options, "}");
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().text().starts_with("[Version ")) << e.error().text();
    EXPECT_NE(e.error().text().find("[Session 4711] [Vellamar SQL Driver] Unexpected escape syntax character }"),
              std::string::npos);
    EXPECT_EQ(getErrorCode(e.error()), 0);
}

TEST_F(EscapeScan, CountsArgumentsBeyondTheFourth) {
    // Only four arguments are extracted, yet all are counted.
    EXPECT_EQ(failure("{fn insert(a, b, c, d, e)}"),
              "Escape function insert expected 4 argument(s) but 5 argument(s) were provided");
    EXPECT_EQ(native("{fn insert(s, 1, 2, 'x')}"), "ZEVEVEZ.ESCINSERT(s,1,2,'x')");
    EXPECT_EQ(native("{fn myfunc(a, b, c, d, e, f)}"), "myfunc(a, b, c, d, e, f)");
}

TEST_F(EscapeScan, ExportSessionKeepsBlanksAndItsRawTail) {
    session.partition = "export";
    session.rawTail = 4;
    // The raw bytes look like an unbalanced clause and a quote; they are copied unexamined.
    const std::string text = std::string(" {fn vellamar_provide(request_scope_send_only)}SEL ") + "}{'\x00";
    const std::string expected = std::string(" SEL ") + "}{'\x00";
    Status e = toNativeSQL(session, options, std::string_view(text.data(), text.size()));
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(options.m_sNativeSQL, expected);
    EXPECT_TRUE(options.m_bSendOnly);

    // A tail that begins with ordinary bytes is met where it begins.
    options = {};
    EXPECT_EQ(native(" {fn vellamar_provide(request_scope_send_only)}SEL ab}'"), " SEL ab}'");

    // Without the send-only mark the tail is scanned like the rest.
    options = {};
    EXPECT_EQ(failure(std::string_view(" SEL }{'\x00", 10)), "Unexpected escape syntax character }");

    // Other partitions trim.
    session.partition = "MONITOR";
    options = {};
    EXPECT_EQ(native(" select 1 "), "select 1");
}

TEST_F(EscapeScan, FunctionNamesMatchWhole) {
    const Rewrite cases[] = {
        {"{fn char_length(x)}", "char_length(x)"},
        {"{fn char(x)}", "CHR(x)"},
        {"{fn logarithm(x)}", "logarithm(x)"},
        {"{fn months(x)}", "months(x)"},
        {"{fn curdate + 1}", "curdate + 1"},
        {"{fn vellamar_fake_result_sets_on}", "vellamar_fake_result_sets_on"},
        {"{fn (x)}", "(x)"},
    };
    for (const Rewrite& c : cases) {
        options = {};
        EXPECT_EQ(native(c.input), c.native) << c.input;
    }
    // A name longer than any in the catalogue.
    const std::string longName = "vellamar_rows_handle" + std::string(80, '_') + "(1)";
    options = {};
    EXPECT_EQ(native("{fn " + longName + "}"), longName);
    EXPECT_FALSE(options.m_bFakeResultSets);
}

// A name is matched case aside and with white space before its arguments, also when it is
// written with letters outside ASCII that case folding turns into the catalogue's letters.
TEST_F(EscapeScan, FunctionNamesMatchCaseAside) {
    const Rewrite cases[] = {
        {"{fn SpAcE(4)}", "RPAD('', 4)"},
        {"{fn space \t(4)}", "RPAD('', 4)"},
        {"{fn \u017Fpace(4)}", "RPAD('', 4)"},
        {"{fn spac(4)}", "spac(4)"},
        {"{fn spaces(4)}", "spaces(4)"},
        {"{fn sp\u00E4ce(4)}", "sp\u00E4ce(4)"},
    };
    for (const Rewrite& c : cases) {
        options = {};
        EXPECT_EQ(native(c.input), c.native) << c.input;
    }
}

}  // namespace
}  // namespace vellamar::driver
