/* vellamarsql: the C interface of the Vellamar SQL driver.
 *
 * Three families over one implementation:
 *   lib*   arguments by value, errors through a char** slot, one row per fetch;
 *   rlib*  every argument by pointer, texts returned as (byte count incl. NUL, address),
 *          values little-endian, 64-bit integers as decimal text, batch fetch, no cancel;
 *   jslib* arguments by value, batch fetch.
 *
 * Memory handed out (error texts, buffers) is the caller's and is released with libFreePointer /
 * jslibFreePointer, or copied out and released by rlibFreeCharPointer / rlibFreeRawPointer.
 *
 * Threading: every function may be called from any thread, several at once, also for the same
 * handle. Each call runs to its end on the calling thread. A request on a connection blocks other
 * requests on that connection; libCancelRequest and jslibCancelRequest may be called while it runs.
 */
#ifndef VELLAMARSQL_H
#define VELLAMARSQL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps the symbol visible to hosts that look it up by name, even when the library is built with
   hidden visibility as the default. */
#define VELLAMAR_EXPORT __attribute__((visibility("default")))
/* Nothing is thrown across this interface; C++ callers may rely on it. */
#ifdef __cplusplus
#define VELLAMAR_NOTHROW noexcept
#else
#define VELLAMAR_NOTHROW
#endif

/* The buffer comes back without a length of its own: it holds the randomByteCount bytes asked for.
   A negative count is answered with an error; 0 is accepted. */
VELLAMAR_EXPORT void libGetRandomBytes(uint64_t logLevel, int32_t randomByteCount, char** ppcError, void** ppcRandom) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void libCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError, char** ppcCombined) VELLAMAR_NOTHROW;
/* Takes no log level because it produces one: the value stored in puLog is what the caller passes
   as logLevel to the other functions. The immediate flag has no slot here; rlibParseParams returns
   it. */
VELLAMAR_EXPORT void libParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) VELLAMAR_NOTHROW;
/* The handle written here is the key to the calls that take connHandle, so this call comes before
   them and libCloseConnection comes last. */
VELLAMAR_EXPORT void libCreateConnection(uint64_t logLevel, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                                         uint64_t* puConnHandle) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void libCloseConnection(uint64_t logLevel, uint64_t connHandle, char** ppcError) VELLAMAR_NOTHROW;
/* There is no error slot, so the outcome can be told only through pnStatus. */
VELLAMAR_EXPORT void libPingConnection(uint64_t logLevel, uint64_t connHandle, int32_t* pnStatus) VELLAMAR_NOTHROW;
/* A running request occupies its calling thread until it ends, so a cancel meant to interrupt it
   has to come from another thread. */
VELLAMAR_EXPORT void libCancelRequest(uint64_t logLevel, uint64_t connHandle, char** ppcError) VELLAMAR_NOTHROW;
/* Bind values travel as an address and an explicit byte count, so they may contain zero bytes,
   while the request text has no count. The handle written here serves the metadata, fetch,
   next-result and close calls on rows. */
VELLAMAR_EXPORT void libCreateRows(uint64_t logLevel, uint64_t connHandle, char* pcRequestText, uint64_t bindValuesByteCount,
                                   void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) VELLAMAR_NOTHROW;
/* Hands out two separate buffers, the activity name and the column metadata, and each needs its
   own libFreePointer call. Only the metadata comes with a byte count. */
VELLAMAR_EXPORT void libResultMetaData(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, uint64_t* puActivityCount,
                                       uint16_t* puActivityType, char** ppcActivityName,
                                       int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void libResultPOSIXlt(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int32_t* pnPOSIXlt) VELLAMAR_NOTHROW;
/* Each row arrives in a buffer of its own, so a fetch loop has to release one buffer per row or
   memory grows with the result. */
VELLAMAR_EXPORT void libFetchRow(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                                 void** ppcColumnValues) VELLAMAR_NOTHROW;
/* pcAvail is storage the caller provides; a plain char* leaves no way to hand back a new buffer. */
VELLAMAR_EXPORT void libNextResult(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, char* pcAvail) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void libCloseRows(uint64_t logLevel, uint64_t rowsHandle, char** ppcError) VELLAMAR_NOTHROW;
/* Also has no error slot: a failed release cannot be reported. */
VELLAMAR_EXPORT void libFreePointer(uint64_t logLevel, void* p) VELLAMAR_NOTHROW;

/* The error takes two slots here, a byte count and an address held as an integer. An error text of
   three letters is reported with count 4, and both values then go to rlibFreeCharPointer, which
   copies the text out and releases it. */
VELLAMAR_EXPORT void rlibGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount, int32_t* pnErrorByteCount,
                                        uint64_t* puErrorPtr, void** ppcRandom) VELLAMAR_NOTHROW;
