// The start-up commands of a VX2 logon against the emulator on loopback: the run-startup parcel,
// the default database (with the commit an ANSI session needs), and a command that fails, which
// ends the logged-on session by closing its socket and hands the connection back with the error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/requests/logon.hpp"
#include "support/logon_emulator.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
namespace gw = vellamar::gateway;

struct StartupEmulator : ::vellamar::testing::LogonEmulator {
    std::shared_ptr<gw::RequestEngine> engine = std::make_shared<gw::RequestEngine>();

    explicit StartupEmulator(char defaultSemantics = 'T') {
        gw::ConfigScript config;
        config.reportsTLS = false;
        config.mechanismParcels = {gw::vx2MechanismParcel()};
        config.defaultTransactionSemantics = defaultSemantics;
        gateway->setConfig(config);
        gw::installRequestEngine(*gateway, engine);
    }

    NewConnection open(const nlohmann::json& extra) const {
        nlohmann::json j = guestParams();
        for (auto& [k, v] : extra.items()) j[k] = v;
        auto params = ParseConParams(j.dump());
        EXPECT_TRUE(params) << params.error().text();
        return newVellamarConnection(*params);
    }
    std::vector<uint8_t> kinds() const {
        std::vector<uint8_t> out;
        for (const auto& m : gateway->received()) out.push_back(m[2]);
        return out;
    }
};

TEST(StartupCommands, RunInOrderAfterTheConnect) {
    struct Case {
        std::string name;
        nlohmann::json params;
        char defaultSemantics;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"run-startup parcel", {{"runstartup", "true"}}, 'T', {"<run startup>"}},
        {"database", {{"database", "sa\"les"}}, 'T', {"DATABASE \"sa\"\"les\""}},
        {"database in ANSI mode", {{"database", "sales"}, {"tmode", "ANSI"}}, 'T', {"DATABASE \"sales\" ; COMMIT"}},
        {"database under the server's ANSI default", {{"database", "sales"}, {"tmode", "DEFAULT"}}, 'A',
         {"DATABASE \"sales\" ; COMMIT"}},
        {"database under the server's own default", {{"database", "sales"}, {"tmode", "DEFAULT"}}, 'T', {"DATABASE \"sales\""}},
        {"both, run-startup first", {{"runstartup", "true"}, {"database", "sales"}, {"tmode", "VELL"}}, 'A',
         {"<run startup>", "DATABASE \"sales\""}},
        {"neither", {{"runstartup", "false"}}, 'T', {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupEmulator e(c.defaultSemantics);
        auto made = e.open(c.params);
        ASSERT_FALSE(made.err) << made.err->text();
        ASSERT_TRUE(made.con);
        EXPECT_EQ(e.engine->requests(), c.requests);
        std::vector<uint8_t> kinds{10, 1, 12, 3};
        kinds.insert(kinds.end(), c.requests.size(), 5);
        EXPECT_EQ(e.kinds(), kinds);
    }
}

TEST(StartupCommands, AFailingCommandClosesTheSocketAndReturnsTheConnectionWithItsError) {
    gw::EngineStatement refused;
    refused.failureCode = 3802;
    refused.failureText = "Database 'nowhere' does not exist.";
    struct Case {
        std::string name;
        nlohmann::json params;
        std::string scripted;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"database", {{"database", "nowhere"}, {"runstartup", "true"}}, "DATABASE \"nowhere\"", {"<run startup>", "DATABASE \"nowhere\""}},
        // The database command is not sent after a failed run-startup parcel.
        {"run-startup parcel", {{"database", "sales"}, {"runstartup", "true"}}, "<run startup>", {"<run startup>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupEmulator e;
        e.engine->script(c.scripted, gw::EngineScript{{refused}});
        auto made = e.open(c.params);
        ASSERT_TRUE(made.err);
        EXPECT_NE(made.err->text().find("[Vellamar Database] [Error 3802] Database 'nowhere' does not exist."), std::string::npos)
            << made.err->text();
        // The connection comes back, its session already ended: the gateway sees the socket
        // closed while the connection still exists, and no Logoff.
        ASSERT_TRUE(made.con);
        EXPECT_TRUE(e.gateway->waitAllClosed(1, 3s));
        EXPECT_EQ(e.engine->requests(), c.requests);
        made.con.reset();
        std::vector<uint8_t> kinds{10, 1, 12, 3};
        kinds.insert(kinds.end(), c.requests.size(), 5);
        EXPECT_EQ(e.kinds(), kinds);
    }
}

}  // namespace
}  // namespace vellamar::driver
