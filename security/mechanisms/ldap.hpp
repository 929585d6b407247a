// The LDAP logon mechanism: a Diffie-Hellman key exchange like VX2, after which the logon string
// (user name and password, and/or the logon data) travels to the gateway wrapped under the first
// negotiated QOP; the gateway checks it against its directory and answers with the user's
// directory properties. Three legs: init token, key-and-logon token, user-properties token.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/credential.hpp"
#include "security/core/mechanism.hpp"
#include "security/core/token.hpp"
#include "security/mechanisms/sealed_channel.hpp"

namespace vellamar::security {

namespace ldapminor {
inline constexpr uint32_t kSuccess = 0x230001F4;
inline constexpr uint32_t kNoName = 0xE3000205;
inline constexpr uint32_t kNoCredentials = 0xE3000207;
inline constexpr uint32_t kInternal = 0xE3000209;
inline constexpr uint32_t kBadInput = 0xE3000227;
inline constexpr uint32_t kBadServerToken = 0xE300022E;
}  // namespace ldapminor

// The gateway's capability that announces the three-leg exchange ending in user properties.
inline constexpr uint32_t kCapabilitySixTokenExchange = 0x08;

struct ldapProperty {
    uint16_t dataId = 0;
    uint16_t frameLength = 0;
    uint16_t userNameLength = 0;
    std::string userName;

    bool operator==(const ldapProperty&) const = default;
};

struct LdapPropertiesResult {
    VxgssStatus status;
    std::vector<ldapProperty> properties;  // as far as read, also on failure
};
LdapPropertiesResult ldapIntNormalizeProps(VxgssLogger& logger, std::span<const uint8_t> frames);

class ldapSecContext final : public sealedChannelContext {
public:
    explicit ldapSecContext(const secContextInit& init);

    AcquireCredResult gsspAcquireCred(std::string_view mechName, int64_t credUsage, std::string_view desiredName) override;
    const mechanismInfo& gsspGetMechInfo() const override;
    InitSecContextResult gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> inputToken) override;
    bool gsspIsEstablished() const override;

    // "ldapSecContext: 0x..."
    std::string String() const override;

    bool deleg = false;
    bool mutual = false;
    bool trans = false;
    uint8_t completionStatus = 0;
    std::vector<ldapProperty> userProperties;
    vlamCred ldapCred;

private:
    uint32_t retFlags() const;
    InitSecContextResult result(uint32_t major, Bytes output = {}, bool needTrailer = false) const;
    InitSecContextResult initToken();
    InitSecContextResult keyAndLogonToken(std::span<const uint8_t> serverToken);
    InitSecContextResult userPropertiesToken(std::span<const uint8_t> serverToken);
};

std::unique_ptr<gssp> newLdapSecContext(const secContextInit& init);
// Makes the factory build LDAP contexts; idempotent.
void registerLdapMechanism();

}  // namespace vellamar::security
