// The emulator's tables: CREATE TABLE with the database's type names, INSERTs whose values come
// from data parcels, and SELECTs answered in the wire form of the declared types.
#include <gtest/gtest.h>

#include <algorithm>

#include "unit/gwsql/gw_fixtures.hpp"

namespace vellamar::gwtest {
namespace {

// Sends two rows in one request, one complete and one with NULLs, and expects the same bytes back
// from the SELECT.
TEST(GatewayTables, PlainTypesRoundTrip) {
    EngineClient c;
    auto created = c.sql("CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20), amount DECIMAL(10,2), d DATE)");
    ASSERT_EQ(created.failureCode(), 0) << created.failureText();

    // DECIMAL's length field here is precision and scale in one byte each: 0a02 is (10,2). In the
    // first row 0x4d2 = 1234 stands for 12.34, and 0x12ecf1 = 1240305 is 2024-03-05, counted as
    // (year - 1900) * 10000 + month * 100 + day. The second row's indicator byte 0x70 = 0111 0000
    // marks columns two to four as NULL.
    Start insert{"INSERT INTO t (id, name, amount, d) VALUES (?, ?, ?, ?)",
                 dataInfo({{497, be(4, 2)}, {449, be(20, 2)}, {485, "0a02"_hex}, {753, be(4, 2)}}),
                 {"00 00000007 0003 616263 00000000000004d2 0012ecf1"_hex, "70 00000008 0000 0000000000000000 00000000"_hex}};
    auto inserted = c.ask(insert);
    ASSERT_EQ(inserted.failureCode(), 0) << inserted.failureText();
    // Each data parcel is one row, and the count covers the whole request.
    EXPECT_EQ(inserted.activityCount(), 2u);

    auto selected = c.sql("SELECT id, name, amount, d FROM t ORDER BY id");
    ASSERT_EQ(selected.failureCode(), 0) << selected.failureText();
    // PrepInfo: the declared types (the NOT NULL column's code without the nullable bit),
    // DECIMAL's precision and scale in its length.
    const Parcel* info = selected.find(86);
    ASSERT_NE(info, nullptr);
    // After the column count 4 comes the id column: 0x01f0 = 496, which is 497 with the nullable
    // bit cleared, and its 4 bytes.
    EXPECT_EQ(Bytes(info->body.begin() + 8, info->body.begin() + 16), "0000 0004 01f0 0004"_hex);
    auto records = selected.records();
    ASSERT_EQ(records.size(), 2u);
    // A DECIMAL(10,2) travels in 8 bytes, whatever width it came in.
    EXPECT_EQ(records[0], "00 00000007 0003 616263 00000000000004d2 0012ecf1"_hex);
    // NULL columns still take their place in the record: a zero length for the VARCHAR, zero bytes
    // at full width for the others.
    EXPECT_EQ(records[1], "70 00000008 0000 0000000000000000 00000000"_hex);
}

}  // namespace
}  // namespace vellamar::gwtest

