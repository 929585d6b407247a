// Contexts that end, cancellation, waits for the running driver call, and the pool's leases and
// closes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "sqlaccess_fixture.hpp"

namespace vellamar::sqlaccess {
namespace {

using namespace sqlaccess_testing;

// An ending context must close the rows opened under it and nothing else. The second query runs on
// the same connection under the background context, so it shows that the end is tied to the
// context and not to the connection.
TEST_F(Fixture, ContextEndClosesItsRows) {
    struct Case {
        const char* what;
        bool deadline;
        std::string_view text;
    };
    for (const Case c : {Case{"cancel", false, kContextCanceledText}, Case{"deadline", true, kDeadlineExceededText}}) {
        SCOPED_TRACE(c.what);
        FakeScript s;
        OwnPool pool(s);
        auto& con = pool.con;
        ASSERT_TRUE(con);
        auto [ctx, cancel] = c.deadline ? Context::withTimeout(Context::background(), 30ms)
                                        : Context::withCancel(Context::background());
        auto rows = con->queryContext(ctx, "q");
        ASSERT_TRUE(rows);
        auto other = con->queryContext(Context::background(), "not under the context");
        ASSERT_TRUE(other);
        ASSERT_TRUE(rows->next());
        // The deadline case ends by itself, 30 ms after its context was made, so only the other
        // case cancels here.
        if (!c.deadline) cancel();
        // No other call runs on the connection while this polls, so in the deadline case isClosed
        // itself has to report that the time has passed.
        ASSERT_TRUE(eventually([&] { return rows->isClosed(); }));
        EXPECT_FALSE(rows->next());
        auto cols = rows->columns();
        ASSERT_FALSE(cols);
        EXPECT_EQ(cols.error().text(), kRowsClosed);
        ASSERT_FALSE(rows->err());
        EXPECT_EQ(rows->err().error().text(), c.text);
        EXPECT_TRUE(rows->close());
        // Both results count into the same script, so 1 means that the context's end closed one
        // driver result, that the explicit close did not close it again, and that the other result
        // was left alone.
        EXPECT_EQ(s.rowsCloses, 1);
        EXPECT_FALSE(other->isClosed()) << "rows of another context stay open";
        EXPECT_TRUE(con->ping(Context::background()));
        // The context has already ended in both cases, so this is a second cancel in the first and
        // a cancel after the deadline in the second.
        cancel();
    }
}

// A cancel that lands while a call holds the connection lock (here inside the driver's read, on
// the reading thread itself) closes the rows as that call returns: the call still hands over the
// rows it read, a step of many rows stops within a few thousand rows, and every later call on the
// rows, whichever it is, finds them closed by the cancel.
TEST_F(Fixture, CancelOfABusyResultClosesItAsTheCallReturns) {
    // Far more rows than a cancelled step may hand over: a step that ignored the cancel would
    // return the 19997 rows left after the first three and miss the bound below.
    constexpr size_t kRows = 20000;
    struct Case {
        const char* what;
        uint64_t most;      // rows asked of the step that meets the cancel
        bool withCount;     // countAndNextRows instead of nextRows
    };
    for (const Case c : {Case{"one row", 1, false}, Case{"a batch", 50, true}, Case{"every row", UINT64_MAX, false}}) {
        SCOPED_TRACE(c.what);
        FakeScript s;
        FakeResultSet many{{"n"}, {}};
        for (size_t i = 0; i < kRows; ++i) many.rows.push_back({static_cast<int64_t>(i)});
        OwnPool pool(s, {many});
        ASSERT_TRUE(pool.con);
        auto [ctx, cancel] = Context::withCancel(Context::background());
        auto rows = pool.con->queryContext(ctx, "q");
        ASSERT_TRUE(rows);
        RecordingSink sink;
        // Reads rows 0 to 2, which leaves the fake's read counter at 3, so the hook set next fires
        // on the first read of the step under test.
        ASSERT_EQ(rows->nextRows(sink, 3).rows, 3u);
        s.set([&, cancel = cancel](FakeScript& f) {
            // The fake runs the hook inside readRow before it copies the row out. Row 3 therefore
            // still arrives, which is why the step has at least one row to hand over.
            f.duringReadAt = 3;
            f.duringRead = cancel;
        });

        auto step = c.withCount ? *rows->countAndNextRows(sink, c.most) : rows->nextRows(sink, c.most);
        EXPECT_GE(step.rows, 1u) << "the call in flight hands over what it read";
        // The step may run on for a while after the cancel, but it must stop below 4100 rows.
        EXPECT_LT(step.rows, 3u + 4096u + 1u);
        // This holds for the one-row case too: the step got the row it asked for and still reports
        // the end, because the rows closed under it.
        EXPECT_TRUE(step.ended);
        EXPECT_TRUE(step.contextEnded);
        EXPECT_EQ(sink.rows.size(), 3u + step.rows);
        EXPECT_EQ(s.rowsCloses, 1) << "closed, its spool freed, as the call returned";

        const auto after = rows->nextRows(sink, 10);
        EXPECT_EQ(after.rows, 0u);
        EXPECT_TRUE(after.contextEnded);
        // Rows closed by their context answer this call with success, no rows and contextEnded
        // set. Rows that ran out or failed make the same call return an error. columnCount has no
        // such flag and fails here as well.
        const auto counted = rows->countAndNextRows(sink, 10);
        ASSERT_TRUE(counted);
        EXPECT_EQ(counted->rows, 0u);
        EXPECT_TRUE(counted->contextEnded);
        EXPECT_FALSE(rows->columnCount());
        EXPECT_FALSE(rows->nextResultSet());
        ASSERT_FALSE(rows->err());
        EXPECT_EQ(rows->err().error().text(), kContextCanceledText);
        EXPECT_EQ(s.rowsCloses, 1);
        EXPECT_TRUE(pool.con->ping(Context::background()));
    }
}

// Only the background context itself can never end: the layer arms no close for its rows.
TEST(ContextEnds, OnlyTheBackgroundNeverEnds) {
    auto [child, cancel] = Context::withCancel(Context::background());
    auto [timed, stop] = Context::withTimeout(Context::background(), std::chrono::hours(1));
    struct Case {
        const char* what;
        Context ctx;
        bool canEnd;
    };
    // canEnd is asked while both derived contexts are still running, so it tells whether a context
    // could end, not whether it has.
    for (const Case& c : {Case{"background", Context::background(), false}, Case{"cancellable", child, true},
                          Case{"deadline", timed, true}})
        EXPECT_EQ(c.ctx.canEnd(), c.canEnd) << c.what;
    cancel();
    stop();
}

// The context is over before the rows exist, so no later event will announce its end; the layer
// has to notice the ended state when it takes the rows. The fake looks at the context only when
// told to block, so the query itself succeeds.
TEST_F(Fixture, RowsOpenedUnderAnEndedContextAreClosed) {
    script.resultSets = twoResultSets();
    DB db = openPool();
    Conn con = lease(db);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto rows = con.queryContext(ctx, "q");
    ASSERT_TRUE(rows) << "the fake runs queries whatever the context; the driver decides";
    ASSERT_TRUE(eventually([&] { return rows->isClosed(); }));
    EXPECT_EQ(script.rowsCloses, 1);
}

// Counts the entries of /proc/self/task, where Linux keeps one directory for each thread of the
// process. Without that directory the iterator throws.
size_t threadsOfThisProcess() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Rows under contexts that can end cost no thread each. A cancellation closes its rows at once
// when no call runs; rows whose deadline passed are closed by the next call on their connection,
// before that call runs.
TEST_F(Fixture, EndingContextsCostNoThread) {
    // Longer than the twenty queries take even under a sanitizer on a busy machine: no deadline
    // may pass before the cancellations are counted.
    constexpr auto kDeadline = 500ms;
    script.resultSets = twoResultSets();
    DB db = openPool();
    Conn con = lease(db);
    const size_t before = threadsOfThisProcess();
    // The rows are moved here so that they stay open past the loop; the close counts below then
    // come from the contexts and not from dropped handles.
    std::vector<Rows> cancelled, expired;
    std::vector<std::function<void()>> cancels;
    // Odd turns get a cancellable context and even turns a deadline, ten of each.
    for (int i = 0; i < 20; ++i) {
        auto [ctx, cancel] = i % 2 ? Context::withCancel(Context::background()) : Context::withTimeout(Context::background(), kDeadline);
        auto rows = con.queryContext(ctx, "q");
        ASSERT_TRUE(rows);
        if (i % 2) {
            cancelled.push_back(std::move(*rows));
            cancels.push_back(cancel);
        } else {
            expired.push_back(std::move(*rows));
        }
    }
    // Taken after the last query, so it is no earlier than the latest of the ten deadlines, and
    // sleeping past it puts them all in the past.
    const auto lastDeadline = std::chrono::steady_clock::now() + kDeadline;
    EXPECT_EQ(threadsOfThisProcess(), before);
    for (auto& cancel : cancels) cancel();
    // Checked without polling: cancel has to close its rows on the calling thread before it
    // returns.
    EXPECT_EQ(script.rowsCloses, 10);
    std::this_thread::sleep_until(lastDeadline + 30ms);
    EXPECT_EQ(script.rowsCloses, 10) << "no thread watches the deadlines";
    // The ping is the next call on the connection, so it first closes the ten expired results,
    // which takes the count from 10 to 20. It must come before the err calls below, so that the
    // closes can be put down to it.
    EXPECT_TRUE(con.ping(Context::background()));
    EXPECT_EQ(script.rowsCloses, 20);
    for (auto* group : {&cancelled, &expired}) {
        for (auto& rows : *group) {
            ASSERT_FALSE(rows.err());
            EXPECT_EQ(rows.err().error().text(), group == &cancelled ? kContextCanceledText : kDeadlineExceededText);
        }
    }
}

TEST_F(Fixture, CancelWakesABlockedQuery) {
    script.blockQueryUntilContextEnds = true;
    DB db = openPool();
    Conn con = lease(db);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Filled by the runner thread and read only after the join, so it needs no lock.
    std::optional<Result<Rows>> outcome;
    std::thread runner([&] { outcome.emplace(con.queryContext(ctx, "long")); });
    // The fake raises this counter once the query is inside the driver. Cancelling sooner could
    // end the context before the query began to wait, and nothing would be woken.
    ASSERT_TRUE(eventually([&] { return script.queriesWaiting == 1; }));
    cancel();
    runner.join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().text(), kContextCanceledText);
    script.set([](FakeScript& s) { s.blockQueryUntilContextEnds = false; });
    EXPECT_TRUE(con.ping(Context::background())) << "the connection stays usable after a cancel";
}

TEST_F(Fixture, CallsWaitForTheRunningDriverCall) {
    script.blockQueryUntilContextEnds = true;
    DB db = openPool();
    Conn con = lease(db);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread runner([&, &ctx = ctx] { (void)con.queryContext(ctx, "long"); });
    ASSERT_TRUE(eventually([&] { return script.queriesWaiting == 1; }));
    std::atomic<bool> pinged{false};
    std::thread pinger([&] {
        (void)con.ping(Context::background());
        pinged = true;
    });
    // A ping that did not wait would finish within this pause and set the flag.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pinged) << "the ping waits for the connection lock";
    // The cancel has to come before the joins: the blocked query has no deadline and keeps the
    // connection busy, so joining either thread first would hang.
    cancel();
    runner.join();
    pinger.join();
    EXPECT_TRUE(pinged);
    // The fake counts a call that enters a connection while another is still inside, so zero shows
    // that the ping reached the driver only after the query had left it.
    EXPECT_EQ(script.overlaps, 0);
}

TEST_F(Fixture, PoolLeasesOneConnectionAtATime) {
    DB db = openPool();
    Conn first = lease(db);

    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::optional<Result<Conn>> waiting;
    std::thread waiter([&, &ctx = ctx] { waiting.emplace(db.conn(ctx)); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiting.has_value()) << "the second lease waits";
    // The first lease is still held, so only the end of the context can release this waiter.
    cancel();
    waiter.join();
    ASSERT_TRUE(waiting.has_value());
    ASSERT_FALSE(*waiting);
    EXPECT_EQ(waiting->error().text(), kContextCanceledText);

    std::optional<Result<Conn>> second;
    // This waiter uses the background context, which cannot end, so handing back the first lease
    // is what lets it finish.
    std::thread taker([&] { second.emplace(db.conn(Context::background())); });
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first.close());
    taker.join();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(script.opens, 1) << "the handed-back connection is reused";
}

// The pool is free here, so a lease could be had. The ended context must be noticed before a
// connection is opened, which the zero opens confirm.
TEST_F(Fixture, LeaseWithEndedContextFails) {
    DB db = openPool();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto con = db.conn(ctx);
    ASSERT_FALSE(con);
    EXPECT_EQ(con.error().text(), kContextCanceledText);
    EXPECT_EQ(script.opens, 0);
}

TEST_F(Fixture, PoolClosedWhileLeasedClosesTheConnectionOnItsReturn) {
    script.connCloseErr = plainErr("logoff failed");
    DB db = openPool();
    Conn con = lease(db);
    EXPECT_TRUE(db.close()) << "nothing idle to close";
    EXPECT_EQ(script.connCloses, 0);
    EXPECT_TRUE(con.ping(Context::background())) << "the leased connection still works";
    // The pool is already closed and takes nothing back, so this close ends the driver connection
    // itself and passes on its error. With an open pool the same call would only hand the
    // connection back.
    auto st = con.close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "logoff failed");
    EXPECT_EQ(script.connCloses, 1);
}

