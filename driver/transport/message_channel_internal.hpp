// What the two halves of a channel's message handling share.
#pragma once

#include <cstdint>
#include <span>

#include "driver/core/wire.hpp"

namespace vellamar::driver::channelframing {

// The request number in a message's header; 0 for a message shorter than its header.
inline uint32_t requestNumberOf(std::span<const uint8_t> m) {
    if (m.size() < kMessageHeaderSize) return 0;
    return (uint32_t{m[32]} << 24) | (uint32_t{m[33]} << 16) | (uint32_t{m[34]} << 8) | m[35];
}

}  // namespace vellamar::driver::channelframing
