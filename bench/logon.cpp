// Where a VX2 logon spends its time: the client's Diffie-Hellman leg, the gateway's, the whole
// token exchange and Connect without sockets, and (bench_logon LogonLoopback) a full connect,
// logon and close against the emulator on loopback. Medians over repetitions.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "driver/requests/driver_registration.hpp"
#include "driver/session/logon_steps.hpp"
#include "sqlaccess/sql.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/logon_server.hpp"
#include "driver/core/wire.hpp"
#include "security/core/vellsso_security.hpp"
#include "security/mechanisms/builtin_mechanisms.hpp"
#include "testing/gateway/security_server.hpp"
#include "tests/support/vx2_parcel.hpp"

namespace {

using namespace vellamar;
using vellamar::testing::vx2Parcel;

const std::vector<gateway::SecurityQop> kQops = {{6, 256, 5}, {6, 128, 1}};

std::unique_ptr<security::vellssoSecurity> readySession(security::VxgssLogger& log) {
    auto sec = std::make_unique<security::vellssoSecurity>(log);
    sec->GssAppendCommonMechsList(vx2Parcel());
    sec->GssSetUserMechInfo("VX2", "");
    sec->GssInit("db1", "\"u\"", "\"p\"");
    return sec;
}

// The client's second leg: reading the key token, its own key pair, the shared secret, QOP keys.
void BM_Vx2ClientKeyLeg(benchmark::State& state) {
    security::NullVxgssLogger log;
    for (auto _ : state) {
        state.PauseTiming();
        auto sec = readySession(log);
        sec->GssCall({});
        gateway::SecurityServer server(0x15, kQops);
        Bytes keys = *server.keyExchangeToken();
        state.ResumeTiming();
        auto r = sec->GssCall(keys);
        benchmark::DoNotOptimize(r.out.data());
    }
}
BENCHMARK(BM_Vx2ClientKeyLeg)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// The gateway's key pair for one logon.
void BM_Vx2GatewayKeyToken(benchmark::State& state) {
    for (auto _ : state) {
        gateway::SecurityServer server(0x15, kQops);
        auto token = server.keyExchangeToken();
        benchmark::DoNotOptimize(token->data());
    }
}
BENCHMARK(BM_Vx2GatewayKeyToken)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// The whole logon exchange (Assign, SSO, Connect) with the gateway's half in the same thread:
// everything but the sockets.
void BM_LogonExchangeInProcess(benchmark::State& state) {
    security::NullVxgssLogger log;
    for (auto _ : state) {
        driver::ConParams p;
        p.M_sHostName = "db1";
        p.M_sUserName = "guest";
        p.M_sPassword = "please";
        driver::vellamarConnection con(p);
        con.m_pSecurity = security::newVellssoSecurity(log);
        con.m_pSecurity->GssAppendCommonMechsList(vx2Parcel());
        gateway::SecurityServer server(0x15, kQops);
        driver::MessageExchange exchange = [&](const std::vector<uint8_t>& m) -> Result<SharedBytes> {
            auto parcels = *driver::getMessageParcels(m);
            std::vector<std::vector<uint8_t>> out;
            if (m[2] == driver::msgkind::Assign) {
                Bytes token = *server.keyExchangeToken();
                Bytes body(4, 0);
                ByteWriter w(body);
                w.u16(static_cast<uint16_t>(token.size()));
                w.bytes(token);
                out.push_back(driver::makeParcelEx(false, driver::flavor::PCLSSORESP, {std::span<const uint8_t>(body)}));
            } else if (m[2] == driver::msgkind::SSO) {
                auto body = *driver::parcelBody(parcels.at(0));
                auto key = gateway::readClientKeyToken(body.subspan(4));
                (void)server.acceptClientPublicKey(*key);
                const Bytes empty(6, 0);
                out.push_back(driver::makeParcelEx(false, driver::flavor::PCLSSORESP, {std::span<const uint8_t>(empty)}));
            } else {
                const Bytes success = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                out.push_back(driver::makeParcelEx(false, driver::flavor::PCLSUCCESS, {std::span<const uint8_t>(success)}));
            }
            return std::make_shared<const std::vector<uint8_t>>(driver::makeMessage(2, m[2], 1, 0, 0, 191, out));
        };
        Status st = driver::logOnWithExchange(con, Context::background(), exchange, {"127.0.0.1:1", "127.0.0.1:2", false});
        if (!st) state.SkipWithError(st.error().text().c_str());
    }
}
BENCHMARK(BM_LogonExchangeInProcess)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// A whole connection: TCP connect, Config, Assign, SSO, Connect, then Logoff and close, against the
// emulator in this process on loopback. The difference to the in-process exchange is the sockets'
// share: four round trips for the logon and one for the Logoff.
void BM_LogonLoopback(benchmark::State& state) {
    std::string error;
    auto gw = gateway::Gateway::start(gateway::GatewayOptions{}, error);
    if (!gw) {
        state.SkipWithError(error.c_str());
        return;
    }
    gateway::ConfigScript config;
    config.reportsTLS = false;
    config.mechanismParcels = {gateway::vx2MechanismParcel()};
    gw->setConfig(config);
    gateway::installLogonHandlers(*gw, std::make_shared<const gateway::LogonScript>(), std::make_shared<gateway::LogonRecord>());
    driver::registerVellamarDriver();
    const std::string params = nlohmann::json{{"host", "127.0.0.1"}, {"cop", "false"}, {"sslmode", "DISABLE"},
                                              {"dbs_port", std::to_string(gw->port())}, {"user", "guest"},
                                              {"password", "please"}}
                                   .dump();
    for (auto _ : state) {
        auto db = sqlaccess::openDB("vellamar", params);
        auto conn = db->conn(Context::background());
        if (!conn) {
            state.SkipWithError(conn.error().text().c_str());
            break;
        }
        (void)conn->close();
        (void)db->close();
    }
    gw->stop();
}
BENCHMARK(BM_LogonLoopback)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

// The logons run in this process without the library's start-up, which registers the security
// mechanisms with the security core first.
int main(int argc, char** argv) {
    vellamar::security::startSecurityLayer();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
