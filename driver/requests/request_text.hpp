// Small text helpers the request code shares.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// Equal ignoring ASCII case, as the server's keywords compare.
bool iequals(std::string_view a, std::string_view b);

// The kind of each bound value, in brackets, for the trace lines.
std::string bindText(std::span<const sqlaccess::Value> values);

}  // namespace vellamar::driver
