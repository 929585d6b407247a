// Requests of the driver answered by the emulator's request engine, in process: the message
// stream of both sides meets without a socket in between.
#include <gtest/gtest.h>

#include <cmath>

#include "testing/gateway/request_engine.hpp"
#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver::testing {
namespace {

using gateway::EngineScript;
using gateway::EngineStatement;
using gateway::RequestEngine;

// Hands each message to the engine and notes the transaction bit as the receive path does.
class EngineChannel : public RequestChannel {
public:
    // Both references must outlive the channel, which owns neither the engine nor the connection.
    EngineChannel(RequestEngine& e, vellamarConnection& c) : engine(e), con(c) {}
    Result<ExchangeReply> sendAndReceive(const Bytes& message, const Context*, bool) override {
        // One message must bring exactly one reply. None or several becomes an error, so the
        // driver fails at once instead of waiting for an answer that cannot come.
        auto replies = engine.handle(1, message);
        if (replies.size() != 1) return fail(Error::fromText("the engine held the reply"));
        // The flag is the lowest bit of byte 5 of the reply. It has to be read before the next
        // line moves the reply's bytes away.
        con.m_bInTransaction = replies[0][5] & 1;
        return ExchangeReply{std::make_shared<const Bytes>(std::move(replies[0])), false};
    }
    Status send(std::span<const uint8_t> message) override {
        engine.handle(1, Bytes(message.begin(), message.end()));
        return {};
    }
    Result<SharedBytes> receive() override { return fail(Error::fromText("nothing to receive")); }

