/*
 * Builds fixed-width byte fields by cutting text between characters first and padding afterwards.
 */
#include "driver/core/fixed_width.hpp"

#include "driver/core/utf8.hpp"

namespace vellamar::driver {

Bytes padByteSlice(std::span<const uint8_t> bytes, size_t minimum, uint8_t pad) {
    Bytes out(bytes.begin(), bytes.end());
    // This only grows the copy; longer input comes back uncut, so fixedWidthBytes has to cut
    // first.
    if (out.size() < minimum) out.resize(minimum, pad);
    return out;
}

std::string_view limitWidthUTF8(std::string_view text, size_t maxBytes) {
    size_t end = 0;
    while (end < text.size()) {
        size_t n = decodeRuneUTF8(text.substr(end)).size;
        // With maxBytes 4, two three-byte characters give 3 bytes.
        if (end + n > maxBytes) break;
        end += n;
    }
    return text.substr(0, end);
}

Bytes fixedWidthBytes(std::string_view text, size_t width, uint8_t pad) {
    std::string_view cut = limitWidthUTF8(text, width);
    return padByteSlice(std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()), width, pad);
}

}  // namespace vellamar::driver
