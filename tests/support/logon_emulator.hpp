// The emulator on loopback for tests that log on to it: Config without TLS, the VX2 mechanism, the
// logon handlers playing `script` and recording what they saw, and the connection parameters of its
// user "guest"; and one connection opened through the SQL-access layer and closed again.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/requests/driver_registration.hpp"
#include "sqlaccess/sql.hpp"

#include "testing/gateway/config_server.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/logon_server.hpp"

namespace vellamar::testing {

struct LogonEmulator {
    std::unique_ptr<gateway::Gateway> gateway;
    std::shared_ptr<gateway::LogonRecord> record = std::make_shared<gateway::LogonRecord>();

    explicit LogonEmulator(gateway::LogonScript script = {}) {
        std::string error;
        gateway = gateway::Gateway::start(gateway::GatewayOptions{}, error);
        EXPECT_TRUE(gateway) << error;
        gateway::ConfigScript config;
        config.reportsTLS = false;
        config.mechanismParcels = {gateway::vx2MechanismParcel()};
        gateway->setConfig(config);
        gateway::installLogonHandlers(*gateway, std::make_shared<const gateway::LogonScript>(std::move(script)), record);
    }

    nlohmann::json guestParams() const {
        return {{"host", "127.0.0.1"}, {"cop", "false"}, {"sslmode", "DISABLE"}, {"user", "guest"},
                {"password", "please"}, {"dbs_port", std::to_string(gateway->port())}};
    }
};

// Opens one connection with `params` and closes it again; the error of the open (or else of the
// close), if any.
inline std::optional<Error> openAndClose(const std::string& params) {
    driver::registerVellamarDriver();
    auto db = sqlaccess::openDB("vellamar", params);
    if (!db) return db.error();
    std::optional<Error> err;
    {
        auto conn = db->conn(Context::background());
        if (!conn) err = conn.error();
        else (void)conn->close();
    }
    if (auto closed = db->close(); !closed && !err) err = closed.error();
    return err;
}

}  // namespace vellamar::testing
