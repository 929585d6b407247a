// The gateway's side of the logon: Assign, the SSO rounds of the VX2 key exchange, Connect with
// the user table, and Logoff. Written from the protocol alone; the key exchange and message
// protection are the emulator's own (security_server.hpp).
//
// Each connection keeps its logon state in its Session; what the handlers saw is recorded in a
// LogonRecord that tests read while the gateway runs (it has its own lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/gateway/krb5_server.hpp"
#include "testing/gateway/ldap_jwt_server.hpp"
#include "testing/gateway/security_server.hpp"
#include "testing/gateway/session.hpp"
#include "testing/gateway/utility_sessions.hpp"
#include "testing/gateway/vxnego_server.hpp"

namespace vellamar::gateway {

struct LogonScript {
    // User name -> password (both as the user typed them; the Connect credentials are unquoted).
    std::map<std::string, std::string> users = {{"guest", "please"}};
    uint32_t capabilities = 0x15;
    std::vector<SecurityQop> qops = {{6, 256, 5}, {6, 128, 1}};
    bool verifyKey = false;  // one more SSO round in which the gateway confirms the key
    uint32_t firstSessionNumber = 5000;
    uint16_t hostId = 1;
    // The security policy parcel of the Connect reply.
    uint8_t securityRequired = 0;
    uint8_t confidentialityRequired = 0;
    uint32_t securityLevel = 0;
    // Messages after the Connect must arrive protected; an unprotected one ends the connection.
    bool requireProtection = false;
    // The key token goes out with message type 3, which no client may accept.
    bool tamperKeyToken = false;
    // The Assign is never answered (the connection stays open).
    bool silentAssign = false;
    // Kerberos logons: whether the acceptor asks for the logon-data token.
    Krb5ServerOptions krb5;
    // What a VXNEGO negotiation ends in.
    nego::Policy negoPolicy = nego::Policy::Krb5;
    // LDAP and JWT logons, among them the identity provider whose tokens JWT accepts.
    LdapJwtSettings ldapJwt;
    // The export session of this number (from 1) of a bulk export, or the RushFill session of a
    // bulk load, is refused; 0: none is.
    size_t refuseExportSession = 0;
    size_t refuseRushFillSession = 0;
};

// One message as the logon handlers saw it.
struct LogonEvent {
    int connection = 0;
    uint8_t kind = 0;
    uint32_t request = 0;
    uint32_t session = 0;
    bool wasProtected = false;
    uint8_t trip = 0;                // SSO and Assign
    std::string user, password, account;  // Connect
    std::vector<uint16_t> parcels;   // flavors in order
    std::string clientAttributes;    // body of the client attributes parcel, as text
    // Connect: the mechanism that authenticated the session ("VX2", "LDAP", "JWT", "KRB5", and
    // "VXNEGO/" before the selected one), the Kerberos client principal (for LDAP and JWT the user
    // or token subject) and the logon data that the Kerberos logon received.
    std::string mechanism, principal, logonData;
    // Connect: what its Connect parcel carried (the numbers a control session was given are in
    // the record's utility sessions).
    ConnectFields connect;
};

class LogonRecord {
public:
    void add(LogonEvent e);
    std::vector<LogonEvent> events() const;
    std::vector<LogonEvent> events(uint8_t kind) const;
    // Control sessions of bulk jobs and the sessions that joined them.
    UtilitySessions& utilitySessions() { return m_utility; }
    const UtilitySessions& utilitySessions() const { return m_utility; }

private:
    UtilitySessions m_utility;
    mutable std::mutex m_mu;
    std::vector<LogonEvent> m_events;
};

// Registers the Assign, SSO, Connect and Logoff handlers on `gateway` (any object with
// setHandler(kind, Handler)). The script is read when a connection starts its logon.
template <typename G>
void installLogonHandlers(G& gateway, std::shared_ptr<const LogonScript> script, std::shared_ptr<LogonRecord> record);

// The four handlers by kind, for gateways that register them themselves.
std::map<uint8_t, Handler> logonHandlers(std::shared_ptr<const LogonScript> script, std::shared_ptr<LogonRecord> record);

template <typename G>
void installLogonHandlers(G& gateway, std::shared_ptr<const LogonScript> script, std::shared_ptr<LogonRecord> record) {
    for (auto& [kind, handler] : logonHandlers(std::move(script), std::move(record))) gateway.setHandler(kind, handler);
}

// The PCLAUTHMECH parcel that offers VX2 as the gateway's default mechanism.
Bytes vx2MechanismParcel();
// The PCLAUTHMECH parcels that offer KRB5 and VXNEGO (not as the default).
Bytes krb5MechanismParcel();
Bytes vxnegoMechanismParcel();

// The credential text of a Connect message ("user","password",'account') in its parts; false
// when it does not have that form.
bool parseCredentials(std::string_view text, std::string& user, std::string& password, std::string& account);

}  // namespace vellamar::gateway
