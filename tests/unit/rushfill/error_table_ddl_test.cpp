// DROP of an error table: 3807 counts as dropped, 2631 is tried again after a wait that ends on
// cancellation and deadline, and the last busy try is waited after too.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "driver/bulk/error_table_ddl.hpp"
#include "support/capture_stdout.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;

// The code goes in only as text, in the `[Error n]` bracket; the tests read the same number back
// through `getErrorCode`, so this layout has to stay parseable.
Error dbError(int code) {
    return Error::fromText("[Version 20.0.13] [Session 9] [Vellamar Database] [Error " + std::to_string(code) + "] x");
}

// Plays the database's answers in order and records the waits asked for.
struct Script {
    // `answers` needs one entry for each expected execution: `at()` throws on an extra try instead
    // of reading past the end.
    explicit Script(std::vector<std::optional<Error>> a) : answers(std::move(a)) {}
    std::vector<std::optional<Error>> answers;
    size_t executions = 0;
    std::vector<std::chrono::nanoseconds> waits;
    int retries = 0;
    // Empty means each wait runs its full time; when set, each wait fails with this error.
    std::optional<Error> waitOutcome;

    // The callbacks capture `this`, so the script must outlive the returned `DdlRetry`, and copies
    // of it still count into the same script.
    DdlRetry ddl() {
        return DdlRetry{
            [this]() -> Status { return statusOf(answers.at(executions++)); },
            [this](const Context&, std::chrono::nanoseconds d) -> Status {
                // Only the requested duration is recorded and nothing sleeps, so five waits of
                // 5000 ms cost the test no time.
                waits.push_back(d);
                return statusOf(waitOutcome);
            },
            [this](const Error&) { ++retries; },
        };
    }
};

TEST(ErrorTableDdl, RetryRule) {
    struct Case {
        std::string what;
        std::vector<std::optional<Error>> answers;
        bool dropIgnoresMissing;
        size_t executions, waits;
        int64_t code;  // of the outcome, 0 for none
    } cases[] = {
        {"at once", {std::nullopt}, false, 1, 0, 0},
        {"busy then done", {dbError(2631), dbError(2631), std::nullopt}, false, 3, 2, 0},
        {"busy five times", {dbError(2631), dbError(2631), dbError(2631), dbError(2631), dbError(2631)}, false, 5, 5, 2631},
        {"other error at once", {dbError(3524)}, false, 1, 0, 3524},
        {"missing table", {dbError(3807)}, true, 1, 0, 0},
        {"missing without the drop rule", {dbError(3807)}, false, 1, 0, 3807},
        {"busy then missing", {dbError(2631), dbError(3807)}, true, 2, 1, 0},
    };
    for (Case& c : cases) {
        Script s(c.answers);
        // Only `executeCreateOrDrop` turns 3807 into success. For "busy then missing", 2631 causes
        // one wait, the second execution gets 3807, and the outcome has code 0 after 2 executions.
        auto st = c.dropIgnoresMissing ? executeCreateOrDrop(s.ddl(), Context::background())
                                       : retryExecuteCreateOrDrop(s.ddl(), Context::background());
        EXPECT_EQ(getErrorCode(st), c.code) << c.what;
        // Checked apart from the code, since a failure that carries no code could also read as 0.
        EXPECT_EQ(!st, c.code != 0) << c.what;
        EXPECT_EQ(s.executions, c.executions) << c.what;
        EXPECT_EQ(s.waits.size(), c.waits) << c.what;
        // The retry callback runs once per wait, so five busy answers give 5 retries although no
        // sixth execution follows.
        EXPECT_EQ(s.retries, int(c.waits)) << c.what;
        for (auto w : s.waits) EXPECT_EQ(w, kDdlRetryWait) << c.what;
    }
}

// Each wait, the one after the last busy try included, sits between its two TIMING lines, and
// without the TIMING bit nothing is written; the waiting itself is the same either way.
TEST(ErrorTableDdl, WaitsWriteTimingLinesWithTheirBit) {
    for (bool timing : {false, true}) {
        Script s({dbError(2631), dbError(2631), dbError(2631), dbError(2631), dbError(2631)});
        DdlRetry ddl = s.ddl();
        ddl.timing = timing;
        // The wait marks in the output where it ran.
        ddl.wait = [wait = ddl.wait](const Context& ctx, std::chrono::nanoseconds d) {
            fputs("<wait>\n", stdout);
            // Flushed at once so that the marker's place among the timing lines does not depend on
            // buffering.
            fflush(stdout);
            // This is the copy captured before the assignment; calling `ddl.wait` itself here
            // would recurse.
            return wait(ctx, d);
        };
        vellamar::testing::CaptureStdout out;
        auto st = retryExecuteCreateOrDrop(ddl, Context::background());
        // Capture ends before the first expectation, so failure messages are not swallowed by it.
        const std::string text = out.finish();
        EXPECT_EQ(getErrorCode(st), 2631);
        EXPECT_EQ(s.waits.size(), 5u);
        std::vector<std::string> seen;
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) {
            // The tag and its space take 14 characters, so the search for the next space starts at
            // the file name and skips the source position: "DRVSQL-TIMING error_table_ddl.cpp:42
            // Sleeping for 5000 ms" leaves "Sleeping for 5000 ms".
            const size_t at = l.find("DRVSQL-TIMING error_table_ddl.cpp:");
            if (at != std::string::npos)
                seen.push_back(l.substr(l.find(' ', at + 14) + 1));
            else
                seen.push_back(l);
        }
        std::vector<std::string> want;
        for (int i = 0; i < 5; ++i) {
            if (timing) want.push_back("Sleeping for 5000 ms");
            want.push_back("<wait>");
            if (timing) want.push_back("Finished sleeping for 5000 ms");
        }
        EXPECT_EQ(seen, want) << text;
    }
}

TEST(ErrorTableDdl, WaitCutShortEndsTheRetries) {
    // The second answer would succeed, so a retry after the failed wait would show up as a second
    // execution and a good status.
    Script s({dbError(2631), std::nullopt});
    s.waitOutcome = Error::fromText("context canceled");
    auto st = retryExecuteCreateOrDrop(s.ddl(), Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(s.executions, 1u);
    // The database's error stays the leading one, with the reason the wait ended appended to its
    // text.
    EXPECT_EQ(getErrorCode(st.error()), 2631);
    EXPECT_NE(st.error().text().find("\nFollowed by context canceled"), std::string::npos) << st.error().text();
}

TEST(ErrorTableDdl, WaitEndsOnCancelAndDeadline) {
    EXPECT_TRUE(waitOrEnd(Context::background(), 1ms));

    auto [canceled, cancel] = Context::withCancel(Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    auto st = waitOrEnd(canceled, 1h);
    // Joined before the `ASSERT`, which returns on failure: destroying a joinable thread would
    // terminate the program.
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(isContextCanceled(st.error()));

    auto [bounded, release] = Context::withTimeout(Context::background(), 20ms);
    auto late = waitOrEnd(bounded, 1h);
    // The outcome is already in `late`, and releasing here also covers the early return below.
    release();
    ASSERT_FALSE(late);
    EXPECT_TRUE(isDeadlineExceeded(late.error()));

    // An ended context does not wait at all.
    auto [ended, end] = Context::withCancel(Context::background());
    end();
    EXPECT_FALSE(waitOrEnd(ended, 1h));
}

}  // namespace
}  // namespace vellamar::driver
