// The gateway's description of itself (parcel PCLGTWCONFIG in the Config reply).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace vellamar::driver {

struct gtwConfig {
    uint8_t M_uSSOSupport = 0;
    std::array<uint8_t, 4> m_abyVXGSSVersion{};
    std::string M_sVXGSSVersion;
    bool M_bUTF16Credentials = false;
    uint16_t M_uGatewayNodeId = 0;
    bool M_bRecoverableProtocol = false;
    bool M_bControlData = false;
    bool M_bRedrive = false;
    uint8_t M_uSecurityPolicy = 0;
    uint8_t M_uNegoMech = 0;
    std::string M_sIdentityProviderClientID;
    std::string M_sIdentityProviderURL;
    std::string M_sIdentityProviderOIDCScope;
    bool M_bSupportsTLS = false;
    uint8_t M_byOffersLegacyPort = 0;
    uint8_t M_byOffersHTTPSPort = 0;

    // A gateway that says nothing about TLS offers the legacy database port.
    bool isLegacyPortAvailable() const { return !M_bSupportsTLS || M_byOffersLegacyPort != 0; }
    bool isHTTPSPortAvailable() const { return M_byOffersHTTPSPort != 0; }

    bool operator==(const gtwConfig&) const = default;
};

// Parses the parcel, header included. A parcel cut short, an item length below 4, item data running
// past the body or an item missing its mandatory data fail with a plain error.
Result<gtwConfig> parseGtwConfigParcel(std::span<const uint8_t> parcel);

std::string gtwConfigToJson(const gtwConfig& g);
std::string gtwConfigToDebugText(const gtwConfig& g);

}  // namespace vellamar::driver
