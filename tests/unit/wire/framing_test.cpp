#include <gtest/gtest.h>

#include "driver/core/wire.hpp"
#include "wire_fixtures.hpp"

namespace vellamar::driver {
namespace {

using namespace testing;

TEST(ParcelFraming, HeaderFormSwitchesPastBodyOf65531Bytes) {
    Bytes body65531(65531, 0xAB);
    auto shortForm = makeParcelEx(false, 10, {std::span<const uint8_t>(body65531)});
    ASSERT_EQ(shortForm.size(), 65535u);
    EXPECT_EQ(Bytes(shortForm.begin(), shortForm.begin() + 4), hex("00 0A FF FF"));

    Bytes body65532(65532, 0xAB);
    auto longForm = makeParcelEx(false, 10, {std::span<const uint8_t>(body65532)});
    ASSERT_EQ(longForm.size(), 65540u);
    EXPECT_EQ(Bytes(longForm.begin(), longForm.begin() + 8), hex("80 0A 00 00 00 01 00 04"));
    EXPECT_EQ(longForm[8], 0xAB);

    EXPECT_EQ(makeParcelEx(false, 17, {}), hex("00 11 00 04"));
    EXPECT_EQ(makeParcelEx(true, 128, {asBytes("ab")}), hex("80 80 00 00 00 00 00 0A 61 62"));
    // Inputs are concatenated in order.
    EXPECT_EQ(makeParcelEx(false, 3, {asBytes("ab"), asBytes(""), asBytes("c")}), hex("00 03 00 07 61 62 63"));
}

TEST(ParcelFraming, AppendedParcelsAreTheParcelsMadeAlone) {
    // Behind what the buffer holds already, on both sides of the header forms' boundary, with a
    // flavor whose top bit the short form drops.
    for (size_t size : {size_t{0}, size_t{4}, size_t{65531}, size_t{65532}, size_t{70000}})
        for (uint16_t flavor : {uint16_t{10}, uint16_t{0x8000 | 69}}) {
            SCOPED_TRACE(::testing::Message() << size << " bytes, flavor " << flavor);
            Bytes body(size);
            for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 7);
            Bytes want = hex("01 02 03");
            const Bytes parcel = makeParcelEx(false, flavor, {std::span<const uint8_t>(body)});
            want.insert(want.end(), parcel.begin(), parcel.end());
            Bytes got = hex("01 02 03");
            appendParcel(got, flavor, body);
            EXPECT_EQ(got, want);
        }
}

TEST(MessageFraming, HeaderFieldsAndSplitBodyLength) {
    std::vector<Bytes> parcels{Bytes(65536, 1)};
    auto m = makeMessage(1, 5, 0x01020304, 0x1122334455667788ull, 0xA0B0C0D0, 191, parcels);
    ASSERT_EQ(m.size(), 52u + 65536u);
    Bytes header(m.begin(), m.begin() + 52);
    Bytes want = hex(
        "03 01 05 00 01 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "01 02 03 04 11 22 33 44 55 66 77 88 A0 B0 C0 D0 00 BF"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(header, want);
    EXPECT_EQ(messageBodyLength(m), 65536u);

    // A body at the header-form boundary: 65531 bytes go with the short header in a 65535-byte
    // parcel, 65532 bytes with the long one.
    for (auto [bodySize, parcelSize] : {std::pair{65531u, 65535u}, std::pair{65532u, 65540u}}) {
        std::vector<Bytes> ps{makeParcelEx(false, 10, {std::span<const uint8_t>(Bytes(bodySize, 0))})};
        auto msg = makeMessage(1, 5, 0, 0, 1, 191, ps);
        EXPECT_EQ(messageBodyLength(msg), parcelSize);
        EXPECT_EQ(msg[52] & 0x80, bodySize > 65531 ? 0x80 : 0);
    }
}

TEST(ParcelWalk, ListsEveryParcelAsAViewToTheEnd) {
    Bytes body = cat({parcel(8, hex("01 02")), longParcel(205, hex("03")), parcel(12, {})});
    auto views = getParcelHeadersFromCurrent(body);
    ASSERT_TRUE(views) << views.error().text();
    ASSERT_EQ(views->size(), 3u);
    EXPECT_EQ((*views)[0].size(), body.size());
    EXPECT_EQ((*views)[1][1], 205);
    EXPECT_EQ((*views)[1][0], 0x80);
    EXPECT_EQ(Bytes((*views)[2].begin(), (*views)[2].end()), hex("00 0C 00 04"));

    // The quick header reader and the one that explains its refusals read every header alike.
    const struct {
        uint16_t flavor;
        size_t headerSize;
        uint32_t totalLength;
    } heads[] = {{8, 4, 6}, {0x8000 | 205, 8, 9}, {12, 4, 4}};
    for (size_t i = 0; i < views->size(); ++i) {
        auto peeked = peekParcelHeader((*views)[i]);
        auto read = readParcelHeader((*views)[i]);
        ASSERT_TRUE(peeked && read) << i;
        EXPECT_EQ(peeked->flavor, heads[i].flavor) << i;
        EXPECT_EQ(peeked->cookedFlavor, heads[i].flavor & 0x7FFF) << i;
        EXPECT_EQ(peeked->headerSize, heads[i].headerSize) << i;
        EXPECT_EQ(peeked->totalLength, heads[i].totalLength) << i;
        EXPECT_EQ(read->flavor, peeked->flavor) << i;
        EXPECT_EQ(read->headerSize, peeked->headerSize) << i;
        EXPECT_EQ(read->totalLength, peeked->totalLength) << i;
        EXPECT_EQ(parcelCookedFlavor((*views)[i]), heads[i].flavor & 0x7FFF) << i;
    }

    EXPECT_EQ(peekNextCookedParcelFlavor((*views)[0]), 205);
    EXPECT_EQ(peekNextCookedParcelFlavor((*views)[1]), 12);
    EXPECT_EQ(peekNextCookedParcelFlavor((*views)[2]), 0);

    // A block of rows: thousands of records of both header forms, then the end of the request.
    // Both walks list every parcel at its own offset, the last one included.
    Bytes block;
    std::vector<size_t> offsets;
    for (int i = 0; i < 5000; ++i) {
        offsets.push_back(block.size());
        Bytes record = i % 7 == 3 ? longParcel(10, Bytes(size_t(i % 13), 0x5A)) : parcel(10, Bytes(size_t(i % 29), 0xA5));
        block.insert(block.end(), record.begin(), record.end());
    }
    offsets.push_back(block.size());
    Bytes end = parcel(12, {});
    block.insert(block.end(), end.begin(), end.end());
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "response walk" : "plain walk");
        auto listed = strict ? getResponseParcels(block) : getParcelHeadersFromCurrent(block);
        ASSERT_TRUE(listed) << listed.error().text();
        ASSERT_EQ(listed->size(), offsets.size());
        for (size_t i = 0; i < offsets.size(); ++i) {
            ASSERT_EQ((*listed)[i].data(), block.data() + offsets[i]) << i;
            ASSERT_EQ((*listed)[i].size(), block.size() - offsets[i]) << i;
        }
    }

