// Response processing, the row cursor with its Continue and Cancel messages, result-set stepping
// and the transaction commands around a request, over a scripted exchange.
#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/values/data_files.hpp"

#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver::testing {
namespace {

// Reads column 0 of the rows left in the current result. readRow gives true for a row, false at
// the end and an error on failure; a failure is recorded in the running test and ends the loop
// too, so the caller compares whatever came before it. The column must hold a non-NULL integer, or
// std::get throws.
std::vector<int32_t> readInts(VellamarRows& rows) {
    std::vector<int32_t> out;
    std::vector<sqlaccess::Value> slot(1);
    for (;;) {
        auto r = rows.readRow(slot);
        EXPECT_TRUE(r) << r.error().text();
        if (!r || !*r) return out;
        out.push_back(std::get<int32_t>(slot[0]));
    }
}

TEST(RowCursor, RowsOfOneMessageThenEndWithoutCancel) {
    RequestRig rig;
    // The message carries its own end of request, so nothing is left to fetch once it is read;
    // close then has nothing to cancel, and the Start stays the one message sent.
    rig.channel.reply(response(7, {success(1, 2, 1), intColumns(1), intRecord(10), intRecord(20), endStatement(), endRequest()}));
    auto out = rig.query("SELECT a FROM t");
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_EQ(out.rows->m_uRequestNumber, 7u);
    EXPECT_EQ(out.rows->columns().size(), 1u);
    EXPECT_EQ(readInts(*out.rows), (std::vector<int32_t>{10, 20}));
    EXPECT_FALSE(out.rows->HasNextResultSet());
    EXPECT_TRUE(out.rows->close());
    EXPECT_EQ(rig.channel.sent.size(), 1u);
}

TEST(RowCursor, ContinueFetchesTheNextMessageAndEarlyCloseCancelsOnce) {
    RequestRig rig;
    rig.channel.reply(response(7, {success(1, 3, 1), intColumns(1), intRecord(1)}));
    rig.channel.reply(response(7, {intRecord(2), intRecord(3)}));
    rig.channel.reply(response(7, {success(1, 0, 0)}));
    auto out = rig.query("SELECT a FROM t");
    ASSERT_FALSE(out.err) << out.err->text();
    std::vector<sqlaccess::Value> slot(1);
    ASSERT_TRUE(*out.rows->readRow(slot));
    EXPECT_EQ(std::get<int32_t>(slot[0]), 1);
    ASSERT_EQ(rig.channel.sent.size(), 2u);  // the row was the last parcel: one Continue
    const Bytes& cont = rig.channel.sent[1];
    // Byte 2 is the message kind, and bytes 32 to 35 hold the request number in big-endian order,
    // taken from the server's reply. The body is a single parcel of 4 + 4 bytes that repeats the
    // response limit.
    EXPECT_EQ(cont[2], 6);
    EXPECT_EQ(Bytes(cont.begin() + 32, cont.begin() + 36), be32(7));
    EXPECT_EQ(Bytes(cont.begin() + 52, cont.end()), cat({hex("00 99 00 08"), be32(out.rows->m_uResponseLimit)}));
    ASSERT_TRUE(*out.rows->readRow(slot));
    EXPECT_EQ(std::get<int32_t>(slot[0]), 2);
    // Row 3 is still unread and the request has not ended, so the first close sends a Cancel; the
    // second finds the rows closed and sends nothing.
    EXPECT_TRUE(out.rows->close());
    EXPECT_TRUE(out.rows->close());
    ASSERT_EQ(rig.channel.sent.size(), 3u);
    // Cancel shares message kind 6 with Continue. The 7 after the slash is not the request number,
    // though that is 7 here too: ResultObjectClosesItsRowsAndCountsActivity expects the same text
    // for request 1.
    EXPECT_EQ(rig.sentTexts()[2], "kind6/7");
}

// A reply that belongs to another request or is not a Continue reply is never taken as the
// answer: the stream is out of step, so the connection is given up.
TEST(RowCursor, ContinueRepliesOfAnotherKindOrRequestEndTheConnection) {
    struct Case {
        const char* name;
        bool close;  // the Cancel of a close; otherwise the Continue of a fetch
        Bytes reply;
    };
    // Right request number, wrong kind: byte 2 alone is changed, so a check of the number by
    // itself would let this reply through.
    Bytes otherKind = response(7, {success(1, 0, 0)});
    otherKind[2] = msgkind::Logoff;
    const Case cases[] = {
        {"fetch answered for another request", false, response(8, {intRecord(2)})},
        {"fetch answered by a Logoff reply", false, otherKind},
        {"cancel answered for another request", true, response(6, {success(1, 0, 0)})},
        {"cancel answered by a Logoff reply", true, otherKind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestRig rig;
        rig.channel.reply(response(7, {success(1, 3, 1), intColumns(1), intRecord(1)}));
        Bytes wrong = c.reply;
        rig.channel.replyWith([wrong](const Bytes&) -> Result<ExchangeReply> {
            return ExchangeReply{std::make_shared<const Bytes>(wrong), false};
        });
        auto out = rig.query("SELECT a FROM t");
        ASSERT_FALSE(out.err) << out.err->text();
        // The row is the message's last parcel: reading it already asks for the next message.
        std::vector<sqlaccess::Value> slot(1);
        // close sends a Cancel, as the request has not ended; Next sends a Continue as part of
        // reading row 1, so the bad reply fails that very call. Both must end in the same error
        // text.
        Status st = c.close ? out.rows->close() : out.rows->Next(slot);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("Protocol error: the reply to the Continue"), std::string::npos) << st.error().text();
        EXPECT_TRUE(st.error().isBadConnection());
    }
}

// A damaged record fails the fetch and closes the result: its spool is freed, and nothing after
// it is delivered.
TEST(RowCursor, DamagedRecordFailsTheFetchAndClosesTheResult) {
    RequestRig rig;
    // The byte of NULL bits and the four-byte integer use 5 of the 6 bytes. The 0xFF left over is
    // what makes the record malformed, though the integer itself can be read.
    Bytes longRecord = parcel(10, cat({Bytes{0}, be32(1), Bytes{0xFF}}));
    rig.channel.reply(response(7, {success(1, 3, 1), intColumns(1), longRecord, intRecord(2)}));
    rig.channel.reply(response(7, {success(1, 0, 0)}));
    auto out = rig.query("SELECT a FROM t");
    ASSERT_FALSE(out.err) << out.err->text();
    std::vector<sqlaccess::Value> slot(1);
    Status st = out.rows->Next(slot);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("Malformed row: 1 of its 6 bytes remain"), std::string::npos) << st.error().text();
    EXPECT_EQ(rig.sentTexts().back(), "kind6/7");
    // After the failure the result counts as finished: a further read reports the end without an
    // error, record 2 is not handed out, and close has no second Cancel to send.
    auto again = out.rows->readRow(slot);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(out.rows->close());
    EXPECT_EQ(rig.channel.sent.size(), 2u);
}

