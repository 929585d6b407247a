/*
 * Percent-encodes control characters byte by byte and copies the rest, "%" included, so the result
 * cannot be decoded back with certainty.
 */
#include "driver/core/outside_text.hpp"

namespace vellamar::driver {

std::string escapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escaped = [&](unsigned char c) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // UTF-8 writes U+0080 to U+009F as C2 80 to C2 9F, so U+0085 becomes "%C2%85"; other
        // characters starting with C2 stay whole.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            escaped(c);
            escaped(static_cast<unsigned char>(text[++i]));
        } else if (c < 0x20 || c == 0x7f) {
            escaped(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace vellamar::driver
