#include "security/mechanisms/sealed_channel.hpp"

namespace vellamar::security {

namespace {

template <typename R>
R inMechanismTerms(VxgssLogger& logger, R r, const MinorStatusMap& minorMap, LogFormat failureText) {
    r.status.Minor = translateMinor(minorMap, r.status.Minor);
    if (r.status.Major != major::kComplete) {
        vxDebug(logger, failureText);
        r.status = vxgssFail(r.status.Major, r.status.Minor, r.status.Err);
    }
    return r;
}

}  // namespace

WrapResult sealedChannelWrap(VxgssLogger& logger, confInteg& ci, uint32_t peerCapabilities, int confReqFlag,
                             uint32_t qopReq, std::span<const uint8_t> message, const MinorStatusMap& minorMap,
                             LogFormat failureText) {
    return inMechanismTerms(logger, vlamWrap(logger, ci, peerCapabilities, confReqFlag, qopReq, message), minorMap,
                            failureText);
}

UnwrapResult sealedChannelUnwrap(VxgssLogger& logger, confInteg& ci, uint32_t peerCapabilities,
                                 std::span<const uint8_t> message, const MinorStatusMap& minorMap,
                                 LogFormat failureText) {
    return inMechanismTerms(logger, vlamUnwrap(logger, ci, peerCapabilities, message), minorMap, failureText);
}

}  // namespace vellamar::security
