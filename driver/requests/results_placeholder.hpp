// Stand-in for what the result side provides until it lands: the column descriptions (only the
// facts that row decoding and the column roles need) and the rows-handle registry. Replaced, with
// results_placeholder.cpp, by the real metadata readers, row decoder and registry.
#pragma once

#include <cstdint>
#include <string>

#include "common/log.hpp"

#include "driver/values/types.hpp"

namespace vellamar::driver {

struct columnMetadata {
    uint16_t M_uDataType = 0;        // as the parcel gives it, nullable bit included
    uint16_t M_uCookedDataType = 0;  // nullable bit cleared
    bool M_bNullable = false;
    uint64_t M_uByteCount = 0;
    uint8_t M_uPrecision = 0;
    uint8_t M_uScale = 0;
    std::string M_sName;
    std::string M_sTypeName;
    ScanType M_scanType = ScanType::String;
};

class VellamarRows;

// The registry of rows objects by rows handle. An insertion replaces what the handle held before;
// a removal removes only the entry of the object that asks.
void registerRowsHandle(uint64_t uRowsHandle, VellamarRows* rows);
void unregisterRowsHandle(uint64_t uRowsHandle, const VellamarRows* rows);
VellamarRows* VellamarRowsFromHandle(LogBits log, uint64_t uRowsHandle);

}  // namespace vellamar::driver
