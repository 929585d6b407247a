// The JavaScript family: arguments by value like the by-value family, whose operations run with
// the host's own error slot inside this family's bare enter and leave lines.
#include "capi/families.hpp"
#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "capi/vellamarsql.h"

using namespace vellamar::capi;

extern "C" {

void jslibParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) noexcept {
    if (!awaitStartup(ppcError)) return;
    parseParams(pcConnectParams, ppcError, puLog, nullptr);
}

void jslibCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                           uint64_t* puConnHandle) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(uLog, "jslibCreateConnection",
           [&] { createConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle); });
}

void jslibCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(uLog, "jslibCloseConnection", [&] { closeConnection(uLog, uConnHandle, ppcError); });
}

void jslibPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) noexcept {
    awaitStartup();
    jsCall(uLog, "jslibPingConnection", [&] { pingConnection(uLog, uConnHandle, pnStatus); });
}

void jslibCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(uLog, "jslibCancelRequest", [&] { cancelRequest(uLog, uConnHandle, ppcError); });
}

void jslibCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText, uint64_t uBindValuesByteCount,
                     void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(uLog, "jslibCreateRows", [&] {
        createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError, puRowsHandle,
                   false);
    });
}

void jslibResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                         int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(uLog, "jslibResultMetaData", [&] {
        resultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, nullptr, nullptr, pnColumnMetaDataByteCount,
                       ppcColumnMetaData);
    });
}

void jslibFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount,
                   void** ppcColumnValues, int64_t nDesiredRowCount) noexcept {
    if (!awaitStartup(ppcError)) return;
    fetchRowsBigEndian(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues, nDesiredRowCount);
}

void jslibNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(uLog, "jslibNextResult", [&] { nextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void jslibCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) noexcept {
    if (!awaitStartup(ppcError)) return;
    jsCall(uLog, "jslibCloseRows", [&] { closeRows(uLog, uRowsHandle, ppcError); });
}

void jslibFreePointer(uint64_t uLog, void* p) noexcept {
    awaitStartup();
    jsCall(uLog, "jslibFreePointer", [&] { freePointer(uLog, p); });
}

}  // extern "C"