TEST(RowCursor, MultipartRowIsJoined) {
    RequestRig rig;
    Bytes cols = parcel(71, cat({be16(1), be16(448), be16(10)}));
    // The row is split over two parts of flavor 144 and closed by an empty 145. The length 4 at
    // the front counts the text across both parts, so it takes the joined body, 00 00 04 and abcd,
    // to decode; the first part by itself is two bytes short.
    rig.channel.reply(response(1, {success(1, 1, 1), cols, parcel(144, cat({Bytes{0}, be16(4), text("ab")})),
                                   parcel(144, text("cd")), parcel(145, {}), endStatement(), endRequest()}));
    auto out = rig.query("SELECT v FROM t");
    ASSERT_FALSE(out.err) << out.err->text();
    std::vector<sqlaccess::Value> slot(1);
    ASSERT_TRUE(*out.rows->readRow(slot));
    EXPECT_EQ(std::get<std::string>(slot[0]), "abcd");
    EXPECT_FALSE(*out.rows->readRow(slot));
}

// The rows of a message rendered as CSV records in batches of at most `most` rows: the records
// and how the last batch ended. Rows whose record parcels follow one another are rendered in runs
// that pass the cursor's step by, which must leave the same records, failures and ends as the step.
struct RenderedRows {
    std::string records;
    std::string failure;
    std::vector<uint64_t> batches;
};
RenderedRows renderRows(std::initializer_list<Bytes> parcels, uint64_t most) {
    RequestRig rig;
    Bytes cols = parcel(71, cat({be16(2), be16(497), be16(4), be16(449), be16(20)}));
    std::vector<Bytes> all{success(1, 5, 1), cols};
    all.insert(all.end(), parcels);
    all.push_back(endStatement());
    all.push_back(endRequest());
    Bytes body;
    for (const Bytes& p : all) body.insert(body.end(), p.begin(), p.end());
    rig.channel.reply(response(7, {body}));
    rig.channel.reply(response(7, {success(1, 0, 0)}));
    RenderedRows out;
    auto q = rig.query("SELECT a, v FROM t");
    EXPECT_FALSE(q.err) << q.err->text();
    // A gtest ASSERT returns without a value, so it cannot be used in a function that returns
    // RenderedRows: EXPECT records the failure and the plain return leaves.
    if (q.err) return out;
    const std::string path = ::testing::TempDir() + "/vellamar-cursor-" + std::to_string(::getpid()) + ".csv";
    auto exp = newFileExporter(path, kFileTypeCSV, ",", "\"");
    EXPECT_TRUE(exp);
    if (!exp) return out;
    auto renderer = (*exp)->newRecordRenderer();
    renderer->startRows(2);
    // Twenty batches are more than the cases need, which is at most three; the bound keeps a
    // cursor that does not report its end from hanging the test.
    for (int guard = 0; guard < 20; ++guard) {
        uint64_t taken = 0;
        auto ended = q.rows->readRowsInto(*renderer, 2, most, taken);
        // Recorded before the outcome is looked at, so a batch that fails partway still counts the
        // rows it finished.
        out.batches.push_back(taken);
        if (!ended) {
            // The failed record may have left some of its fields behind; dropping them keeps the
            // records to whole rows.
            renderer->dropPartialRow();
            out.failure = ended.error().text();
            break;
        }
        // True means the rows ran out; false means the batch stopped at `most` and another is due.
        if (*ended) break;
    }
    renderer->takeRendered(out.records);
    (void)(*exp)->close();
    ::unlink(path.c_str());
    (void)q.rows->close();
    return out;
}

