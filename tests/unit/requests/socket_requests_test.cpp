// Requests over real loopback sockets: a logmech NONE connection to the emulator, whose request
// engine answers, through the connection roles the SQL-access layer calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "driver/requests/statement.hpp"
#include "driver/requests/driver_registration.hpp"
#include "driver/requests/logon.hpp"
#include "driver/session/logon_steps.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/request_engine.hpp"
#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver::testing {
namespace {

namespace gw = vellamar::gateway;

struct Live {
    explicit Live(nlohmann::json extra = nlohmann::json::object(), uint32_t maxResponse = 20000) {
        std::string error;
        gateway = gw::Gateway::start({}, error);
        EXPECT_TRUE(gateway) << error;
        gw::ConfigScript cfg;
        cfg.offersHTTPSPort = false;
        // The limit has to stay small enough that series(10000) does not fit in one response,
        // since the row-count test expects at least 3 continue requests.
        cfg.maxResponseSize = maxResponse;
        gateway->setConfig(cfg);
        engine = std::make_shared<gw::RequestEngine>();
        gw::installRequestEngine(*gateway, engine);
        nlohmann::json j = {{"host", "127.0.0.1"},          {"logmech", "NONE"},
                            {"cop", "false"},                {"sslmode", "DISABLE"},
                            {"dbs_port", std::to_string(gateway->port())}, {"connect_timeout", "3000"}};
        // Extras are written after the defaults, so a test can replace a default as well as add a
        // key. Numbers are passed as strings too, as in "request_timeout": "1".
        for (auto& [k, v] : extra.items()) j[k] = v;
        auto p = ParseConParams(j.dump());
        EXPECT_TRUE(p) << p.error().text();
        auto made = newVellamarConnection(*p);
        EXPECT_FALSE(made.err) << made.err->text();
        conn = std::make_unique<ConnectionRoles>(std::move(made.con));
    }
    ~Live() {
        if (conn) (void)conn->close();
        conn.reset();
        gateway->stop();
    }
    vellamarConnection& con() { return conn->connection(); }

    std::unique_ptr<gw::Gateway> gateway;
    std::shared_ptr<gw::RequestEngine> engine;
    std::unique_ptr<ConnectionRoles> conn;
};

// Counts from the current position, so rows a test has already read are left out. A failed read is
// recorded as a test failure and also ends the loop, so an error cannot make it spin.
int countRows(sqlaccess::DriverRows& rows) {
    std::vector<sqlaccess::Value> slots(rows.columns().size());
    int n = 0;
    for (;;) {
        auto r = rows.readRow(slots);
        EXPECT_TRUE(r) << r.error().text();
        if (!r || !*r) return n;
        ++n;
    }
}

TEST(LiveRequests, SelectTypesAndManyRows) {
    Live live;
    auto rows = live.conn->queryContext(Context::background(), "SELECT * FROM demo", {});
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ((*rows)->columns().size(), 7u);
    std::vector<sqlaccess::Value> r(7);
    ASSERT_TRUE(*(*rows)->readRow(r));
    EXPECT_EQ(std::get<std::string>(r[3]), "1.25");
    // One row was read above, so the demo result has 8 rows in total.
    EXPECT_EQ(countRows(**rows), 7);
    ASSERT_TRUE((*rows)->close());

    auto many = live.conn->queryContext(Context::background(), "SELECT n FROM series(10000)", {});
    ASSERT_TRUE(many) << many.error().text();
    EXPECT_EQ(countRows(**many), 10000);
    EXPECT_GE(live.engine->continues(), 3);
    ASSERT_TRUE((*many)->close());
    // Both results were read to their end before close, so there was nothing left to cancel.
    EXPECT_EQ(live.engine->cancels(), 0);
}

TEST(LiveRequests, EarlyCloseCancelsOnceAndPingWorks) {
    Live live;
    auto rows = live.conn->queryContext(Context::background(), "SELECT n FROM series(10000)", {});
    ASSERT_TRUE(rows) << rows.error().text();
    std::vector<sqlaccess::Value> r(1);
    ASSERT_TRUE(*(*rows)->readRow(r));
    ASSERT_TRUE((*rows)->close());
    // Closing after one row of 10000 leaves responses outstanding, and that costs exactly one
    // cancel. The ping that follows shows the session can take a new request.
    EXPECT_EQ(live.engine->cancels(), 1);
    ASSERT_TRUE(live.conn->ping(Context::background()));
    EXPECT_EQ(live.engine->requests().back(), "--ping");
}

TEST(LiveRequests, CancelFromAnotherThreadSendsAbortAnd530) {
    Live live;
    live.engine->script("SELECT slow", gw::EngineScript{{gw::RequestEngine::series(1)}, true, {}});
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([&, c = cancel] {
        // The cancel must arrive while the request is in flight. Fired earlier, it could stop the
        // query before it was sent, and the engine would count no abort.
        live.engine->waitHeld(std::chrono::seconds(5));
        c();
    });
    auto rows = live.conn->queryContext(ctx, "SELECT slow", {});
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a joinable thread calls std::terminate.
    canceller.join();
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().text().find("[Error 530]"), std::string::npos) << rows.error().text();
    EXPECT_EQ(live.engine->aborts(), 1);
    // The connection stays usable.
    auto again = live.conn->queryContext(Context::background(), "SELECT 1", {});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(countRows(**again), 1);
}