    RequestEngine& engine;
    vellamarConnection& con;
};

struct EngineRig {
    explicit EngineRig(ConParams p = {}) : rig(std::move(p)), channel(engine, *rig.con) {
        // This lowers the 1000000 bytes set by RequestRig, so a larger result has to arrive in
        // several responses.
        rig.con->m_config.M_uMaxResponseSizeInBytes = 20000;
    }
    // Uses the rig's connection but the engine's channel, so the scripted channel inside the rig
    // stays idle.
    NewRowsResult query(std::string_view sql) {
        return newVellamarRows(newVellamarStatement(*rig.con, channel, Context::background(), sql), Context::background(), {},
                               true);
    }
    // Members are built in this order, and the channel's constructor takes references to the
    // engine and to the rig's connection, so it has to stay last.
    RequestRig rig;
    RequestEngine engine;
    EngineChannel channel;
};

TEST(EngineRequests, DemoTableTypesAndNulls) {
    EngineRig e;
    auto out = e.query("SELECT * FROM demo");
    ASSERT_FALSE(out.err) << out.err->text();
    auto& rows = *out.rows;
    EXPECT_EQ(rows.columns(), (std::vector<std::string>{"id", "big", "ratio", "amount", "name", "day", "stamp"}));
    EXPECT_EQ(rows.columnTypeDatabaseTypeName(3), "DECIMAL");
    // The amount column is a DECIMAL(12,2). Its value is read further down as the string "1.25",
    // not as a double.
    auto ps = rows.columnTypePrecisionScale(3);
    EXPECT_EQ(ps.precision, 12);
    EXPECT_EQ(ps.scale, 2);
    std::vector<sqlaccess::Value> row(7);
    ASSERT_TRUE(*rows.readRow(row));
    EXPECT_EQ(std::get<int32_t>(row[0]), 1);
    // Ten billion does not fit in 32 bits, so a value cut short on the way would show here.
    EXPECT_EQ(std::get<int64_t>(row[1]), 10000000000LL);
    EXPECT_DOUBLE_EQ(std::get<double>(row[2]), 1.5);
    EXPECT_EQ(std::get<std::string>(row[3]), "1.25");
    EXPECT_EQ(std::get<std::string>(row[4]), "row 1");
    EXPECT_EQ(std::get<std::string>(row[5]), "2024-01-01");
    EXPECT_EQ(std::get<std::string>(row[6]), "2024-01-01 12:34:56.000000");
    // Seven more rows follow, and row k is NULL in column k alone. The check runs over all
    // columns, so a shifted NULL indicator fails twice: once where NULL is missing and once where
    // it appears.
    for (size_t nullColumn = 0; nullColumn < 7; ++nullColumn) {
        ASSERT_TRUE(*rows.readRow(row)) << nullColumn;
        for (size_t i = 0; i < 7; ++i)
            EXPECT_EQ(std::holds_alternative<sqlaccess::Null>(row[i]), i == nullColumn) << nullColumn << " " << i;
    }
    // The eight rows are used up. Reading past the end is a plain false, not an error, and closing
    // afterwards has nothing left to cancel.
    EXPECT_FALSE(*rows.readRow(row));
    EXPECT_TRUE(rows.close());
    EXPECT_EQ(e.engine.cancels(), 0);
}

TEST(EngineRequests, TenThousandRowsOverSeveralContinues) {
    EngineRig e;
    auto out = e.query("SELECT n FROM series(10000)");
    ASSERT_FALSE(out.err) << out.err->text();
    std::vector<sqlaccess::Value> row(1);
    // The counter rises once per row, so a lost, repeated or reordered row breaks the comparison
    // at that row. After row 10000 it stands at 10001.
    int32_t expected = 1;
    while (*out.rows->readRow(row)) ASSERT_EQ(std::get<int32_t>(row[0]), expected++);
    EXPECT_EQ(expected, 10001);
    // The integers alone take 40000 bytes, more than two responses of 20000 bytes can carry with
    // their headers, so at least two Continue messages must follow the first response.
    EXPECT_GE(e.engine.continues(), 2);
    EXPECT_TRUE(out.rows->close());
    EXPECT_EQ(e.engine.cancels(), 0);
}

TEST(EngineRequests, ClosingEarlySendsOneCancel) {
    EngineRig e;
    auto out = e.query("SELECT n FROM series(10000)");
    ASSERT_FALSE(out.err) << out.err->text();
    std::vector<sqlaccess::Value> row(1);
    // One row is read and the rest left pending, which is what makes the close below send a
    // cancel.
    ASSERT_TRUE(*out.rows->readRow(row));
    EXPECT_TRUE(out.rows->close());
    // A second close succeeds too, but must not send another cancel; the count below would then be
    // 2.
    EXPECT_TRUE(out.rows->close());
    EXPECT_EQ(e.engine.cancels(), 1);
    // The connection goes on with the next request.
    auto again = e.query("SELECT 1");
    ASSERT_FALSE(again.err) << again.err->text();
    ASSERT_TRUE(*again.rows->readRow(row));
    EXPECT_EQ(std::get<int32_t>(row[0]), 1);
}

TEST(EngineRequests, TwoStatementsStepAndSecondMayFail) {
    EngineRig e;
    auto out = e.query("SELECT * FROM demo; SELECT n FROM series(3)");
    ASSERT_FALSE(out.err) << out.err->text();
    std::vector<std::string> has;
    has.push_back(out.rows->HasNextResultSet() ? "Y" : "N");
    // Moves on while the demo rows are still unread, so the driver has to skip them. The
    // one-element row buffer fits only the second result set.
    ASSERT_TRUE(*out.rows->advanceResultSet());
    std::vector<sqlaccess::Value> row(1);
    int n = 0;
    while (*out.rows->readRow(row)) ++n;
    EXPECT_EQ(n, 3);
    has.push_back(out.rows->HasNextResultSet() ? "Y" : "N");
    EXPECT_EQ(has, (std::vector<std::string>{"Y", "N"}));

    // The first statement succeeds, so the query itself reports no error. The failure of the
    // second comes out only when the caller advances to it.
    auto bad = e.query("SELECT 1; UPDATE nothing");
    ASSERT_FALSE(bad.err) << bad.err->text();
    auto more = bad.rows->advanceResultSet();
    ASSERT_FALSE(more);
    EXPECT_EQ(getErrorCode(more.error()), 3706);
}

TEST(EngineRequests, ScriptedWarningsAndErrors) {
    EngineRig e;
    EngineStatement w3747;
    // The engine reports this as a failure, yet the driver must turn it into a warning on an empty
    // result set.
    w3747.failureCode = 3747;
    w3747.failureText = "No data available.";
    e.engine.script("SELECT warn", EngineScript{{w3747}});
    auto out = e.query("SELECT warn");
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_EQ(out.rows->m_uWarningCode, 3747);
    std::vector<sqlaccess::Value> row(1);
    EXPECT_FALSE(*out.rows->readRow(row));

    EngineStatement w7980;
    // The reverse case: the engine reports success with a warning, and the driver must raise it as
    // an error.
    w7980.warningCode = 7980;
    w7980.warningText = "Request completed with warnings";
    e.engine.script("SELECT late", EngineScript{{w7980}});
    auto late = e.query("SELECT late");
    ASSERT_TRUE(late.err);
    EXPECT_NE(late.err->text().find("[Vellamar Database] [Error 7980] Request completed with warnings"), std::string::npos)
        << late.err->text();
}

TEST(EngineRequests, AutoCommitOffBeginsOnceAndOnEnds) {
    ConParams p;
    p.M_sTMode = "VELL";
    EngineRig e(p);
    e.rig.con->m_bAutoCommit = false;
    // With auto-commit off, the first command is preceded by BT. The reply's transaction bit then
    // marks the connection as being in a transaction, so the second command goes out without
    // another BT.
    ASSERT_TRUE(executeSessionCommand(*e.rig.con, e.channel, Context::background(), "SELECT 1"));
    ASSERT_TRUE(executeSessionCommand(*e.rig.con, e.channel, Context::background(), "SELECT 2"));
    e.rig.con->m_bAutoCommit = true;
    // Auto-commit is on again while the transaction is still open, so ET follows this command and
    // ends it.
    ASSERT_TRUE(executeSessionCommand(*e.rig.con, e.channel, Context::background(), "SELECT 3"));
    EXPECT_EQ(e.engine.requests(), (std::vector<std::string>{"BT", "SELECT 1", "SELECT 2", "SELECT 3", "ET"}));
    EXPECT_FALSE(e.rig.con->m_bInTransaction);
}

TEST(EngineRequests, AnsiCommits) {
    ConParams p;
    p.M_sTMode = "ANSI";
    EngineRig e(p);
    e.rig.con->m_bAutoCommit = false;
    // BT is sent here as the command itself. A BT added by the driver would show up as a second
    // entry in the list below.
    ASSERT_TRUE(executeSessionCommand(*e.rig.con, e.channel, Context::background(), "BT"));
    e.rig.con->m_bAutoCommit = true;
    // In this mode the open transaction is ended with COMMIT instead of ET.
    ASSERT_TRUE(executeSessionCommand(*e.rig.con, e.channel, Context::background(), "SELECT 3"));
    EXPECT_EQ(e.engine.requests(), (std::vector<std::string>{"BT", "SELECT 3", "COMMIT"}));
}

TEST(EngineRequests, ProcedurePiecesJoinedAndClosedOnCancel) {
    EngineRig e;
    std::string text = "CREATE PROCEDURE p() BEGIN " + std::string(1200000, 'q') + " END";
    text[999495] = '\xE2';  // a three-byte character across the first cut
    text[999496] = '\x82';
    text[999497] = '\xAC';
    auto out = e.query(text);
    ASSERT_FALSE(out.err) << out.err->text();
    auto got = e.engine.procedures();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, text);
    ASSERT_EQ(got[0].pieces.size(), 2u);
    // Plain text would be cut at 999496. The character fills bytes 999495 to 999497, so the first
    // piece is stretched to 999498 bytes to keep it whole.
    EXPECT_EQ(got[0].pieces[0].textBytes, 999498u);
    EXPECT_EQ(got[0].pieces[0].spOptions, "NY");
    EXPECT_FALSE(got[0].closedEmpty);