// Builds a record of an integer and a text: NULL bits first, 0x80 for a and 0x40 for v, then four
// bytes, a two-byte length and the text. A NULL keeps its place with zeros, so row(3,
// std::nullopt) has the body 40 00 00 00 03 00 00.
Bytes row(std::optional<int32_t> a, std::optional<std::string_view> v, uint16_t flavor = 10) {
    const uint8_t nulls = uint8_t((a ? 0 : 0x80) | (v ? 0 : 0x40));
    return parcel(flavor, cat({Bytes{nulls}, be32(uint32_t(a.value_or(0))), be16(uint16_t(v ? v->size() : 0)), text(v.value_or(""))}));
}

TEST(RowCursor, CsvRecordsOfRunsAndStepsAlike) {
    struct Case {
        const char* name;
        std::initializer_list<Bytes> parcels;
        uint64_t most;
        std::string records;
        std::vector<uint64_t> batches;
        std::string failure;
    };
    const Bytes damaged = parcel(10, cat({Bytes{0}, be32(9), be16(1), text("x"), Bytes{0xFF}}));
    // In the first case a NULL renders as nothing and an empty text as "", which keeps the two
    // apart; a comma or a quote forces quoting, and the quote inside is doubled. With most at 2,
    // five rows come in batches of 2, 2 and 1. Where row 2 takes in the part after it, its body
    // has the byte c left over, so row 1 alone is rendered; the damaged record comes third, so two
    // rows are.
    const Case cases[] = {
        {"quotes, nulls and an empty text",
         {row(1, "a,b"), row(std::nullopt, "x"), row(3, std::nullopt), row(4, ""), row(-5, "q\"q")},
         256,
         "1,\"a,b\"\n,x\n3,\n4,\"\"\n-5,\"q\"\"q\"\n",
         {5},
         ""},
        {"batches end where asked", {row(1, "a"), row(2, "b"), row(3, "c"), row(4, "d"), row(5, "e")}, 2,
         "1,a\n2,b\n3,c\n4,d\n5,e\n", {2, 2, 1}, ""},
        {"a record in parts before whole ones",
         {parcel(144, cat({Bytes{0}, be32(1), be16(2), text("a")})), parcel(144, text("b")), parcel(145, {}), row(2, "c"), row(3, "d")},
         256,
         "1,ab\n2,c\n3,d\n",
         {3},
         ""},
        // A record parcel takes the parts that follow it into its row.
        {"a record joined to the part after it", {row(1, "a"), row(2, "b"), parcel(144, text("c")), row(3, "d")}, 256, "1,a\n", {1},
         "Malformed row: 1 of its"},
        {"a damaged record after whole ones", {row(1, "a"), row(2, "b"), damaged, row(3, "c")}, 256, "1,a\n2,b\n", {2},
         "Malformed row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderedRows got = renderRows(c.parcels, c.most);
        EXPECT_EQ(got.records, c.records);
        EXPECT_EQ(got.batches, c.batches);
        if (c.failure.empty()) EXPECT_EQ(got.failure, "");
        else EXPECT_NE(got.failure.find(c.failure), std::string::npos) << got.failure;
    }
}

TEST(ResponseProcessing, OutcomesOfTheFirstParcel) {
    struct Case {
        const char* name;
        Bytes message;
        int64_t code;  // 0: no error
        uint16_t warning;
    };
    // Codes 3514 and 5603 go against their parcels: a failure with 3514 still yields rows and a
    // warning, while a success with warning 5603 yields an error. The 172 parcel between the
    // success and the columns is passed over, and the 205 status parcel given here ends in error
    // 549.
    const Case cases[] = {
        {"result set parcel skipped", response(1, {success(1, 1, 1), parcel(172, {}), intColumns(1), intRecord(5), endStatement(), endRequest()}), 0, 0},
        {"failure 3514 is a warning", response(1, {failure(1, 3514, "no rows"), endRequest()}), 0, 3514},
        {"database error", response(1, {failure(1, 3807, "Object 'x' does not exist."), endRequest()}), 3807, 0},
        {"status 549", response(1, {parcel(205, stmtStatusBody(1, 1, 1, 0)), endStatement(), endRequest()}), 549, 0},
        {"warning 5603 becomes an error", response(1, {success(1, 0, 1, 5603, "late"), endRequest()}), 5603, 5603},
    };
    for (const auto& c : cases) {
        RequestRig rig;
        rig.channel.reply(c.message);
        auto out = rig.query("SELECT 1");
        // No error counts as code 0, so one comparison serves both outcomes. The warning is
        // compared just for the cases without an error, so the 5603 in the last case's warning
        // field is not checked.
        EXPECT_EQ(getErrorCode(out.err), c.code) << c.name << (out.err ? out.err->text() : "");
        if (c.code == 0) {
            ASSERT_TRUE(out.rows) << c.name;
            EXPECT_EQ(out.rows->m_uWarningCode, c.warning) << c.name;
        }
    }
}

// Requests one after another on one connection, a long reply, one refused partway through and a
// short one: each request reads its own reply's parcels and nothing of the one before.
TEST(ResponseProcessing, EachRequestReadsOnlyItsOwnReply) {
    RequestRig rig;
    rig.channel.reply(response(1, {success(1, 1, 3), intColumns(1), intRecord(1), intRecord(2), intRecord(3), endStatement(), endRequest()}));
    auto first = rig.query("SELECT 1");
    ASSERT_FALSE(first.err) << first.err->text();
    EXPECT_EQ(readInts(*first.rows), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(first.rows->close());

    // The record arrives with no column description before it, so the reply is refused at its
    // second parcel, leaving the end of request behind it. The third request must not pick up from
    // there.
    rig.channel.reply(response(1, {success(1, 1, 1), intRecord(9), endRequest()}));
    auto refused = rig.query("SELECT 2");
    ASSERT_TRUE(refused.err);
    EXPECT_NE(refused.err->text().find("unexpected metadata parcel PCLRECORD 10"), std::string::npos) << refused.err->text();

    rig.channel.reply(response(1, {success(1, 1, 1), intColumns(1), intRecord(7), endStatement(), endRequest()}));
    auto next = rig.query("SELECT 3");
    ASSERT_FALSE(next.err) << next.err->text();
    EXPECT_EQ(readInts(*next.rows), (std::vector<int32_t>{7}));
    EXPECT_TRUE(next.rows->close());
}

TEST(ResponseProcessing, DatabaseErrorTextAndWarning3514HasNoRows) {
    RequestRig rig;
    rig.channel.reply(response(1, {failure(1, 3807, "Object 'x' does not exist."), endRequest()}));
    auto out = rig.query("SELECT * FROM x");
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("[Vellamar Database] [Error 3807] Object 'x' does not exist."), std::string::npos)
        << out.err->text();

    RequestRig rig2;
    rig2.channel.reply(response(1, {failure(1, 3514, "none"), endRequest()}));
    auto ok = rig2.query("SELECT 1");
    ASSERT_FALSE(ok.err);
    EXPECT_TRUE(readInts(*ok.rows).empty());
    EXPECT_FALSE(ok.rows->HasNextResultSet());
}

TEST(ResponseProcessing, UnexpectedParcels) {
    RequestRig rig;
    auto stmt = newVellamarStatement(*rig.con, rig.channel, Context::background(), "x");
    VellamarRows rows(stmt, true);
    // An empty list has no parcel to name, so the error reports flavor 0 as unknown where a real
    // one is shown by name, as in PCLRECORD 10 below.
    Status st = rows.processResponseBundle(std::nullopt, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("unexpected response parcel unknown 0"), std::string::npos) << st.error().text();
    Bytes m = response(1, {success(1, 0, 1), parcel(10, {})});
    auto parcels = getMessageParcels(m);
    st = rows.processResponseBundle(std::nullopt, *parcels);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("unexpected metadata parcel PCLRECORD 10"), std::string::npos) << st.error().text();
}