namespace vellamar::gwtest {
namespace {

// One column of each type: the value as the data parcel carries it (length prefix included),
// and what a SELECT of it gives back, present and NULL.
struct TypeCase {
    // The type as written in CREATE TABLE. It may differ from the parameter's type, in which case
    // the case tests a conversion.
    const char* declared;
    // How the sent value is described: type code, byte count, and precision, interval digits and
    // scale where the type has them.
    ParamItem param;
    Bytes sent;
    // Without the indicator byte, which the test puts in front.
    Bytes readBack;
    // What a NULL of the declared type leaves in the record: zeros at its fixed width, or just a
    // zero length for types that carry one.
    Bytes nullForm;
};

std::vector<TypeCase> typeCases() {
    return {
        {"INTEGER", {497, 4}, "fffffff9"_hex, "fffffff9"_hex, "00000000"_hex},
        {"BIGINT", {601, 8}, "0000000000000009"_hex, "0000000000000009"_hex, Bytes(8, 0)},
        {"SMALLINT", {501, 2}, "fffe"_hex, "fffe"_hex, "0000"_hex},
        {"BYTEINT", {757, 1}, "80"_hex, "80"_hex, "00"_hex},
        // 1.25 sent in 4 bytes goes back in the 8 bytes of DECIMAL(12,2).
        {"DECIMAL(12,2)", {485, 4, 9, 0, 2}, "0000007d"_hex, "000000000000007d"_hex, Bytes(8, 0)},
        // A text into DECIMAL(5,3): 1.5 at scale 3.
        {"DECIMAL(5,3)", {449, 3}, "0003 312e35"_hex, "000005dc"_hex, Bytes(4, 0)},
        {"NUMBER", {605, 19, 128, 0, 128}, "04 0002 04d2"_hex, "04 0002 04d2"_hex, "00"_hex},
        {"NUMBER", {605, 19, 128, 0, 128}, "03 fffe 0c"_hex, "03 fffe 0c"_hex, "00"_hex},
        {"FLOAT", {481, 8}, "3ff8000000000000"_hex, "3ff8000000000000"_hex, Bytes(8, 0)},
        {"CHAR(5)", {453, 3}, text("abc"), text("abc  "), Bytes(5, 0)},
        {"VARCHAR(10)", {449, 10}, "0002 6869"_hex, "0002 6869"_hex, "0000"_hex},
        {"VARBYTE(4)", {689, 4}, "0002 0102"_hex, "0002 0102"_hex, "0000"_hex},
        {"BYTE(3)", {693, 1}, "01"_hex, "010000"_hex, "000000"_hex},
        {"DATE", {753, 4}, "0012ecf1"_hex, "0012ecf1"_hex, "00000000"_hex},
        {"DATE", {449, 10}, cat({"000a"_hex, text("1899-12-31")}), "ffffddbf"_hex, "00000000"_hex},
        {"TIME(3)", {761, 12}, text("12:34:56.789"), text("12:34:56.789"), Bytes(12, 0)},
        {"TIME(3)", {449, 9}, cat({"0009"_hex, text("1:02:03.4")}), text("01:02:03.400"), Bytes(12, 0)},
        {"TIMESTAMP(6)", {765, 26}, text("2024-01-02 03:04:05.123456"), text("2024-01-02 03:04:05.123456"), Bytes(26, 0)},
        {"TIME(0) WITH TIME ZONE", {769, 14}, text("12:00:00+05:30"), text("12:00:00+05:30"), Bytes(14, 0)},
        {"TIMESTAMP(2) WITH TIME ZONE", {773, 28}, text("2024-01-02 03:04:05.12-08:00"), text("2024-01-02 03:04:05.12-08:00"), Bytes(28, 0)},
        {"INTERVAL DAY(2) TO SECOND(3)", {801, 16, 0, 2, 3}, text(" 12 10:20:30.123"), text(" 12 10:20:30.123"), Bytes(16, 0)},
        {"INTERVAL DAY(2) TO SECOND(3)", {449, 13}, cat({"000d"_hex, text("-1 02:03:04.5")}), text(" -1 02:03:04.500"), Bytes(16, 0)},
        {"INTERVAL YEAR(4) TO MONTH", {781, 8, 0, 4, 0}, text("   12-03"), text("   12-03"), Bytes(8, 0)},
        {"INTERVAL SECOND(2,1)", {825, 5, 0, 2, 1}, text(" 59.9"), text(" 59.9"), Bytes(5, 0)},
        {"PERIOD(DATE)", {833, 8}, "00124fe5 0012544f"_hex, "00124fe5 0012544f"_hex, Bytes(8, 0)},
        {"PERIOD(DATE)", {449, 21}, cat({"0015"_hex, text("2020-01-01,2020-12-31")}), "00124fe5 0012544f"_hex, Bytes(8, 0)},
        // 12:34:56.5 to 13:00:00 with zone +05:30 on both bounds.
        {"PERIOD(TIME(1) WITH TIME ZONE)", {841, 16, 16, 0, 1}, "035c1420 0c22 151e 00000000 0d00 151e"_hex,
         "035c1420 0c22 151e 00000000 0d00 151e"_hex, Bytes(16, 0)},
        {"PERIOD(TIMESTAMP(6))", {845, 20, 20, 0, 6}, "0014 00000000 07e4 01 01 00 00 00000001 07e4 0c 1f 17 3b"_hex,
         "0014 00000000 07e4 01 01 00 00 00000001 07e4 0c 1f 17 3b"_hex, "0000"_hex},
        {"CLOB", {449, 3}, "0003 616263"_hex, "0000000000000003 616263"_hex, Bytes(8, 0)},
        {"BLOB", {689, 2}, "0002 ff00"_hex, "0000000000000002 ff00"_hex, Bytes(8, 0)},
        {"JSON", {881, 16776192}, "0000000000000002 7b7d"_hex, "0000000000000002 7b7d"_hex, Bytes(8, 0)},
        {"XML", {853, 100}, "0000000000000004 3c612f3e"_hex, "0000000000000004 3c612f3e"_hex, Bytes(8, 0)},
    };
}

TEST(GatewayTables, EveryTypeReadsBackInItsWireForm) {
    EngineClient c;
    int n = 0;
    for (const auto& tc : typeCases()) {
        // The number tells apart cases with the same declared type, and it is also the number in
        // the table's name.
        SCOPED_TRACE(std::string(tc.declared) + " case " + std::to_string(n));
        // A table of its own for each case, because all cases share one engine and a repeated name
        // would be refused.
        const std::string table = "t" + std::to_string(n++);
        auto created = c.sql("CREATE TABLE " + table + " (k INTEGER, v " + tc.declared + ")");
        ASSERT_EQ(created.failureCode(), 0) << created.failureText();
        // The NULL of a typed parameter keeps its width (or a zero length) in the data parcel.
        const int prefix = tc.param.type == 449 || tc.param.type == 689 || tc.param.type == 845 ? 2
                           : tc.param.type == 605                                              ? 1
                           : tc.param.type == 881 || tc.param.type == 853                      ? 8
                                                                                               : 0;
        // A type with a length prefix sends only a zero prefix for NULL. The others send zeros at
        // the width of the present value, so an INTEGER NULL is 4 zero bytes. A wrong width would
        // leave the data parcel too short or too long for its description.
        const Bytes sentNull = prefix ? Bytes(static_cast<size_t>(prefix), 0) : Bytes(tc.sent.size(), 0);
        // Statement information is used here because its items carry precision, interval digits
        // and scale for every type. In the second row the indicator byte 0x40 = 0100 0000 marks
        // the second value, v, as NULL while k stays present.
        Start insert{"INSERT INTO " + table + " VALUES (?, ?)", statementInfo({{497, 4}, tc.param}),
                     {cat({"00 00000001"_hex, tc.sent}), cat({"40 00000002"_hex, sentNull})}, false, true};
        auto inserted = c.ask(insert);
        ASSERT_EQ(inserted.failureCode(), 0) << inserted.failureText();
        // Ordering by k puts the present value first and the NULL second, which the two
        // comparisons below rely on.
        auto selected = c.sql("SELECT v FROM " + table + " ORDER BY k");
        ASSERT_EQ(selected.failureCode(), 0) << selected.failureText();
        auto records = selected.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], cat({"00"_hex, tc.readBack}));
        // The SELECT returns v alone, so its NULL bit is now the top one: 0x80 here against 0x40
        // in the INSERT, where v came second.
        EXPECT_EQ(records[1], cat({"80"_hex, tc.nullForm}));
    }
}

}  // namespace
}  // namespace vellamar::gwtest

