#include "driver/requests/request_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace vellamar::driver {

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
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