TEST(Stepping, TwoStatementsThenEnd) {
    RequestRig rig;
    // The message breaks off between statement 2's columns and its record, so the 9 can be reached
    // only by fetching the next message.
    rig.channel.reply(response(3, {success(1, 2, 1), intColumns(1), intRecord(1), intRecord(2), endStatement(),
                                   success(2, 1, 1), intColumns(1)}));
    rig.channel.reply(response(3, {intRecord(9), endStatement(), endRequest()}));
    auto out = rig.query("SELECT a FROM t; SELECT b FROM u");
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_TRUE(out.rows->HasNextResultSet());
    // The first statement's rows are skipped unread.
    auto more = out.rows->advanceResultSet();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(out.rows->m_uStatementNumber, 2u);
    EXPECT_EQ(readInts(*out.rows), std::vector<int32_t>{9});
    EXPECT_FALSE(out.rows->HasNextResultSet());
    more = out.rows->advanceResultSet();
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
}

TEST(Stepping, FakeResultSetsComeBeforeEachStatement) {
    ConParams p;
    p.M_bFakeResultSets = true;
    RequestRig rig(p);
    rig.channel.reply(response(3, {success(1, 1, 1), intColumns(1), intRecord(1), endStatement(), success(2, 1, 1),
                                   intColumns(1), intRecord(2), endStatement(), endRequest()}));
    auto out = rig.query("SELECT 1; SELECT 2");
    ASSERT_FALSE(out.err) << out.err->text();
    std::vector<std::string> order;
    std::vector<sqlaccess::Value> slots(9);
    for (;;) {
        const bool fake = out.rows->fakeResultSetCurrent();
        auto cols = out.rows->columns();
        auto r = out.rows->readRow(std::span(slots).first(cols.size()));
        ASSERT_TRUE(r && *r);
        order.push_back(fake ? "fake" : "real" + std::to_string(std::get<int32_t>(slots[0])));
        if (fake) {
            EXPECT_EQ(cols.size(), 9u);
            // Slot 2 of the fake row holds the number of the statement it announces, so
            // m_uStatementNumber has already moved on to that statement while its fake set is
            // current.
            EXPECT_EQ(std::get<int32_t>(slots[2]), int32_t(out.rows->m_uStatementNumber));
        }
        auto n = out.rows->advanceResultSet();
        ASSERT_TRUE(n);
        if (!*n) break;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"fake", "real1", "fake", "real2"}));
}

