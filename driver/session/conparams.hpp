// Connection parameters: one JSON object whose keys are matched without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vellamar::driver {

struct ConParams {
    uint64_t M_uLog = 0;
    bool M_bImmediate = true;
};

// Parses and validates the parameter text; every failure is a plain error without prefix.
Result<ConParams> ParseConParams(std::string_view json);

}  // namespace vellamar::driver
