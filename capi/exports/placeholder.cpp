// Placeholder bodies until the exported layer lands; every call fails cleanly.
#include "capi/vellamarsql.h"

#include <cstdlib>
#include <cstring>

namespace {
// Each call makes a new heap copy through strdup, so the host gets a block that it may own and
// change, never the literal itself. Two failing calls therefore never share one text.
char* notYet() { return strdup("[Vellamar SQL Driver] This operation is not available in this build"); }
}  // namespace

extern "C" {
// The pattern for exports with a char** slot: the casts to void only mark parameters as unused,
// and the last statement does the work. A null ppcError is skipped, so the call is then silent.
// These names have C linkage and are also defined in lib_exports.cpp and jslib_exports.cpp, so one
// binary can link either this file or those, not both.
void libGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, void** ppcRandom) { (void)uLog; (void)nRandomByteCount; (void)ppcError; (void)ppcRandom; if (ppcError) *ppcError = notYet(); }
void libCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError, char** ppcCombined) { (void)pcConnectParams; (void)pcConnectArgs; (void)ppcError; (void)ppcCombined; if (ppcError) *ppcError = notYet(); }
// *puLog is not written, so log bits the host reads from it are the ones it put there.
void libParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) { (void)pcConnectParams; (void)ppcError; (void)puLog; if (ppcError) *ppcError = notYet(); }
// No handle is handed out: a *puConnHandle preset to 0 is still 0 afterwards. The error slot is
// what tells the host that no connection exists.
void libCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError, uint64_t* puConnHandle) { (void)uLog; (void)pcVersionNumber; (void)pcConnectParams; (void)ppcError; (void)puConnHandle; if (ppcError) *ppcError = notYet(); }
// The handle is not looked up, so 0, 7 or a repeated close all get the same text, unlike
// closeConnection, which names the unknown handle.
void libCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) { (void)uLog; (void)uConnHandle; (void)ppcError; if (ppcError) *ppcError = notYet(); }
// Without an error slot there is no text to give, and the status is left alone. A host that
// presets *pnStatus to 0 reads the value that pingConnection uses for a failed ping.
void libPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) { (void)uLog; (void)uConnHandle; (void)pnStatus; }
void libCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) { (void)uLog; (void)uConnHandle; (void)ppcError; if (ppcError) *ppcError = notYet(); }
// Neither the request text nor the bind values are read, so a null pointer or a byte count that
// does not fit the buffer has no effect here.
void libCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText, uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) { (void)uLog; (void)uConnHandle; (void)pcRequestText; (void)uBindValuesByteCount; (void)pcBindValues; (void)ppcError; (void)puRowsHandle; if (ppcError) *ppcError = notYet(); }
// All five result slots stay as they were, so a count or pointer found in them after the call says
// nothing about a result.
void libResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount, uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) { (void)uLog; (void)uRowsHandle; (void)ppcError; (void)puActivityCount; (void)puActivityType; (void)ppcActivityName; (void)pnColumnMetaDataByteCount; (void)ppcColumnMetaData; if (ppcError) *ppcError = notYet(); }
void libResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) { (void)uLog; (void)uRowsHandle; (void)ppcError; (void)pnPOSIXlt; if (ppcError) *ppcError = notYet(); }
// Byte count and values pointer are both untouched, so neither may be taken for a row or for the
// end of the rows; check the error first.
void libFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount, void** ppcColumnValues) { (void)uLog; (void)uRowsHandle; (void)ppcError; (void)pnColumnValuesByteCount; (void)ppcColumnValues; if (ppcError) *ppcError = notYet(); }
// *pcAvail keeps its old character, so a loop that runs on it must stop on the error text instead.
void libNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) { (void)uLog; (void)uRowsHandle; (void)ppcError; (void)pcAvail; if (ppcError) *ppcError = notYet(); }
void libCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) { (void)uLog; (void)uRowsHandle; (void)ppcError; if (ppcError) *ppcError = notYet(); }
// p is neither read nor released, so null or a repeated pointer passes without effect.
void libFreePointer(uint64_t uLog, void* p) { (void)uLog; (void)p; }
// From here on arguments come as pointers, even plain numbers, and the error has a byte count and
// an integer slot in place of char**. This group does not use notYet: no pointer is followed and
// nothing is written, so the host gets back exactly the values it passed in.
void rlibGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, void** ppcRandom) { (void)puLog; (void)pnRandomByteCount; (void)pnErrorByteCount; (void)puErrorPtr; (void)ppcRandom; }
// The combined text would need two slots, a length and an integer pointer; both are left as they
// were.
void rlibCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr) { (void)ppcConnectParams; (void)ppcConnectArgs; (void)pnErrorByteCount; (void)puErrorPtr; (void)pnCombinedByteCount; (void)puCombinedPtr; }
void rlibParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puLog, int32_t* pnImmediate) { (void)ppcConnectParams; (void)pnErrorByteCount; (void)puErrorPtr; (void)puLog; (void)pnImmediate; }
// As nothing is written to *puConnHandle, a host that presets it to 0 can tell that no handle came
// back.
void rlibCreateConnection(uint64_t* puLog, char** ppcVersionNumber, char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puConnHandle) { (void)puLog; (void)ppcVersionNumber; (void)ppcConnectParams; (void)pnErrorByteCount; (void)puErrorPtr; (void)puConnHandle; }
void rlibCloseConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr) { (void)puLog; (void)puConnHandle; (void)pnErrorByteCount; (void)puErrorPtr; }
// The status keeps its preset value, as in libPingConnection above.
void rlibPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus) { (void)puLog; (void)puConnHandle; (void)pnStatus; }
// pcBindValues is a plain pointer while its length comes through a pointer; neither is followed.
void rlibCreateRows(uint64_t* puLog, uint64_t* puConnHandle, char** ppcRequestText, uint64_t* puBindValuesByteCount, void* pcBindValues, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puRowsHandle) { (void)puLog; (void)puConnHandle; (void)ppcRequestText; (void)puBindValuesByteCount; (void)pcBindValues; (void)pnErrorByteCount; (void)puErrorPtr; (void)puRowsHandle; }
void rlibResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) { (void)puLog; (void)puRowsHandle; (void)pnErrorByteCount; (void)puErrorPtr; (void)puActivityCount; (void)pnColumnMetaDataByteCount; (void)ppcColumnMetaData; }
void rlibResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int32_t* pnPOSIXlt) { (void)puLog; (void)puRowsHandle; (void)pnErrorByteCount; (void)puErrorPtr; (void)pnPOSIXlt; }
// The row count, the byte count and the values pointer all stay unset, so a host should preset the
// counts to 0 before it sizes a buffer from them.
void rlibFetchRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int64_t* pnRowCount, void* pcDesiredRowCount, int64_t* pnColumnValuesByteCount, void** ppcColumnValues) { (void)puLog; (void)puRowsHandle; (void)pnErrorByteCount; (void)puErrorPtr; (void)pnRowCount; (void)pcDesiredRowCount; (void)pnColumnValuesByteCount; (void)ppcColumnValues; }
void rlibNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, char** ppcAvail) { (void)puLog; (void)puRowsHandle; (void)pnErrorByteCount; (void)puErrorPtr; (void)ppcAvail; }
void rlibCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr) { (void)puLog; (void)puRowsHandle; (void)pnErrorByteCount; (void)puErrorPtr; }
// Takes the source address as an integer behind a pointer, together with a length and a
// destination. Nothing is copied, so the destination keeps its earlier content.
void rlibFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void** ppDest) { (void)puLog; (void)pnByteCount; (void)puSourcePtr; (void)ppDest; }
// Differs from rlibFreeCharPointer in its destination, a void* instead of a void**; a change to
// one signature must not be carried over to the other blindly.
void rlibFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void* pDest) { (void)puLog; (void)pnByteCount; (void)puSourcePtr; (void)pDest; }
// Back to arguments by value with a char** slot, so the notYet text reaches the host again.
void jslibParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) { (void)pcConnectParams; (void)ppcError; (void)puLog; if (ppcError) *ppcError = notYet(); }
void jslibCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError, uint64_t* puConnHandle) { (void)uLog; (void)pcVersionNumber; (void)pcConnectParams; (void)ppcError; (void)puConnHandle; if (ppcError) *ppcError = notYet(); }
void jslibCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) { (void)uLog; (void)uConnHandle; (void)ppcError; if (ppcError) *ppcError = notYet(); }
// Like the other two pings it has no way to report text and leaves the status alone.
void jslibPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) { (void)uLog; (void)uConnHandle; (void)pnStatus; }
void jslibCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) { (void)uLog; (void)uConnHandle; (void)ppcError; if (ppcError) *ppcError = notYet(); }
void jslibCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText, uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) { (void)uLog; (void)uConnHandle; (void)pcRequestText; (void)uBindValuesByteCount; (void)pcBindValues; (void)ppcError; (void)puRowsHandle; if (ppcError) *ppcError = notYet(); }
void jslibResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) { (void)uLog; (void)uRowsHandle; (void)ppcError; (void)puActivityCount; (void)pnColumnMetaDataByteCount; (void)ppcColumnMetaData; if (ppcError) *ppcError = notYet(); }
// The byte count slot is 64 bits wide here and 32 bits in libFetchRow, so a host cannot share one
// declaration between them.
void jslibFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount, void** ppcColumnValues, int64_t nDesiredRowCount) { (void)uLog; (void)uRowsHandle; (void)ppcError; (void)pnColumnValuesByteCount; (void)ppcColumnValues; (void)nDesiredRowCount; if (ppcError) *ppcError = notYet(); }
void jslibNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) { (void)uLog; (void)uRowsHandle; (void)ppcError; (void)pcAvail; if (ppcError) *ppcError = notYet(); }
void jslibCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) { (void)uLog; (void)uRowsHandle; (void)ppcError; if (ppcError) *ppcError = notYet(); }
void jslibFreePointer(uint64_t uLog, void* p) { (void)uLog; (void)p; }
}
