// The by-value family: numbers and texts by value, errors through the host's char** slot. These
// hold the implementation that the other two families call.
#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "capi/vellamarsql.h"

using namespace vellamar::capi;

extern "C" {

void libGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, void** ppcRandom) noexcept {
    if (!awaitStartup(ppcError)) return;
    getRandomBytes(uLog, nRandomByteCount, ppcError, ppcRandom);
}

void libCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError, char** ppcCombined) noexcept {
    if (!awaitStartup(ppcError)) return;
    combineJSONTexts(pcConnectParams, pcConnectArgs, ppcError, ppcCombined);
}

void libParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) noexcept {
    if (!awaitStartup(ppcError)) return;
    parseParams(pcConnectParams, ppcError, puLog, nullptr);
}

void libCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                         uint64_t* puConnHandle) noexcept {
    if (!awaitStartup(ppcError)) return;
    createConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
}

void libCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    closeConnection(uLog, uConnHandle, ppcError);
}

void libPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) noexcept {
    awaitStartup();
    pingConnection(uLog, uConnHandle, pnStatus);
}

void libCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    cancelRequest(uLog, uConnHandle, ppcError);
}

void libCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText, uint64_t uBindValuesByteCount,
                   void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) noexcept {
    if (!awaitStartup(ppcError)) return;
    createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError, puRowsHandle, false);
}

void libResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                       uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                       void** ppcColumnMetaData) noexcept {
    if (!awaitStartup(ppcError)) return;
    resultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, puActivityType, ppcActivityName,
                   pnColumnMetaDataByteCount, ppcColumnMetaData);
}

void libResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) noexcept {
    if (!awaitStartup(ppcError)) return;
    resultPOSIXlt(uLog, uRowsHandle, ppcError, pnPOSIXlt);
}

void libFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                 void** ppcColumnValues) noexcept {
    if (!awaitStartup(ppcError)) return;
    fetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
}

void libNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) noexcept {
    if (!awaitStartup(ppcError)) return;
    nextResult(uLog, uRowsHandle, ppcError, pcAvail);
}

void libCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    closeRows(uLog, uRowsHandle, ppcError);
}

void libFreePointer(uint64_t uLog, void* p) noexcept {
    awaitStartup();
    freePointer(uLog, p);
}

}  // extern "C"
