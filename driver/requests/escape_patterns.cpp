#include "driver/requests/escape_patterns.hpp"

namespace vellamar::driver::escape {

// A function name expression: the name without regard to case, then any white space. Names are
// matched whole (RE2::FullMatch), so a name that merely begins with a known one is not taken for it.
#define VELLAMAR_X(name) , re##name("(?i)^" #name "\\s*")
#define VELLAMAR_Y(name) , reVELLAMAR_##name("(?i)^VELLAMAR_" #name "\\s*")

EscapePatterns::EscapePatterns()
    : reD("(?i)^\\{d\\s+"),
      reT("(?i)^\\{t\\s+"),
      reTS("(?i)^\\{ts\\s+"),
      reFN("(?i)^\\{fn\\s+"),
      reOJ("(?i)^\\{oj\\s+"),
      reCALL("(?i)^\\{call\\s+"),
      reESCAPE("(?i)^\\{escape\\s+")
      VELLAMAR_ESCAPE_SCALAR_NAMES(VELLAMAR_X)
      VELLAMAR_ESCAPE_DRIVER_NAMES(VELLAMAR_Y) {}

#undef VELLAMAR_X
#undef VELLAMAR_Y

const EscapePatterns& escapePatterns() {
    static const EscapePatterns patterns;
    return patterns;
}

}  // namespace vellamar::driver::escape
