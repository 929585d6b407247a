// Text helpers whose mistakes the scanner would hide: UTF-8 decoding, trimming, address splits.
#include <gtest/gtest.h>

#include "driver/requests/escape_text.hpp"
#include "fake_session.hpp"

namespace vellamar::driver::escape {
namespace {

// Runs the text helpers on tables of raw bytes with the expected results, then one whole escape
// translation. The decoder reports a length and a validity flag: a malformed sequence gives length
// 1 and false, and empty input gives length 0 and false. The trimming and address tests call their
// helpers directly, while the last test runs toNativeSQL on a fake session and reads the debug
// lines it prints to standard output.
TEST(EscapeText, DecodesOnlyValidUtf8) {
    struct Case {
        std::string_view bytes;
        size_t length;
        bool valid;
    } cases[] = {
        {"a", 1, true},
        {"\xc3\xa9", 2, true},
        {"\xe2\x82\xac", 3, true},
        {"\xf0\x9f\x98\x80", 4, true},
        {"\xc0\xaf", 1, false},          // overlong
        {"\xe0\x80\xaf", 1, false},      // overlong
        {"\xed\xa0\x80", 1, false},      // surrogate
        {"\xf4\x90\x80\x80", 1, false},  // above U+10FFFF
        {"\xe2\x82", 1, false},          // cut short
        {"\xf0\x9f\x98", 1, false},      // cut short
        {"\x80", 1, false},
        {"\xff", 1, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        // A bad sequence has length 1 even when it holds more bytes: F0 9F 98 gives 1, not 3.
        DecodedRune d = decodeRuneUTF8(c.bytes);
        EXPECT_EQ(d.size, c.length) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(d.valid, c.valid) << ::testing::PrintToString(c.bytes);
    }
}

TEST(EscapeText, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {" \t\r\n\v\fx y\f", "x y"},
        {"\xc2\x85\xc2\xa0x\xe2\x80\x8a\xe3\x80\x80", "x"},
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is no white space
        {"x \xa0", "x \xa0"},                // a lone continuation byte stays
        {"\xc2 x", "\xc2 x"},
        {"   ", ""},
        {"", ""},
        // One end plain and the other white space, ASCII or wider.
        {"x\xc2\xa0", "x"},
        {"\xe3\x80\x80x", "x"},
        {"\vx", "x"},
        {"x\r", "x"},
        {"x", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(EscapeText, SplitsSocketAddresses) {
    struct Case {
        std::string_view address;
        std::string_view host;
        std::string_view port;
    } cases[] = {
        {"127.0.0.1:1025", "127.0.0.1", "1025"},
        {"[::1]:1025", "::1", "1025"},
        {"db.example:80", "db.example", "80"},
        {"::1:1025", "", ""},
        {"[::1]", "", ""},
        {"noport", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // Host and port fail together. "::1:1025" has no brackets to show which colon starts the
        // port, so both come back empty, as they do for "[::1]", which has no port at all.
        EXPECT_EQ(hostFromAddr(c.address), c.host) << c.address;
        EXPECT_EQ(portFromAddr(c.address), c.port) << c.address;
    }
}

TEST(EscapeText, WritesTheDebugLineOfEachFunctionBlock) {
    vellamar::driver::testing::FakeEscapeSession session;
    session.log = 2;
    RequestOptions options;
    ::testing::internal::CaptureStdout();
    Status e = toNativeSQL(session, options, "{fn myfunc (a, {fn ucase(b)}, c, d, e)}");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(e);
    // The inner clause counts one argument, and the slots it does not use, a2 to a4, are still
    // printed, as empty text.
    EXPECT_NE(out.find("processEscapeBlock: abyFuncName=ucase nActualArgCount=1 a1=b a2= a3= a4=\n"), std::string::npos)
        << out;
    // The line stops at a4 although five arguments are counted, and a2 already holds the native
    // text of the inner clause. The two blanks after myfunc appear because the blank before its
    // parenthesis stays part of the name, as it does in the native SQL below.
    EXPECT_NE(out.find("processEscapeBlock: abyFuncName=myfunc  nActualArgCount=5 a1=a a2=UPPER(b) a3=c a4=d\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(options.m_sNativeSQL, "myfunc (a, UPPER(b), c, d, e)");
}

}  // namespace
}  // namespace vellamar::driver::escape
