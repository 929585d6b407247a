// The gateway's answer to the Config request: the database's configuration, the gateway's own
// configuration (its port offers among it) and one parcel per offered security mechanism.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "testing/gateway/session.hpp"

namespace vellamar::gateway {

struct ConfigScript {
    // Database configuration.
    uint32_t firstSessionNumber = 1000;
    uint32_t firstRequestNumber = 1;
    uint16_t maxSessionCount = 120;
    uint16_t ampCount = 4;
    char defaultTransactionSemantics = 'T';
    uint8_t clientAttributesParcelSupport = 2;
    // Largest request and response message bodies the database takes and sends.
    uint32_t maxRequestSize = 1000000;
    uint32_t maxResponseSize = 1000000;
    // Largest bound data the database takes in one message: the chunk size of elicited LOBs.
    uint32_t maxUsingDataSize = 1000000;
    // Large values in multipart parcels, and statement information in requests and responses.
    bool lobSupport = false;
    bool statementInfoSupport = false;
    // Workload management answers CHECK WORKLOAD requests (area 12).
    bool checkWorkloadSupport = false;
    // The database exports without spool (RushOutput hands out blocks until error 9112).
    bool rushOutputNoSpool = false;
    // Gateway configuration. Item 16 (TLS support and the two port offers) is sent only when
    // `reportsTLS` is set; without it the gateway offers the database port.
    bool reportsTLS = true;
    bool offersLegacyPort = true;
    bool offersHTTPSPort = true;
    uint8_t negoMech = 0;
    uint8_t securityPolicy = 0;
    std::string identityProviderURL;
    std::string identityProviderClientID;
    std::string identityProviderScope;
    // Whole PCLAUTHMECH parcels, header included, sent in this order after the configuration.
    std::vector<Bytes> mechanismParcels;
    // Replaces the whole reply when set (malformed replies).
    std::optional<Bytes> rawReply;
};

// A PCLAUTHMECH parcel for a mechanism's object identifier (content bytes, DER without tag and
// length); `isDefault` adds the property record that makes it the gateway's default mechanism.
Bytes authMechParcel(const Bytes& oid, bool isDefault = false);

// The reply to one Config request.
Bytes configReply(const ConfigScript& script, const Session& session, const MessageHead& request);

// The handler of kind 10 over a script the gateway keeps.
Handler configHandler(std::function<ConfigScript()> script);

}  // namespace vellamar::gateway