    // A single parcel that claims more than remains is listed; reading its body fails.
    Bytes overclaim = hex("00 08 00 20 01 02");
    auto one = getParcelHeadersFromCurrent(overclaim);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    auto body2 = parcelBody(one->front());
    ASSERT_FALSE(body2);
    EXPECT_NE(body2.error().text().find("runs past the end of the message"), std::string::npos) << body2.error().text();
}

TEST(ParcelWalk, MalformedHeadersFailInsteadOfLoopingOrOverReading) {
    struct Case {
        const char* name;
        Bytes body;
        const char* expect;
    };
    const Case cases[] = {
        {"empty body", {}, "holds no parcel"},
        {"length 0", hex("00 08 00 00 00 00"), "shorter than its 4-byte header"},
        {"length 1", hex("00 08 00 01 00 00"), "shorter than its 4-byte header"},
        {"length 3", hex("00 08 00 03 00 00"), "shorter than its 4-byte header"},
        {"long length 7", hex("80 08 00 00 00 00 00 07 00"), "shorter than its 8-byte header"},
        {"one byte", hex("00"), "cut short"},
        {"three bytes", hex("00 08 00"), "cut short"},
        {"long header cut", hex("80 08 00 00 00 00"), "cut short"},
        {"second header cut", cat({parcel(8, {}), hex("00 09")}), "Malformed parcel 2 at body offset 4"},
        {"second length 0", cat({parcel(8, {}), hex("00 09 00 00")}), "Malformed parcel 2"},
    };
    for (const auto& c : cases) {
        auto r = getParcelHeadersFromCurrent(c.body);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << c.name << ": " << r.error().text();
        // The readers of one parcel refuse the same bytes.
        if (!c.body.empty() && !std::string_view(c.name).starts_with("second")) {
            EXPECT_FALSE(parcelBody(c.body)) << c.name;
            EXPECT_FALSE(peekParcelHeader(c.body)) << c.name;
            EXPECT_EQ(parcelCookedFlavor(c.body), 0) << c.name;
        }
    }
    // The peek never reports a flavor it cannot read whole.
    EXPECT_EQ(peekNextCookedParcelFlavor(cat({parcel(8, {}), hex("00")})), 0);
    EXPECT_EQ(peekNextCookedParcelFlavor(hex("00 08 00 00 00 0A")), 0);
    EXPECT_EQ(peekNextCookedParcelFlavor(cat({parcel(8, {}), longParcel(10, {})})), 10);
}

