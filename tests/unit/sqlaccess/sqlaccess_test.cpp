/*
 * Checks the SQL-access layer's leases, queries, row stepping and error handling against a
 * scripted driver that records what reached it. A test puts results and failures into a
 * FakeScript, opens a pool over it, leases a connection and queries it, then compares both the
 * layer's answers and the script's counters. Rows are read either with next and scan or in batches
 * through a sink, and both ways must meet the same ends. Failures marked as a bad connection cost
 * the driver connection, while plain ones leave it usable. Cases that need a fresh driver declare
 * their own script ahead of the pool, so that it outlives the closes made when the pool is
 * dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "sqlaccess_fixture.hpp"

namespace vellamar::sqlaccess {
namespace {

using namespace sqlaccess_testing;

TEST(Registry, RefusesDuplicateAndEmptyDriversAndUnknownNames) {
    FakeScript s;
    const std::string name = registerFake(s);
    // A different driver object under the same name: the name alone decides that it is a
    // duplicate.
    auto again = registerDriver(name, std::make_shared<testing::FakeDriver>(s));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "sql: Register called twice for driver " + name);

    auto empty = registerDriver("fake-empty", nullptr);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "sql: Register driver is nil");
    // A refused registration must leave no entry behind, or a later lookup would find a null
    // driver.
    EXPECT_EQ(findDriver("fake-empty"), nullptr);

    // An unknown name is reported by openDB itself, not put off until the first lease.
    auto unknown = openDB("no-such-driver", "{}");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "sql: unknown driver \"no-such-driver\"");
    // The refused duplicate above has not removed the first registration.
    EXPECT_NE(findDriver(name), nullptr);
}

// Follows one lease through its normal life. The script's counters are checked between the steps
// because the point is when the driver is reached: a connection is opened at the first lease and
// closed with the pool, not with the lease.
TEST_F(Fixture, LeasePingQueryStepThroughResultSetsAndClose) {
    script.resultSets = twoResultSets();
    DB db = openPool();
    EXPECT_EQ(script.opens, 0) << "opening a pool opens no connection";
    Conn con = lease(db);
    EXPECT_EQ(script.opens, 1);
    ASSERT_TRUE(con.ping(Context::background()));
    EXPECT_EQ(script.pings, 1);

    auto rows = con.queryContext(Context::background(), "select 1", {});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(script.lastText, "select 1");

    auto cols = rows->columns();
    ASSERT_TRUE(cols);
    EXPECT_EQ(*cols, (std::vector<std::string>{"id", "name"}));
    auto types = rows->columnTypes();
    ASSERT_TRUE(types);
    ASSERT_EQ(types->size(), 2u);
    // The fake derives these values from the column index: for column 0 the length is 10 + 0, the
    // precision 0 + 5 and the scale a fixed 2, with the flags for length, precision and
    // nullability set.
    const ColumnType& t0 = (*types)[0];
    EXPECT_EQ(t0.name, "id");
    EXPECT_EQ(t0.databaseTypeName, "TYPE0");
    EXPECT_EQ(t0.length, 10);
    EXPECT_TRUE(t0.hasLength);
    EXPECT_EQ(t0.precision, 5);
    EXPECT_EQ(t0.scale, 2);
    EXPECT_TRUE(t0.hasPrecisionScale);
    EXPECT_FALSE(t0.nullable);
    EXPECT_TRUE(t0.hasNullable);
    EXPECT_EQ(t0.scanType, ValueKind::Int32);
    // For column 1 the fake returns length 11 with its flag off. The layer passes on both, so a
    // caller has to look at hasLength before using the number.
    const ColumnType& t1 = (*types)[1];
    EXPECT_EQ(t1.length, 11);
    EXPECT_FALSE(t1.hasLength);
    EXPECT_FALSE(t1.hasPrecisionScale);
    EXPECT_TRUE(t1.nullable);
    EXPECT_EQ(t1.scanType, ValueKind::Text);

    std::vector<Value> row;
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(rows->scan(row));
    EXPECT_EQ(row, (std::vector<Value>{int32_t{1}, std::string("one")}));
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(rows->scan(row));
    EXPECT_EQ(row, (std::vector<Value>{int32_t{2}, std::string("two")}));
    EXPECT_FALSE(rows->next()) << "end of the first result set";
    EXPECT_FALSE(rows->isClosed()) << "another result set follows";
    EXPECT_TRUE(rows->err());

    // next does not cross into the following result set by itself; the caller has to move on, and
    // the columns then describe the new set.
    ASSERT_TRUE(rows->nextResultSet());
    cols = rows->columns();
    ASSERT_TRUE(cols);
    EXPECT_EQ(*cols, std::vector<std::string>{"n"});
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(rows->scan(row));
    EXPECT_EQ(row, std::vector<Value>{int64_t{42}});
    EXPECT_FALSE(rows->next());
    EXPECT_TRUE(rows->isClosed()) << "the last result set ran out";
    EXPECT_EQ(script.rowsCloses, 1);
    EXPECT_TRUE(rows->close()) << "closing closed rows succeeds";
    EXPECT_EQ(script.rowsCloses, 1);

    ASSERT_TRUE(con.close());
    EXPECT_EQ(script.connCloses, 0) << "the connection goes back to the pool";
    auto again = con.close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), kConnDone);

    ASSERT_TRUE(db.close());
    EXPECT_EQ(script.connCloses, 1);
    auto late = db.conn(Context::background());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), kErrDBClosed);
}

TEST_F(Fixture, ArgumentsReachTheDriverUnchanged) {
    // Stands for a value the layer does not understand: it offers only a type name and a text, and
    // has to reach the driver as the object it is.
    struct Typed : OpaqueValue {
        std::string_view typeName() const override { return "Typed"; }
        std::string text() const override { return "12.50"; }
    };
    auto typed = std::make_shared<const Typed>();
    const std::vector<Value> args = {
        Null{},
        int32_t{7},
        int64_t{-5},
        2.5,
        std::string("abc"),
        Bytes{0x00, 0xff},
        Value(std::shared_ptr<const OpaqueValue>(typed)),
        makeBatch({{int32_t{1}}, {int32_t{2}}}),
    };
    // One column and no rows: only the arguments matter here, but the query still has to return a
    // result.
    script.resultSets = {{{"x"}, {}}};
    DB db = openPool();
    Conn con = lease(db);
    auto rows = con.queryContext(Context::background(), "insert", args);
    ASSERT_TRUE(rows);
    ASSERT_EQ(script.lastArgs.size(), args.size());
    EXPECT_EQ(script.lastArgs, args);
    // Compares addresses, which the equality check above does not promise: the driver must receive
    // the very object, not one rebuilt from its text.
    EXPECT_EQ(std::get<std::shared_ptr<const OpaqueValue>>(script.lastArgs[6]).get(), typed.get());
    const auto& batch = std::get<std::shared_ptr<const Batch>>(script.lastArgs[7]);
    ASSERT_EQ(batch->rows.size(), 2u);
    EXPECT_EQ(batch->rows[1], std::vector<Value>{int32_t{2}});
    // The layer has the driver check every argument, numbered from 1 and in order. The batch
    // counts as one argument, number 8, although it holds two rows.
    EXPECT_EQ(script.checkedOrdinals, (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Fixture, OpenIsRetriedOnlyForBadConnectionFailures) {
    struct Case {
        const char* what;
        // One entry for each open, in order, where an empty optional is a success. Once the list
        // is used up, further opens succeed too.
        std::vector<std::optional<Error>> outcomes;
        int opens;
        std::optional<std::string> error;  // none: the lease succeeds
    };
    const Error bad = badConn("lost");
    const Error plain = plainErr("bad parameter");
    // At most three opens are made for a lease. The success at the end of a failing list is bait:
    // after three bad opens a fourth would take it and the lease would work, so a count of 3 shows
    // that the layer gave up. In the last case the bad failure is retried and the plain one ends
    // it at 2.
    const std::vector<Case> cases = {
        {"first open works", {}, 1, std::nullopt},
        {"two bad, third works", {bad, bad}, 3, std::nullopt},
        {"three bad: give up", {bad, bad, bad, std::nullopt}, 3, bad.text()},
        {"plain error ends at once", {plain, std::nullopt}, 1, plain.text()},
        {"bad then plain", {bad, plain, std::nullopt}, 2, plain.text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeScript s;
        s.openOutcomes.assign(c.outcomes.begin(), c.outcomes.end());
        auto db = openDB(registerFake(s), "{}");
        ASSERT_TRUE(db);
        auto con = db->conn(Context::background());
        EXPECT_EQ(s.opens, c.opens);
        if (c.error) {
            ASSERT_FALSE(con);
            EXPECT_EQ(con.error().text(), *c.error);
        } else {
            ASSERT_TRUE(con);
        }
    }
    // The bad-connection mark shows up as an additional line in the error's text, so the text
    // expected after three bad opens includes it.
    EXPECT_NE(bad.text().find("\ndriver: bad connection"), std::string::npos);
}

// The pool leases one connection at a time. If the failed open kept that place, the second lease
// would wait under the background context, which never ends, and the test would hang.
TEST_F(Fixture, FailedOpenFreesThePoolForTheNextLease) {
    script.openOutcomes = {plainErr("refused")};
    DB db = openPool();
    ASSERT_FALSE(db.conn(Context::background()));
    auto con = db.conn(Context::background());
    ASSERT_TRUE(con) << "the pool does not stay taken by the failed open";
    EXPECT_EQ(script.opens, 2);
}

// The layer has to recognise the bad-connection mark wherever the driver reports it. Whichever
// call meets it, the result must be the same: the driver connection and its rows are closed, and
// the handle is finished.
TEST_F(Fixture, BadConnectionFailureDiscardsTheConnection) {
    enum class Op { Query, Ping, RowsClose };
    struct Case {
        const char* what;
        Op op;
    };
    const Case cases[] = {{"query", Op::Query}, {"ping", Op::Ping}, {"rows close", Op::RowsClose}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeScript s;
        OwnPool pool(s);
        auto& [db, con] = pool;
        ASSERT_TRUE(db);
        ASSERT_TRUE(con);
        const Error lost = badConn("lost connection");
        // Rows opened before the failure are closed by the discard.
        auto earlier = con->queryContext(Context::background(), "earlier");
        ASSERT_TRUE(earlier);
        switch (c.op) {
            case Op::Query: {
                s.queryErr = lost;
                auto r = con->queryContext(Context::background(), "q");
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text(), lost.text());
                break;
            }
            case Op::Ping: {
                s.pingErr = lost;
                auto st = con->ping(Context::background());
                ASSERT_FALSE(st);
                EXPECT_EQ(st.error().text(), lost.text());
                break;
            }
            case Op::RowsClose: {
                auto r = con->queryContext(Context::background(), "q");
                ASSERT_TRUE(r);
                // The error stays scripted, so closing the earlier rows during the discard meets
                // it as well. The caller still gets the failure of its own close, and the
                // connection is still closed just once.
                s.rowsCloseErr = lost;
                auto st = r->close();
                ASSERT_FALSE(st);
                EXPECT_EQ(st.error().text(), lost.text());
                break;
            }
        }
        // Counted before con is closed or dropped, so the close comes from the failure itself.
        EXPECT_EQ(s.connCloses, 1) << "the driver connection is closed at once";
        EXPECT_TRUE(earlier->isClosed());
        auto cols = earlier->columns();
        ASSERT_FALSE(cols);
        // These rows did not fail themselves, so they give the general closed error and not the
        // text of the lost connection.
        EXPECT_EQ(cols.error().text(), kRowsClosed);

        // The counts so far depend on the case: two queries when a query or a rows close failed,
        // but one query and one ping when the ping failed. Hence the later checks compare with a
        // snapshot.
        const int pingsBefore = s.pings, queriesBefore = s.queries;
        auto p = con->ping(Context::background());
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().text(), kConnDone);
        auto q = con->queryContext(Context::background(), "again");
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error().text(), kConnDone);
        // Closing a discarded lease gives the same error as closing one that was already handed
        // back.
        auto cl = con->close();
        ASSERT_FALSE(cl);
        EXPECT_EQ(cl.error().text(), kConnDone);
        EXPECT_EQ(s.pings, pingsBefore) << "nothing reached the driver";
        EXPECT_EQ(s.queries, queriesBefore);

        EXPECT_TRUE(db->close()) << "the pool closes cleanly: nothing is left in it";
        EXPECT_EQ(s.connCloses, 1);
    }
}

TEST_F(Fixture, PlainFailuresKeepTheConnection) {
    script.resultSets = twoResultSets();
    script.queryErr = plainErr("syntax error");
    script.pingErr = plainErr("busy");
    DB db = openPool();
    Conn con = lease(db);
    auto q = con.queryContext(Context::background(), "bad sql");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), "syntax error");
    auto p = con.ping(Context::background());
    ASSERT_FALSE(p);
    // Clears both scripted errors, so that the calls below show whether the same lease still
    // works.
    script.set([](FakeScript& s) {
        s.queryErr.reset();
        s.pingErr.reset();
    });
    EXPECT_TRUE(con.ping(Context::background()));
    EXPECT_TRUE(con.queryContext(Context::background(), "good"));
    EXPECT_EQ(script.connCloses, 0);
}

// The first handle is neither closed nor dropped when the second lease is taken. The discard must
// free the pool's only place at once, or this lease would wait for ever; the second open shows
// that a new driver connection was made.
TEST_F(Fixture, DiscardedConnectionIsReplacedOnTheNextLease) {
    DB db = openPool();
    Conn first = lease(db);
    script.pingErr = badConn("gone");
    ASSERT_FALSE(first.ping(Context::background()));
    script.set([](FakeScript& s) { s.pingErr.reset(); });
    Conn second = lease(db);
    EXPECT_EQ(script.opens, 2);
    EXPECT_TRUE(second.ping(Context::background()));
}

// Rows stepped in batches come as next and scan would give them one by one, with the same ends:
// a batch stops at its count, at the end of a result set (the rows stay open while another
// follows) and at a failure, which closes the rows and is reported by err.
TEST_F(Fixture, NextRowsStepsLikeNextAndScan) {
    script.resultSets = twoResultSets();
    DB db = openPool();
    Conn con = lease(db);
    auto rows = con.queryContext(Context::background(), "q");
    ASSERT_TRUE(rows);
    RecordingSink sink;
    struct Step {
        uint64_t most;
        uint64_t rows;
        bool ended;
        bool closed;
    };
    // Asking for 0 rows reads nothing and ends nothing. Asking for 1 gives the first row, and
    // asking for 5 finds only the second, so that step reports the end. The rows stay open because
    // another result set follows.
    for (const Step step : {Step{0, 0, false, false}, Step{1, 1, false, false}, Step{5, 1, true, false}}) {
        const auto got = rows->nextRows(sink, step.most);
        EXPECT_EQ(got.rows, step.rows) << step.most;
        EXPECT_EQ(got.ended, step.ended) << step.most;
        EXPECT_EQ(rows->isClosed(), step.closed) << step.most;
    }
    EXPECT_EQ(sink.rows, (std::vector<std::vector<Value>>{{int32_t{1}, std::string("one")}, {int32_t{2}, std::string("two")}}));
    std::vector<Value> current;
    EXPECT_FALSE(rows->scan(current)) << "rows handed to a sink are not the current row";
    ASSERT_TRUE(rows->nextResultSet());
    const auto last = rows->nextRows(sink, UINT64_MAX);
    EXPECT_EQ(last.rows, 1u);
    EXPECT_TRUE(last.ended);
    EXPECT_TRUE(rows->isClosed()) << "the last result set ran out";
    EXPECT_TRUE(rows->err());
    EXPECT_EQ(sink.rows.back(), std::vector<Value>{int64_t{42}});
    EXPECT_TRUE(rows->nextRows(sink, 1).ended) << "closed rows end at once";

    FakeScript failing;
    OwnPool failingPool(failing);
    ASSERT_TRUE(failingPool.con);
    auto broken = failingPool.con->queryContext(Context::background(), "q");
    ASSERT_TRUE(broken);
    ASSERT_EQ(broken->nextRows(sink, 1).rows, 1u);
    // Set after the first row was read, so the failure meets rows that are already in use.
    failing.nextErr = plainErr("[Error 9999] decode failed");
    // nextRows returns no error of its own: a failed step looks like an end with no rows, so a
    // caller has to ask err to tell a failure from running out.
    const auto failed = broken->nextRows(sink, 10);
    EXPECT_EQ(failed.rows, 0u);
    EXPECT_TRUE(failed.ended);
    EXPECT_TRUE(broken->isClosed());
    ASSERT_FALSE(broken->err());
    EXPECT_EQ(broken->err().error().text(), "[Error 9999] decode failed");
    EXPECT_EQ(failing.rowsCloses, 1);

    // A failure inside a batch: the rows read before it count, and the rows close.
    FakeScript midway;
    OwnPool midwayPool(midway, failingAtThirdRow(midway));
    ASSERT_TRUE(midwayPool.con);
    auto cut = midwayPool.con->queryContext(Context::background(), "q");
    ASSERT_TRUE(cut);
    RecordingSink taken;
    // The script fails the read of row 2, counted from 0, so of the ten rows asked for the values
    // 1 and 2 arrive.
    const auto partial = cut->nextRows(taken, 10);
    EXPECT_EQ(partial.rows, 2u);
    EXPECT_TRUE(partial.ended);
    EXPECT_EQ(taken.rows, (std::vector<std::vector<Value>>{{int32_t{1}}, {int32_t{2}}}));
    EXPECT_TRUE(cut->isClosed());
    ASSERT_FALSE(cut->err());
    EXPECT_EQ(cut->err().error().text(), "fake: row failed");
}

// Stepping needs only the number of columns: a driver that tells it quietly is asked for the names
// only when they are wanted, and the number follows each result set; one that cannot is asked
// for the names once a result set.
TEST_F(Fixture, ColumnNamesAreAskedForOnlyWhenWanted) {
    // Counts values and ignores the column count, so the sink itself has no need of names.
    class Count final : public sqlaccess::RowSink {
    public:
        void value(const Value&) override { ++values; }
        void cell(const sqlaccess::CellValue&) override {}
        void endRow() override {}
        size_t values = 0;
    };
    for (const bool quiet : {true, false}) {
        FakeScript s;
        s.quietColumnCount = quiet;
        OwnPool pool(s);
        ASSERT_TRUE(pool.con);
        auto rows = pool.con->queryContext(Context::background(), "q");
        ASSERT_TRUE(rows);
        auto count = rows->columnCount();
        ASSERT_TRUE(count) << quiet;
        EXPECT_EQ(*count, 2u) << quiet;
        Count sink;
        EXPECT_EQ(rows->nextRows(sink, 1).rows, 1u) << quiet;
        EXPECT_EQ(sink.values, 2u) << quiet;
        // Without the quiet count, columnCount had to fetch the names once, and the step reused
        // that answer instead of asking again.
        EXPECT_EQ(s.columnLists, quiet ? 0 : 1) << quiet;
        auto names = rows->columns();
        ASSERT_TRUE(names) << quiet;
        EXPECT_EQ(*names, (std::vector<std::string>{"id", "name"})) << quiet;
        EXPECT_TRUE(rows->next()) << quiet;
        // The quiet driver is asked now, because the names were wanted. The other one stays at 1,
        // since its names were kept from the count.
        EXPECT_EQ(s.columnLists, 1) << quiet;

        ASSERT_TRUE(rows->nextResultSet()) << quiet;
        count = rows->columnCount();
        ASSERT_TRUE(count) << quiet;
        EXPECT_EQ(*count, 1u) << quiet << ": the number of the result set now current";
        EXPECT_EQ(rows->nextRows(sink, 5).rows, 1u) << quiet;
        // Two values came from the first row and one from the second result set. The row read by
        // next in between did not go to the sink.
        EXPECT_EQ(sink.values, 3u) << quiet;
        // A new result set makes the kept names stale. The driver without a quiet count is asked
        // again, making 2, while the quiet one stays at 1 because nobody wanted the new names.
        EXPECT_EQ(s.columnLists, quiet ? 1 : 2) << quiet;
    }
}

// Counting with the step tells the sink what columnCount would answer for the result set now
// current and steps as nextRows would; on closed rows it fails as columnCount fails, with the
// failure that closed them where there was one, and steps nothing.
TEST_F(Fixture, CountAndNextRowsAnswersAsCountThenStep) {
    script.resultSets = twoResultSets();
    DB db = openPool();
    Conn con = lease(db);
    auto rows = con.queryContext(Context::background(), "q");
    ASSERT_TRUE(rows);
    RecordingSink sink;
    struct Step {
        uint64_t most;
        bool nextSet;  // made current before the step
        size_t told;
        uint64_t rows;
        bool ended;
        bool closed;
    };
    // The first step tells 2 columns and gives one row. The second asks for 5, gets the one row
    // left and ends, with the rows still open. The third moves to the last result set first, tells
    // 1 column, and closes the rows as it runs out.
    for (const Step step : {Step{1, false, 2, 1, false, false}, Step{5, false, 2, 1, true, false},
                            Step{UINT64_MAX, true, 1, 1, true, true}}) {
        if (step.nextSet) {
            ASSERT_TRUE(rows->nextResultSet());
        }
        const auto got = rows->countAndNextRows(sink, step.most);
        ASSERT_TRUE(got) << step.most;
        EXPECT_EQ(sink.told.back(), step.told) << step.most;
        EXPECT_EQ(got->rows, step.rows) << step.most;
        EXPECT_EQ(got->ended, step.ended) << step.most;
        EXPECT_EQ(rows->isClosed(), step.closed) << step.most;
    }
    // Two rows of two values and one row of one value: 2 + 2 + 1 = 5.
    EXPECT_EQ(sink.values, 5u);
    EXPECT_EQ(sink.rows.size(), 3u);
    auto closed = rows->countAndNextRows(sink, 1);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), rows->columnCount().error().text());
    EXPECT_EQ(closed.error().text(), "sql: Rows are closed");
    EXPECT_EQ(sink.told.size(), 3u) << "closed rows tell no count";

    FakeScript midway;
    OwnPool midwayPool(midway, failingAtThirdRow(midway));
    ASSERT_TRUE(midwayPool.con);
    auto cut = midwayPool.con->queryContext(Context::background(), "q");
    ASSERT_TRUE(cut);
    // The failure comes while this step runs, so the call still succeeds with the two rows it
    // read. The error is returned by the next call, which finds the rows closed.
    auto partial = cut->countAndNextRows(sink, 10);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->rows, 2u);
    EXPECT_TRUE(partial->ended);
    auto failed = cut->countAndNextRows(sink, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "fake: row failed") << "the failure that closed the rows";
    // Three rows from the first part and two from the cut step; the failed call added none.
    EXPECT_EQ(sink.rows.size(), 5u);
}

TEST_F(Fixture, ClosedRowsAnswerRowsAreClosed) {
    script.resultSets = {{{"a"}, {{int32_t{1}}}}};
    DB db = openPool();
    Conn con = lease(db);
    auto rows = con.queryContext(Context::background(), "q");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->next());
    // The last row does not close the rows; that takes the further next that finds nothing left.
    EXPECT_FALSE(rows->next());
    EXPECT_TRUE(rows->isClosed()) << "one result set only: the rows close at its end";
    EXPECT_EQ(script.rowsCloses, 1);

    std::vector<Value> dest;
    // These calls have an error to return and share the same one. next and nextResultSet only
    // answer false, so err is what tells a plain end from a failure.
    for (const auto& err : {rows->columns().error(), rows->columnTypes().error(), rows->scan(dest).error()}) {
        EXPECT_EQ(err.text(), kRowsClosed);
    }
    EXPECT_FALSE(rows->next());
    EXPECT_FALSE(rows->nextResultSet());
    EXPECT_TRUE(rows->err()) << "running out is not a failure";
    EXPECT_TRUE(rows->close());
    // Neither the calls on closed rows nor the explicit close reached the driver's close a second
    // time.
    EXPECT_EQ(script.rowsCloses, 1);
}

TEST_F(Fixture, NextResultSetWithoutAnotherClosesTheRows) {
    script.resultSets = {{{"a"}, {{int32_t{1}}, {int32_t{2}}}}};
    DB db = openPool();
    Conn con = lease(db);
    auto rows = con.queryContext(Context::background(), "q");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->next()) << "one row read, one left";
    // Asking for a result set that does not exist gives up the current one, even with a row still
    // unread. It counts as a normal end, so err reports success.
    EXPECT_FALSE(rows->nextResultSet());
    EXPECT_TRUE(rows->isClosed());
    EXPECT_TRUE(rows->err());
    EXPECT_EQ(script.rowsCloses, 1);
}

TEST_F(Fixture, FailingStepClosesTheRowsAndIsReported) {
    struct Case {
        const char* what;
        bool inNext;
    };
    for (const Case c : {Case{"next", true}, Case{"next result set", false}}) {
        SCOPED_TRACE(c.what);
        FakeScript s;
        OwnPool pool(s);
        auto& con = pool.con;
        ASSERT_TRUE(con);
        auto rows = con->queryContext(Context::background(), "q");
        ASSERT_TRUE(rows);
        const Error failure = plainErr("[Error 9999] decode failed");
        if (c.inNext) {
            s.nextErr = failure;
            EXPECT_FALSE(rows->next());
        } else {
            // OwnPool supplies two result sets by default, so there is one to move to and the
            // scripted failure comes from the move itself.
            s.nextResultSetErr = failure;
            EXPECT_FALSE(rows->nextResultSet());
        }
        EXPECT_TRUE(rows->isClosed());
        ASSERT_FALSE(rows->err());
        EXPECT_EQ(rows->err().error().text(), failure.text());
        auto cols = rows->columns();
        ASSERT_FALSE(cols);
        // Rows that merely ran out answer with the general closed error; after a failure the
        // accessors repeat its cause instead.
        EXPECT_EQ(cols.error().text(), failure.text()) << "the failure that closed the result";
        EXPECT_EQ(s.rowsCloses, 1);
        // The failing step has already closed the driver result, so this close succeeds and does
        // not report the failure again.
        EXPECT_TRUE(rows->close());
        EXPECT_TRUE(con->ping(Context::background())) << "a plain failure keeps the connection";
    }
}

// The result set is empty, so the first next reaches its end and closes the rows. That close fails
// inside next, which can only answer false, so the error must be kept for err or the caller would
// take it for a normal end.
TEST_F(Fixture, FailingCloseAtTheEndIsKept) {
    script.resultSets = {{{"a"}, {}}};
    script.rowsCloseErr = plainErr("cancel refused");
    DB db = openPool();
    Conn con = lease(db);
    auto rows = con.queryContext(Context::background(), "q");
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->next());
    ASSERT_FALSE(rows->err());
    EXPECT_EQ(rows->err().error().text(), "cancel refused");
}

// The rows are open and hold a row, but scan does not fetch one by itself. Before the first next
// there is no current row, and the error says so instead of calling the rows closed.
TEST_F(Fixture, ScanBeforeNextFails) {
    script.resultSets = {{{"a"}, {{int32_t{1}}}}};
    DB db = openPool();
    Conn con = lease(db);
    auto rows = con.queryContext(Context::background(), "q");
    ASSERT_TRUE(rows);
    std::vector<Value> dest;
    auto st = rows->scan(dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kErrNoRow);
}

}  // namespace
}  // namespace vellamar::sqlaccess
