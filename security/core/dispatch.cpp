// The six operations through which the session reaches its mechanism context. Every mechanism
// is driven the same way; the dispatch's own decisions are the missing-context failure, the
// folding of any unexpected step status into a plain failure, and the trailer of a first token.
#include "common/format.hpp"
#include "security/core/vellsso_security.hpp"

namespace vellamar::security {

namespace {

// Shared answer of all six operations when secContext is unset, so callers see the same major and
// minor whichever one they tried.
VxgssStatus noContext(VxgssLogger& logger) {
    if (logger.HasDebugLog()) logger.DebugLog(formatMajorStatusErrOnly(major::kFailure, minor::kLibNullContext));
    return vxgssFail(major::kFailure, minor::kLibNullContext);
}

}  // namespace

// The argument is ignored. A failing step keeps its own major here, whereas vxgssInitSecContext
// replaces it with kFailure.
VxgssStatus vellssoSecurity::vxgssConfigure(uint32_t) {
    auto trace = vxgssTrace(logger, traceText("vxgssConfigure"));
    if (!secContext) return noContext(logger);
    VxgssStatus s = secContext->gsspConfigure();
    if (s.Major != 0) {
        debugMajor(s.Major);
        return vxgssFail(s.Major, s.Minor, s.Err);
    }
    return s;
}

InitStepResult vellssoSecurity::vxgssInitSecContext(std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("vxgssInitSecContext"));
    if (!secContext) return {noContext(logger), {}};
    InitSecContextResult r = secContext->gsspInitSecContext(targetName, in);
    // Recorded before the status is judged, so a failing step overwrites the flags and lifetime of
    // the previous one too.
    actualServices = r.retFlags;
    actualCtxTime = r.lifetime;
    // Complete and continue-needed are the two majors that pass through. Others become kFailure,
    // but the step's minor, its cause and any output it produced still reach the caller.
    if (r.status.Major != major::kComplete && r.status.Major != major::kContinueNeeded) {
        debugMajor(major::kFailure);
        return {vxgssFail(major::kFailure, r.status.Minor, r.status.Err), std::move(r.output)};
    }
    // Reached only after an accepted step. The trailer goes behind the mechanism's own bytes; if
    // it cannot be built, the call fails and the output is returned without it.
    if (r.needTrailer) {
        BytesResult trailer = secContext->gsspGetMechInfo().buildTrailer(logger);
        if (trailer.status.Major != 0) {
            debugMajor(trailer.status.Major);
            return {vxgssFail(major::kFailure, trailer.status.Minor, trailer.status.Err), std::move(r.output)};
        }
        r.output.insert(r.output.end(), trailer.out.begin(), trailer.out.end());
        vxDebug(logger, "Initial token with trailer:");
    }
    return {std::move(r.status), std::move(r.output)};
}

WrapResult vellssoSecurity::vxgssWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("vxgssWrap"));
    if (!secContext) return {noContext(logger), 0, {}};
    // The mechanism's result goes back as it is: unlike the steps above, wrap and unwrap neither
    // fold nor log a failing status.
    return secContext->gsspWrap(confReqFlag, qopReq, in);
}

UnwrapResult vellssoSecurity::vxgssUnwrap(std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("vxgssUnwrap"));
    if (!secContext) return {noContext(logger), 0, 0, {}};
    return secContext->gsspUnwrap(in);
}

VxgssStatus vellssoSecurity::vxgssAcquireCred(std::string_view desiredName) {
    auto trace = vxgssTrace(logger, traceText("vxgssAcquireCred"));
    if (!secContext) return noContext(logger);
    constexpr int64_t kInitiate = 1;
    AcquireCredResult r = secContext->gsspAcquireCred(userLgnMechName, kInitiate, desiredName);
    // Set even when the acquisition fails, as the status is checked only afterwards.
    actualCredTime = r.lifetime;
    if (r.status.Major != 0) {
        debugMajor(r.status.Major);
        return vxgssFail(r.status.Major, r.status.Minor, r.status.Err);
    }
    // r.status is a member of a local, which a plain return would copy; the explicit move avoids
    // that.
    return std::move(r.status);
}

// Deletes the context first and then releases the credential, running both steps whatever the
// first one returns. secContext itself stays set.
VxgssStatus vellssoSecurity::vxgssRelease() {
    auto trace = vxgssTrace(logger, traceText("vxgssRelease"));
    if (!secContext) return noContext(logger);
    // A context that cannot be deleted is only logged: the credential's release decides.
    if (VxgssStatus d = secContext->gsspDeleteContext(); d.Major != 0) debugMajor(d.Major);
    VxgssStatus r = secContext->gsspReleaseCred();
    if (r.Major != 0) debugMajor(r.Major);
    return r;
}

}  // namespace vellamar::security
