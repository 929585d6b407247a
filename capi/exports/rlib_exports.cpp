// The by-reference family: every argument by pointer, read once at entry; texts come back as a
// byte count including the NUL and an address, both 0 for none.
#include "capi/families.hpp"
#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "capi/vellamarsql.h"
#include "common/format.hpp"

using namespace vellamar::capi;
using vellamar::formatText;

namespace {

// Adapts a host that passes arguments by pointer to the by-value operations. Each export first
// waits for startup, then copies its inputs into locals or passes them on, and most run the
// operation through byReference, which supplies a local error slot and the trace lines. Handles
// link the calls: the one written by rlibCreateConnection goes into rlibCreateRows, whose rows
// handle serves the metadata, fetch, next-result and close calls. Texts come back as addresses
// that the host still has to release, which the two copy-and-free exports at the end do.
TraceArgs connArgs(uint64_t connHandle) {
    std::string args = formatText("uConnHandle=%v", connHandle);
    // Two copies are needed because the enter text is only lent to the trace call while the leave
    // text is moved into it. Handle 7 gives "uConnHandle=7" on both lines.
    return {args, args};
}

TraceArgs rowsArgs(uint64_t rowsHandle) {
    std::string args = formatText("uRowsHandle=%v", rowsHandle);
    return {args, args};
}

}  // namespace

extern "C" {

void rlibGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                        void** ppcRandom) noexcept {
    // When startup fails, only the error pair is passed to the call that reports it; ppcRandom is
    // left as the host set it.
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    // A NULL pointer reads as 0, here and for the other numbers read through inRef. The local copy
    // also keeps the value stable if the host reuses an input's storage for an output.
    const uint64_t logLevel = inRef(puLog);
    const int32_t randomByteCount = inRef(pnRandomByteCount);
    byReference(
        logLevel, "rlibGetRandomBytes",
        [&] { return TraceArgs{formatText("nRandomByteCount=%v", randomByteCount), {}}; }, pnErrorByteCount,
        puErrorPtr, [&](char** error) { getRandomBytes(logLevel, randomByteCount, error, ppcRandom); });
}

void rlibCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                     int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr) noexcept {
    // There is no log level among the arguments, so this export bypasses byReference and marshals
    // its two texts itself.
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    // Both levels may be NULL: a missing outer pointer gives a null text here, just as a null
    // inner one does.
    const char* params = ppcConnectParams ? *ppcConnectParams : nullptr;
    const char* args = ppcConnectArgs ? *ppcConnectArgs : nullptr;
    // Both slots start null so that a text the operation does not set is reported as count 0 and
    // address 0.
    char* error = nullptr;
    char* combined = nullptr;
    combineJSONTexts(params, args, &error, &combined);
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
    // The count includes the NUL, so a combined text of "{}" is reported as 3. Only the address is
    // passed on, not a copy, so the allocation must stay alive until the host frees it.
    marshalOutputString(combined, pnCombinedByteCount, puCombinedPtr);
}

void rlibParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puLog,
                     int32_t* pnImmediate) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const char* params = ppcConnectParams ? *ppcConnectParams : nullptr;
    char* error = nullptr;
    // Here puLog is an output, handed on unread, unlike in the exports that take their log level
    // from it.
    parseParams(params, &error, puLog, pnImmediate);
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rlibCreateConnection(uint64_t* puLog, char** ppcVersionNumber, char** ppcConnectParams, int32_t* pnErrorByteCount,
                          uint64_t* puErrorPtr, uint64_t* puConnHandle) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t logLevel = inRef(puLog);
    const char* version = ppcVersionNumber ? *ppcVersionNumber : nullptr;
    const char* params = ppcConnectParams ? *ppcConnectParams : nullptr;
    // With noTraceArgs the export's own trace lines carry neither the version nor the connection
    // parameters.
    byReference(logLevel, "rlibCreateConnection", noTraceArgs, pnErrorByteCount, puErrorPtr,
                [&](char** error) { createConnection(logLevel, version, params, error, puConnHandle); });
}

void rlibCloseConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnErrorByteCount,
                         uint64_t* puErrorPtr) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t logLevel = inRef(puLog);
    const uint64_t connHandle = inRef(puConnHandle);
    byReference(logLevel, "rlibCloseConnection", [&] { return connArgs(connHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) { closeConnection(logLevel, connHandle, error); });
}

void rlibPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus) noexcept {
    // This signature has no error outputs, so the startup wait takes no arguments and does not
    // gate the ping. For the same reason traced is used instead of byReference, and the outcome
    // goes through pnStatus alone.
    awaitStartup();
    const uint64_t logLevel = inRef(puLog);
    const uint64_t connHandle = inRef(puConnHandle);
    traced(logLevel, "rlibPingConnection", [&] { return connArgs(connHandle); },
           [&] { pingConnection(logLevel, connHandle, pnStatus); });
}

void rlibCreateRows(uint64_t* puLog, uint64_t* puConnHandle, char** ppcRequestText, uint64_t* puBindValuesByteCount,
                    void* pcBindValues, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                    uint64_t* puRowsHandle) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t logLevel = inRef(puLog);
    const uint64_t connHandle = inRef(puConnHandle);
    // Only the pointer is copied, not the text, so the host's request text must stay valid for the
    // whole call.
    const char* requestText = ppcRequestText ? *ppcRequestText : nullptr;
    const uint64_t bindValuesByteCount = inRef(puBindValuesByteCount);
    byReference(logLevel, "rlibCreateRows", [&] { return connArgs(connHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) {
                    // pcBindValues is a single pointer, the buffer itself, and so is passed on
                    // without the dereference the request text needs.
                    createRows(logLevel, connHandle, requestText, bindValuesByteCount, pcBindValues, error,
                               puRowsHandle, true);
                });
}

void rlibResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                        uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                        void** ppcColumnMetaData) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t logLevel = inRef(puLog);
    const uint64_t rowsHandle = inRef(puRowsHandle);
    byReference(logLevel, "rlibResultMetaData", [&] { return rowsArgs(rowsHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) {
                    // The two null arguments stand for outputs of the by-value operation that this
                    // signature does not offer.
                    resultMetaData(logLevel, rowsHandle, error, puActivityCount, nullptr, nullptr,
                                   pnColumnMetaDataByteCount, ppcColumnMetaData);
                });
}

void rlibResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                       int32_t* pnPOSIXlt) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t logLevel = inRef(puLog);
    const uint64_t rowsHandle = inRef(puRowsHandle);
    byReference(logLevel, "rlibResultPOSIXlt", [&] { return rowsArgs(rowsHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) { resultPOSIXlt(logLevel, rowsHandle, error, pnPOSIXlt); });
}

void rlibFetchRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                   int64_t* pnRowCount, void* pcDesiredRowCount, int64_t* pnColumnValuesByteCount,
                   void** ppcColumnValues) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    // The error pair goes straight to the fetch, which takes the place of byReference here.
    // pcDesiredRowCount is passed on as a pointer, not read at this level.
    fetchRowsLittleEndian(inRef(puLog), inRef(puRowsHandle), pnErrorByteCount, puErrorPtr, pnRowCount,
                          pcDesiredRowCount, pnColumnValuesByteCount, ppcColumnValues);
}

void rlibNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                    char** ppcAvail) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t logLevel = inRef(puLog);
    const uint64_t rowsHandle = inRef(puRowsHandle);
    // The operation gets the host's buffer address rather than the slot holding it, so it cannot
    // repoint the host's variable.
    char* avail = ppcAvail ? *ppcAvail : nullptr;
    byReference(logLevel, "rlibNextResult", [&] { return rowsArgs(rowsHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) { nextResult(logLevel, rowsHandle, error, avail); });
}

void rlibCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t logLevel = inRef(puLog);
    const uint64_t rowsHandle = inRef(puRowsHandle);
    byReference(logLevel, "rlibCloseRows", [&] { return rowsArgs(rowsHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) { closeRows(logLevel, rowsHandle, error); });
}

void rlibFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void** ppDest) noexcept {
    awaitStartup();
    // Count and source address are meant to be a pair as an earlier call returned them. The
    // destination comes through one more pointer level than in rlibFreeRawPointer, and is null
    // when ppDest is.
    copyAndFreePointer(inRef(puLog), "rlibFreeCharPointer", inRef(pnByteCount), inRef(puSourcePtr),
                       ppDest ? *ppDest : nullptr);
}

void rlibFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void* dest) noexcept {
    awaitStartup();
    // Here dest is already the destination address; dereferencing it as above would take the
    // buffer's contents for a pointer.
    copyAndFreePointer(inRef(puLog), "rlibFreeRawPointer", inRef(pnByteCount), inRef(puSourcePtr), dest);
}

}  // extern "C"
