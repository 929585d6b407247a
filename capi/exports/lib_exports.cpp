// The by-value family: numbers and texts by value, errors through the host's char** slot. These
// hold the implementation that the other two families call.
#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "capi/vellamarsql.h"

using namespace vellamar::capi;

extern "C" {

// The pattern for exports with an error slot: wait for the runtime, return at once if the wait
// gives false, and only then call the operation. On that early return the other output slots keep
// what the host had in them.
void libGetRandomBytes(uint64_t logLevel, int32_t randomByteCount, char** ppcError, void** ppcRandom) noexcept {
    if (!awaitStartup(ppcError)) return;
    getRandomBytes(logLevel, randomByteCount, ppcError, ppcRandom);
}

void libCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError, char** ppcCombined) noexcept {
    if (!awaitStartup(ppcError)) return;
    combineJSONTexts(pcConnectParams, pcConnectArgs, ppcError, ppcCombined);
}

// puLog carries the log bits out to the host, which can then pass them as logLevel to later calls.
// The null fills an output that this signature does not have.
void libParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) noexcept {
    if (!awaitStartup(ppcError)) return;
    parseParams(pcConnectParams, ppcError, puLog, nullptr);
}

// The version text is stored for the whole driver, not per handle: a second call with another
// version changes the error texts of connections that are already open.
void libCreateConnection(uint64_t logLevel, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                         uint64_t* puConnHandle) noexcept {
    if (!awaitStartup(ppcError)) return;
    createConnection(logLevel, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
}

// Rows still open under the handle are closed first, then the connection, then its pool. If
// several of these fail, the pool's error is reported before the connection's, and that before a
// rows error. Closing handle 7 twice gives "7 is not a valid connection pool handle" the second
// time.
void libCloseConnection(uint64_t logLevel, uint64_t connHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    closeConnection(logLevel, connHandle, ppcError);
}

// The answer lies in *pnStatus alone, 1 or 0, so an unknown handle and a dead connection look the
// same to the host; only the DEBUG lines tell them apart.
void libPingConnection(uint64_t logLevel, uint64_t connHandle, int32_t* pnStatus) noexcept {
    awaitStartup();
    pingConnection(logLevel, connHandle, pnStatus);
}

// The handle stays valid. Its context is swapped for a fresh one before the old one is cancelled,
// so if #3 was current and #4 is made, #3 is cancelled while #4 is already in place.
void libCancelRequest(uint64_t logLevel, uint64_t connHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    cancelRequest(logLevel, connHandle, ppcError);
}

void libCreateRows(uint64_t logLevel, uint64_t connHandle, char* pcRequestText, uint64_t bindValuesByteCount,
                   void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) noexcept {
    if (!awaitStartup(ppcError)) return;
    createRows(logLevel, connHandle, pcRequestText, bindValuesByteCount, pcBindValues, ppcError, puRowsHandle, false);
}

void libResultMetaData(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, uint64_t* puActivityCount,
                       uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                       void** ppcColumnMetaData) noexcept {
    if (!awaitStartup(ppcError)) return;
    resultMetaData(logLevel, rowsHandle, ppcError, puActivityCount, puActivityType, ppcActivityName,
                   pnColumnMetaDataByteCount, ppcColumnMetaData);
}

void libResultPOSIXlt(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int32_t* pnPOSIXlt) noexcept {
    if (!awaitStartup(ppcError)) return;
    resultPOSIXlt(logLevel, rowsHandle, ppcError, pnPOSIXlt);
}

void libFetchRow(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                 void** ppcColumnValues) noexcept {
    if (!awaitStartup(ppcError)) return;
    fetchRow(logLevel, rowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
}

void libNextResult(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, char* pcAvail) noexcept {
    if (!awaitStartup(ppcError)) return;
    nextResult(logLevel, rowsHandle, ppcError, pcAvail);
}

void libCloseRows(uint64_t logLevel, uint64_t rowsHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    closeRows(logLevel, rowsHandle, ppcError);
}

// Nothing here can carry an error back, so the wait serves only to hold the call until startup is
// over.
void libFreePointer(uint64_t logLevel, void* p) noexcept {
    awaitStartup();
    freePointer(logLevel, p);
}

}  // extern "C"
