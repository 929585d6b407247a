// The Start message, its Options parcel and the request parcel writers, against the byte forms
// the protocol fixes.
#include <gtest/gtest.h>

#include <functional>

#include "driver/requests/batch_segments.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/values/packed_rows.hpp"
#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver::testing {
namespace {

// The partition names and request words are compared as the C library folds case: equal bytes,
// and letters of either case, match; bytes one bit apart that are not letters do not.
TEST(RequestText, CaseBlindComparisonFoldsLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The '@', '[' and '^' pairs differ in bit 0x20, the same bit that parts 'A' from 'a', so a
    // comparison that simply masked it would wrongly match them. 0xC9 and 0xE9 are such a pair
    // above 0x7F, while "I" (0x49) against 0xC9 catches a fold that drops the top bit.
    const Case cases[] = {
        {"MONITOR", "monitor", true}, {"Export", "eXPORT", true},   {"", "", true},
        {"EXPORT", "EXPORX", false},  {"EXPORT", "EXPOR", false},   {"@", "`", false},
        {"[", "{", false},            {"^", "~", false},            {"a1", "A1", true},
        {"\xC9", "\xC9", true},       {"\xC9", "\xE9", false},      {"I", "\xC9", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(StartMessage, SelectOneOnDefaultParameters) {
    RequestRig rig;
    auto& cfg = rig.con->m_config;
    cfg.M_uMultipartParcelAndLOBSupport = 1;
    cfg.M_uSIPResponseSupport = 1;
    cfg.M_uMaxAvailableBytesInResponseRow = 1000000;
    cfg.M_uMaxResponseSizeInBytes = 0x00100000;
    rig.channel.reply(response(1, {success(1, 1, 1), endRequest()}));
    auto out = rig.query("SELECT 1");
    ASSERT_FALSE(out.err) << out.err->text();
    ASSERT_EQ(rig.channel.sent.size(), 1u);
    const Bytes& m = rig.channel.sent[0];
    EXPECT_EQ(m[1], 1);  // Request
    EXPECT_EQ(m[2], 5);  // Start
    // The header is written in front of the parcels it counts, not over them.
    EXPECT_EQ(messageBodyLength(m), m.size() - 52);
    Bytes body(m.begin() + 52, m.end());
    // Three parcels in order: options, request text, response limit. A parcel's length is
    // big-endian and counts its own four header bytes: 0x19 is 25 for 21 bytes of options, 0x0C is
    // 12 for the eight bytes of SELECT 1, and 8 covers the four-byte limit 0x00100000 set above.
    EXPECT_EQ(body, cat({hex("00 55 00 19 4D 42 49 4C 59 59 00 26 00 00 00 00 00 00 00 00 00 00 00 00 01"),
                         hex("00 45 00 0C"), text("SELECT 1"), hex("00 99 00 08 00 10 00 00")}));
    EXPECT_TRUE(rig.channel.abortables[0]);
}

// The statement holds a short text in its own room and a longer one elsewhere: either way the
// whole text, and only it, is sent and names the statement in log lines.
TEST(StartMessage, RequestTextOfEveryLengthIsSentWhole) {
    // Nine is the shortest text the expression below can build: eight bytes up to the opening
    // quote plus the closing one, with no x between. 191, 192 and 193 step over 192 a byte at a
    // time, where an off-by-one in the copied length would show.
    for (size_t length : {size_t{9}, size_t{191}, size_t{192}, size_t{193}, size_t{5000}}) {
        SCOPED_TRACE(length);
        const std::string sql = "SELECT '" + std::string(length - 9, 'x') + "'";
        ASSERT_EQ(sql.size(), length);
        RequestRig rig;
        rig.channel.reply(response(1, {success(1, 1, 1), endRequest()}));
        auto out = rig.query(sql);
        ASSERT_FALSE(out.err) << out.err->text();
        ASSERT_EQ(rig.sentTexts().size(), 1u);
        EXPECT_EQ(rig.sentTexts()[0], sql);
        const std::string named = out.rows->m_stmt->String();
        // The tail is cut five bytes before the text, the length of " sql=", so the text must come
        // last in the log name: a byte lost or added behind it shifts the cut and fails.
        EXPECT_EQ(named.substr(named.size() - sql.size() - 5), " sql=" + sql);
    }
}

TEST(StartMessage, OptionsBodyIsCutForServersWithoutBigRows) {
    struct Case {
        const char* name;
        std::function<void(config&)> set;
        size_t length;
    };
    // The lengths include the four-byte parcel header, so 10 leaves six bytes of body. The body
    // runs as far as the last option in use: fail fast alone gives 18 although array support,
    // which would end at 16, is off. Struct support of 1 leaves the parcel as short as no support
    // does.
    const Case cases[] = {
        {"no supports", [](config&) {}, 10},
        {"dynamic result sets", [](config& c) { c.M_uSPDynamicResultSetsSupport = 1; }, 11},
        {"extended names", [](config& c) { c.M_uExtendedObjectNamesInParcels = 2; }, 15},
        {"struct 1 is not enough", [](config& c) { c.M_uStructSupport = 1; }, 10},
        {"arrays", [](config& c) { c.M_uArrayDataTypeSupport = 1; }, 16},
        {"fail fast", [](config& c) { c.M_uVXWMFailFastSupport = 1; }, 18},
    };
    for (const auto& c : cases) {
        RequestRig rig;
        c.set(rig.con->m_config);
        auto stmt = newVellamarStatement(*rig.con, rig.channel, Context::background(), "x");
        VellamarRows rows(stmt, true);
        EXPECT_EQ(rows.composeOptionsParcel(rig.con->m_config, rows.m_bProcessingBatchRequest, rows.m_bWantBigRows).size(),
                  c.length)
            << c.name;
    }
}

TEST(StartMessage, KeepResponseAsksWithBigKeepResp) {
    RequestRig rig;
    rig.con->m_config.M_uMultipartParcelAndLOBSupport = 1;
    auto stmt = newVellamarStatement(*rig.con, rig.channel, Context::background(), "x");
    VellamarRows rows(stmt, true);
    ASSERT_TRUE(rows.m_bUseLOB);
    rows.m_byLOBSelect = 'D';
    Bytes m = rows.buildStartMessage({}, {});
    auto parcels = getMessageParcels(m);
    ASSERT_TRUE(parcels);
    // The parcel asking for the response stands last. Its flavor is 154 with 'D' and 153 with 'I';
    // the SELECT 1 message above ends in that same 153, written 00 99.
    EXPECT_EQ(readParcelHeader(parcels->back())->cookedFlavor, 154);
    rows.m_byLOBSelect = 'I';
    m = rows.buildStartMessage({}, {});
    EXPECT_EQ(readParcelHeader(getMessageParcels(m)->back())->cookedFlavor, 153);
}

TEST(StartMessage, MonitorPartitionSendsNoOptionsAndNoTransactionCommands) {
    ConParams p;
    p.M_sPartition = "monitor";
    RequestRig rig(p);
    // Auto-commit off can put a BT request in front, as the Transactions tests show, and multipart
    // support turns m_bUseLOB on elsewhere. One message sent and a false m_bUseLOB show that this
    // partition overrides both.
    rig.con->m_bAutoCommit = false;
    rig.con->m_config.M_uMultipartParcelAndLOBSupport = 1;
    rig.channel.reply(response(1, {success(1, 0, 84), endRequest()}));
    auto out = rig.query("MONITOR");
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_FALSE(out.rows->m_bUseLOB);
    ASSERT_EQ(rig.channel.sent.size(), 1u);
    // 69 is the request text parcel, 00 45 in the SELECT 1 test, where the options parcel 85 came
    // before it.
    EXPECT_EQ(ScriptedChannel::firstFlavor(rig.channel.sent[0]), 69);
}

TEST(StartMessage, MaxMessageBodyCapsTheLimits) {
    ConParams p;
    // The server offers rows of 1000000 bytes, but a message body may hold 60000. Both limits drop
    // to the cap, and big rows are then not asked for.
    p.M_uMaxMessageBodySize = 60000;
    RequestRig rig(p);
    rig.con->m_config.M_uMaxAvailableBytesInResponseRow = 1000000;
    auto stmt = newVellamarStatement(*rig.con, rig.channel, Context::background(), "x");
    VellamarRows rows(stmt, true);
    EXPECT_EQ(rows.m_uRequestLimit, 60000u);
    EXPECT_EQ(rows.m_uResponseLimit, 60000u);
    EXPECT_FALSE(rows.m_bWantBigRows);
}

// Members are built in this order and destroyed in reverse: the statement needs the rig's
// connection and channel, and the rows need the statement. Moving rows above stmt would build them
// from a pointer not yet set.
struct WriterRig {
    RequestRig rig;
    std::shared_ptr<vellamarStatement> stmt = newVellamarStatement(*rig.con, rig.channel, Context::background(), "x");
    VellamarRows rows{stmt, true};
};

// The nullable type is the plain type with its low bit set, which is why INTEGER appears in the
// expected parcels as 01 F1, 497. A nonzero server type changes the item written in
// StatementInfoItems.
bindMetadata meta(uint16_t cooked, uint64_t bytes, uint8_t precision = 0, uint8_t scale = 0, uint16_t server = 0) {
    bindMetadata m;
    m.m_uCookedDataType = cooked;
    m.m_uNullableDataType = uint16_t(cooked | 1);
    m.m_uByteCount = bytes;
    m.m_uPrecision = precision;
    m.m_uScale = scale;
    m.m_uServerDataType = server;
    return m;
}

TEST(ParcelWriters, IntegerParameterWithoutLobSupport) {
    WriterRig w;
    // The flag picks the parcel forms: off gives flavors 71 (00 47) and 68 (00 44) here, on gives
    // 146 (00 92) and 142 in the decimal test below.
    w.rows.m_bUseLOB = false;
    EXPECT_EQ(w.rows.composeDataInfoParcel({meta(TYPE_INTEGER, 4)}), cat({hex("00 47 00 0A"), hex("00 01 01 F1 00 04")}));
    VellamarValue seven = NewVellamarValueInteger(7);
    EXPECT_EQ(w.rows.composeDataParcel(std::span(&seven, 1)), cat({hex("00 44 00 09"), hex("00 00 00 00 07")}));
    VellamarValue null = newVellamarBoundNull(TYPE_INTEGER, 0, 0, 0, 4);
    // A NULL sets the top bit of the bitmap byte for the first value and still fills the integer's
    // four bytes with zeros, so the parcel is as long as the one for 7.
    EXPECT_EQ(w.rows.composeDataParcel(std::span(&null, 1)), cat({hex("00 44 00 09"), hex("80 00 00 00 00")}));
}

TEST(ParcelWriters, NullBitmapAndLengthPrefixes) {
    WriterRig w;
    w.rows.m_bUseLOB = false;
    // Nine values need a second bitmap byte. The eight integers leave the first at 00, and the
    // NULL in ninth place sets the top bit of the second, 0x80. The body is then 2 bitmap bytes,
    // 32 of integers and 2 for the NULL text's zero length.
    std::vector<VellamarValue> nine(8, NewVellamarValueInteger(1));
    nine.push_back(newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0));
    Bytes p = w.rows.composeDataParcel(nine);
    Bytes body(p.begin() + 4, p.end());
    ASSERT_EQ(body.size(), 2u + 8 * 4 + 2);
    EXPECT_EQ(body[0], 0x00);
    EXPECT_EQ(body[1], 0x80);
    EXPECT_EQ(Bytes(body.end() - 2, body.end()), hex("00 00"));

    VellamarValue v = NewVellamarValueVarchar("abc");
    p = w.rows.composeDataParcel(std::span(&v, 1));
    EXPECT_EQ(Bytes(p.begin() + 4, p.end()), cat({hex("00 00 03"), text("abc")}));
}

TEST(ParcelWriters, DecimalWithLobSupportAndMultipartData) {
    WriterRig w;
    w.rows.m_bUseLOB = true;
    // With LOB support the column count widens to four bytes. For a DECIMAL, precision 18 (00 00
    // 00 12) and scale 2 are written and the byte count of 8 is left out: 4 + 4 + 2 + 4 + 4 gives
    // the length 0x12.
    EXPECT_EQ(w.rows.composeDataInfoParcel({meta(TYPE_DECIMAL, 8, 18, 2)}),
              cat({hex("00 92 00 12"), hex("00 00 00 01 01 E5 00 00 00 12 00 00 00 02")}));
    VellamarValue seven = NewVellamarValueInteger(7);
    // firstFlavor reads a whole message, so 52 zero bytes take the header's place in front of the
    // lone parcel.
    EXPECT_EQ(ScriptedChannel::firstFlavor(cat({Bytes(52, 0), w.rows.composeDataParcel(std::span(&seven, 1))})), 142);
}

TEST(ParcelWriters, StatementInfoItems) {
    WriterRig w;
    Bytes plain = w.rows.composeStatementInfoParcel({meta(TYPE_INTEGER, 4)});
    // An item opens with six bytes whose last two give the length of what follows: 00 10 is 16 for
    // the column, which holds the type and an eight-byte count of 4 among others. An item of
    // length 0 closes the list. 4 + 6 + 16 + 6 makes 32, the 00 20 in the parcel header.
    EXPECT_EQ(plain, cat({hex("00 A9 00 20"), hex("00 02 00 08 00 10 01 F1 00 00 00 00 00 00 00 04 00 00 00 00 00 00"),
                          hex("00 04 00 08 00 00")}));
    // A nonzero server type swaps item 2 for item 5, whose payload is 24 bytes (00 18). That
    // payload runs from offset 10 to 34, so 77, written 00 4D, is read from its last two bytes.
    Bytes structured = w.rows.composeStatementInfoParcel({meta(TYPE_INTEGER, 4, 0, 0, 77)});
    ASSERT_EQ(structured.size(), 4u + 30 + 6);
    EXPECT_EQ(Bytes(structured.begin() + 4, structured.begin() + 10), hex("00 05 00 08 00 18"));
    EXPECT_EQ(Bytes(structured.begin() + 32, structured.begin() + 34), hex("00 4D"));
}

TEST(BatchErrors, ExistingEntriesAreKept) {
    WriterRig w;
    // Statement 4 already has an outcome. The call covers 3 to 5, both ends included, and enters
    // 529 for the two without one, so the map ends with three entries and 1234 survives. The
    // returned error itself has code 528.
    w.rows.m_batchStatementErrorMap[4] = {1234, "kept"};
    auto err = w.rows.generateBatchErrors(&w.rows.con(), false, 3, 5, std::nullopt);
    ASSERT_TRUE(err);
    EXPECT_EQ(getErrorCode(*err), 528);
    EXPECT_EQ(w.rows.m_batchStatementErrorMap.size(), 3u);
    EXPECT_EQ(w.rows.m_batchStatementErrorMap[4].m_uErrorCode, 1234);
    EXPECT_EQ(w.rows.m_batchStatementErrorMap[3].m_uErrorCode, 529);
    EXPECT_EQ(w.rows.m_batchStatementErrorMap[5].m_sErrorMsg,
              "An failure occurred while executing a batch request. The statement 5 was not executed.");
    // A bulk load that was only tried fails no request over its batch's rows.
    EXPECT_FALSE(w.rows.generateBatchErrors(&w.rows.con(), true, 6, 6, std::nullopt));
}

// The rows as a batch packs them.
PackedStore packedRows(const std::vector<std::vector<VellamarValue>>& values) {
    PackedStore store;
    // beginRow is called once, before the first row; after that endRow both closes a row and
    // leaves the store ready for the next one's values.
    store.beginRow();
    for (const auto& row : values) {
        for (const VellamarValue& v : row) store.append(v);
        store.endRow();
    }
    return store;
}

// A segment's Start message written straight from packed rows holds the bytes buildStartMessage
// makes of the same rows as values: the NULL bits past a row's first byte, the zeros of a NULL
// with and without a length prefix, and values of every length, from none to past 16 bytes.
TEST(PackedSegments, WriteTheBytesOfTheSameRowsAsValues) {
    constexpr size_t kRows = 24;
    std::vector<std::vector<VellamarValue>> values;
    for (size_t r = 0; r < kRows; ++r) {
        std::vector<VellamarValue> row;
        row.push_back(r % 5 == 0 ? newVellamarBoundNull(TYPE_INTEGER, 0, 0, 0, 4) : NewVellamarValueInteger(int32_t(r) - 7));
        row.push_back(NewVellamarValueBigint(int64_t(r) << 40));
        for (size_t i = 2; i < 10; ++i) {
            // Columns 8 and 9 fall in the second bitmap byte: row 9 has both NULL, giving 0xC0,
            // while row 2 has neither. Text lengths run from 0 (row 19, column 2) to 20, the byte
            // count in the metadata.
            const bool null = (i == 8 && r % 3 == 0) || (i == 9 && r % 4 == 1);
            row.push_back(null ? newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0)
                               : NewVellamarValueVarchar(std::string((r + i) % 21, char('a' + i))));
        }
        values.push_back(std::move(row));
    }
    const PackedStore store = packedRows(values);
    std::vector<bindMetadata> metadata{meta(TYPE_INTEGER, 4), meta(TYPE_BIGINT, 8)};
    for (size_t i = 2; i < 10; ++i) metadata.push_back(meta(TYPE_VARCHAR, 20));

    struct Case {
        bool multipart;
        size_t first, end;
    } cases[] = {{false, 0, kRows}, {true, 0, kRows}, {false, 5, 19}, {true, 23, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "multipart " << c.multipart << " rows " << c.first << " to " << c.end);
        WriterRig w;
        w.rows.m_bUseLOB = c.multipart;
        ASSERT_TRUE(PackedSegmentMessages::apply(w.rows));
        const Bytes want = w.rows.buildStartMessage(std::span(values).subspan(c.first, c.end - c.first), metadata);
        PackedSegmentMessages messages;
        auto got = messages.build(w.rows, store, c.first, c.end, metadata);
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ((*got)->size(), want.size());
        EXPECT_EQ(Bytes((*got)->begin() + kMessageHeaderSize, (*got)->end()), Bytes(want.begin() + kMessageHeaderSize, want.end()));
    }
}

// A column's length prefix is remembered from the row before: a value of another type in that
// column, or a row with more values than any before it, still takes its own prefix, and so do
// the rows of the next segment written by the same writer.
TEST(PackedSegments, ValuesWhoseTypeChangesInAColumnTakeTheirOwnPrefix) {
    // The kinds of value a column holds from row to row: without a prefix, with one, and NULLs of
    // either.
    const std::vector<std::function<VellamarValue(size_t)>> kinds = {
        [](size_t r) { return NewVellamarValueInteger(int32_t(r)); },
        [](size_t r) { return NewVellamarValueVarchar(std::string(r % 7, 'v')); },
        [](size_t) { return newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0); },
        [](size_t) { return newVellamarBoundNull(TYPE_INTEGER, 0, 0, 0, 4); },
        [](size_t r) { return NewVellamarValueSmallint(int16_t(r)); },
        [](size_t r) { return NewVellamarValueBigint(int64_t(r) << 33); },
    };
    constexpr size_t kRows = 30, kMostValues = 11;
    std::vector<std::vector<VellamarValue>> values;
    for (size_t r = 0; r < kRows; ++r) {
        // Rows of 1 to kMostValues values, the widest ones past rows narrower than they are.
        std::vector<VellamarValue> row;
        // Rows hold 1, 6, 11, 5, 10 values and so on. The kind index moves on by one with r, so a
        // column changes kind from row to row: column 0 holds an integer, a text, a NULL text and
        // a NULL integer in rows 0 to 3.
        for (size_t i = 0; i < 1 + (r * 5) % kMostValues; ++i) row.push_back(kinds[(r + i * i) % kinds.size()](r + i));
        values.push_back(std::move(row));
    }
    const PackedStore store = packedRows(values);
    std::vector<bindMetadata> metadata(kMostValues, meta(TYPE_VARCHAR, 20));

    struct Segment {
        size_t first, end;
    };
    const std::vector<std::vector<Segment>> cases = {{{0, kRows}}, {{0, 7}, {7, 8}, {8, kRows}}, {{12, 30}, {0, 12}}};
    for (const auto& segments : cases) {
        WriterRig w;
        ASSERT_TRUE(PackedSegmentMessages::apply(w.rows));
        // One writer serves the case's segments in turn, so in the third case what it remembers of
        // row 29 is still there when it starts on row 0.
        PackedSegmentMessages messages;
        for (const Segment& seg : segments) {
            SCOPED_TRACE(::testing::Message() << "rows " << seg.first << " to " << seg.end << " of " << segments.size() << " segments");
            const Bytes want = w.rows.buildStartMessage(std::span(values).subspan(seg.first, seg.end - seg.first), metadata);
            auto got = messages.build(w.rows, store, seg.first, seg.end, metadata);
            ASSERT_TRUE(got) << got.error().text();
            ASSERT_EQ((*got)->size(), want.size());
            EXPECT_EQ(Bytes((*got)->begin() + kMessageHeaderSize, (*got)->end()), Bytes(want.begin() + kMessageHeaderSize, want.end()));
        }
    }
}

}  // namespace
}  // namespace vellamar::driver::testing