TEST(Stepping, FailureOfTheSecondStatement) {
    RequestRig rig;
    rig.channel.reply(response(3, {success(1, 1, 1), intColumns(1), intRecord(1), endStatement(),
                                   failure(2, 3807, "Object 'u' does not exist."), endRequest()}));
    // The failed second statement does not spoil the request: the query succeeds and statement 1's
    // row can be read. Error 3807 comes out on stepping to the statement it belongs to.
    auto out = rig.query("SELECT a FROM t; SELECT b FROM u");
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_EQ(readInts(*out.rows), std::vector<int32_t>{1});
    auto more = out.rows->advanceResultSet();
    ASSERT_FALSE(more);
    EXPECT_EQ(getErrorCode(more.error()), 3807);
    EXPECT_TRUE(out.rows->close());
    EXPECT_EQ(rig.channel.sent.size(), 1u);  // a failure frees the spool: no Cancel
}

TEST(Transactions, AutoCommitOffInVellModeBeginsOnce) {
    ConParams p;
    p.M_sTMode = "VELL";
    RequestRig rig(p);
    rig.con->m_bAutoCommit = false;
    // Makes a responder that also marks the connection as in a transaction, the state that decides
    // whether the next request needs a BT. rig is taken by reference, as the flag must change on
    // the live connection; the message is copied into the responder.
    auto inTx = [&rig](Bytes m) {
        return [&rig, m](const Bytes&) -> Result<ExchangeReply> {
            rig.con->m_bInTransaction = true;
            return ExchangeReply{std::make_shared<const Bytes>(m), false};
        };
    };
    rig.channel.replyWith(inTx(response(1, {success(1, 0, 26), endRequest()})));
    rig.channel.replyWith(inTx(response(2, {success(1, 0, 2), endRequest()})));
    rig.channel.replyWith(inTx(response(3, {success(1, 0, 2), endRequest()})));
    // The first insert finds no open transaction and sends BT ahead of itself; the second finds
    // the flag set and goes out alone. With auto-commit off, no command follows to end the
    // transaction.
    ASSERT_TRUE(rig.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(rig.exec("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(rig.sentTexts(), (std::vector<std::string>{"BT", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"}));
}

