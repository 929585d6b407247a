// Whole-text matching against patterns that the user gives (host names, certificate names).
#pragma once

#include <string_view>

namespace vellamar::driver {

// True when the whole text matches the pattern, without regard to case; an invalid pattern gives
// false.
bool matchesPatternIgnoreCase(std::string_view text, std::string_view pattern);

}  // namespace vellamar::driver
