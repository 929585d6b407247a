/*
 * Checks the log lines written to standard output and the helpers that shape their parts: times,
 * hex dumps, durations, timeouts and the paired enter and leave lines. Most tests that look at
 * output start a capture, call the writer and end the capture with finish before comparing. The
 * enter line is written when a scope object is started and the leave line when it is destroyed,
 * which is why many of these objects sit in small blocks of their own. Two tests hand over a sink
 * and collect the lines in a vector.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <source_location>
#include <sstream>
#include <stdexcept>

#include "common/log.hpp"
#include "support/capture_stdout.hpp"

namespace vellamar {
namespace {

TEST(LogLines, LineShapePerCategory) {
    testing::CaptureStdout out;
    traceLog("> enter x");
    debugLog("a=1");
    timingLog("took 3 ms");
    // This call names its tag and category itself; the three above get theirs from the function
    // used.
    logMsg(kTagSecurity, "DEBUG", "from the security layer");
    std::string text = out.finish();
    // The position must name this file, so it is taken where the log function is called. Time and
    // thread number are checked for shape alone.
    const RE2 line(R"((\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3}) \[thread \d+\] (DRVSQL|VELLGSS)-(TRACE|DEBUG|TIMING) log_test\.cpp:\d+ (.*))");
    std::istringstream lines(text);
    std::string l;
    std::vector<std::string> bodies;
    while (std::getline(lines, l)) {
        std::string time, tag, category, body;
        // A full match rules out anything extra on a line, and the assertion stops at the first
        // line of another shape.
        ASSERT_TRUE(RE2::FullMatch(l, line, &time, &tag, &category, &body)) << l;
        bodies.push_back(tag + "-" + category + " " + body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"DRVSQL-TRACE > enter x", "DRVSQL-DEBUG a=1", "DRVSQL-TIMING took 3 ms",
                                                 "VELLGSS-DEBUG from the security layer"}));
}

TEST(LogLines, TimeFormTruncatesMilliseconds) {
    struct tm t{};
    // The fields of tm count years from 1900 and months from 0, so 11 is December.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    // With -1 mktime works out daylight saving itself. It reads the fields as local time, so the
    // expected text holds in any time zone as long as the formatter writes local time too.
    t.tm_isdst = -1;
    auto base = std::chrono::system_clock::from_time_t(mktime(&t));
    EXPECT_EQ(formatLogTime(base + std::chrono::microseconds(7000)), "2026-12-14.09:05:03.007");
    // 999600 microseconds are 999.6 ms. Rounding would reach 1000 and spill into the next second,
    // while cutting keeps .999.
    EXPECT_EQ(formatLogTime(base + std::chrono::microseconds(999600)), "2026-12-14.09:05:03.999");
}

// Seventeen bytes are one more than a line holds, so the second line shows how a short line is
// padded.
TEST(LogLines, HexDumpOfSeventeenBytes) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 17; ++i) bytes.push_back(static_cast<uint8_t>('A' + i));
    // These two replace D and E with bytes that have no printable form, which the text column
    // shows as dots.
    bytes[3] = 0x00;
    bytes[4] = 0x7f;
    std::string dump = hexDump(bytes);
    EXPECT_EQ(dump,
              "00000000  41 42 43 00 7f 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABC..FGHIJKLMNOP|\n"
              "00000010  51                                                |Q|\n");
    // The offset and its gap take 10 columns, and two groups of 23 with two blanks after each take
    // 50, so the bar stands at 60. The first line is 60 + 18 + 1 = 79 characters long with its
    // newline, which puts the second line's bar at 79 + 60.
    EXPECT_EQ(dump.find('|'), 60u);
    EXPECT_EQ(dump.find('|', 80), 79u + 60u);
    EXPECT_EQ(hexDump({}), "");
}

TEST(LogLines, DurationsAndTimeouts) {
    using namespace std::chrono;
    // Durations round to the nearest millisecond, unlike the log time: 1.499 ms gives 1 and 2.6 ms
    // gives 3.
    EXPECT_EQ(formatDuration(microseconds(1499)), "1 ms");
    EXPECT_EQ(formatDuration(microseconds(2600)), "3 ms");
    EXPECT_EQ(formatDuration(milliseconds(-5)), "-5 ms");
    // No deadline at all is written as "reset".
    EXPECT_EQ(formatTimeout(std::nullopt), "reset");
    // The pattern 120\d allows up to 9 ms to pass between taking the time here and formatting it.
    std::string expired = formatTimeout(steady_clock::now() - milliseconds(1200));
    EXPECT_TRUE(RE2::FullMatch(expired, R"(expired 120\d ms ago)")) << expired;
}

TEST(LogLines, TraceLeaveRunsOnEveryExit) {
    testing::CaptureStdout out;
    auto traced = [](bool failEarly) -> int {
        // The object starts idle. Entering writes the first line and keeps the function that
        // builds the second, which the destructor writes at either return.
        EnterLeave leave;
        leave.enter("> enter op", [] { return std::string("< leave op"); });
        if (failEarly) return -1;
        return 0;
    };
    traced(true);
    traced(false);
    std::string text = out.finish();
    size_t leaves = 0;
    for (size_t p = text.find("< leave op"); p != std::string::npos; p = text.find("< leave op", p + 1)) ++leaves;
    EXPECT_EQ(leaves, 2u);
}

// Both lines name the line that entered, whichever way the scope is left; an idle object writes
// nothing and never builds its text.
TEST(LogLines, EnterAndLeaveNameTheEnteringLine) {
    testing::CaptureStdout out;
    int built = 0;
    int enteredAt = 0;
    auto traced = [&](bool on, bool throwOut) {
        EnterLeave leave;
        // The call to enter has to stay on the very next line, or the recorded number no longer
        // names it.
        enteredAt = __LINE__ + 1;
        if (on) leave.enter("> enter op", [&] { ++built; return std::string("< leave op"); });
        if (throwOut) throw std::runtime_error("out");
    };
    traced(false, false);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(built, 0);

    testing::CaptureStdout both;
    traced(true, false);
    // The leave line is written while the exception unwinds the scope, before EXPECT_THROW catches
    // it.
    EXPECT_THROW(traced(true, true), std::runtime_error);
    std::string text = both.finish();
    // The blank at the end keeps a line number from matching the start of a longer one, and leaves
    // just the message after it.
    const std::string at = "log_test.cpp:" + std::to_string(enteredAt) + " ";
    std::istringstream lines(text);
    std::vector<std::string> bodies;
    for (std::string l; std::getline(lines, l);) {
        EXPECT_NE(l.find(at), std::string::npos) << l;
        bodies.push_back(l.substr(l.find(at) + at.size()));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"> enter op", "< leave op", "> enter op", "< leave op"}));
    // The leave text is built once in each of the two runs that entered, and not in the idle one.
    EXPECT_EQ(built, 2);
}

// An operation made by a factory function on behalf of its caller, as the exported layer and the
// security layer do, names the caller's line, not the factory's.
TEST(LogLines, SinkAndPositionGivenByTheCaller) {
    std::vector<std::pair<std::string, int>> seen;
    // A default argument is evaluated where make is called, so where holds the caller's line.
    // Calling current() inside the body would give the factory's line.
    auto make = [&](const std::source_location& where = std::source_location::current()) {
        return EnterLeave([&](std::string_view text, const std::source_location& at) { seen.emplace_back(text, at.line()); },
                          "> enter f", [] { return std::string("< leave f"); }, where);
    };
    int line = 0;
    {
        // The number is taken one line ahead, so make() must directly follow. The variable lives
        // outside the block because the leave line appears at the closing brace.
        line = __LINE__ + 1;
        auto scope = make();
        EXPECT_TRUE(scope.active());
        // The new function replaces the one given at construction, so the plain "< leave f" is not
        // written.
        scope.setLeave([] { return std::string("< leave f n=1"); });
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"> enter f", line}, {"< leave f n=1", line}}));
}

// An operation named once gets both lines from that name: the shared fields are read again on the
// way out, different leave fields and a bare name are written as given, and an operation whose
// bit is off never calls its fields.
TEST(LogLines, NamedOnceGivesBothLines) {
    std::vector<std::string> seen;
    auto sink = [&](std::string_view text, const std::source_location&) { seen.emplace_back(text); };
    int n = 1;
    {
        // The fields are built twice, with n = 1 on entering and with n = 2 on leaving.
        auto scope = traceEnterLeaveThrough(sink, "op", [&] { return "n=" + std::to_string(n); },
                                            [&] { return "n=" + std::to_string(n); });
        n = 2;
    }
    {
        auto scope = traceEnterLeaveThrough(sink, "Rows.Next", [] { return std::string("a"); },
                                            [&] { return "a err=" + std::to_string(n); });
    }
    { auto scope = traceEnterLeaveThrough(sink, "bare", kNameOnly, kNameOnly); }
    { auto scope = traceEnterLeaveThrough(sink, "Driver.Open", kNameOnly, [] { return std::string("con=1"); }); }
    { auto scope = traceEnterLeaveThrough(sink, "empty", [] { return std::string(); }, kNameOnly); }
    // A bare name ends without a blank, while fields that turn out empty still leave the blank
    // after the name, as in "> enter empty ".
    EXPECT_EQ(seen, (std::vector<std::string>{"> enter op n=1", "< leave op n=2", "> enter Rows.Next a",
                                              "< leave Rows.Next a err=2", "> enter bare", "< leave bare",
                                              "> enter Driver.Open", "< leave Driver.Open con=1", "> enter empty ",
                                              "< leave empty"}));

    int built = 0;
    auto fields = [&] { ++built; return std::string("x"); };
    testing::CaptureStdout off;
    { auto scope = traceEnterLeave(false, "op", fields); EXPECT_FALSE(scope.active()); }
    { auto scope = traceEnterLeave(false, "op", fields, fields); }
    EXPECT_EQ(off.finish(), "");
    EXPECT_EQ(built, 0);

    testing::CaptureStdout on;
    int enteredAt = 0;
    {
        // The traced scope must start on the next line. Its single fields function serves both
        // lines, so built ends at 2.
        enteredAt = __LINE__ + 1;
        auto scope = traceEnterLeave(true, "op", fields);
    }
    std::string text = on.finish();
    EXPECT_EQ(built, 2);
    const std::string at = "DRVSQL-TRACE log_test.cpp:" + std::to_string(enteredAt) + " ";
    EXPECT_NE(text.find(at + "> enter op x\n"), std::string::npos) << text;
    EXPECT_NE(text.find(at + "< leave op x\n"), std::string::npos) << text;
}

TEST(LogLines, SleepWithoutTimingWritesNothing) {
    testing::CaptureStdout out;
    threadSleep(false, std::chrono::milliseconds(1));
    EXPECT_EQ(out.finish(), "");
    testing::CaptureStdout timed;
    threadSleep(true, std::chrono::milliseconds(1));
    std::string text = timed.finish();
    // The capital S keeps this search from being satisfied by the "Finished sleeping" line.
    EXPECT_NE(text.find("Sleeping for 1 ms\n"), std::string::npos);
    EXPECT_NE(text.find("Finished sleeping for 1 ms\n"), std::string::npos);
}

}  // namespace
}  // namespace vellamar