TEST(LiveRequests, RequestTimeoutGives531) {
    Live live(nlohmann::json{{"request_timeout", "1"}});
    live.engine->script("SELECT slow", gw::EngineScript{{gw::RequestEngine::series(1)}, true, {}});
    auto start = std::chrono::steady_clock::now();
    auto rows = live.conn->queryContext(Context::background(), "SELECT slow", {});
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().text().find("[Error 531]"), std::string::npos) << rows.error().text();
    // The timeout is 1 second; the bound of 4 leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    auto again = live.conn->queryContext(Context::background(), "SELECT 1", {});
    ASSERT_TRUE(again) << again.error().text();
}

TEST(LiveRequests, TransactionCommandsFollowTheServersTransactionBit) {
    Live live(nlohmann::json{{"tmode", "VELL"}});
    live.con().m_bLoggedOn = true;  // the receive path reads the bit only on a logged-on session
    live.con().m_bAutoCommit = false;
    ASSERT_TRUE(live.conn->execContext(Context::background(), "SELECT 1", {}));
    ASSERT_TRUE(live.conn->execContext(Context::background(), "SELECT 2", {}));
    live.con().m_bAutoCommit = true;
    ASSERT_TRUE(live.conn->execContext(Context::background(), "SELECT 3", {}));
    // SELECT 1 is preceded by BT because autocommit is off and no transaction is open. SELECT 2
    // finds one open and goes alone. SELECT 3 runs with autocommit on, so ET follows it.
    EXPECT_EQ(live.engine->requests(), (std::vector<std::string>{"BT", "SELECT 1", "SELECT 2", "SELECT 3", "ET"}));
    // Put back before Live's destructor closes the connection.
    live.con().m_bLoggedOn = false;
}

TEST(LiveRequests, DatabaseStartupCommand) {
    Live live(nlohmann::json{{"database", "sa\"les"}});
    ASSERT_TRUE(runStartupCommands(live.con(), Context::background()));
    // The name sa"les is sent as a quoted identifier, with its inner quote doubled.
    EXPECT_EQ(live.engine->requests(), std::vector<std::string>{"DATABASE \"sa\"\"les\""});
}

TEST(LiveRequests, DatabaseErrorAndSecondStatementFailure) {
    Live live;
    auto bad = live.conn->queryContext(Context::background(), "UPDATE nothing", {});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("[Vellamar Database] [Error 3706] Syntax error"), std::string::npos) << bad.error().text();
    // An error in the first statement fails queryContext itself. Here the first statement
    // succeeds, so the second one's error surfaces when advanceResultSet reaches it.
    auto two = live.conn->queryContext(Context::background(), "SELECT 1; UPDATE nothing", {});
    ASSERT_TRUE(two) << two.error().text();
    EXPECT_EQ(countRows(**two), 1);
    auto next = (*two)->advanceResultSet();
    ASSERT_FALSE(next);
    EXPECT_EQ(getErrorCode(next.error()), 3706);
    ASSERT_TRUE((*two)->close());
}

}  // namespace
}  // namespace vellamar::driver::testing
