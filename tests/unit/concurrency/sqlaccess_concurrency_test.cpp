// Many threads on one connection and one result of the SQL-access layer, with closes, cancels and
// discards racing the readers. Run under ThreadSanitizer too: keep it short.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "sqlaccess/sql.hpp"
#include "unit/sqlaccess/fake_driver.hpp"

namespace vellamar::sqlaccess {
namespace {

using testing::badConn;
using testing::FakeResultSet;
using testing::FakeScript;
using testing::registerFake;

// Each set has the same two columns, and row r holds r and "row r", so rows = 3 gives (0, "row 0")
// to (2, "row 2"). Equal widths let a reader expect two values whichever set is current.
std::vector<FakeResultSet> manyRows(int sets, int rows) {
    std::vector<FakeResultSet> out;
    for (int s = 0; s < sets; ++s) {
        FakeResultSet rs{{"id", "text"}, {}};
        for (int r = 0; r < rows; ++r) rs.rows.push_back({int64_t{r}, std::string("row ") + std::to_string(r)});
        out.push_back(std::move(rs));
    }
    return out;
}

// The script is declared first and so destroyed last, after the connection and the pool whose
// driver was registered with it. Tests read its counters once their threads are joined.
struct Pool {
    FakeScript script;
    std::optional<DB> db;
    std::optional<Conn> con;

    // The result sets go into the script before the driver is registered and opened, so the first
    // query already finds them.
    explicit Pool(std::vector<FakeResultSet> sets) {
        script.resultSets = std::move(sets);
        auto d = openDB(registerFake(script), "{}");
        EXPECT_TRUE(d);
        db.emplace(std::move(*d));
        auto c = db->conn(Context::background());
        EXPECT_TRUE(c);
        con.emplace(std::move(*c));
    }
};

// These are the two errors a scan may give when another thread closed the result, or moved it off
// its row, after this thread's next succeeded.
bool isClosedText(const Error& e) {
    return e.text() == kErrRowsClosed || e.text() == kErrNoRow;
}

TEST(SqlAccessConcurrency, ReadersOfOneResultRaceItsClose) {
    Pool p(manyRows(3, 200));
    auto rows = p.con->queryContext(Context::background(), "q");
    ASSERT_TRUE(rows);
    Rows& r = *rows;

    constexpr int kReaders = 6;
    // The extra place is for the test's own thread, so the delay before the close starts when the
    // readers are released.
    std::barrier start(kReaders + 1);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each reader scans into its own row, which leaves the Rows object as the thing being
            // shared.
            std::vector<Value> row;
            for (int i = 0; i < 300; ++i) {
                // The offset by t spreads the operations: at i = 0 the six threads start in cases
                // 0, 1, 2, 3, 0 and 1, so different calls meet at every step.
                switch ((t + i) % 4) {
                    case 0:
                        if (r.next()) {
                            auto st = r.scan(row);
                            // Another reader may have stepped or closed in between.
                            if (!st && !isClosedText(st.error())) ++unexpected;
                            if (st && row.size() != 2) ++unexpected;
                        }
                        break;
                    case 1:
                        if (auto c = r.columnTypes(); !c && c.error().text() != kErrRowsClosed) ++unexpected;
                        break;
                    case 2:
                        // Case 2 meets a multiple of 50 in thread 2 at i = 0, 100 and 200 and in
                        // threads 0 and 4 at i = 50, 150 and 250. That makes nine steps over three
                        // sets, so running past the last set is expected and the answer is
                        // ignored.
                        if (i % 50 == 0) (void)r.nextResultSet();
                        // A close by another thread ends the reading but must not show up as an
                        // error of the result.
                        if (!r.err()) ++unexpected;
                        break;
                    case 3:
                        // A failure is accepted here, since the result may be closed by now; a
                        // wrong column count is not.
                        if (auto c = r.columns(); c && c->size() != 2) ++unexpected;
                        break;
                }
            }
        });
    }
    start.arrive_and_wait();
    // The pause lets the readers get under way. The checks below hold wherever in their loops the
    // close lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto closed = r.close();
    for (auto& th : threads) th.join();

    EXPECT_TRUE(closed);
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(p.script.overlaps, 0) << "driver calls of one connection never overlap";
    // Stepping through the sets, reaching the end and the explicit close may all try to finish the
    // driver's result, yet it is closed once.
    EXPECT_EQ(p.script.rowsCloses, 1);
    EXPECT_TRUE(r.isClosed());
    EXPECT_EQ(r.columns().error().text(), kErrRowsClosed);
}

