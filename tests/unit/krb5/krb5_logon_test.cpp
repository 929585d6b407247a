// A KRB5 logon, and a VXNEGO logon in which the gateway selects Kerberos, through the driver's
// logon steps (Assign, SSO rounds, Connect) against a gateway that the test plays with the
// emulator's Kerberos acceptor and a real ticket.
#include <gtest/gtest.h>

#include <functional>

#include "driver/session/logon_steps.hpp"
#include "driver/core/wire.hpp"
#include "security/core/vellsso_security.hpp"
#include "security/mechanisms/krb5.hpp"
#include "security/mechanisms/vx2.hpp"
#include "security/mechanisms/vxnego.hpp"
#include "testing/gateway/krb5_server.hpp"
#include "testing/gateway/messages.hpp"
#include "testing/gateway/vxnego_server.hpp"
#include "unit/krb5/realm.hpp"
#include "unit/security/support.hpp"
#include "unit/wire/wire_fixtures.hpp"

// ldap.hpp and vx2.hpp cannot share a unit yet: both bring their own credential record.
namespace vellamar::security {
void registerLdapMechanism();
}

namespace vellamar::driver {
namespace {

using namespace testing;
using security::testing::parcelsOf;

// The token of an SSO request parcel: after two bytes of its own and a 16-bit length.
Bytes ssoToken(const Bytes& body) {
    ByteReader r(body);
    r.skip(2);
    const uint16_t n = r.u16().value_or(0);
    auto t = r.bytes(n);
    return t ? Bytes(t->begin(), t->end()) : Bytes{};
}

Bytes ssoResp(std::span<const uint8_t> token) {
    return parcel(flavor::PCLSSORESP, cat({be32(0), be16(uint16_t(token.size())), Bytes(token.begin(), token.end())}));
}

// The gateway: the client's tokens go to `answer`, whose result travels back in an SSO Response.
struct KerberosGateway {
    std::function<Result<Bytes>(const Bytes& token)> answer;
    std::vector<Bytes> received;
    std::vector<Bytes> clientTokens;
    uint32_t session = 5150;

    Result<SharedBytes> operator()(const std::vector<uint8_t>& m) {
        Bytes msg(m.begin(), m.end());
        received.push_back(msg);
        Bytes out;
        const auto parcels = parcelsOf(msg);
        auto token = [&](const gateway::ParcelView& p) -> Result<Bytes> {
            clientTokens.push_back(ssoToken(p.body));
            return answer(clientTokens.back());
        };
        switch (msg[2]) {
        case msgkind::Assign: {
            auto reply1 = token(parcels.at(1));
            if (!reply1) return fail(reply1.error());
            Bytes assignRsp(94, 0);
            out = reply(2, msgkind::Assign, session, {parcel(flavor::PCLASSIGNRSP, assignRsp), ssoResp(*reply1)});
            break;
        }
        case msgkind::SSO: {
            auto reply2 = token(parcels.at(0));
            if (!reply2) return fail(reply2.error());
            out = reply(2, msgkind::SSO, session, {ssoResp(*reply2)});
            break;
        }
        case msgkind::Connect:
            out = reply(2, msgkind::Connect, session,
                        {parcel(flavor::PCLSUCCESS, successBody(1, 0, 0, 0, "")), parcel(flavor::PCLLSN, be32(9)),
                         parcel(flavor::PCLSECURITYPOLICY, cat({Bytes{1, 1, 0, 0}, be32(0)}))});
            break;
        default: ADD_FAILURE() << "unexpected kind " << int{msg[2]};
        }
        return std::make_shared<const std::vector<uint8_t>>(std::move(out));
    }
};

struct KerberosLogon {
    security::testing::RecordingLogger log{false, true};
    std::unique_ptr<vellamarConnection> con;
    KerberosGateway gw;
    // Reverse look-up of the loopback address gives "localhost" from the hosts file.
    SocketEndpoints endpoints{"127.0.0.1:50000", "127.0.0.1:1025", false};

