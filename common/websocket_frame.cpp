/*
 * Picks the shortest length form that holds the payload size: 125 still takes one byte, 126 needs
 * the 16-bit form.
 */
#include "common/websocket_frame.hpp"

namespace vellamar {

Bytes webSocketFrameHeader(uint64_t n) {
    Bytes out;
    ByteWriter w(out);
    w.u8(0x82);
    if (n <= 125) {
        w.u8(static_cast<uint8_t>(n));
    } else if (n <= 65535) {
        w.u8(126);
        w.u16(static_cast<uint16_t>(n));
    } else {
        w.u8(127);
        w.u64(n);
    }
    return out;
}

}  // namespace vellamar
