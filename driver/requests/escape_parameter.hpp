// The escape function VELLAMAR_PARAMETER: the data type a request forces on one bound parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "driver/core/errors.hpp"
#include "driver/values/forced_types.hpp"

namespace vellamar::driver {

struct EscapeParameterMetadata {
    uint8_t uPrecision = 0;
    uint8_t uScale = 0;
    uint16_t intervalDigits = 0;
    uint64_t uByteCount = 0;
    std::string baseTypeNameText;
};

// Splits a type text such as "TIMESTAMP(3) WITH TIME ZONE" into its base name and its numbers.
EscapeParameterMetadata parseEscapeParameterMetadata(std::string_view dataType);

// The cooked type of a base type name, compared exactly; none for a name the table lacks.
std::optional<uint16_t> forcedTypeCode(std::string_view baseTypeName);

// The handler: parses the number and the type and stores the entry under the number, replacing an
// earlier one. Fails for a number that is no integer and for a type outside the table.
Status recordParameterDataType(const ErrorOrigin* origin, bool debug, ForcedParameterTypes& types,
                                   std::string_view number, std::string_view dataType);

}  // namespace vellamar::driver
