// What the binding layer derives from one bound value, as the request parcels describe it.
#pragma once

#include <cstdint>

namespace vellamar::driver {

struct bindMetadata {
    uint16_t m_uCookedDataType = 0;
    uint16_t m_uNullableDataType = 0;
    uint64_t m_uByteCount = 0;
    uint8_t m_uPrecision = 0;
    uint8_t m_uScale = 0;
    uint16_t m_uIntervalDigits = 0;
    uint16_t m_uServerDataType = 0;
};

}  // namespace vellamar::driver