namespace vellamar::gwtest {
namespace {

// Each case breaks one rule and expects the database's own error code. The table's single row,
// with id 1, provides the duplicate key and lets the end of the test check that nothing else was
// stored.
TEST(GatewayTables, FailuresBecomeDatabaseCodes) {
    EngineClient c;
    ASSERT_EQ(c.sql("CREATE TABLE u (id INTEGER NOT NULL, name VARCHAR(3), n SMALLINT, d DATE) UNIQUE PRIMARY INDEX (id)").failureCode(), 0);
    ASSERT_EQ(c.sql("INSERT INTO u VALUES (1, 'a', 1, DATE '2024-01-01')").failureCode(), 0);
    // The text is described as up to 10 bytes, wider than the VARCHAR(3) column, so that "abcd"
    // passes the description and is refused by the column. The bad date and the truncated parcel
    // use the same description.
    const Bytes info = dataInfo({{497, be(4, 2)}, {449, be(10, 2)}});
    // Examples of what the bytes do: 0x00010000 = 65536 is more than SMALLINT's 32767, and the
    // truncated parcel announces 4 characters but holds one.
    struct Case {
        const char* what;
        Start request;
        uint16_t code;
    } cases[] = {
        {"duplicate unique key", {"INSERT INTO u VALUES (1, 'b', 2, NULL)"}, 2801},
        {"syntax error", {"INSERT INTO u VALUE (2)"}, 3706},
        {"unknown table", {"SELECT * FROM nowhere WHERE x = ?", dataInfo({{497, be(4, 2)}}), {"00 00000001"_hex}}, 3807},
        {"unknown table without markers", {"SELECT * FROM nosuch"}, 3807},
        {"type the database does not know", {"CREATE TABLE w (a GRAPHIC(3))"}, 3706},
        {"table exists", {"CREATE TABLE u (a INTEGER)"}, 3803},
        {"NOT NULL column", {"INSERT INTO u (name) VALUES ('x')"}, 3811},
        {"text too long", {"INSERT INTO u (id, name) VALUES (?, ?)", info, {"00 00000002 0004 61626364"_hex}}, 3996},
        {"integer out of range", {"INSERT INTO u (id, n) VALUES (?, ?)", dataInfo({{497, be(4, 2)}, {497, be(4, 2)}}), {"00 00000002 00010000"_hex}}, 2616},
        {"not a date", {"INSERT INTO u (id, d) VALUES (?, ?)", info, {"00 00000002 0002 3132"_hex}}, 2665},
        {"fewer values than markers", {"INSERT INTO u (id, name) VALUES (?, ?)", dataInfo({{497, be(4, 2)}}), {"00 00000002"_hex}}, 3939},
        {"markers without values", {"INSERT INTO u (id) VALUES (?)"}, 3939},
        {"data parcel cut short", {"INSERT INTO u (id, name) VALUES (?, ?)", info, {"00 00000002 0004 61"_hex}}, 2673},
    };
    // The message after << is evaluated only when the codes differ. The request is then sent a
    // second time, so the text shown belongs to that repeat.
    for (const auto& tc : cases) EXPECT_EQ(c.ask(tc.request).failureCode(), tc.code) << tc.what << ": " << c.ask(tc.request).failureText();
    // A row that fails takes the request's other rows with it.
    auto batch = c.ask(Start{"INSERT INTO u (id, name) VALUES (?, ?)", info, {"00 00000005 0001 61"_hex, "00 00000001 0001 62"_hex}});
    // Id 5 alone would have been accepted; id 1 is already there, and its failure undoes both
    // rows.
    EXPECT_EQ(batch.failureCode(), 2801);
    // None of them stored anything.
    EXPECT_EQ(c.sql("SELECT id FROM u").records().size(), 1u);
    // The message names the table, so the text is compared here and not just the code.
    EXPECT_EQ(c.sql("INSERT INTO u VALUES (1, 'b', 2, NULL)").failureText(), "Duplicate unique prime key error in u.");
    // The count is the number of rows deleted, one more proof that only the first row was in the
    // table.
    EXPECT_EQ(c.sql("DEL u ALL").activityCount(), 1u);
}

// The options of the request decide how columns are described: parcel 169 with statement
// information, 125 with LOB support alone, 86 with neither.
TEST(GatewayTables, MetadataInTheFormTheRequestAsks) {
    EngineClient c;
    ASSERT_EQ(c.sql("CREATE TABLE m (amount DECIMAL(10,2), note CLOB)").failureCode(), 0);
    ASSERT_EQ(c.sql("INSERT INTO m VALUES (1.5, 'x')").failureCode(), 0);
    // Statement information: one full-content item per column.
    Start sip{"SELECT amount FROM m", {}, {}, true, true};
    auto withSip = c.ask(sip);
    // find() returns a pointer into the reply's own parcels, so the reply must stay in a variable
    // for as long as the pointer is used.
    const Parcel* info = withSip.find(169);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(withSip.find(170), nullptr);
    // The item's length leaves out its own 6-byte header, hence size() - 6. It is taken from the
    // reply, but the comparison still covers it: a wrong length field or a body of another size
    // fails. After the flags come 0x01e5 = 485, nullable DECIMAL, the byte count 8, precision 10
    // and scale 2.
    const Bytes expected = cat({"0001 0002"_hex, be(info->body.size() - 6, 2), "0000 0000 0006"_hex, text("amount"), "0001"_hex,
                                "0000 0006"_hex, text("amount"), "0000 0000"_hex, text("NNYYYY"), "01e5 0000 0000 0000"_hex,
                                "0000000000000008 000a 0000 0002 00 0000000000000000"_hex, text("NYNNNY"), "00"_hex});
    EXPECT_EQ(info->body, expected);
    // 1.5 at scale 2 is 150 = 0x96, in the 8 bytes the description announced.
    EXPECT_EQ(withSip.records().at(0), "00 0000000000000096"_hex);
    // A NOT NULL column is described as one: its nullable and may-be-null flags are N and its type
    // code has no nullable bit.
    ASSERT_EQ(c.sql("CREATE TABLE nn (k INTEGER NOT NULL)").failureCode(), 0);
    auto notNull = c.ask(Start{"SELECT k FROM nn", {}, {}, true, true});
    ASSERT_NE(notNull.find(169), nullptr);
    const Bytes nnBody = notNull.find(169)->body;
    // Compare NNYYYY for the nullable column above: the third and fourth flags change. The type
    // code follows the flags directly, so one search checks both, wherever the names before them
    // end.
    const Bytes nnFlags = cat({text("NNNNYY"), "01f0"_hex});
    EXPECT_NE(std::search(nnBody.begin(), nnBody.end(), nnFlags.begin(), nnFlags.end()), nnBody.end());
    // The extended column form with LOB support: 8-byte length fields.
    Start lob{"SELECT amount, note FROM m", {}, {}, true, false};
    auto withLob = c.ask(lob);
    const Parcel* x = withLob.find(125);
    ASSERT_NE(x, nullptr);
    // After the column count 2, DECIMAL's 8-byte length field is split into precision 10 and scale
    // 2, 4 bytes each.
    EXPECT_EQ(Bytes(x->body.begin() + 8, x->body.begin() + 24), "0000 0002 01e5 0000000a 00000002 00 00"_hex);
    // A NUMBER's length field is its byte count in both column forms, unlike DECIMAL's.
    ASSERT_EQ(c.sql("CREATE TABLE num (n NUMBER)").failureCode(), 0);
    ASSERT_EQ(c.sql("INSERT INTO num VALUES (1)").failureCode(), 0);
    auto numberX = c.ask(Start{"SELECT n FROM num", {}, {}, true, false});
    ASSERT_NE(numberX.find(125), nullptr);
    // 0x025d = 605 is a nullable NUMBER, and 0x13 = 19 fills all 8 bytes as a single number. The
    // offset 12 skips the first 8 bytes and the column count.
    EXPECT_EQ(Bytes(numberX.find(125)->body.begin() + 12, numberX.find(125)->body.begin() + 22), "025d 0000000000000013"_hex);
    auto numberShort = c.sql("SELECT n FROM num");
    ASSERT_NE(numberShort.find(86), nullptr);
    // The same 19 bytes, here in a 2-byte length field.
    EXPECT_EQ(Bytes(numberShort.find(86)->body.begin() + 12, numberShort.find(86)->body.begin() + 16), "025d 0013"_hex);
    // The short form otherwise.
    auto plain = c.sql("SELECT note FROM m");
    const Parcel* shortForm = plain.find(86);
    ASSERT_NE(shortForm, nullptr);
    // 0x01a1 = 417, the nullable inline CLOB.
    EXPECT_EQ(Bytes(shortForm->body.begin() + 12, shortForm->body.begin() + 14), "01a1"_hex);
}

TEST(GatewayTables, AcknowledgingWithoutStoring) {
    EngineClient c;
    ASSERT_EQ(c.sql("CREATE TABLE b (k INTEGER)").failureCode(), 0);
    // Switched off only after the CREATE TABLE, so the table exists and the INSERT is accepted
    // against it.
    c.engine.setStoring(false);
    auto ack = c.ask(Start{"INSERT INTO b VALUES (?)", dataInfo({{497, be(4, 2)}}), {"00 00000001"_hex, "00 00000002"_hex, "00 00000003"_hex}});
    EXPECT_EQ(ack.failureCode(), 0);
    // The three data parcels are counted as if they had been stored, while the SELECT below finds
    // no rows.
    EXPECT_EQ(ack.activityCount(), 3u);
    EXPECT_TRUE(c.sql("SELECT k FROM b").records().empty());
    // The request text is still recorded when storing is off.
    EXPECT_EQ(c.engine.requests().back(), "SELECT k FROM b");
}

// demo and series answer without any CREATE TABLE, next to the tables a test makes itself.
TEST(GatewayTables, BuiltInAnswersStay) {
    EngineClient c;
    EXPECT_EQ(c.sql("SELECT * FROM demo").records().size(), 8u);
    EXPECT_EQ(c.sql("SELECT n FROM series(3)").records().size(), 3u);
    EXPECT_EQ(c.sql("SELECT 1").records().at(0), "00 00000001"_hex);
    EXPECT_EQ(c.sql("UPDATE nothing").failureCode(), 3706);
    // Markers across two statements are bound in order.
    ASSERT_EQ(c.sql("CREATE TABLE p (a INTEGER, b VARCHAR(5))").failureCode(), 0);
    // One data parcel serves both statements: 7 goes to the INSERT's marker and "ok" to the
    // UPDATE's. The UPDATE finds a = 7 only if the INSERT before it has already taken effect.
    auto two = c.ask(Start{"INSERT INTO p VALUES (?, 'x'); UPDATE p SET b = ? WHERE a = 7",
                           dataInfo({{497, be(4, 2)}, {449, be(5, 2)}}), {"00 00000007 0002 6f6b"_hex}});
    EXPECT_EQ(two.failureCode(), 0) << two.failureText();
    // 6f6b is "ok", so the UPDATE replaced the 'x' from the INSERT.
    EXPECT_EQ(c.sql("SELECT b FROM p").records().at(0), "00 0002 6f6b"_hex);
    // A date literal and a bound date are the same value.
    ASSERT_EQ(c.sql("CREATE TABLE dd (d DATE)").failureCode(), 0);
    ASSERT_EQ(c.sql("INSERT INTO dd VALUES (DATE '2024-03-05')").failureCode(), 0);
    // The bound value is 0x12ecf1 = 1240305, which is (2024 - 1900) * 10000 + 3 * 100 + 5. The row
    // is found only if the literal was stored in a form that compares equal to it.
    auto found = c.ask(Start{"SELECT d FROM dd WHERE d = ?", dataInfo({{753, be(4, 2)}}), {"00 0012ecf1"_hex}});
    EXPECT_EQ(found.records(), std::vector<Bytes>{"00 0012ecf1"_hex});
}

}  // namespace
}  // namespace vellamar::gwtest
