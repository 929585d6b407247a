// What the mechanisms that seal their messages under the key of a Diffie-Hellman exchange (LDAP,
// JWT) share: their context's first fields, the operations that need no preparation and no clean-up,
// and wrap and unwrap, whose minor status comes back in the mechanism's own codes and whose failure
// is logged with the mechanism's own text and marked with the layer's failure status.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "security/core/logger.hpp"
#include "security/core/mechanism.hpp"
#include "security/core/protect.hpp"
#include "security/core/status.hpp"

namespace vellamar::security {

class sealedChannelContext : public gssp {
public:
    // The texts by which a mechanism's context names itself in its log lines.
    struct Texts {
        std::string_view mechName;                // after the operation in the wrap and unwrap TRACE lines
        const MinorStatusMap& (*minorMap)();      // the mechanism's own minor codes
        LogFormat wrapFailed;                     // DEBUG line of a failed wrap
        LogFormat unwrapFailed;                   // DEBUG line of a failed unwrap
    };

    VxgssStatus gsspConfigure() override;
    VxgssStatus gsspDeleteContext() override;
    VxgssStatus gsspReleaseCred() override;
    UnwrapResult gsspUnwrap(std::span<const uint8_t> message) override;
    WrapResult gsspWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> message) override;

    // The context as its TRACE lines name it ("jwtSecContext:0x...").
    virtual std::string String() const = 0;

    const mechanismInfo& mechInfo;
    VxgssLogger& logger;
    confInteg cI;
    uint32_t peerCapabilities = 0;

protected:
    // The record, the logger and the protection flags the factory decided; `texts` outlives the context.
    sealedChannelContext(const secContextInit& init, const Texts& texts);

private:
    const Texts& m_texts;
};

}  // namespace vellamar::security
