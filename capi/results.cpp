// Request and result operations. Requests need an open connection, which this build cannot make
// yet: each operation keeps its trace lines and output conventions and fails with a driver error
// that says so.
#include "capi/bindside_log.hpp"
#include "capi/guard.hpp"
#include "capi/operations.hpp"
#include "common/bytes.hpp"
#include "driver/session/errors.hpp"

namespace vellamar::capi {

namespace {

constexpr std::string_view kNoRequests = "Requests are not available in this build";
constexpr std::string_view kNoResults = "Results are not available in this build";

Error noResults() { return driver::makeDriverError(nullptr, std::nullopt, std::string(kNoResults)); }

// "> enter <name> uRowsHandle=%v" and the same leave line around one result operation.
struct RowsTrace {
    TraceScope scope;
    RowsTrace(uint64_t uLog, std::string_view name, uint64_t uRowsHandle,
              const std::source_location& where = std::source_location::current())
        : scope(uLog, name, goFormat("uRowsHandle=%v", uRowsHandle), where) {
        scope.leaveArgs(goFormat("uRowsHandle=%v", uRowsHandle));
    }
};

}  // namespace

void createRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle, bool bLittleEndian) noexcept {
    (void)uBindValuesByteCount, (void)pcBindValues, (void)puRowsHandle, (void)bLittleEndian;
    guarded(ppcError, [&] {
        TraceScope trace(uLog, "createRows",
                         goFormat("uConnHandle=%v sRequestText=%v", uConnHandle, inText(pcRequestText)));
        trace.leaveArgs(goFormat("uConnHandle=%v", uConnHandle));
        setError(ppcError, driver::makeDriverError(nullptr, std::nullopt, std::string(kNoRequests)));
    });
}

void resultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                    uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                    void** ppcColumnMetaData) noexcept {
    (void)puActivityCount, (void)puActivityType, (void)ppcActivityName, (void)pnColumnMetaDataByteCount,
        (void)ppcColumnMetaData;
    guarded(ppcError, [&] {
        RowsTrace trace(uLog, "libResultMetaData", uRowsHandle);
        setError(ppcError, noResults());
    });
}

void resultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) noexcept {
    (void)pnPOSIXlt;
    guarded(ppcError, [&] {
        RowsTrace trace(uLog, "libResultPOSIXlt", uRowsHandle);
        setError(ppcError, noResults());
    });
}

void fetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
              void** ppcColumnValues) noexcept {
    (void)pnColumnValuesByteCount, (void)ppcColumnValues;
    guarded(ppcError, [&] {
        RowsTrace trace(uLog, "libFetchRow", uRowsHandle);
        setError(ppcError, noResults());
    });
}

void fetchRowsBigEndian(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount,
                        void** ppcColumnValues, int64_t nDesiredRowCount) noexcept {
    (void)pnColumnValuesByteCount, (void)ppcColumnValues, (void)nDesiredRowCount;
    guarded(ppcError, [&] {
        RowsTrace trace(uLog, "jslibFetchRow", uRowsHandle);
        // The handle is looked up before the desired count is read, so even a count of 0 fails.
        setError(ppcError, noResults());
    });
}

void fetchRowsLittleEndian(uint64_t uLog, uint64_t uRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                           int64_t* pnRowCount, const void* pcDesiredRowCount, int64_t* pnColumnValuesByteCount,
                           void** ppcColumnValues) noexcept {
    (void)pnRowCount, (void)pnColumnValuesByteCount;
    char* error = nullptr;
    int64_t desired = 0;
    guarded(&error, [&] {
        if (pcDesiredRowCount) {
            ByteReader reader(std::span(static_cast<const uint8_t*>(pcDesiredRowCount), 8));
            desired = static_cast<int64_t>(reader.u64().value_or(0));
        }
        TraceScope trace(uLog, "rlibFetchRows", goFormat("uRowsHandle=%v", uRowsHandle));
        trace.leaveArgs(goFormat("uRowsHandle=%v nRowCount=%v", uRowsHandle, desired));
        // A desired count of 0 writes no output at all, not even the error pair.
        if (desired == 0) return;
        setOut(ppcColumnValues, nullptr);
        setError(&error, noResults());
    });
    if (desired == 0 && !error) return;
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void nextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) noexcept {
    (void)pcAvail;
    guarded(ppcError, [&] {
        RowsTrace trace(uLog, "libNextResult", uRowsHandle);
        setError(ppcError, noResults());
    });
}

void closeRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) noexcept {
    guarded(ppcError, [&] {
        RowsTrace trace(uLog, "libCloseRows", uRowsHandle);
        setError(ppcError, noResults());
    });
}

}  // namespace vellamar::capi
