// Uploads the emulator elicits: deferred LOBs in chunks with receipts between them, client files
// named by a request comment, and an Abort between chunks.
#include <gtest/gtest.h>

#include "unit/gwsql/gw_fixtures.hpp"

namespace vellamar::gwtest {
namespace {

// One upload message carrying a data parcel (140), followed by an empty parcel 141 when it is the
// last. Empty data still produces a data parcel, one with no body, which the empty-file test
// depends on.
Bytes chunk(const Bytes& data, bool last, uint32_t request) {
    std::vector<Bytes> ps{parcel(140, data)};
    if (last) ps.push_back(parcel(141, {}));
    return message(13, request, ps, 2);
}

// Joins the parcels of all messages of one answer in order, so the tests need not care how the
// engine divides them into messages.
Reply replyOf(const std::vector<Bytes>& messages) {
    Reply r;
    for (const auto& m : messages) {
        auto ps = parcelsOf(m);
        r.parcels.insert(r.parcels.end(), ps.begin(), ps.end());
    }
    return r;
}

struct LobClient : EngineClient {
    // EXPECT and not ASSERT, since googletest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    LobClient() { EXPECT_EQ(sql("CREATE TABLE lobs (k INTEGER, c CLOB, b BLOB)").failureCode(), 0); }
    // An INSERT whose CLOB and BLOB are deferred under tokens 1 and 2.
    Reply insertDeferred() {
        // The row is one indicator byte with no NULLs, k = 1, then the 4-byte tokens 1 and 2 in
        // place of the CLOB and the BLOB.
        return ask(Start{"INSERT INTO lobs VALUES (?, ?, ?)", dataInfo({{497, be(4, 2)}, {421, be(0xFFFF, 2)}, {405, be(0xFFFF, 2)}}),
                         {"00 00000001 00000001 00000002"_hex}, false, false});
    }
};

TEST(GatewayElicit, DeferredLobsArriveInChunksWithReceipts) {
    LobClient c;
    auto first = c.insertDeferred();
    // Only the first token is asked for. The second request comes after the first LOB is complete,
    // so the uploads never overlap.
    ASSERT_EQ(first.parcels.size(), 1u);
    EXPECT_EQ(first.parcels[0].flavor, 150);
    EXPECT_EQ(first.parcels[0].body, "00000001"_hex);

    // Chunks carry the request number of the Start, hence c.request without an increment. The 8
    // zero bytes lead the LOB's first chunk only and are not part of its value.
    auto mid = replyOf(c.send(chunk(cat({Bytes(8, 0), text("hello ")}), false, c.request)));
    ASSERT_EQ(mid.parcels.size(), 1u);
    EXPECT_EQ(mid.parcels[0].flavor, 152);
    // A last chunk gets no receipt (152); the answer moves straight on to the next token.
    auto next = replyOf(c.send(chunk(text("world"), true, c.request)));
    ASSERT_FALSE(next.parcels.empty());
    EXPECT_EQ(next.parcels[0].flavor, 150);
    EXPECT_EQ(next.parcels[0].body, "00000002"_hex);
    auto done = replyOf(c.send(chunk(cat({Bytes(8, 0), "ff00"_hex}), true, c.request)));
    ASSERT_EQ(done.failureCode(), 0) << done.failureText();
    EXPECT_EQ(done.activityCount(), 1u);

    auto selected = c.sql("SELECT c, b FROM lobs");
    ASSERT_EQ(selected.records().size(), 1u);
    // The stored CLOB has length 0x0b = 11, which is "hello world" without the 8 leading bytes.
    EXPECT_EQ(selected.records()[0], cat({"00 000000000000000b"_hex, text("hello world"), "0000000000000002 ff00"_hex}));

    auto got = c.engine.elicited();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].token, 1);
    // Chunk sizes count the bytes as sent, prefix included: 8 + 6 = 14 for the first, then 5.
    EXPECT_EQ(got[0].chunks, (std::vector<size_t>{14, 5}));
    EXPECT_EQ(got[0].receipts, 1u);
    EXPECT_TRUE(got[0].lengthPrefix);
    EXPECT_TRUE(got[0].complete);
    EXPECT_EQ(got[1].data, "ff00"_hex);
}

TEST(GatewayElicit, AbortBetweenChunksDropsTheRequest) {
    LobClient c;
    ASSERT_EQ(c.insertDeferred().parcels.at(0).flavor, 150);
    ASSERT_EQ(replyOf(c.send(chunk(Bytes(20, 0), false, c.request))).parcels.at(0).flavor, 152);
    // The Abort also goes under the number of the request it ends.
    auto aborted = replyOf(c.send(message(7, c.request, {parcel(40, {})})));
    EXPECT_EQ(aborted.failureCode(), 3110);
    EXPECT_EQ(c.engine.abortFlavors(), std::vector<uint16_t>{40});
    // The interrupted upload stays in the record, marked incomplete.
    EXPECT_FALSE(c.engine.elicited().at(0).complete);
    // Nothing was stored, a chunk that comes late is refused, and the connection goes on.
    EXPECT_EQ(replyOf(c.send(chunk(Bytes(3, 0), true, c.request))).failureCode(), 3130);
    EXPECT_TRUE(c.sql("SELECT k FROM lobs").records().empty());
    EXPECT_EQ(c.sql("INSERT INTO lobs (k) VALUES (5)").activityCount(), 1u);
}

