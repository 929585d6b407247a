/*
 * Checks how a config response body is decoded into a config, and how that config is written out
 * as JSON. Every body starts from one hand-built fixed part; parse appends extension areas to it
 * and hands the bytes to parseConfigResponseBody. The tests then vary the areas, cut the fixed
 * part short or falsify a count, and look at the decoded fields or at the error. Fields are found
 * by position, so a change to the fixed part also moves the offsets that the count test
 * overwrites.
 */
#include <gtest/gtest.h>

#include "driver/session/config_response.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"
#include "wire_fixtures.hpp"

namespace vellamar::driver {
namespace {

using namespace testing;

// The result is 60 bytes with one vproc entry, two AMP numbers and one charset. Each list follows
// a 16-bit count that has to agree with it, and the charset name is padded to its fixed 30 bytes.
// The final 01 comes back as m_uExtensionAreaFollows.
Bytes fixedPart() {
    Bytes name = text("UTF8");
    name.resize(30, ' ');
    return cat({be32(1), be32(2), be16(3), be16(1), hex("00 05 01 00"), be16(2), be16(10), be16(11), hex("7F 00"),
                be16(1), hex("BF 00"), name, text("N"), hex("01")});
}
// The length covers the data alone, not the four bytes of id and length: area(9, hex("05")) gives
// 00 09 00 01 05.
Bytes area(uint16_t id, const Bytes& data) { return cat({be16(id), be16(uint16_t(data.size())), data}); }

// Nothing is checked here, so one element may hold several areas or a few loose bytes, which the
// cases below rely on.
Result<config> parse(std::initializer_list<Bytes> areas) {
    Bytes body = fixedPart();
    for (const auto& a : areas) body = cat({body, a});
    return parseConfigResponseBody(body);
}

TEST(ConfigResponse, FixedPartAndAreasByTheirTables) {
    Bytes area7 = cat({text("Y"), hex("00"), be16(4), be32(65000), be32(1000), be64(1ull << 40)});
    // The values count up from 1 to 30, so a field read one place off shows its neighbour's
    // number. The first must come out as 1 and the last as 30.
    for (uint32_t i = 1; i <= 30; ++i) area7 = cat({area7, be32(i)});
    Bytes pde = text("  PDE 1"), dbv = text("17.20.03.09");
    // Area 13 is two texts of fixed width, 30 and 32 bytes, so the version is found only if the
    // first is padded in full. The blanks in front of PDE 1 show that both ends are trimmed.
    pde.resize(30, ' ');
    dbv.resize(32, ' ');
    // The three zero bytes at the end are too few for an area's four-byte header, and the parse
    // must succeed all the same.
    auto c = parse({area(1, hex("41")), area(6, hex("01 E9")), area(7, area7), area(9, hex("01")),
                    area(11, cat({hex("01 00 01 00 00 00"), hex("00 01 00 00 00 00 00 00 00 02")})), area(12, hex("01 00 01")),
                    area(13, cat({pde, dbv})), area(14, hex("01 02 03 04")), hex("00 00 00")});
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->M_uFirstSessionNumber, 1u);
    EXPECT_EQ(c->M_uFirstRequestNumber, 2u);
    EXPECT_EQ(c->M_uMaxSessionCount, 3);
    EXPECT_EQ(c->M_aVProcs, (std::vector<vproc>{{5, 1}}));
    EXPECT_EQ(c->M_auAMPNumbers, (std::vector<uint16_t>{10, 11}));
    EXPECT_EQ(c->M_uDefaultCharsetCode, 0x7F);
    ASSERT_EQ(c->M_aCharsets.size(), 1u);
    EXPECT_EQ(c->M_aCharsets[0].M_sCharsetName, "UTF8");
    EXPECT_EQ(c->M_aCharsets[0].M_uCharsetCode, 0xBF);
    EXPECT_EQ(c->M_sInDoubtSessionsExist, "N");
    EXPECT_EQ(c->m_uExtensionAreaFollows, 1);
    EXPECT_EQ(c->M_sDefaultTransactionSemantics, "A");
    EXPECT_EQ(c->M_sDefaultDateForm, "\xC3\xA9");  // 0xE9 as its two-byte character
    EXPECT_EQ(c->M_sDefaultRowSize, "Y");
    EXPECT_EQ(c->M_uMaxMultiTSRSegmentCount, 4);
    EXPECT_EQ(c->M_uMaxLOBSizeInBytes, 1ull << 40);
    EXPECT_EQ(c->M_uMaxRequestSizeInBytes, 1u);
    EXPECT_EQ(c->M_uMaxRecordCountInIteratedRequest, 30u);
    EXPECT_EQ(c->M_uSSOSupported, 1);
    EXPECT_EQ(c->M_uMultipartParcelAndLOBSupport, 1);
    EXPECT_EQ(c->M_u1MBExtendedResponseSupport, 1);
    EXPECT_EQ(c->M_uSIPResponseSupport, 1);
    EXPECT_EQ(c->M_uClientAttributesParcelSupport, 2);
    EXPECT_EQ(c->M_uCheckWorkloadSupport, 1);
    EXPECT_EQ(c->M_uTidalXProtocolSupport, 0);
    EXPECT_EQ(c->M_sPDEVersion, "PDE 1");
    EXPECT_EQ(c->M_sDatabaseVersion, "17.20.03.09");
    // The first three parts, 17, 20 and 03, make 172003; the fourth, 09, does not enter into it.
    EXPECT_EQ(c->M_uDatabaseVersionNumber, 172003u);
    EXPECT_EQ(c->M_uExtendedObjectNamesInParcels, 4);
}

TEST(ConfigResponse, OptionalFieldsSkipByWidthAndMandatoryFieldsMustBeThere) {
    // These 8 bytes end with the segment size, the last field area 7 cannot do without. Whatever a
    // case appends is optional.
    Bytes head7 = cat({text("Y"), hex("00"), be16(4), be32(65000)});
    struct Case {
        const char* name;
        Bytes area;
        bool ok;
        // Left empty for the bodies that must be refused, since they yield no config to look at.
        std::function<void(const config&)> check;
    };
    const Case cases[] = {
        {"area 7 ends after segment size", area(7, head7), true,
         [](const config& c) {
             // Optional fields the area does not reach stay at zero and cause no error.
             EXPECT_EQ(c.M_uMaxRowSizeInBytes, 0u);
             EXPECT_EQ(c.M_uMaxRequestSizeInBytes, 0u);
         }},
        {"area 7 with 4 bytes after row size", area(7, cat({head7, be32(9), be32(1234)})), true,
         [](const config& c) {
             // After the row size of 9 only 4 bytes remain. The LOB size needs 8, so it is skipped
             // without consuming them, and the next 4-byte field takes them as 1234.
             EXPECT_EQ(c.M_uMaxRowSizeInBytes, 9u);
             EXPECT_EQ(c.M_uMaxLOBSizeInBytes, 0u);
             EXPECT_EQ(c.M_uMaxRequestSizeInBytes, 1234u);
         }},
        {"area 7 missing segment size", area(7, cat({text("Y"), hex("00"), be16(4), hex("00 00")})), false, {}},
        {"area 10 with 12 bytes", area(10, Bytes(12, 1)), true,
         [](const config& c) {
             // Twelve bytes are the least area 10 may have, as the 11-byte case shows; a field
             // behind them stays 0.
             EXPECT_EQ(c.M_uQueryBandProxyUserSupport, 1);
             EXPECT_EQ(c.M_uUserDefinedIndexSupport, 0);
         }},
        {"area 10 with 11 bytes", area(10, Bytes(11, 1)), false, {}},
        {"area 10 full", area(10, cat({Bytes(18, 1), hex("09"), Bytes(7, 2)})), true,
         [](const config& c) {
             // A single 9 lies between 18 ones and 7 twos, so a read that slips across that border
             // shows up in these values.
             EXPECT_EQ(c.M_uTemporalEnabledLevel, 1);
             EXPECT_EQ(c.M_uPartitionLevelLockingSupport, 2);
             EXPECT_EQ(c.M_uCSVDatasetDataTypeSupport, 2);
         }},
        {"area 1 empty", area(1, {}), false, {}},
        {"area 13 short", area(13, Bytes(61, ' ')), false, {}},
        {"area 14 with 3 bytes", area(14, hex("01 01 01")), false, {}},
        {"unknown areas skipped whole", cat({area(2, hex("FF FF")), area(8, {}), area(20, hex("01")), area(9, hex("05"))}),
         true, [](const config& c) { EXPECT_EQ(c.M_uSSOSupported, 5); }},
        {"area running past the body", cat({be16(9), be16(5), hex("01")}), false, {}},
        {"three trailing bytes ignored", cat({area(9, hex("05")), hex("00 09 00")}), true,
         [](const config& c) { EXPECT_EQ(c.M_uSSOSupported, 5); }},
        {"repeated area: later values win, others kept",
         cat({area(12, hex("01 01 01")), area(12, hex("02"))}), true,
         [](const config& c) {
             // The second area 12 holds one byte, which replaces the first field with 2. The field
             // checked next is not reached by it and keeps the 1 from the first area.
             EXPECT_EQ(c.M_uLoadIdentityColumnSupport, 2);
             EXPECT_EQ(c.M_uCheckWorkloadSupport, 1);
         }},
        {"empty version text", area(13, Bytes(62, ' ')), true,
         [](const config& c) { EXPECT_EQ(c.M_uDatabaseVersionNumber, 0u); }},
    };
    for (const auto& c : cases) {
        auto r = parse({c.area});
        EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().text());
        // Calling an empty std::function throws, so the check is tested before it is run.
        if (r && c.check) c.check(*r);
    }
}

