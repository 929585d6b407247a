// The by-reference family: every argument by pointer, read once at entry; texts come back as a
// byte count including the NUL and an address, both 0 for none.
#include "capi/families.hpp"
#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "capi/vellamarsql.h"
#include "common/format.hpp"

using namespace vellamar::capi;
using vellamar::goFormat;

namespace {

TraceArgs connArgs(uint64_t uConnHandle) {
    std::string args = goFormat("uConnHandle=%v", uConnHandle);
    return {args, args};
}

TraceArgs rowsArgs(uint64_t uRowsHandle) {
    std::string args = goFormat("uRowsHandle=%v", uRowsHandle);
    return {args, args};
}

}  // namespace

extern "C" {

void rlibGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                        void** ppcRandom) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t uLog = inRef(puLog);
    const int32_t nRandomByteCount = inRef(pnRandomByteCount);
    byReference(
        uLog, "rlibGetRandomBytes",
        [&] { return TraceArgs{goFormat("nRandomByteCount=%v", nRandomByteCount), {}}; }, pnErrorByteCount,
        puErrorPtr, [&](char** error) { getRandomBytes(uLog, nRandomByteCount, error, ppcRandom); });
}

void rlibCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                     int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const char* params = ppcConnectParams ? *ppcConnectParams : nullptr;
    const char* args = ppcConnectArgs ? *ppcConnectArgs : nullptr;
    char* error = nullptr;
    char* combined = nullptr;
    combineJSONTexts(params, args, &error, &combined);
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
    marshalOutputString(combined, pnCombinedByteCount, puCombinedPtr);
}

void rlibParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puLog,
                     int32_t* pnImmediate) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const char* params = ppcConnectParams ? *ppcConnectParams : nullptr;
    char* error = nullptr;
    parseParams(params, &error, puLog, pnImmediate);
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rlibCreateConnection(uint64_t* puLog, char** ppcVersionNumber, char** ppcConnectParams, int32_t* pnErrorByteCount,
                          uint64_t* puErrorPtr, uint64_t* puConnHandle) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t uLog = inRef(puLog);
    const char* version = ppcVersionNumber ? *ppcVersionNumber : nullptr;
    const char* params = ppcConnectParams ? *ppcConnectParams : nullptr;
    byReference(uLog, "rlibCreateConnection", noTraceArgs, pnErrorByteCount, puErrorPtr,
                [&](char** error) { createConnection(uLog, version, params, error, puConnHandle); });
}

void rlibCloseConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnErrorByteCount,
                         uint64_t* puErrorPtr) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t uLog = inRef(puLog);
    const uint64_t uConnHandle = inRef(puConnHandle);
    byReference(uLog, "rlibCloseConnection", [&] { return connArgs(uConnHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) { closeConnection(uLog, uConnHandle, error); });
}

void rlibPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus) noexcept {
    awaitStartup();
    const uint64_t uLog = inRef(puLog);
    const uint64_t uConnHandle = inRef(puConnHandle);
    traced(uLog, "rlibPingConnection", [&] { return connArgs(uConnHandle); },
           [&] { pingConnection(uLog, uConnHandle, pnStatus); });
}

void rlibCreateRows(uint64_t* puLog, uint64_t* puConnHandle, char** ppcRequestText, uint64_t* puBindValuesByteCount,
                    void* pcBindValues, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                    uint64_t* puRowsHandle) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t uLog = inRef(puLog);
    const uint64_t uConnHandle = inRef(puConnHandle);
    const char* requestText = ppcRequestText ? *ppcRequestText : nullptr;
    const uint64_t uBindValuesByteCount = inRef(puBindValuesByteCount);
    byReference(uLog, "rlibCreateRows", [&] { return connArgs(uConnHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) {
                    createRows(uLog, uConnHandle, requestText, uBindValuesByteCount, pcBindValues, error,
                               puRowsHandle, true);
                });
}

void rlibResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                        uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                        void** ppcColumnMetaData) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t uLog = inRef(puLog);
    const uint64_t uRowsHandle = inRef(puRowsHandle);
    byReference(uLog, "rlibResultMetaData", [&] { return rowsArgs(uRowsHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) {
                    resultMetaData(uLog, uRowsHandle, error, puActivityCount, nullptr, nullptr,
                                   pnColumnMetaDataByteCount, ppcColumnMetaData);
                });
}

void rlibResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                       int32_t* pnPOSIXlt) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t uLog = inRef(puLog);
    const uint64_t uRowsHandle = inRef(puRowsHandle);
    byReference(uLog, "rlibResultPOSIXlt", [&] { return rowsArgs(uRowsHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) { resultPOSIXlt(uLog, uRowsHandle, error, pnPOSIXlt); });
}

void rlibFetchRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                   int64_t* pnRowCount, void* pcDesiredRowCount, int64_t* pnColumnValuesByteCount,
                   void** ppcColumnValues) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    fetchRowsLittleEndian(inRef(puLog), inRef(puRowsHandle), pnErrorByteCount, puErrorPtr, pnRowCount,
                          pcDesiredRowCount, pnColumnValuesByteCount, ppcColumnValues);
}

void rlibNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                    char** ppcAvail) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t uLog = inRef(puLog);
    const uint64_t uRowsHandle = inRef(puRowsHandle);
    char* avail = ppcAvail ? *ppcAvail : nullptr;
    byReference(uLog, "rlibNextResult", [&] { return rowsArgs(uRowsHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) { nextResult(uLog, uRowsHandle, error, avail); });
}

void rlibCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr) noexcept {
    if (!awaitStartup(pnErrorByteCount, puErrorPtr)) return;
    const uint64_t uLog = inRef(puLog);
    const uint64_t uRowsHandle = inRef(puRowsHandle);
    byReference(uLog, "rlibCloseRows", [&] { return rowsArgs(uRowsHandle); }, pnErrorByteCount, puErrorPtr,
                [&](char** error) { closeRows(uLog, uRowsHandle, error); });
}

void rlibFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void** ppDest) noexcept {
    awaitStartup();
    copyAndFreePointer(inRef(puLog), "rlibFreeCharPointer", inRef(pnByteCount), inRef(puSourcePtr),
                       ppDest ? *ppDest : nullptr);
}

void rlibFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void* pDest) noexcept {
    awaitStartup();
    copyAndFreePointer(inRef(puLog), "rlibFreeRawPointer", inRef(pnByteCount), inRef(puSourcePtr), pDest);
}

}  // extern "C"
