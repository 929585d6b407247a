/*
 * Turns optional bytes into log text by trimming the dump from hexDump and indenting its later
 * lines.
 */
#include "driver/core/hex_dump.hpp"

#include "common/bytes.hpp"

namespace vellamar::driver {

std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> bytes, std::string_view prefix,
                                     std::string_view noneText) {
    if (!bytes) return std::string(noneText);
    std::string dump = hexDump(*bytes);
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    size_t a = 0, b = dump.size();
    while (a < b && space(dump[a])) ++a;
    while (b > a && space(dump[b - 1])) --b;
    std::string out;
    out.reserve(b - a);
    for (size_t i = a; i < b; ++i) {
        out += dump[i];
        // The closing line break is already trimmed, so no prefix is left dangling; the first line
        // gets none either.
        if (dump[i] == '\n') out += prefix;
    }
    return out;
}

}  // namespace vellamar::driver
