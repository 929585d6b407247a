// A VX2 logon end to end: the driver opened through the SQL-access layer against the emulator on
// loopback, which plays Config, Assign, the SSO rounds, Connect and Logoff with its own key
// exchange and user table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/capture_stdout.hpp"
#include "support/logon_emulator.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
namespace gw = vellamar::gateway;

struct Emulator : testing::LogonEmulator {
    using LogonEmulator::LogonEmulator;

    std::string params(nlohmann::json extra = nlohmann::json::object()) const {
        nlohmann::json j = guestParams();
        for (auto& [k, v] : extra.items()) j[k] = v;
        return j.dump();
    }
    // Opens one connection and closes it again; the error of the open, if any.
    std::optional<Error> openAndClose(nlohmann::json extra = nlohmann::json::object()) const {
        return testing::openAndClose(params(std::move(extra)));
    }
    std::vector<uint8_t> kinds() const {
        std::vector<uint8_t> out;
        for (const auto& m : gateway->received()) out.push_back(m[2]);
        return out;
    }
};

TEST(LogonEndToEnd, Vx2OpenAndClose) {
    Emulator e;
    auto err = e.openAndClose();
    ASSERT_FALSE(err) << err->text();
    EXPECT_TRUE(e.gateway->waitAllClosed(1, 3s));
    EXPECT_EQ(e.kinds(), (std::vector<uint8_t>{10, 1, 12, 3, 8}));
    const auto received = e.gateway->received();
    EXPECT_EQ(received[3][1] & 0x80, 0x80);  // Connect protected
    EXPECT_EQ(received[4][1] & 0x80, 0);     // Logoff in clear without encryptdata
    for (size_t i : {0u, 1u, 2u}) EXPECT_EQ(received[i][1] & 0x80, 0) << i;

    auto events = e.record->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, 1);
    EXPECT_EQ(events[0].request, 0u);
    EXPECT_EQ(events[0].session, 0u);
    EXPECT_EQ(events[1].kind, 12);
    EXPECT_EQ(events[1].trip, 2);
    EXPECT_EQ(events[1].session, 5000u);
    const auto& connect = events[2];
    EXPECT_TRUE(connect.wasProtected);
    EXPECT_EQ(connect.user, "guest");
    EXPECT_EQ(connect.password, "please");
    EXPECT_EQ(connect.request, 0u);
    EXPECT_EQ(connect.parcels, (std::vector<uint16_t>{36, 114, 88, 189}));
    EXPECT_FALSE(connect.clientAttributes.empty());
    EXPECT_EQ(events[3].kind, 8);
    EXPECT_EQ(events[3].request, 1u);
    EXPECT_EQ(events[3].session, 5000u);
}

TEST(LogonEndToEnd, KeyVerificationRound) {
    gw::LogonScript s;
    s.verifyKey = true;
    Emulator e(s);
    auto err = e.openAndClose();
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(e.kinds(), (std::vector<uint8_t>{10, 1, 12, 3, 8}));
}

// Each failure ends the logon with its own text and closes the socket without a Logoff.
TEST(LogonEndToEnd, FailuresCloseWithoutLogoff) {
    struct Case {
        std::string name;
        gw::LogonScript script;
        nlohmann::json params;
        std::string want;
        std::vector<uint8_t> kinds;
    };
    gw::LogonScript tampered;
    tampered.tamperKeyToken = true;
    gw::LogonScript silent;
    silent.silentAssign = true;
    Case cases[] = {
        {"wrong password", {}, {{"password", "wrong"}}, "[Error 8017] The UserId, Password or Account is invalid.", {10, 1, 12, 3}},
        {"mechanism not offered", {}, {{"logmech", "LDAP"}}, "majorStatus=1215", {10}},
        {"tampered key token", tampered, {}, "minorStatus=3808428466 (0xE30001B2)", {10, 1}},
        {"silent gateway", silent, {{"logon_timeout", "1"}}, "Failure receiving message header", {10, 1}},
        {"no password", {}, {{"password", ""}}, "[Error 544] VX2 logon mechanism requires username and password", {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator e(c.script);
        const auto start = std::chrono::steady_clock::now();
        auto err = e.openAndClose(c.params);
        ASSERT_TRUE(err);
        EXPECT_NE(err->text().find(c.want), std::string::npos) << err->text();
        EXPECT_TRUE(e.gateway->waitAllClosed(1, 3s));
        EXPECT_EQ(e.kinds(), c.kinds);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        if (c.name == "silent gateway") {
            EXPECT_NE(err->text().find("i/o timeout"), std::string::npos);
        }
    }
}

TEST(LogonEndToEnd, EncryptDataProtectsEveryLaterMessage) {
    gw::LogonScript s;
    s.requireProtection = true;
    {
        Emulator e(s);
        auto err = e.openAndClose({{"encryptdata", "true"}});
        ASSERT_FALSE(err) << err->text();
        auto logoff = e.record->events(8);
        ASSERT_EQ(logoff.size(), 1u);
        EXPECT_TRUE(logoff[0].wasProtected);
    }
    {
        // The same gateway refuses the Logoff that arrives in clear: the close reports it.
        Emulator e(s);
        auto err = e.openAndClose();
        ASSERT_TRUE(err);
        EXPECT_EQ(e.record->events(8).size(), 1u);
        EXPECT_FALSE(e.record->events(8)[0].wasProtected);
    }
}

TEST(LogonEndToEnd, LogLinesCarryNoSecrets) {
    Emulator e;
    ::vellamar::testing::CaptureStdout capture;
    auto err = e.openAndClose({{"log", "15"}, {"password", "S3cr3t!pw"}});
    const std::string out = capture.finish();
    if (auto at = out.find("S3cr3t!pw"); at != std::string::npos) ADD_FAILURE() << out.substr(at > 600 ? at - 600 : 0, 800);
    ASSERT_TRUE(err);  // the emulator's user table has another password
    for (std::string_view want : {"TRACE", "> enter GssInit vellssoSecurity:0x", "< leave gsspInitSecContext vx2SecContext:0x",
                                  "DEBUG", "doGssCall output token:", "GssInit SUCCESS", "TIMING"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want;
    }
    EXPECT_EQ(out.find("S3cr3t!pw"), std::string::npos);
    EXPECT_EQ(out.find("53 33 63 72"), std::string::npos);  // the password's bytes in a hex dump
}

}  // namespace
}  // namespace vellamar::driver
