// What the files of a RushOutput job share beyond the job's class: the activity types that tell a
// SELECT's answer, and the log texts of the block protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlaccess/value.hpp"

namespace vellamar::driver {

inline constexpr uint16_t kActivitySelect = 1;
inline constexpr uint16_t kActivityNoSpool = 196;

// Flags as "[true false ...]".
std::string flagsText(const std::vector<bool>& flags);
// The column description bound to a receive, each list in its text form.
std::string bindText(const std::shared_ptr<const std::vector<sqlaccess::Value>>& bound);

}  // namespace vellamar::driver
