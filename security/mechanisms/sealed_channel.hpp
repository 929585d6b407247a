// Wrap and unwrap for the mechanisms that seal their messages under the key of a Diffie-Hellman
// exchange (LDAP, JWT): the minor status comes back in the mechanism's own codes, and a failure
// is logged with the mechanism's own text and marked with the layer's failure status.
#pragma once

#include <cstdint>
#include <span>

#include "security/core/logger.hpp"
#include "security/core/protect.hpp"
#include "security/core/status.hpp"

namespace vellamar::security {

WrapResult sealedChannelWrap(VxgssLogger& logger, confInteg& ci, uint32_t peerCapabilities, int confReqFlag,
                             uint32_t qopReq, std::span<const uint8_t> message, const MinorStatusMap& minorMap,
                             LogFormat failureText);

UnwrapResult sealedChannelUnwrap(VxgssLogger& logger, confInteg& ci, uint32_t peerCapabilities,
                                 std::span<const uint8_t> message, const MinorStatusMap& minorMap,
                                 LogFormat failureText);

}  // namespace vellamar::security
