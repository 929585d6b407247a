/*
 * Checks the text and marks that errors carry as they are made, wrapped, joined and listed.
 * formatError adds a stack trace and the text of its cause, fromText keeps the text as given, and
 * getErrorCode reads a number back out of the finished text. The tests share no state.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace vellamar {
namespace {

// Must not be inlined: the test looks for this function's own frame in the trace. It also expects
// the line number to begin with 8, so adding or removing lines above shifts what it compares.
[[gnu::noinline]] Error raiseClosed() { return formatError(std::nullopt, "[Error %v] %v", 570, "Connection is closed"); }

TEST(ErrorText, StackLinesNameRealFunctionsFilesAndLines) {
    Error e = raiseClosed();
    const std::string& t = e.text();
    EXPECT_TRUE(t.starts_with("[Error 570] Connection is closed\n at vellamar::formatError error.cpp:")) << t;
    EXPECT_NE(t.find("\n at vellamar::(anonymous namespace)::raiseClosed error_test.cpp:8"), std::string::npos) << t;
    EXPECT_EQ(getErrorCode(e), 570);
}

TEST(ErrorText, CausesMarksJoinsAndLists) {
    Error marked = formatError(std::nullopt, "inner").withBadConnectionMark();
    EXPECT_TRUE(marked.text().ends_with("\ndriver: bad connection"));
    Error outer = formatError(marked, "outer %v", 1);
    EXPECT_TRUE(outer.isBadConnection());
    // Once at the end of the cause, once at its own end.
    size_t first = outer.text().find("driver: bad connection");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(outer.text().find("driver: bad connection", first + 1), std::string::npos);
    EXPECT_NE(outer.text().find("\nCaused by inner\n at "), std::string::npos);

    Error empty = Error::fromText("");
    EXPECT_EQ(formatError(empty, "x").text().find("Caused by"), std::string::npos);

    // fromText adds no stack lines, so whole texts can be compared. With one side missing the
    // prefix is dropped, and a mark on the second error reaches the result.
    Error a = Error::fromText("A"), b = Error::fromText("B");
    EXPECT_EQ(concatErrors(a, "Followed by ", std::nullopt)->text(), "A");
    EXPECT_EQ(concatErrors(std::nullopt, "Followed by ", marked)->isBadConnection(), true);
    EXPECT_FALSE(concatErrors(std::nullopt, "x", std::nullopt).has_value());
    auto joined = concatErrors(a, "Followed by ", b);
    EXPECT_EQ(joined->text(), "A\nFollowed by B");
    EXPECT_FALSE(joined->isBadConnection());
    EXPECT_TRUE(concatErrors(a, "Followed by ", marked)->isBadConnection());

    EXPECT_EQ(enumerateErrors({a}).text(), "A");
    EXPECT_EQ(enumerateErrors({a, b, a}).text(), "Error 1 of 3: A\nError 2 of 3: B\nError 3 of 3: A");
    EXPECT_EQ(enumerateErrors({}).text(), "");
}

TEST(ErrorText, CodeIsTheFirstErrorGroup) {
    struct Case {
        const char* text;
        int64_t code;
    };
    // Warning groups do not count, a group without a number is passed over ([Error x] gives way to
    // 12), and twenty nines overflow int64_t and yield 0.
    const Case cases[] = {
        {"[Vellamar Database] [Warning 3747] x", 0},
        {"[Version 1] [Session 0] [Vellamar SQL Driver] [Error 503] Lost\nCaused by [Error 3807] y", 503},
        {"[Vellamar SQL Driver] m\nCaused by [Vellamar Database] [Error 3807] y", 3807},
        {"[Error x] [Error 12]", 12},
        {"[Error 99999999999999999999]", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(getErrorCode(c.text), c.code) << c.text;
}

TEST(ErrorText, MessageWithoutArgumentsKeepsPercentSigns) {
    Error e = formatError(std::nullopt, std::string("GET http://h/a%20b%v failed"));
    EXPECT_TRUE(e.text().starts_with("GET http://h/a%20b%v failed\n at "));
}

}  // namespace
}  // namespace vellamar