// A response's parcels must follow one another to its last byte: a walk that ends early or runs
// over has lost its step (a piece of a record repeated or cut), and what it would read next is the
// middle of another parcel.
TEST(ParcelWalk, ResponseParcelsMustEndExactlyWithTheBody) {
    const Bytes record = parcel(10, hex("00 00 00 00 07"));
    struct Case {
        const char* name;
        Bytes body;
        const char* expect;  // empty: the walk is whole
    };
    const Case cases[] = {
        {"success, record, end statement, end request",
         cat({parcel(8, hex("01 02")), record, parcel(11, {}), parcel(12, {})}), ""},
        {"a long header among short ones", cat({longParcel(10, hex("00 01")), parcel(12, {})}), ""},
        {"records without an end, more to fetch", cat({record, record}), ""},
        {"last parcel claims more than remains", cat({record, hex("00 0A 00 20 01 02")}),
         "Protocol error: parcel 2 PCLRECORD 10 at body offset 9 claims 32 bytes but only 6 remain"},
        {"a record whose length counts a repeated piece (the row decoder refuses it)", cat({parcel(10, hex("00 00 00 00 07 00 00")), parcel(12, {})}), ""},
        {"bytes after the end request", cat({record, parcel(12, {}), hex("00 00 00 07")}),
         "Protocol error: 4 bytes follow the EndRequest parcel at body offset 9"},
        {"a second end request", cat({parcel(12, {}), parcel(12, {})}), "Protocol error: 4 bytes follow the EndRequest parcel at body offset 0"},
        {"a header cut short at the end", cat({record, hex("00 0C")}), "Malformed parcel 2 at body offset 9"},
    };
    // Without a kept list, with one that has room for every parcel, and with one that has room
    // for fewer: the outcome is the same.
    for (const size_t keptRoom : {size_t{0}, size_t{8}, size_t{1}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", kept room " << keptRoom);
            std::vector<std::span<const uint8_t>> room;
            room.reserve(keptRoom);
            auto r = getResponseParcels(c.body, std::move(room));
            if (std::string_view(c.expect).empty()) {
                ASSERT_TRUE(r) << r.error().text();
                // The same views the plain walk lists.
                auto plain = getParcelHeadersFromCurrent(c.body);
                ASSERT_TRUE(plain);
                ASSERT_EQ(r->size(), plain->size());
                for (size_t i = 0; i < r->size(); ++i) {
                    EXPECT_EQ((*r)[i].data(), (*plain)[i].data());
                    EXPECT_EQ((*r)[i].size(), (*plain)[i].size());
                }
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << r.error().text();
        }
    }
    // The record's piece repeated behind it without its length counting it: the walk lands two
    // bytes before the EndRequest parcel and reads row data as a header.
    Bytes shifted = cat({record, hex("00 07"), parcel(12, {})});
    auto r = getResponseParcels(shifted);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("Protocol error"), std::string::npos) << r.error().text();
}

// A connection keeps one list for the parcels of its replies: whatever the list last held (the
// views of an earlier reply, longer or shorter) is gone from the list of the next one, and a reply
// that fails the walk fails as it would without the list.
TEST(ParcelWalk, AKeptListHoldsOnlyTheNewReplysParcels) {
    const Bytes earlier = cat({parcel(8, {}), parcel(10, hex("01")), parcel(10, hex("02")), parcel(11, {}), parcel(12, {})});
    const Bytes next = cat({parcel(10, hex("03 04")), parcel(12, {})});
    auto kept = getResponseParcels(earlier);
    ASSERT_TRUE(kept);
    auto listed = getResponseParcels(next, std::move(*kept));
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].data(), next.data());
    EXPECT_EQ((*listed)[0].size(), next.size());
    EXPECT_EQ((*listed)[1].data(), next.data() + 6);

    auto failed = getResponseParcels(cat({parcel(10, hex("03")), hex("00 0C")}), std::move(*listed));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("Malformed parcel 2 at body offset 5"), std::string::npos) << failed.error().text();
}