/* The combined text uses the same count and address pair as the error, so it too is fetched with
   rlibFreeCharPointer. */
VELLAMAR_EXPORT void rlibCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int32_t* pnErrorByteCount,
                                     uint64_t* puErrorPtr, int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr) VELLAMAR_NOTHROW;
/* puLog is an output here, unlike in the other rlib functions, where it points at the level to
   use. pnImmediate receives 1 or 0. */
VELLAMAR_EXPORT void rlibParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                     uint64_t* puLog, int32_t* pnImmediate) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void rlibCreateConnection(uint64_t* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                                          int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puConnHandle) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void rlibCloseConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnErrorByteCount,
                                         uint64_t* puErrorPtr) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void rlibPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus) VELLAMAR_NOTHROW;
/* pcBindValues points directly at the bytes, whereas the request text has one more level of
   indirection. */
VELLAMAR_EXPORT void rlibCreateRows(uint64_t* puLog, uint64_t* puConnHandle, char** ppcRequestText,
                                    uint64_t* puBindValuesByteCount, void* pcBindValues, int32_t* pnErrorByteCount,
                                    uint64_t* puErrorPtr, uint64_t* puRowsHandle) VELLAMAR_NOTHROW;
/* Leaves out the activity type and name that libResultMetaData reports. */
VELLAMAR_EXPORT void rlibResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                        uint64_t* puErrorPtr, uint64_t* puActivityCount,
                                        int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void rlibResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                       uint64_t* puErrorPtr, int32_t* pnPOSIXlt) VELLAMAR_NOTHROW;
/* A batch has its own row count and a 64-bit byte count, as many rows together may pass the
   2147483647 bytes that libFetchRow's 32-bit count can express. */
VELLAMAR_EXPORT void rlibFetchRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                   uint64_t* puErrorPtr, int64_t* pnRowCount, void* pcDesiredRowCount,
                                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues) VELLAMAR_NOTHROW;
/* ppcAvail has one more level of indirection than pcAvail in the lib and jslib forms. */
VELLAMAR_EXPORT void rlibNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                    uint64_t* puErrorPtr, char** ppcAvail) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void rlibCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                   uint64_t* puErrorPtr) VELLAMAR_NOTHROW;
/* The destination needs room for the full count, NUL included. The source is gone after the call,
   so passing the same address twice would release it twice. */
VELLAMAR_EXPORT void rlibFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void** ppDest) VELLAMAR_NOTHROW;
/* Takes the destination itself, not a pointer to it as rlibFreeCharPointer does; swapping the two
   would write over the wrong memory. */
VELLAMAR_EXPORT void rlibFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void* dest) VELLAMAR_NOTHROW;

/* As in libParseParams, puLog is an output and the immediate flag is not returned. */
VELLAMAR_EXPORT void jslibParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void jslibCreateConnection(uint64_t logLevel, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                                           uint64_t* puConnHandle) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void jslibCloseConnection(uint64_t logLevel, uint64_t connHandle, char** ppcError) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void jslibPingConnection(uint64_t logLevel, uint64_t connHandle, int32_t* pnStatus) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void jslibCancelRequest(uint64_t logLevel, uint64_t connHandle, char** ppcError) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void jslibCreateRows(uint64_t logLevel, uint64_t connHandle, char* pcRequestText,
                                     uint64_t bindValuesByteCount, void* pcBindValues, char** ppcError,
                                     uint64_t* puRowsHandle) VELLAMAR_NOTHROW;
/* Reports the activity count but, like the rlib form, neither the activity type nor its name. */
VELLAMAR_EXPORT void jslibResultMetaData(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, uint64_t* puActivityCount,
                                         int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) VELLAMAR_NOTHROW;
/* Despite the singular name it takes a desired row count. No slot reports how many rows came back,
   only their total bytes. */
VELLAMAR_EXPORT void jslibFetchRow(uint64_t logLevel, uint64_t rowsHandle, char** ppcError,
                                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues, int64_t desiredRowCount) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void jslibNextResult(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, char* pcAvail) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void jslibCloseRows(uint64_t logLevel, uint64_t rowsHandle, char** ppcError) VELLAMAR_NOTHROW;
VELLAMAR_EXPORT void jslibFreePointer(uint64_t logLevel, void* p) VELLAMAR_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* VELLAMARSQL_H */