TEST(Transactions, AutoCommitOnEndsTheTransaction) {
    for (const char* tmode : {"VELL", "ANSI"}) {
        ConParams p;
        p.M_sTMode = tmode;
        RequestRig rig(p);
        auto step = [&rig](Bytes m, bool inTx) {
            return [&rig, m, inTx](const Bytes&) -> Result<ExchangeReply> {
                rig.con->m_bInTransaction = inTx;
                return ExchangeReply{std::make_shared<const Bytes>(m), false};
            };
        };
        // The insert fails and leaves the transaction open, so the driver still has to end it.
        // That request fails as well and the flag stays true, yet no third request follows.
        rig.channel.replyWith(step(response(1, {failure(1, 2801, "Duplicate unique prime key error"), endRequest()}), true));
        rig.channel.replyWith(step(response(2, {failure(1, 3510, "commit refused"), endRequest()}), true));
        Status st = rig.exec("INSERT INTO t VALUES (1)");
        ASSERT_FALSE(st);
        // The request's own failure comes first, the commit's follows it.
        EXPECT_EQ(getErrorCode(st), 2801);
        EXPECT_NE(st.error().text().find("Followed by "), std::string::npos);
        EXPECT_NE(st.error().text().find("3510"), std::string::npos);
        EXPECT_EQ(rig.sentTexts(),
                  (std::vector<std::string>{"INSERT INTO t VALUES (1)", std::string(tmode) == "ANSI" ? "COMMIT" : "ET"}));
    }
}

