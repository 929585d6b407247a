// The operations behind the exports, in the argument form of the by-value family.
//
// Each export reads its arguments, calls one of these and writes its outputs. The by-value family
// holds the implementation: the by-reference family calls these with a local error slot and turns
// it into a byte count and address, and the JavaScript family calls them with the host's own slot,
// each adding its own trace lines around. None of these throws: every failure ends in the error
// slot (or in a status output where the operation has no slot).
#pragma once

#include <cstdint>

namespace vellamar::capi {

// Utilities.
void getRandomBytes(uint64_t logLevel, int32_t randomByteCount, char** ppcError, void** ppcRandom) noexcept;
void combineJSONTexts(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError,
                      char** ppcCombined) noexcept;
// `pnImmediate` may be NULL (only the by-reference family asks for the flag).
void parseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog, int32_t* pnImmediate) noexcept;
void freePointer(uint64_t logLevel, void* p) noexcept;
// The by-reference family's copy-and-free: copies `nByteCount` bytes from `uSourcePtr` to
// `pDest`, then frees the source. `exportName` names the export in the trace lines.
void copyAndFreePointer(uint64_t logLevel, const char* exportName, int32_t byteCount, uint64_t sourcePtr,
                        void* dest) noexcept;

// Connection handles.
void createConnection(uint64_t logLevel, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                      uint64_t* puConnHandle) noexcept;
// `ppcError` may be NULL.
void closeConnection(uint64_t logLevel, uint64_t connHandle, char** ppcError) noexcept;
void pingConnection(uint64_t logLevel, uint64_t connHandle, int32_t* pnStatus) noexcept;
void cancelRequest(uint64_t logLevel, uint64_t connHandle, char** ppcError) noexcept;

// Requests and results.
void createRows(uint64_t logLevel, uint64_t connHandle, const char* pcRequestText, uint64_t bindValuesByteCount,
                const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle, bool littleEndian) noexcept;
void resultMetaData(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, uint64_t* puActivityCount,
                    uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                    void** ppcColumnMetaData) noexcept;
void resultPOSIXlt(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int32_t* pnPOSIXlt) noexcept;
void fetchRow(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
              void** ppcColumnValues) noexcept;
// The JavaScript batch fetch, big-endian rows.
void fetchRowsBigEndian(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount,
                        void** ppcColumnValues, int64_t desiredRowCount) noexcept;
// The by-reference batch fetch, little-endian rows; the desired count is 8 big-endian bytes.
void fetchRowsLittleEndian(uint64_t logLevel, uint64_t rowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                           int64_t* pnRowCount, const void* pcDesiredRowCount, int64_t* pnColumnValuesByteCount,
                           void** ppcColumnValues) noexcept;
void nextResult(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, char* pcAvail) noexcept;
void closeRows(uint64_t logLevel, uint64_t rowsHandle, char** ppcError) noexcept;

}  // namespace vellamar::capi
