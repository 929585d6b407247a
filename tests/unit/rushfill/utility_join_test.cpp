// A bulk job's sessions against the emulator: the control session logs on and is given a logon
// sequence number, the SQL and RushFill sessions carry it and join it, and a number that names no
// live control session is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/bulk/utility_sessions.hpp"
#include "driver/session/conparams.hpp"
#include "driver/requests/driver_registration.hpp"
#include "driver/requests/logon.hpp"
#include "support/logon_emulator.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
namespace gw = vellamar::gateway;

struct Emulator : testing::LogonEmulator {
    // Logs on one session of a job with the role's overrides over the application's parameters.
    NewConnection open(UtilitySessionRole role, uint32_t lsn) const {
        nlohmann::json j = guestParams();
        for (const auto& [key, value] : rushFillSessionOverrides(role, lsn)) j[key] = value;
        auto params = ParseConParams(j.dump());
        EXPECT_TRUE(params) << (params ? "" : params.error().text());
        if (!params) return {};
        return newVellamarConnection(*params);
    }
};

// Logs off and closes.
void closeSession(NewConnection& c) {
    if (!c.con) return;
    ConnectionRoles conn(std::move(c.con));
    auto closed = conn.close();
    EXPECT_TRUE(closed) << (closed ? "" : closed.error().text());
}

TEST(UtilitySessionJoin, SessionsJoinTheirControlSession) {
    Emulator e;
    auto control = e.open(UtilitySessionRole::Control, 0);
    ASSERT_TRUE(control.con) << control.err->text();
    ASSERT_FALSE(control.err) << control.err->text();
    const uint32_t lsn = control.con->m_uLogonSequenceNumber;
    ASSERT_NE(lsn, 0u);

    auto sql = e.open(UtilitySessionRole::Sql, lsn);
    auto first = e.open(UtilitySessionRole::RushFill, lsn);
    auto second = e.open(UtilitySessionRole::RushFill, lsn);
    for (auto* c : {&sql, &first, &second}) {
        ASSERT_TRUE(c->con && !c->err) << (c->err ? c->err->text() : "");
        EXPECT_EQ(c->con->m_uLogonSequenceNumber, lsn);
    }

    auto joined = e.record->utilitySessions().control(lsn);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->connection, 1);
    EXPECT_EQ(joined->sessionNumber, control.con->m_uSessionNumber);
    ASSERT_EQ(joined->members.size(), 3u);
    EXPECT_EQ(joined->members[0].partition, "QVS/SQL");
    EXPECT_EQ(joined->members[0].sessionNumber, sql.con->m_uSessionNumber);
    EXPECT_EQ(joined->members[1].partition, "rushfill");
    EXPECT_EQ(joined->members[2].partition, "rushfill");
    EXPECT_EQ(joined->members[2].connection, 4);

    // The Connect parcels as the gateway read them.
    auto connects = e.record->events(3);
    ASSERT_EQ(connects.size(), 4u);
    EXPECT_EQ(connects[0].connect.connectFunction, 1);
    EXPECT_EQ(connects[0].connect.logonSequenceNumber, 0u);
    EXPECT_EQ(connects[3].connect.connectFunction, 2);
    EXPECT_EQ(connects[3].connect.logonSequenceNumber, lsn);

    // A member that logs off is noted as ended; the control session stays.
    closeSession(second);
    joined = e.record->utilitySessions().control(lsn);
    EXPECT_TRUE(joined->members[2].ended);
    EXPECT_FALSE(joined->members[1].ended);
    EXPECT_FALSE(joined->ended);

    for (auto* c : {&sql, &first, &control}) closeSession(*c);
    EXPECT_TRUE(e.gateway->waitAllClosed(4, 5s));
}

