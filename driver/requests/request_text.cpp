#include "driver/requests/request_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace vellamar::driver {

bool iequalsSameSize(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size(); ++i) {
        const uint8_t x = uint8_t(a[i]);
        const uint8_t y = uint8_t(b[i]);
        if (x == y) continue;
        // Two ASCII bytes that differ other than in ASCII case are unequal in every locale: no
        // locale folds one ASCII letter into another. Anything else asks the locale, as the
        // comparison always did (a locale may fold a byte above ASCII into an ASCII letter).
        if (x < 0x80 && y < 0x80 && (x | 0x20) != (y | 0x20)) return false;
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::string bindText(std::span<const sqlaccess::Value> values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += " ";
        s += sqlaccess::kindName(sqlaccess::kindOf(values[i]));
    }
    return s + "]";
}

}  // namespace vellamar::driver
