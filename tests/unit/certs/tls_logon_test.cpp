// A VX2 logon over TLS with the server certificate checked: the status text the check produces is
// what the gateway receives in the client attributes of the Connect message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/gateway/config_server.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/logon_server.hpp"
#include "tests/support/logon_emulator.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/unit/certs/cert_test_util.hpp"

namespace vellamar::driver {
namespace {

using testing::Issued;
using testing::TestPki;
namespace gw = vellamar::gateway;

class TlsLogon : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        testing::useUtc();
        pki = new TestPki();
        root = pki->issue({.cn = "Gateway Root", .ca = true});
        otherRoot = pki->issue({.cn = "Stranger Root", .ca = true});
        server = pki->issue({.cn = "db.test", .dns = {"db.test"}, .ips = {"127.0.0.1"}}, &root);
        dir = testing::writeTlsGatewayFiles("vellamar-tls-logon-", root, otherRoot, server.pem(), server);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(dir);
        delete pki;
    }
    void SetUp() override {
        std::string err;
        gateway = gw::Gateway::start(testing::tlsGatewayOptions(dir), err);
        ASSERT_TRUE(gateway) << err;
        gw::ConfigScript config;
        config.mechanismParcels = {gw::vx2MechanismParcel()};
        gateway->setConfig(config);
        gw::installLogonHandlers(*gateway, std::make_shared<const gw::LogonScript>(), record);
    }
    void TearDown() override {
        if (gateway) gateway->stop();
    }

    std::optional<Error> openAndClose(const std::string& sslmode, const std::string& ca) {
        nlohmann::json j = {{"host", "127.0.0.1"}, {"cop", "false"},  {"sslmode", sslmode},
                            {"user", "guest"},     {"password", "please"}, {"sslca", (dir / ca).string()},
                            {"https_port", std::to_string(gateway->port())}, {"dbs_port", "1"}};
        return testing::openAndClose(j.dump());
    }

    std::string connectAttributes() const {
        for (const auto& e : record->events())
            if (e.kind == 3) return e.clientAttributes;
        return {};
    }

    static inline TestPki* pki = nullptr;
    static inline Issued root, otherRoot, server;
    static inline std::filesystem::path dir;
    std::unique_ptr<gw::Gateway> gateway;
    std::shared_ptr<gw::LogonRecord> record = std::make_shared<gw::LogonRecord>();
};

TEST_F(TlsLogon, CertificateStatusReachesTheClientAttributes) {
    struct Case {
        std::string sslmode;
        std::string status;
    } cases[] = {
        // Valid, accepted by the sslca pool, untrusted by the system store, verified by CA and
        // by the IP SAN (a literal IP host leaves the host-name letters undetermined); the
        // findings are the same at both levels, only the decision differs.
        {"VERIFY-FULL", "V,PA,DU,TR,CY,HU,RU,IY,FY,SU"},
        {"VERIFY-CA", "V,PA,DU,TR,CY,HU,RU,IY,FY,SU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sslmode);
        record = std::make_shared<gw::LogonRecord>();
        gw::installLogonHandlers(*gateway, std::make_shared<const gw::LogonScript>(), record);
        auto err = openAndClose(c.sslmode, "root.pem");
        ASSERT_FALSE(err) << err->text();
        const std::string attrs = connectAttributes();
        const size_t at = attrs.find(";CERT=");
        ASSERT_NE(at, std::string::npos) << attrs;
        const std::string cert = attrs.substr(at + 6, attrs.find(';', at + 6) - at - 6);
        EXPECT_EQ(cert, c.status);
    }
}

TEST_F(TlsLogon, WrongAuthorityStopsBeforeLogon) {
    auto err = openAndClose("VERIFY-FULL", "other.pem");
    ASSERT_TRUE(err);
    EXPECT_TRUE(connectAttributes().empty());
    for (const auto& e : record->events()) {
        EXPECT_NE(e.kind, 1) << "Assign sent to an unverified server";
    }
}

}  // namespace
}  // namespace vellamar::driver
