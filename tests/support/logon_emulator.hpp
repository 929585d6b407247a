// The emulator on loopback for tests that log on to it: Config without TLS, the VX2 mechanism, the
// logon handlers playing `script` and recording what they saw, and the connection parameters of its
// user "guest".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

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

}  // namespace vellamar::testing
