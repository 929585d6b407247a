// The JavaScript family: arguments by value like the by-value family, whose operations run with
// the host's own error slot inside this family's bare enter and leave lines.
#include "capi/families.hpp"
#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "capi/vellamarsql.h"

using namespace vellamar::capi;

extern "C" {

// This signature has no log level to pass in, since puLog is itself an output, so the call skips
// jsCall and adds no enter or leave lines here. The last argument is null because the host gives
// no fourth slot.
void jslibParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) noexcept {
    if (!awaitStartup(ppcError)) return;
    parseParams(pcConnectParams, ppcError, puLog, nullptr);
}

// createConnection traces under its own name inside the jsCall pair, so a traced call nests: enter
// jslibCreateConnection, enter libCreateConnection, leave libCreateConnection, leave
// jslibCreateConnection. The handle slot is written only once the logon has succeeded, so read the
// error first.
void jslibCreateConnection(uint64_t logLevel, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                           uint64_t* puConnHandle) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(logLevel, "jslibCreateConnection",
           [&] { createConnection(logLevel, pcVersionNumber, pcConnectParams, ppcError, puConnHandle); });
}

void jslibCloseConnection(uint64_t logLevel, uint64_t connHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(logLevel, "jslibCloseConnection", [&] { closeConnection(logLevel, connHandle, ppcError); });
}

// With no error slot, the wait's outcome goes unchecked and the ping runs regardless. An unknown
// handle or a failed ping ends as status 0, an answered one as 1.
void jslibPingConnection(uint64_t logLevel, uint64_t connHandle, int32_t* pnStatus) noexcept {
    awaitStartup();
    jsCall(logLevel, "jslibPingConnection", [&] { pingConnection(logLevel, connHandle, pnStatus); });
}

void jslibCancelRequest(uint64_t logLevel, uint64_t connHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(logLevel, "jslibCancelRequest", [&] { cancelRequest(logLevel, connHandle, ppcError); });
}

void jslibCreateRows(uint64_t logLevel, uint64_t connHandle, char* pcRequestText, uint64_t bindValuesByteCount,
                     void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(logLevel, "jslibCreateRows", [&] {
        createRows(logLevel, connHandle, pcRequestText, bindValuesByteCount, pcBindValues, ppcError, puRowsHandle,
                   false);
    });
}

// The two nulls stand for activity type and activity name, which libResultMetaData offers and this
// signature lacks.
void jslibResultMetaData(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, uint64_t* puActivityCount,
                         int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(logLevel, "jslibResultMetaData", [&] {
        resultMetaData(logLevel, rowsHandle, ppcError, puActivityCount, nullptr, nullptr, pnColumnMetaDataByteCount,
                       ppcColumnMetaData);
    });
}

// Unlike libFetchRow this goes to fetchRowsBigEndian, which takes a wanted row count and a 64-bit
// byte count, hence the int64_t slot. It is called without jsCall, so no jslib lines are added at
// this point.
void jslibFetchRow(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount,
                   void** ppcColumnValues, int64_t desiredRowCount) noexcept {
    if (!awaitStartup(ppcError)) return;
    fetchRowsBigEndian(logLevel, rowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues, desiredRowCount);
}

void jslibNextResult(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, char* pcAvail) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(logLevel, "jslibNextResult", [&] { nextResult(logLevel, rowsHandle, ppcError, pcAvail); });
}

void jslibCloseRows(uint64_t logLevel, uint64_t rowsHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(logLevel, "jslibCloseRows", [&] { closeRows(logLevel, rowsHandle, ppcError); });
}

// There is no slot to report a failed start through, so freePointer is called whatever the wait
// gave.
void jslibFreePointer(uint64_t logLevel, void* p) noexcept {
    awaitStartup();
    jsCall(logLevel, "jslibFreePointer", [&] { freePointer(logLevel, p); });
}

}  // extern "C"
