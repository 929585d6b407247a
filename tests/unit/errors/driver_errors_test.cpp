/*
 * Checks the text, the code and the bad-connection mark of the errors that the driver's builder
 * functions make. A fake connection supplies the session number and the log bits; the tests pass
 * it, or null, to a builder together with an optional cause, then read the result back through
 * text, getErrorCode and isBadConnection. Texts are compared by their start, their end or a
 * fragment, because the stack lines in between depend on the build. The last test captures
 * standard output to see the lines a builder logs while it works.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "common/context.hpp"
#include "driver/core/errors.hpp"
#include "support/capture_stdout.hpp"

namespace vellamar::driver {
namespace {

// Tests set session and log directly before calling a builder. The defaults stand for a connection
// before logon, with logging off.
struct FakeConnection : ErrorOrigin {
    uint32_t session = 0;
    uint64_t log = 0;
    uint32_t errorSessionNumber() const override { return session; }
    LogBits errorLogBits() const override { return {log}; }
    // The fixed con=0x1234 replaces a real address, so a trace line can be compared in full, as in
    // "20.0.13 con=0x1234 sess=0".
    std::string debugText() const override { return formatText("%v con=0x1234 sess=%v", versionNumber(), session); }
};

TEST(DriverErrors, ClosedConnectionBeforeLogon) {
    FakeConnection con;
    Error e = makeBadConnectionError(&con, std::nullopt, 570, std::string(msg::k570));
    const std::string& t = e.text();
    EXPECT_TRUE(t.starts_with("[Version 20.0.13] [Session 0] [Vellamar SQL Driver] [Error 570] Connection is closed\n at "))
        << t;
    // The marker line comes last, after the stack lines.
    EXPECT_TRUE(t.ends_with("\ndriver: bad connection")) << t;
    EXPECT_TRUE(e.isBadConnection());
    EXPECT_EQ(getErrorCode(e), 570);
    // Each stack line names a function, a file base name and a line number.
    re2::StringPiece rest(t);
    std::string function, file;
    // FindAndConsume moves rest past each match, so the loop counts the stack lines one by one.
    // The file group refuses slashes, so a line with a full path would not count.
    int lines = 0;
    while (RE2::FindAndConsume(&rest, R"(\n at (\S+) ([^\s/:]+):(\d+))", &function, &file)) ++lines;
    EXPECT_GE(lines, 3) << t;
    // The bad-connection builder works through makeDriverErrorCode, so that function appears among
    // the stack lines too.
    EXPECT_NE(t.find(" at vellamar::driver::makeDriverErrorCode errors.cpp:"), std::string::npos) << t;
    EXPECT_NE(t.find("driver_errors_test.cpp:"), std::string::npos) << t;
}

TEST(DriverErrors, FormsAndCodesThroughChaining) {
    FakeConnection con;
    con.session = 1234;
    const uint8_t failure[] = {0x00, 0x09, 0x00, 0x10, 0, 1, 0, 0, 0x0e, 0xdf, 0x00, 0x04, 'n', 'o', 'p', 'e'};
    Error db = makeChainedDatabaseError(&con, std::nullopt, failure);
    // The code and the message come from the parcel, the session number from the connection.
    EXPECT_TRUE(db.text().starts_with("[Version 20.0.13] [Session 1234] [Vellamar Database] [Error 3807] nope\n at "));

    // The wrapper's own code 503 hides the 3807 of its cause.
    Error lost = makeBadConnectionError(&con, db, 503, std::string(msg::k503));
    EXPECT_EQ(getErrorCode(lost), 503);
    // This form has no code of its own, so its header has no error part and getErrorCode goes on
    // to the cause, giving 3807.
    Error plain = makeDriverError(&con, db, "while reading");
    EXPECT_TRUE(plain.text().starts_with("[Version 20.0.13] [Session 1234] [Vellamar SQL Driver] while reading\n"));
    EXPECT_EQ(getErrorCode(plain), 3807);

    // A marked cause marks the wrapper, and the marker line shows at both ends.
    Error wrapped = makeDriverErrorCode(&con, lost, 541, "Read error: x");
    EXPECT_TRUE(wrapped.isBadConnection());
    EXPECT_EQ(getErrorCode(wrapped), 541);
    // Searching again from first + 1 demands a second marker: the cause's text is contained in the
    // wrapper's, and each carries one.
    auto first = wrapped.text().find("driver: bad connection");
    EXPECT_NE(wrapped.text().find("driver: bad connection", first + 1), std::string::npos);

    // A warning comes back as text, not as an Error, with the same header and stack lines.
    EXPECT_TRUE(makeDriverWarning(&con, 547, "No result set").starts_with(
        "[Version 20.0.13] [Session 1234] [Vellamar SQL Driver] [Warning 547] No result set\n at "));
}

TEST(DriverErrors, DatabaseErrorParcelForms) {
    // The 8-byte header form reads the code at body byte 4, not at parcel byte 8.
    const uint8_t longForm[] = {0x80, 0x09, 0, 0, 0, 0, 0, 20, 0, 1, 0, 0, 0x0e, 0xdf, 0, 4, 'l', 'o', 'n', 'g'};
    EXPECT_TRUE(makeChainedDatabaseError(nullptr, std::nullopt, longForm).text().find("[Error 3807] long\n") !=
                std::string::npos);
    // A message length past the parcel's end reads only what the parcel holds.
    const uint8_t cut[] = {0x00, 0x09, 0x00, 0x0e, 0, 1, 0, 0, 0x0e, 0xdf, 0x00, 0xff, 'a', 'b'};
    EXPECT_NE(makeChainedDatabaseError(nullptr, std::nullopt, cut).text().find("[Error 3807] ab\n"), std::string::npos);
    const uint8_t tiny[] = {0x00};
    // A parcel too short to hold a code still gives an error, with code 0.
    EXPECT_NE(makeChainedDatabaseError(nullptr, std::nullopt, tiny).text().find("[Error 0] "), std::string::npos);
}

// The context's error picks the code, 530 for a cancel and 531 for a passed deadline, and the flag
// picks between the two texts of 531.
TEST(DriverErrors, InterruptErrors) {
    auto [canceled, cancel] = Context::withCancel(Context::background());
    cancel();
    auto e530 = makeInterruptError(nullptr, canceled.err(), true);
    ASSERT_TRUE(e530);
    EXPECT_EQ(getErrorCode(*e530), 530);
    EXPECT_TRUE(e530->text().ends_with("\nCaused by context canceled")) << e530->text();

    // A timeout of zero has already passed when the context is made, so nothing has to wait.
    auto [expired, c2] = Context::withTimeout(Context::background(), std::chrono::nanoseconds(0));
    auto quiet = makeInterruptError(nullptr, expired.err(), false);
    auto aborted = makeInterruptError(nullptr, expired.err(), true);
    // The newline in the searched text makes the whole message match, not just the beginning of a
    // longer one.
    EXPECT_NE(quiet->text().find("[Error 531] " + std::string(msg::k531) + "\n"), std::string::npos);
    EXPECT_NE(aborted->text().find("[Error 531] " + std::string(msg::k531Abort) + "\n"), std::string::npos);
    EXPECT_TRUE(aborted->text().ends_with("\nCaused by context deadline exceeded"));

    // No context error, or one that is neither a cancel nor a deadline, gives no interrupt error.
    EXPECT_FALSE(makeInterruptError(nullptr, std::nullopt, true));
    EXPECT_FALSE(makeInterruptError(nullptr, Error::fromText("other"), false));
}

TEST(DriverErrors, TraceAndDebugLinesFollowTheConnectionsBits) {
    FakeConnection con;
    // With 3 both the trace and the debug lines are written; with 0, further down, the same call
    // writes nothing.
    con.log = 3;
    // The capture has to begin before the builder runs, since the lines are written during the
    // call. The error it returns is not needed.
    testing::CaptureStdout out;
    makeDriverErrorCode(&con, std::nullopt, 512, std::string(msg::k512));
    std::string text = out.finish();
    // The lines name the builder's own position, two levels above the line writer, as every line does.
    EXPECT_NE(text.find("DRVSQL-TRACE errors.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("> enter makeDriverErrorCode nErrorCode=512 20.0.13 con=0x1234 sess=0\n"), std::string::npos);
    EXPECT_NE(text.find("DRVSQL-DEBUG errors.cpp:"), std::string::npos);
    EXPECT_NE(text.find("< leave makeDriverErrorCode nErrorCode=512 20.0.13 con=0x1234 sess=0\n"), std::string::npos);

    con.log = 0;
    testing::CaptureStdout silent;
    makeDriverErrorCode(&con, std::nullopt, 512, std::string(msg::k512));
    EXPECT_EQ(silent.finish(), "");
}

}  // namespace
}  // namespace vellamar::driver
