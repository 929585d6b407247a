// The Connect parcel of a bulk job's sessions: the overrides that set each session apart go
// through the parameter parser and come out as partition, logon sequence number and connect
// function.
#include <gtest/gtest.h>

#include <string>

#include "driver/bulk/utility_sessions.hpp"
#include "driver/session/conparams.hpp"
#include "driver/session/logon_steps.hpp"
#include "driver/core/wire.hpp"
#include "unit/wire/wire_fixtures.hpp"

namespace vellamar::driver {
namespace {

using namespace testing;

// The parameters of one session of a job: the application's, then the role's overrides.
ConParams sessionParams(UtilitySessionRole role, uint32_t lsn) {
    std::string json = R"({"host":"127.0.0.1","user":"guest")";
    for (const auto& [key, value] : rushFillSessionOverrides(role, lsn)) json += ",\"" + key + "\":\"" + value + "\"";
    json += "}";
    auto p = ParseConParams(json);
    EXPECT_TRUE(p) << json << ": " << (p ? "" : p.error().text());
    return p ? *p : ConParams{};
}

Bytes connectBody(const ConParams& p) {
    auto con = newConnection(p);
    Bytes whole = connectParcel(*con);
    // The short header: flavor 88, total length 28.
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 4), cat({be16(flavor::PCLCONNECT), be16(28)}));
    return Bytes(whole.begin() + 4, whole.end());
}

TEST(UtilityConnect, EachRoleSaysWhoItIs) {
    struct Case {
        UtilitySessionRole role;
        uint32_t lsn;
        Bytes body;
    } cases[] = {
        // The control session asks for a new logon sequence number and keeps the default partition.
        {UtilitySessionRole::Control, 0, cat({text("QVS/SQL         "), be32(0), be16(1), be16(0)})},
        {UtilitySessionRole::Sql, 77, cat({text("QVS/SQL         "), be32(77), be16(2), be16(0)})},
        {UtilitySessionRole::RushFill, 4000000000u, cat({text("rushfill        "), be32(4000000000u), be16(2), be16(0)})},
    };
    for (const Case& c : cases) EXPECT_EQ(connectBody(sessionParams(c.role, c.lsn)), c.body) << int(c.role);
}

TEST(UtilityConnect, PartitionCutOnAWholeCharacter) {
    ConParams p = sessionParams(UtilitySessionRole::RushFill, 9);
    // 15 ASCII bytes and a two-byte character: the character does not fit and is left out whole.
    p.M_sPartition = "abcdefghijklmno\xC3\xA9";
    EXPECT_EQ(connectBody(p), cat({text("abcdefghijklmno "), be32(9), be16(2), be16(0)}));
    p.M_sPartition = "rushfill-partition-too-long";
    EXPECT_EQ(connectBody(p), cat({text("rushfill-partiti"), be32(9), be16(2), be16(0)}));
}

TEST(UtilityConnect, ControlSessionTakesItsNumberFromTheReply) {
    auto con = newConnection(sessionParams(UtilitySessionRole::Control, 0));
    EXPECT_TRUE(con->processLSNParcel(parcel(flavor::PCLLSN, be32(123456))));
    EXPECT_EQ(con->m_uLogonSequenceNumber, 123456u);
    // A short parcel is refused, never read past.
    EXPECT_FALSE(con->processLSNParcel(parcel(flavor::PCLLSN, Bytes{0, 1})));
}

}  // namespace
}  // namespace vellamar::driver