    KerberosLogon(std::string_view mech, std::string_view logdata, std::initializer_list<Bytes> offeredOids) {
        security::initSecurityTables();
        security::registerKrb5Mechanism();
        security::registerVxnegoMechanism();
        security::registerVx2Mechanism();
        security::registerLdapMechanism();
        ConParams p;
        p.M_sLogMech = std::string(mech);
        p.M_sLogData = std::string(logdata);
        p.M_sHostName = "db.vellamar.test";
        p.M_sPartition = "DBC/SQL";
        p.M_sTMode = "ANSI";
        con = newConnection(p);
        con->m_pSecurity = security::newVellssoSecurity(log);
        for (const Bytes& oid : offeredOids) {
            Bytes mech167 = cat({be16(167), be16(0), be32(0), be32(uint32_t(oid.size())), oid});
            EXPECT_EQ(con->m_pSecurity->GssAppendCommonMechsList(mech167).Major, 0u);
        }
    }
    Status run() {
        MessageExchange ex = [this](const std::vector<uint8_t>& m) { return gw(m); };
        return logOnWithExchange(*con, Context::background(), ex, endpoints);
    }
};

TEST(Krb5Logon, LogsOnWithATicketAndSendsTheLogonData) {
    REQUIRE_REALM();
    KerberosLogon l("KRB5", "alice@vellamar.test profile=night", {gateway::nego::kKrb5Oid});
    gateway::Krb5Server acceptor;
    l.gw.answer = [&](const Bytes& token) { return acceptor.accept(token); };
    Status st = l.run();
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(l.gw.received.size(), 3u);
    EXPECT_EQ(l.gw.received[0][2], msgkind::Assign);
    EXPECT_EQ(l.gw.received[1][2], msgkind::SSO);
    EXPECT_EQ(l.gw.received[2][2], msgkind::Connect);
    EXPECT_TRUE(l.con->m_bLoggedOn);
    EXPECT_TRUE(acceptor.established());
    EXPECT_EQ(acceptor.clientPrincipal(), "alice@VELLAMAR.TEST");
    EXPECT_EQ(acceptor.logonData(), std::optional<std::string>("profile=night "));
    // The first token carries the mechanism trailer after the announced length.
    const Bytes& first = l.gw.clientTokens.at(0);
    const uint32_t announced = ByteReader(std::span(first).subspan(4)).u32().value();
    EXPECT_GT(first.size(), 16u + announced);

    auto w = l.con->m_pSecurity->GssWrap(1, 0, Bytes{7, 8, 9});
    ASSERT_EQ(w.status.Major, 0u) << w.status.displayText();
    auto opened = acceptor.unwrap(w.out);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, (Bytes{7, 8, 9}));
}

TEST(Krb5Logon, NegotiationSelectsKerberos) {
    REQUIRE_REALM();
    namespace nego = gateway::nego;
    const Bytes vxnegoOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0, 0x1A, 0x04, 0x82, 0x2E, 0x01, 0x03};
    KerberosLogon l("VXNEGO", "alice profile=night", {vxnegoOid, nego::kKrb5Oid, nego::kVx2Oid});
    gateway::Krb5Server acceptor;
    int round = 0;
    l.gw.answer = [&](const Bytes& token) -> Result<Bytes> {
        if (round++ == 0) {
            // Policy of this gateway: Kerberos whenever it is offered.
            // The first token ends with the mechanism trailer: its last six bytes are the OID
            // count, the trailer's whole length and its version.
            if (token.size() < 6) return fail(Error::fromText("first token too short"));
            const uint32_t trailer = ByteReader(std::span(token).subspan(token.size() - 5)).u32().value();
            if (trailer > token.size()) return fail(Error::fromText("trailer longer than the token"));
            auto offer = nego::parseClientToken(std::span(token).first(token.size() - trailer));
            if (!offer || !offer->find(nego::kKrb5Oid) || !offer->find(nego::kKrb5Oid)->token)
                return fail(Error::fromText("no Kerberos offer"));
            auto answer = acceptor.accept(*offer->find(nego::kKrb5Oid)->token);
            if (!answer) return answer;
            return nego::response(1, {{nego::kKrb5Oid, 2, *answer}}, nego::kKrb5Oid, 1);
        }
        // After the selection the client speaks Kerberos itself.
        return acceptor.accept(token);
    };
    Status st = l.run();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(l.con->m_bLoggedOn);
    EXPECT_EQ(acceptor.logonData(), std::optional<std::string>("profile=night "));
    EXPECT_EQ(acceptor.clientPrincipal(), "alice@VELLAMAR.TEST");
    auto w = l.con->m_pSecurity->GssWrap(1, 0, Bytes{1});
    ASSERT_EQ(w.status.Major, 0u) << w.status.displayText();
    EXPECT_EQ(*acceptor.unwrap(w.out), Bytes{1});
    // Kerberos was selected: the Connect credentials come from the logon, as under KRB5 itself.
    EXPECT_TRUE(l.con->m_pSecurity->GssGenCredFromLogon());
    // The negotiation log reached DEBUG, without the tokens.
    EXPECT_TRUE(l.log.contains("VXNEGO Negotiation Log"));
}

}  // namespace
}  // namespace vellamar::driver