TEST(NameTables, LookupRule) {
    EXPECT_EQ(FLAVOR.size(), 216u);
    size_t named = 0;
    for (auto n : FLAVOR) named += !n.empty();
    EXPECT_EQ(named, 197u);
    struct Case {
        uint16_t flavor;
        std::string_view name;
    };
    for (auto c : {Case{91, "unknown"}, Case{123, "unknown"}, Case{181, "unknown"}, Case{216, "unknown"},
                   Case{0, "unknown"}, Case{0x8000 + 8, "PCLSUCCESS"}, Case{147, "PCLMUTIPARTRUNSTARTUP"},
                   Case{176, "PCLELICTDATABYNAME"}, Case{1, "PCLREQUEST"}, Case{215, "PCLINLINELOBRESPONSE"},
                   Case{66, "PCLHUTIDxRsp"}})
        EXPECT_EQ(flavorName(c.flavor), c.name) << c.flavor;
    EXPECT_EQ(lookupName(MESSAGE_KIND, 16), "unknown");
    EXPECT_EQ(lookupName(MESSAGE_KIND, 0), "unknown");
    EXPECT_EQ(lookupName(MESSAGE_KIND, 15), "MessageReceived");
    EXPECT_EQ(lookupName(CONTENT_TYPE, 8), "ParamValue");
    EXPECT_EQ(lookupName(LAYOUT_TYPE, 5), "StructContent");
    EXPECT_EQ(lookupName(LAYOUT_TYPE, 6), "unknown");
}

TEST(MessageTitle, KindAndClassNames) {
    Bytes m(52, 0);
    m[1] = 0x82;
    m[2] = 5;
    EXPECT_EQ(MessageTitle(m), "Start Response");
    m[2] = 16;
    EXPECT_EQ(MessageTitle(m), "unknown Response");
    m[1] = 1;
    m[2] = 3;
    EXPECT_EQ(MessageTitle(m), "Connect Request");
    EXPECT_EQ(MessageTitle(Bytes(51, 1)), "");
}

TEST(Credentials, PositionalQuotedFields) {
    struct Case {
        bool generated;
        std::string_view user, password, account, want;
    };
    const Case cases[] = {
        {false, "u", "p", "", R"("u","p")"},
        {false, "u", "p", "a", R"("u","p",'a')"},
        {false, "u", "", "a", R"("u",,'a')"},
        {true, "u", "p", "a", R"(,,'a')"},
        {true, "u", "p", "", ""},
        {false, "", "", "", ""},
        {false, R"(a"b)", "p\"", "", R"("a""b","p""")"},
        {false, "u", "", R"(o'k"x)", R"("u",,'o''k"x')"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(composeCredString(c.generated, c.user, c.password, c.account), c.want) << c.want;
}

TEST(DataTypes, TableRowsThatDifferFromTheirNeighbours) {
    struct Case {
        uint16_t code;
        int prefix;
        bool variable, precScale, bindable;
        std::string_view name;
    };
    const Case cases[] = {
        {400, 8, true, false, false, "BLOB"},  {404, 0, false, false, true, "BLOB"},
        {412, 0, true, false, false, "BLOB"},  {420, 0, false, false, true, "CLOB"},
        {428, 0, true, false, false, "CLOB"},  {448, 2, true, false, true, "VARCHAR"},
        {484, 0, false, true, true, "DECIMAL"}, {604, 1, true, true, true, "NUMBER"},
        {844, 2, false, true, true, "PERIOD(TIMESTAMP)"}, {848, 2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"},
        {856, 0, true, false, true, "XML"},    {888, 0, false, false, true, "JSON"},
        {401, 0, false, false, false, "unknown"}, {0, 0, false, false, false, "unknown"},
    };
    for (const auto& c : cases) {
        auto t = dataTypeInfo(c.code);
        EXPECT_EQ(t.prefixByteCount, c.prefix) << c.code;
        EXPECT_EQ(t.variableLength, c.variable) << c.code;
        EXPECT_EQ(t.hasPrecisionScale, c.precScale) << c.code;
        EXPECT_EQ(t.bindable, c.bindable) << c.code;
        EXPECT_EQ(t.typeName, c.name) << c.code;
    }
}

TEST(MessagesResultSet, ExactlyTheDataDefinitionActivities) {
    int count = 0;
    for (int t = 0; t < 65536; ++t) count += messagesResultSet(static_cast<uint16_t>(t));
    EXPECT_EQ(count, 92);
    for (uint16_t t : {6, 19, 23, 46, 97, 130, 151, 194, 216, 221, 244}) EXPECT_TRUE(messagesResultSet(t)) << t;
    for (uint16_t t : {0, 5, 20, 25, 102, 105, 152, 222, 245}) EXPECT_FALSE(messagesResultSet(t)) << t;
}

}  // namespace
}  // namespace vellamar::driver
