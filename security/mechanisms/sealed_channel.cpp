/*
 * Protects messages for the mechanisms that derive from it: gsspWrap and gsspUnwrap hand the
 * shared cI and peerCapabilities to vlamWrap and vlamUnwrap, then restate the outcome in the
 * mechanism's own minor codes. The derived class must have put its keys and algorithms into cI
 * beforehand, as ldapSecContext does in its second leg. Configuring, deleting and releasing only
 * trace and report success, leaving state untouched.
 */
#include "security/mechanisms/sealed_channel.hpp"

namespace vellamar::security {

namespace {

// The minor code is translated on success as well. On failure the status is rebuilt with the
// translated code and the original cause, while the rest of r is returned as it came.
template <typename R>
R inMechanismTerms(VxgssLogger& logger, R r, const MinorStatusMap& minorMap, LogFormat failureText) {
    r.status.Minor = translateMinor(minorMap, r.status.Minor);
    if (r.status.Major != major::kComplete) {
        vxDebug(logger, failureText);
        r.status = vxgssFail(r.status.Major, r.status.Minor, r.status.Err);
    }
    return r;
}

VxgssStatus sealedChannelDone() { return {major::kComplete, 0, std::nullopt}; }

}  // namespace

// init.mech and init.logger are dereferenced without a test, so both must be non-null.
sealedChannelContext::sealedChannelContext(const secContextInit& init, const Texts& texts)
    : mechInfo(*init.mech), logger(*init.logger), m_texts(texts) {
    cI.conf = init.conf;
    cI.integ = init.integ;
    cI.replay = init.replay;
    cI.sequence = init.sequence;
}

VxgssStatus sealedChannelContext::gsspConfigure() {
    auto trace = vxgssTrace(logger, "gsspConfigure " + String());
    return sealedChannelDone();
}

VxgssStatus sealedChannelContext::gsspDeleteContext() {
    auto trace = vxgssTrace(logger, "gsspDeleteContext " + String());
    return sealedChannelDone();
}

VxgssStatus sealedChannelContext::gsspReleaseCred() {
    auto trace = vxgssTrace(logger, "gsspReleaseCred " + String());
    return sealedChannelDone();
}

WrapResult sealedChannelContext::gsspWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> message) {
    auto trace = vxgssTrace(logger, "gsspWrap " + std::string(m_texts.mechName) + " " + String());
    return inMechanismTerms(logger, vlamWrap(logger, cI, peerCapabilities, confReqFlag, qopReq, message), m_texts.minorMap(),
                            m_texts.wrapFailed);
}

UnwrapResult sealedChannelContext::gsspUnwrap(std::span<const uint8_t> message) {
    auto trace = vxgssTrace(logger, "gsspUnwrap " + std::string(m_texts.mechName) + " " + String());
    return inMechanismTerms(logger, vlamUnwrap(logger, cI, peerCapabilities, message), m_texts.minorMap(),
                            m_texts.unwrapFailed);
}

}  // namespace vellamar::security