TEST_F(Fixture, PoolCloseReportsTheDriverCloseError) {
    script.connCloseErr = plainErr("logoff failed");
    DB db = openPool();
    Conn con = lease(db);
    // Succeeds despite the scripted error, because the connection only goes back to the pool; the
    // driver's close, and with it the error, comes when the pool closes.
    ASSERT_TRUE(con.close());
    auto st = db.close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "logoff failed");
    EXPECT_TRUE(db.close()) << "a second close does nothing";
    // A failed driver close is not tried again: the second pool close succeeds without reaching
    // the driver.
    EXPECT_EQ(script.connCloses, 1);
}

TEST_F(Fixture, ConnCloseClosesItsOpenRows) {
    script.resultSets = twoResultSets();
    DB db = openPool();
    Conn con = lease(db);
    auto a = con.queryContext(Context::background(), "a");
    auto b = con.queryContext(Context::background(), "b");
    ASSERT_TRUE(a && b);
    // Closed by hand first, so closing the connection has only the other result left to close. A
    // count of 3 below would mean this one was closed twice.
    ASSERT_TRUE(b->close());
    ASSERT_TRUE(con.close());
    EXPECT_EQ(script.rowsCloses, 2) << "each driver result closed once";
    EXPECT_TRUE(a->isClosed());
    EXPECT_EQ(a->columns().error().text(), kRowsClosed);

    // The next lease of the same driver connection is not disturbed by the old rows.
    Conn again = lease(db);
    // The old rows and the new lease share one driver connection, so a step on the old handle must
    // stop in the layer.
    EXPECT_FALSE(a->next());
    EXPECT_TRUE(again.ping(Context::background()));
}

TEST_F(Fixture, DroppedHandlesCloseWhatTheyHold) {
    script.resultSets = twoResultSets();
    {
        // Locals go in reverse order: the rows first, then the context, the lease and the pool.
        // The lease returns its connection to the pool, and the pool closes it, hence one close of
        // each kind.
        DB db = openPool();
        Conn con = lease(db);
        auto [ctx, cancel] = Context::withCancel(Context::background());
        auto rows = con.queryContext(ctx, "q");
        ASSERT_TRUE(rows);
    }
    EXPECT_EQ(script.rowsCloses, 1);
    EXPECT_EQ(script.connCloses, 1);
}

}  // namespace
}  // namespace vellamar::sqlaccess
