/*
 * Makes the text pieces for error messages, turning a quote in the quoted text into \" so that it
 * cannot end the text early.
 */
#include "driver/core/failure_texts.hpp"

#include <cstring>

namespace vellamar::driver {

std::string errnoText(int e) {
    char buf[256];
    // This needs the GNU strerror_r, whose returned pointer may not point into buf.
    return std::string(strerror_r(e, buf, sizeof buf));
}

std::string quoteForError(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace vellamar::driver
