// What the binding layer derives from one bound value, as the request parcels describe it.
#pragma once

#include <cstdint>
#include <string>

namespace vellamar::driver {

struct bindMetadata {
    uint16_t m_uCookedDataType = 0;
    uint16_t m_uNullableDataType = 0;
    uint64_t m_uByteCount = 0;
    uint8_t m_uPrecision = 0;
    uint8_t m_uScale = 0;
    uint16_t m_uIntervalDigits = 0;
    uint16_t m_uServerDataType = 0;

    // Its fields in order between braces, as log lines show it: "{496 497 4 0 0 0 0}".
    std::string String() const;
};

}  // namespace vellamar::driver