TEST(Transactions, EmptyRequestThatCommitsSendsOnlyTheCommit) {
    RequestRig rig;
    rig.con->m_bInTransaction = true;
    rig.channel.replyWith([&rig](const Bytes&) -> Result<ExchangeReply> {
        rig.con->m_bInTransaction = false;
        return ExchangeReply{std::make_shared<const Bytes>(response(1, {success(1, 0, 27), endRequest()})), false};
    });
    // Once the escape clause is taken out no request text remains, so the open transaction is
    // ended without an empty Start in front. The scripted reply clears the flag, which lets the
    // driver stop after one ET.
    ASSERT_TRUE(rig.exec("{fn vellamar_commit}"));
    EXPECT_EQ(rig.sentTexts(), std::vector<std::string>{"ET"});
}

TEST(Transactions, ServerThatNeverLeavesTheTransactionIsBounded) {
    RequestRig rig;
    rig.con->m_bInTransaction = true;
    // These replies leave m_bInTransaction true, so the driver sees an open transaction after
    // each. A hundred are queued, more than its bound on attempts: the error must come while
    // replies remain.
    for (int i = 0; i < 100; ++i) rig.channel.reply(response(1, {success(1, 0, 27), endRequest()}));
    Status st = rig.exec("SELECT 1");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("still reports an open transaction"), std::string::npos);
    EXPECT_LT(rig.channel.sent.size(), 100u);
}

TEST(Dispatch, NativeSqlSendsNothingAndIsRegistered) {
    RequestRig rig;
    // The two escape clauses steer the driver and the rest is translated without being sent: the
    // result is one made-up row whose text equals m_sNativeSQL. The handle clause registers the
    // rows under 424242 until close.
    auto out = rig.query("{fn vellamar_rows_handle(424242)}{fn vellamar_nativesql}SELECT {fn curdate()}");
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_TRUE(rig.channel.sent.empty());
    EXPECT_TRUE(out.rows->fakeRowPending());
    EXPECT_TRUE(out.rows->m_bFreedSpool);
    EXPECT_EQ(VellamarRowsFromHandle({}, 424242).get(), out.rows.get());
    std::vector<sqlaccess::Value> slots(out.rows->columns().size());
    ASSERT_TRUE(*out.rows->readRow(slots));
    EXPECT_EQ(std::get<std::string>(slots[0]), out.rows->m_sNativeSQL);
    EXPECT_FALSE(out.rows->HasNextResultSet());
    EXPECT_TRUE(out.rows->close());
    EXPECT_EQ(VellamarRowsFromHandle({}, 424242), nullptr);
}