TEST(UtilitySessionJoin, UnknownOrEndedNumberIsRefused) {
    Emulator e;
    auto stranger = e.open(UtilitySessionRole::RushFill, 4242);
    EXPECT_FALSE(stranger.con);
    ASSERT_TRUE(stranger.err);
    EXPECT_NE(stranger.err->text().find("[Error 8020] The logon sequence number 4242 names no control session."),
              std::string::npos)
        << stranger.err->text();

    auto control = e.open(UtilitySessionRole::Control, 0);
    ASSERT_TRUE(control.con && !control.err);
    const uint32_t lsn = control.con->m_uLogonSequenceNumber;
    // A second control session gets a number of its own.
    auto other = e.open(UtilitySessionRole::Control, 0);
    ASSERT_TRUE(other.con && !other.err);
    EXPECT_NE(other.con->m_uLogonSequenceNumber, lsn);

    closeSession(control);
    auto late = e.open(UtilitySessionRole::Sql, lsn);
    EXPECT_FALSE(late.con);
    ASSERT_TRUE(late.err);
    EXPECT_NE(late.err->text().find("names no control session"), std::string::npos) << late.err->text();
    EXPECT_TRUE(e.record->utilitySessions().control(lsn)->ended);
    EXPECT_TRUE(e.record->utilitySessions().control(lsn)->members.empty());

    closeSession(other);
    EXPECT_TRUE(e.gateway->waitAllClosed(4, 5s));
}

TEST(UtilitySessionJoin, ControlSessionEndsWithItsConnection) {
    // No Logoff: the connection simply goes, and with it the control session.
    Emulator e;
    uint32_t lsn = 0;
    {
        auto control = e.open(UtilitySessionRole::Control, 0);
        ASSERT_TRUE(control.con && !control.err);
        lsn = control.con->m_uLogonSequenceNumber;
        std::optional<Error> ignored;
        control.con->channel().alwaysCloseSocket(&ignored);
    }
    ASSERT_TRUE(e.gateway->waitAllClosed(1, 5s));
    EXPECT_TRUE(e.record->utilitySessions().control(lsn)->ended);
    auto late = e.open(UtilitySessionRole::RushFill, lsn);
    EXPECT_FALSE(late.con);
    EXPECT_TRUE(late.err);
}

// A test's refused session is the first past the partition's last place, however many sessions
// of the job log on side by side: the places are counted and taken under one lock.
TEST(UtilitySessionJoin, SessionsJoiningSideBySideTakeNoMoreThanThePartitionsPlaces) {
    for (int round = 0; round < 50; ++round) {
        gw::UtilitySessions registry;
        uint32_t lsn = 0;
        auto control = registry.openControl(1, 1, lsn);
        std::atomic<int> joined{0}, full{0};
        std::vector<gw::UtilitySessions::Lease> leases(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                bool refused = false;
                const char* partition = t % 2 == 0 ? "RushFill" : "rushfill";
                leases[t] = registry.join(lsn, 10 + t, uint32_t(10 + t), partition, size_t{2}, &refused);
                (leases[t] ? joined : full) += 1;
                EXPECT_EQ(refused, !leases[t]);
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(joined.load(), 2) << "round " << round;
        EXPECT_EQ(full.load(), 6);
        bool refused = false;
        EXPECT_TRUE(registry.join(lsn, 30, 30, "SQL", size_t{2}, &refused)) << "another partition has places of its own";
        EXPECT_FALSE(refused);
        EXPECT_FALSE(registry.join(lsn + 1, 31, 31, "rushfill", size_t{2}, &refused)) << "no such control session";
        EXPECT_FALSE(refused);
    }
}

TEST(UtilitySessionJoin, ConnectFieldsReadBack) {
    const uint8_t body[] = {'r', 'u', 's', 'h', 'f', 'i', 'l', 'l', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                            0xEE, 0x6B, 0x28, 0x00, 0x00, 0x02, 0x00, 0x00};
    auto f = gw::readConnectFields(body);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->partition, "rushfill");
    EXPECT_EQ(f->logonSequenceNumber, 4000000000u);
    EXPECT_EQ(f->connectFunction, 2);
    EXPECT_FALSE(gw::readConnectFields(std::span(body).first(23)));
}

}  // namespace
}  // namespace vellamar::driver
