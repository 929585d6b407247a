// The header of one binary WebSocket frame with FIN set and no mask: how the driver and the
// gateway both frame a message on a TLS connection.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"

namespace vellamar {

// 0x82 then the length: one byte up to 125, 126 and 16 bits up to 65535, else 127 and 64 bits.
Bytes webSocketFrameHeader(uint64_t payloadLength);

}  // namespace vellamar