TEST(ConfigResponse, CountsAndFixedFieldsLargerThanTheBodyFail) {
    Bytes full = fixedPart();
    // The loop stops one byte before the full size, so even a body that lacks just its last byte
    // has to fail.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        auto r = parseConfigResponseBody(std::span<const uint8_t>(full).first(cut));
        EXPECT_FALSE(r) << cut;
    }
    // A vproc count of 65535 over a body with one entry.
    Bytes huge = full;
    // The count sits at offset 10, behind two 4-byte numbers and the 2-byte session maximum.
    huge[10] = 0xFF;
    huge[11] = 0xFF;
    auto r = parseConfigResponseBody(huge);
    ASSERT_FALSE(r);
    // The error must name the list whose entries ran out, not merely report a failure.
    EXPECT_NE(r.error().text().find("M_aVProcs"), std::string::npos) << r.error().text();
}

TEST(ConfigResponse, JsonForm) {
    config c;
    // Empty lists are written as null, not as [], while their counts appear as 0.
    EXPECT_TRUE(configToJson(c).starts_with(
        R"({"FirstSessionNumber":0,"FirstRequestNumber":0,"MaxSessionCount":0,"IFPCount":0,"VProcs":null,"AMPCount":0,"AMPNumbers":null,)"))
        << configToJson(c);
    // Area 11 is given only 3 bytes, so its later fields show up in the JSON as 0.
    auto parsed = parse({area(1, hex("41")), area(11, Bytes(3, 1))});
    ASSERT_TRUE(parsed);
    std::string j = configToJson(*parsed);
    EXPECT_NE(j.find(R"("VProcs":[{"Number":5,"State":1}],"AMPCount":2,"AMPNumbers":[10,11],"DefaultCharsetCode":127,)"
                     R"("CharsetCount":1,"Charsets":[{"Name":"UTF8","Code":191}],"InDoubtSessionsExist":"N","DefaultTransactionSemantics":"A",)"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find(R"("1MBExtendedResponseSupport":1,)"), std::string::npos);
    EXPECT_NE(j.find(R"("VXWMFailFastSupport":0,)"), std::string::npos);
    EXPECT_TRUE(j.ends_with(R"("ExtendedObjectNamesInParcels":0})")) << j;
    // This field is decoded but kept out of the JSON, which is the one subtracted in the member
    // count below.
    EXPECT_EQ(j.find("ExtensionAreaFollows"), std::string::npos);
    EXPECT_EQ(j.find("InternationalHash"), std::string::npos);
    EXPECT_EQ(j.find(' '), std::string::npos);
    size_t members = 0;
    // Counting colons equals counting members only while no text value contains a colon, which
    // holds for the values used here.
    for (char ch : j) members += ch == ':';
    EXPECT_EQ(members, 120u + 2 + 2);  // 121 fields less one, plus the members of one vproc and one charset
}

}  // namespace
}  // namespace vellamar::driver