    // Cancelled once the first piece is out: the server gets an empty last piece, not half a text.
    struct CancelAfterFirst : EngineChannel {
        using EngineChannel::EngineChannel;
        Result<ExchangeReply> sendAndReceive(const Bytes& message, const Context* ctx, bool abortable) override {
            // The piece reaches the engine before the cancel, so the engine holds an unfinished
            // procedure that must be closed.
            auto r = EngineChannel::sendAndReceive(message, ctx, abortable);
            // The member is emptied before the call, so the cancel runs once and the closing piece
            // passes through without calling an empty function.
            if (cancel) std::exchange(cancel, nullptr)();
            return r;
        }
        std::function<void()> cancel;
    } channel(e.engine, *e.rig.con);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    channel.cancel = cancel;
    auto cancelled = newVellamarRows(newVellamarStatement(*e.rig.con, channel, ctx, text), ctx, {}, true);
    ASSERT_TRUE(cancelled.err);
    got = e.engine.procedures();
    // The engine keeps the procedure of the first query as well, so the cancelled one is at index
    // 1.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].closedEmpty);
    // The empty last piece adds nothing, so the text is exactly the first piece.
    EXPECT_EQ(got[1].text, text.substr(0, 999498));
    ASSERT_EQ(got[1].pieces.size(), 2u);
    EXPECT_TRUE(got[1].pieces[1].last);
    EXPECT_EQ(got[1].pieces[1].textBytes, 0u);
}

}  // namespace
}  // namespace vellamar::driver::testing