// The rows a query hands to the SQL-access layer tell the registry's entry for their handle, the
// one a lookup by the handle finds, until they close; without a handle they tell nothing.
TEST(Dispatch, QueriedRowsTellTheirRegistrationUntilTheyClose) {
    RequestRig rig;
    struct Case {
        const char* text;
        uint64_t handle;
    };
    // Handle 0 stands for no registration: the second text has no handle clause, and a lookup of 0
    // finds nothing.
    const Case cases[] = {{"{fn vellamar_rows_handle(515151)}{fn vellamar_nativesql}SELECT 1", 515151},
                          {"{fn vellamar_nativesql}SELECT 1", 0}};
    for (const Case& c : cases) {
        auto stmt = newVellamarStatement(*rig.con, rig.channel, Context::background(), c.text);
        auto rows = stmt->queryContext(Context::background(), {});
        ASSERT_TRUE(rows) << rows.error().text();
        EXPECT_EQ((*rows)->registeredHandle(), c.handle) << c.text;
        const std::shared_ptr<sqlaccess::DriverRows> found = VellamarRowsFromHandle({}, c.handle);
        EXPECT_EQ(found, c.handle ? *rows : nullptr) << c.text;
        // What a host reads through the layer's interface is the rows' own text, as log lines show it.
        if (found) {
            EXPECT_EQ(found->String(), static_cast<VellamarRows&>(*found).String()) << c.text;
        }
        EXPECT_TRUE((*rows)->close()) << c.text;
        EXPECT_EQ((*rows)->registeredHandle(), 0u) << c.text;
        EXPECT_EQ(VellamarRowsFromHandle({}, c.handle), nullptr) << c.text;
    }
}

TEST(Dispatch, ResultObjectClosesItsRowsAndCountsActivity) {
    RequestRig rig;
    rig.channel.reply(response(1, {success(1, 3, 3), endStatement()}));  // the server keeps the spool
    rig.channel.reply(response(1, {success(1, 0, 0)}));
    auto stmt = newVellamarStatement(*rig.con, rig.channel, Context::background(), "UPDATE t SET a = 1");
    EXPECT_EQ(stmt->numInput(), -1);
    auto res = stmt->execContext(Context::background(), {});
    // Nothing in the test closes the rows, yet a Cancel is expected: the exec path closes them
    // itself, and the count of 3 stays readable.
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)->rowsAffected(), 3);
    EXPECT_EQ(rig.sentTexts(), (std::vector<std::string>{"UPDATE t SET a = 1", "kind6/7"}));
}

TEST(Dispatch, RequestTimeoutEndsTheContextTheExchangeWaitsOn) {
    ConParams p;
    p.M_uRequestTimeout = 1;
    RequestRig rig(p);
    rig.channel.replyWith([](const Bytes&) -> Result<ExchangeReply> { return fail(Error::fromText("unused")); });
    std::optional<Context::Clock::time_point> deadline;
    // Notes the deadline of the context that the exchange was given, then lets the scripted
    // channel answer as usual. The base class answers from its own list, which is why the replies
    // are moved over from the rig's channel.
    struct Spy : ScriptedChannel {
        std::optional<Context::Clock::time_point>* d;
        Result<ExchangeReply> sendAndReceive(const Bytes& m, const Context* ctx, bool a) override {
            if (ctx) *d = ctx->deadline();
            return ScriptedChannel::sendAndReceive(m, ctx, a);
        }
    } spy;
    spy.d = &deadline;
    spy.replies = std::move(rig.channel.replies);
    auto before = Context::Clock::now();
    auto out = newVellamarRows(newVellamarStatement(*rig.con, spy, Context::background(), "SELECT 1"),
                               Context::background(), {}, true);
    ASSERT_TRUE(deadline);
    // The timeout of 1 is in seconds. A window from 0.9 to 1.5 seconds after the time taken before
    // the call leaves room for a slow machine and still tells seconds from milliseconds.
    EXPECT_GE(*deadline, before + std::chrono::milliseconds(900));
    EXPECT_LE(*deadline, before + std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace vellamar::driver::testing
