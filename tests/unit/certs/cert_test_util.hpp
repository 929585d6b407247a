// Helpers shared by the certificate tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace vellamar::testing {

// An error text without its stack lines, which depend on the build.
inline std::string withoutStack(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.starts_with(" at ")) {
            if (!out.empty() || start > 0) out += '\n';
            out += line;
        }
        start = end + 1;
    }
    return out;
}

// Local times in texts are compared in UTC.
inline void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

}  // namespace vellamar::testing
