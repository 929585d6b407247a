// The emulator's reading of parameter descriptions and data parcels, from bytes written here.
#include <gtest/gtest.h>

#include "testing/gateway/data_parcel.hpp"
#include "unit/gwsql/gw_fixtures.hpp"

namespace vellamar::gwtest {
namespace {

using gateway::decodeDataParcel;
using gateway::parseDataInfo;
using gateway::parseStatementInfo;

TEST(GatewayDataParcel, DescriptionsInTheirThreeForms) {
    // DataInfo: one nullable INTEGER of 4 bytes.
    auto plain = parseDataInfo("0001 01f1 0004"_hex, false);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 1u);
    EXPECT_EQ((*plain)[0].type, 497);
    EXPECT_EQ((*plain)[0].byteCount, 4u);
    // DataInfoX: DECIMAL(18,2) carries precision and scale in 4 bytes each, a VARCHAR 8 bytes.
    auto extended = parseDataInfo("00000002 01e5 00000012 00000002 01c1 0000000000007d00"_hex, true);
    ASSERT_TRUE(extended);
    EXPECT_EQ((*extended)[0].precision, 18);
    EXPECT_EQ((*extended)[0].scale, 2);
    EXPECT_EQ((*extended)[1].byteCount, 32000u);
    // StatementInfo: a 22-byte item, then a 30-byte item with a server data type, then the end.
    auto sip = parseStatementInfo(
        "0002 0008 0010 01f1 0000000000000004 0000 0000 0000"
        "0005 0008 0018 01a5 0000000000000004 0000 0000 0000 0000 0000 0000 0205"
        "0004 0008 0000"_hex);
    ASSERT_TRUE(sip) << sip.error();
    ASSERT_EQ(sip->size(), 2u);
    EXPECT_EQ((*sip)[1].base(), 420);
    EXPECT_EQ((*sip)[1].serverType, 517);
}

TEST(GatewayDataParcel, ValuesByTheirTypes) {
    std::vector<gateway::ParamDesc> one{{497, 4}};
    auto seven = decodeDataParcel("00 00000007"_hex, one);
    ASSERT_TRUE(seven);
    EXPECT_FALSE((*seven)[0].null);
    EXPECT_EQ((*seven)[0].bytes, "00000007"_hex);
    auto null = decodeDataParcel("80 00000000"_hex, one);
    ASSERT_TRUE(null);
    EXPECT_TRUE((*null)[0].null);

    // Nine values: the ninth one's NULL bit is the top bit of the second byte; a NULL VARCHAR
    // keeps only its zero length.
    std::vector<gateway::ParamDesc> nine(8, {757, 1});
    nine.push_back({449, 10});
    auto row = decodeDataParcel(cat({"00 80"_hex, Bytes(8, 1), "0000"_hex}), nine);
    ASSERT_TRUE(row) << row.error();
    EXPECT_TRUE((*row)[8].null);
    EXPECT_FALSE((*row)[7].null);

    // DECIMAL from DataInfo: its width follows from the precision.
    std::vector<gateway::ParamDesc> dec{{485, 0, 12, 2}};
    auto amount = decodeDataParcel("00 00000000000004d2"_hex, dec);
    ASSERT_TRUE(amount);
    EXPECT_EQ((*amount)[0].scale, 2);
    EXPECT_EQ((*amount)[0].bytes.size(), 8u);

    // A NUMBER's one-byte length; an inline CLOB's eight; a deferred CLOB is its 4-byte token.
    std::vector<gateway::ParamDesc> mixed{{605, 19}, {417, 100}, {421, 2097088000}};
    auto m = decodeDataParcel("00 03fffe0c 0000000000000002 6869 00000001"_hex, mixed);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ((*m)[0].bytes, "fffe0c"_hex);
    EXPECT_EQ((*m)[1].bytes, text("hi"));
    EXPECT_EQ((*m)[2].bytes, "00000001"_hex);
}

TEST(GatewayDataParcel, MalformedInputIsRefused) {
    struct Case {
        const char* what;
        Bytes body;
        std::vector<gateway::ParamDesc> params;
    } cases[] = {
        {"no null indicators", {}, {{497, 4}}},
        {"value cut short", "00 000007"_hex, {{497, 4}}},
        {"length past the end", "00 0005 6869"_hex, {{449, 10}}},
        {"eight-byte length past the end", "00 ffffffffffffffff"_hex, {{417, 10}}},
        {"bytes after the last value", "00 00000007 00"_hex, {{497, 4}}},
        {"NULL with a length", "80 0002 6869"_hex, {{449, 10}}},
        {"a type the database cannot take", "00 00"_hex, {{469, 2}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(decodeDataParcel(c.body, c.params)) << c.what;
    EXPECT_FALSE(parseDataInfo("0002 01f1 0004"_hex, false)) << "a count larger than the fields";
    EXPECT_FALSE(parseDataInfo("ffff"_hex, false)) << "a count without fields";
    EXPECT_FALSE(parseDataInfo("0001 01f1 0004 00"_hex, false)) << "bytes after the fields";
    EXPECT_FALSE(parseStatementInfo("0002 0008 0010 01f1"_hex)) << "item cut short";
    EXPECT_FALSE(parseStatementInfo("0002 0008 0010 01f1 0000000000000004 0000 0000 0000"_hex)) << "no end item";
    EXPECT_FALSE(parseStatementInfo("0001 0002 0000 0004 0008 0000"_hex)) << "not a parameter value";
}

}  // namespace
}  // namespace vellamar::gwtest
