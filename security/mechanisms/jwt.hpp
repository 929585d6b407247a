// The JWT logon mechanism: a JSON Web Token from the logon data ("token=..."), carried to the
// gateway under the first negotiated QOP after a Diffie-Hellman key exchange. Two legs:
// client information token out, server information token in, encrypted JWT token out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "security/core/credential.hpp"
#include "security/core/mechanism.hpp"
#include "security/core/token.hpp"
#include "security/mechanisms/sealed_channel.hpp"

namespace vellamar::security {

struct JwtParseResult {
    VxgssStatus status;
    std::string token;
};
// The token after the first "token=" of the logon text, up to the next blank. The marker may stand
// inside a longer word; a second marker anywhere after the first is refused.
JwtParseResult jwtParseToken(VxgssLogger& logger, std::string_view logonText);

class jwtSecContext final : public sealedChannelContext {
public:
    explicit jwtSecContext(const secContextInit& init);

    AcquireCredResult gsspAcquireCred(std::string_view mechName, int64_t credUsage, std::string_view desiredName) override;
    const mechanismInfo& gsspGetMechInfo() const override;
    InitSecContextResult gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> inputToken) override;
    bool gsspIsEstablished() const override;

    // "jwtSecContext:0x..."
    std::string String() const override;

    uint8_t completionStatus = 0;
    vlamCred jwtCred;

private:
    InitSecContextResult firstLeg();
    InitSecContextResult secondLeg(std::span<const uint8_t> inputToken);
};

std::unique_ptr<gssp> newJwtSecContext(const secContextInit& init);
// Makes the factory build JWT contexts; idempotent.
void registerJwtMechanism();

}  // namespace vellamar::security
