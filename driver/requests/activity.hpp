// Names of the activity types that every statement outcome carries.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vellamar::driver {

// Indexed by activity type 0 to 250; an empty entry is a number the database does not use.
extern const std::array<std::string_view, 251> ACTIVITY;

// The entry of `uActivityType`, or "unknown" beyond the table or for an empty entry.
std::string_view activityName(uint16_t uActivityType);

// What `ActivityCount` of a rows object answers.
struct ActivityCountResult {
    uint64_t uActivityCount = 0;
    uint16_t uActivityType = 0;
    std::string_view activityNameText;
};
ActivityCountResult makeActivityCountResult(uint64_t uActivityCount, uint16_t uActivityType);

}  // namespace vellamar::driver
