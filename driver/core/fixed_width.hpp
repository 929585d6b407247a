// Fields of a fixed width in bytes: texts cut at whole UTF-8 characters and padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.hpp"

namespace vellamar::driver {

// The bytes, followed by pad bytes up to `minimum` when shorter.
Bytes padByteSlice(std::span<const uint8_t> bytes, size_t minimum, uint8_t pad);
// The longest prefix of whole UTF-8 characters no longer than `maxBytes` (an invalid byte counts
// as a one-byte character).
std::string_view limitWidthUTF8(std::string_view text, size_t maxBytes);
// Exactly `width` bytes: the text cut by limitWidthUTF8, then padded.
Bytes fixedWidthBytes(std::string_view text, size_t width, uint8_t pad);

}  // namespace vellamar::driver
