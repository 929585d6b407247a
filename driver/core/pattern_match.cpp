#include "driver/core/pattern_match.hpp"

#include <string>

#include <re2/re2.h>

namespace vellamar::driver {

bool matchesPatternIgnoreCase(std::string_view text, std::string_view pattern) {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    // Anchored by the match itself, not by "^...$" around the text: a pattern such as "a)|(b"
    // cannot slip one of its alternatives out of the anchors.
    re2::RE2 re("(?:" + std::string(pattern) + ")", options);
    if (!re.ok()) return false;
    return re2::RE2::FullMatch(text, re);
}

}  // namespace vellamar::driver