TEST(SqlAccessConcurrency, QueriesPingsAndClosesOnOneConnection) {
    Pool p(manyRows(1, 20));
    constexpr int kThreads = 6;
    std::barrier start(kThreads);
    std::atomic<int> closesOk{0}, queriesOk{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 40; ++i) {
                // Thread 0 makes the single close of the connection halfway through its loop, so
                // exactly one success is expected while the others keep calling.
                if (t == 0 && i == 20) {
                    auto st = p.con->close();
                    if (st) ++closesOk;
                    else if (st.error().text() != kErrConnDone) ++unexpected;
                    continue;
                }
                // About a third of the steps ping and the rest query. Once the connection is
                // closed, kErrConnDone is the one failure accepted from either.
                if ((t + i) % 3 == 0) {
                    auto st = p.con->ping(Context::background());
                    if (!st && st.error().text() != kErrConnDone) ++unexpected;
                    continue;
                }
                auto rows = p.con->queryContext(Context::background(), "q", {int32_t{t}});
                if (!rows) {
                    if (rows.error().text() != kErrConnDone) ++unexpected;
                    continue;
                }
                // Counted as soon as the query succeeds, so a result that the connection's close
                // ends early still enters the comparison with rowsCloses.
                ++queriesOk;
                while (rows->next()) {
                }
                // Rows left half-read on purpose every other time: Conn::close must close them.
                if (i % 2 == 0) (void)rows->close();
                if (!rows->err()) ++unexpected;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(closesOk, 1);
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(p.script.overlaps, 0);
    EXPECT_EQ(p.script.rowsCloses, queriesOk.load()) << "every driver result closed exactly once";
    // Closing the pool after the connection must not close the driver's connection a second time.
    EXPECT_TRUE(p.db->close());
    EXPECT_EQ(p.script.connCloses, 1);
}

// All rounds share one connection, so each new query also shows that the cancelled round before it
// left the connection usable.
TEST(SqlAccessConcurrency, CancelRacesReadersAndClose) {
    Pool p(manyRows(2, 50));
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        auto [ctx, cancel] = Context::withCancel(Context::background());
        auto rows = p.con->queryContext(ctx, "q");
        ASSERT_TRUE(rows);
        Rows& r = *rows;
        std::barrier start(3);
        std::thread reader([&] {
            start.arrive_and_wait();
            std::vector<Value> row;
            while (r.next()) (void)r.scan(row);
            (void)r.nextResultSet();
        });
        // The init capture gives the lambda a plain reference to the structured binding, which not
        // every compiler lets a default capture take.
        std::thread canceller([&, &cancel = cancel] {
            start.arrive_and_wait();
            cancel();
        });
        start.arrive_and_wait();
        // Even rounds let the close race the cancel and the reader; odd rounds leave the cancel
        // and the reader to meet alone. The close after the joins covers both.
        if (round % 2 == 0) (void)r.close();
        reader.join();
        canceller.join();
        (void)r.close();
    }
    // Every driver result was closed exactly once.
    EXPECT_EQ(p.script.rowsCloses, kRounds);
    EXPECT_EQ(p.script.overlaps, 0);
    // Cancelling the context of a query must not cost the connection, so a ping under a fresh
    // context still succeeds.
    EXPECT_TRUE(p.con->ping(Context::background()));
}

TEST(SqlAccessConcurrency, DiscardRacesOtherCallers) {
    Pool p(manyRows(1, 5));
    constexpr int kThreads = 5;
    std::barrier start(kThreads);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 30; ++i) {
                if (t == 0 && i == 10) {
                    // The change goes through set, not straight into the field, because other
                    // threads may be inside driver calls that use the script.
                    p.script.set([](FakeScript& s) { s.pingErr = badConn("lost"); });
                }
                auto st = p.con->ping(Context::background());
                // A ping may succeed, report the lost connection itself, or find it already
                // discarded. The query below has just the first and last of these, since the
                // script fails pings alone.
                if (!st && st.error().text() != kErrConnDone && !st.error().isBadConnection()) ++unexpected;
                auto rows = p.con->queryContext(Context::background(), "q");
                if (!rows && rows.error().text() != kErrConnDone) ++unexpected;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(p.script.overlaps, 0);
    EXPECT_EQ(p.script.connCloses, 1) << "the lost connection is closed once";
    // The discard has already finished the connection, so an explicit close reports that instead
    // of succeeding, while the pool still closes normally.
    auto st = p.con->close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kErrConnDone);
    EXPECT_TRUE(p.db->close());
}

}  // namespace
}  // namespace vellamar::sqlaccess
