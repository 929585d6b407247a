// VX2: a Diffie-Hellman key exchange with the gateway that agrees on the qualities of protection
// and derives the message keys. It authenticates nobody itself; user name and password travel in
// the Connect message, which the connection protects with these keys.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "security/core/credential.hpp"
#include "security/core/mechanism.hpp"
#include "security/core/token.hpp"

namespace vellamar::security {

// States of context establishment.
namespace vx2state {
inline constexpr uint8_t kNothingSent = 0;
inline constexpr uint8_t kAwaitingKeys = 1;
inline constexpr uint8_t kAwaitingVerification = 3;
inline constexpr uint8_t kEstablished = 4;
}  // namespace vx2state

class vx2SecContext final : public gssp {
public:
    explicit vx2SecContext(const secContextInit& init);

    AcquireCredResult gsspAcquireCred(std::string_view mechName, int64_t credUsage, std::string_view desiredName) override;
    VxgssStatus gsspConfigure() override;
    VxgssStatus gsspDeleteContext() override;
    const mechanismInfo& gsspGetMechInfo() const override { return mechInfo; }
    InitSecContextResult gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in) override;
    bool gsspIsEstablished() const override { return completionStatus == vx2state::kEstablished; }
    VxgssStatus gsspReleaseCred() override;
    UnwrapResult gsspUnwrap(std::span<const uint8_t> in) override;
    WrapResult gsspWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> in) override;

    // "vx2SecContext:0x...".
    std::string String() const;

    const mechanismInfo& mechInfo;
    VxgssLogger& logger;
    confInteg cI;
    uint8_t completionStatus = vx2state::kNothingSent;
    uint32_t peerCapabilities = 0;
    std::string userProperties;
    vlamCred vx2Cred;

private:
    InitSecContextResult initToken();
    InitSecContextResult keyToken(std::span<const uint8_t> in);
    InitSecContextResult verification(std::span<const uint8_t> in);
    uint32_t retFlags(bool complete) const;
    std::string traceText(std::string_view op) const;
};

// Registers the VX2 context maker with the mechanism factory.
void registerVx2Mechanism();

}  // namespace vellamar::security
