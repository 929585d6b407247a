// Byte fields of DEBUG lines as hex dumps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellamar::driver {

// The hex dump as one text: the dump's final line break removed and every other line break
// followed by `prefix`. Absent bytes give `noneText`.
std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> bytes, std::string_view prefix,
                                     std::string_view noneText);

}  // namespace vellamar::driver
