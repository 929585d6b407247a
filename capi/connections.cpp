// Connection-handle operations. Opening connections needs the driver's connection core, which
// this build does not hold yet: each operation keeps its trace lines and slot conventions and
// fails with a driver error that says so.
#include "capi/bindside_log.hpp"
#include "capi/guard.hpp"
#include "capi/json_objects.hpp"
#include "capi/operations.hpp"
#include "driver/session/errors.hpp"

namespace vellamar::capi {

namespace {
constexpr std::string_view kNoConnections = "Database connections are not available in this build";
}

void createConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                      uint64_t* puConnHandle) noexcept {
    (void)puConnHandle;  // no handle without a connection
    guarded(ppcError, [&] {
        std::string version(inText(pcVersionNumber));
        std::string params(inText(pcConnectParams));
        // Replaced before anything can fail: the caller's version names every error text from here
        // on, including this call's own.
        driver::setVersionNumber(version);
        TraceScope trace(uLog, "libCreateConnection",
                         goFormat("G_sVersionNumber=%v sConnectParams=%v", version, maskSecretParams(params)));
        auto merged = addDefaultValuesToJSON(params, {{"vellamar_values", "true"}});
        if (!merged) {
            setError(ppcError, merged.error());
            return;
        }
        if (LogBits{uLog}.debug())
            logMsg("DEBUG", goFormat("libCreateConnection sConnectParams=%v", maskSecretParams(*merged)));
        setError(ppcError, driver::makeDriverError(nullptr, std::nullopt, std::string(kNoConnections)));
    });
}

void closeConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) noexcept {
    guarded(ppcError, [&] {
        TraceScope trace(uLog, "libCloseConnection", goFormat("uConnHandle=%v", uConnHandle));
        trace.leaveArgs(goFormat("uConnHandle=%v", uConnHandle));
        if (ppcError) setError(ppcError, driver::makeDriverError(nullptr, std::nullopt, std::string(kNoConnections)));
    });
}

void pingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) noexcept {
    guarded(
        nullptr,
        [&] {
            TraceScope trace(uLog, "libPingConnection", goFormat("uConnHandle=%v", uConnHandle));
            trace.leaveArgs(goFormat("uConnHandle=%v", uConnHandle));
            setOut(pnStatus, 0);
        },
        [&] { setOut(pnStatus, 0); });
}

void cancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) noexcept {
    guarded(ppcError, [&] {
        TraceScope trace(uLog, "libCancelRequest", goFormat("uConnHandle=%v", uConnHandle));
        trace.leaveArgs(goFormat("uConnHandle=%v", uConnHandle));
        setError(ppcError, driver::makeDriverError(nullptr, std::nullopt, std::string(kNoConnections)));
    });
}

}  // namespace vellamar::capi