TEST(GatewayElicit, FilesNamedByTheRequestComment) {
    EngineClient c;
    ASSERT_EQ(c.sql("CREATE TABLE f (k INTEGER)").failureCode(), 0);
    // Named as it is: asked for, received in two chunks, then the request runs.
    auto asked = c.sql("/*elicit file=data/in.csv*/ INSERT INTO f VALUES (1)");
    ASSERT_EQ(asked.parcels.size(), 1u);
    EXPECT_EQ(asked.parcels[0].flavor, 151);
    // The name follows its 2-byte length: 0x000b = 11 characters.
    EXPECT_EQ(asked.parcels[0].body, cat({"00010000 000b"_hex, text("data/in.csv")}));
    EXPECT_EQ(replyOf(c.send(chunk(text("a,b\n"), false, c.request))).parcels.at(0).flavor, 152);
    // File chunks have no 8-byte prefix; every byte sent is content, as the recorded data below
    // confirms.
    auto done = replyOf(c.send(chunk(text("1,2\n"), true, c.request)));
    EXPECT_EQ(done.failureCode(), 0) << done.failureText();
    EXPECT_EQ(done.activityCount(), 1u);

    // Named in hexadecimal, so the name is nowhere in the text; it arrives empty: the request
    // fails with the database's file failure.
    auto hex = c.sql("/*elicit filehex=2f746d702f78*/ SELECT 1");
    ASSERT_EQ(hex.parcels.at(0).flavor, 151);
    EXPECT_EQ(hex.parcels[0].body, cat({"00010000 0006"_hex, text("/tmp/x")}));
    auto empty = replyOf(c.send(chunk({}, true, c.request)));
    EXPECT_EQ(empty.failureCode(), 3580);
    EXPECT_NE(empty.failureText().find("/tmp/x"), std::string::npos);

    auto got = c.engine.elicited();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].file);
    EXPECT_EQ(got[0].name, "data/in.csv");
    EXPECT_EQ(got[0].data, text("a,b\n1,2\n"));
    // An empty last chunk is recorded as one chunk of size 0, not as no chunk at all.
    EXPECT_EQ(got[1].chunks, std::vector<size_t>{0});
}

}  // namespace
}  // namespace vellamar::gwtest

namespace vellamar::gwtest {
namespace {

TEST(GatewayElicit, LargeRowsGoInPiecesWithLobSupport) {
    EngineClient c;
    ASSERT_EQ(c.sql("CREATE TABLE big (c CLOB)").failureCode(), 0);
    const std::string value(250000, 'x');
    ASSERT_EQ(c.ask(Start{"INSERT INTO big VALUES (?)", dataInfo({{421, be(0xFFFF, 2)}}), {"00 00000001"_hex}}).parcels.at(0).flavor, 150);
    // At 250008 bytes the data is too long for a 2-byte parcel length, so parcel() switches to its
    // 8-byte header form.
    auto stored = replyOf(c.send(chunk(cat({Bytes(8, 0), text(value)}), true, c.request)));
    ASSERT_EQ(stored.failureCode(), 0) << stored.failureText();

    // The client allows 100000-byte responses: the row comes in pieces, fetched by Continue.
    Start select{"SELECT c FROM big", {}, {}, true, false};
    // Built by hand instead of through ask(), so the request number has to be advanced here; the
    // Continue messages below reuse it.
    Bytes m = select.build(++c.request);
    // The message ends with the 4-byte response size of parcel 153. Replacing it with a value of
    // the same width keeps the lengths in the message and parcel headers correct.
    m.resize(m.size() - 4);
    m = cat({m, be(100000, 4)});
    Reply all = replyOf(c.send(m));
    while (!all.find(12)) {
        auto more = replyOf(c.send(message(6, c.request, {parcel(153, be(100000, 4))})));
        // Ends the test if a Continue brings nothing; otherwise the loop would never see parcel 12
        // and never stop.
        ASSERT_FALSE(more.parcels.empty());
        all.parcels.insert(all.parcels.end(), more.parcels.begin(), more.parcels.end());
    }
    Bytes row;
    size_t pieces = 0;
    for (const auto& p : all.parcels)
        if (p.flavor == 144) row = cat({row, p.body}), ++pieces;
    // The row is 1 + 8 + 250000 = 250009 bytes, which cannot fit in two responses of 100000.
    EXPECT_GE(pieces, 3u);
    ASSERT_NE(all.find(145), nullptr);
    EXPECT_EQ(row, cat({"00"_hex, be(value.size(), 8), text(value)}));
}

}  // namespace
}  // namespace vellamar::gwtest
