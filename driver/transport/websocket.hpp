// WebSocket framing on a TLS socket, and the upgrade that starts it.
//
// Every message travels as one binary frame with FIN set. The driver's frames are unmasked (the
// gateway expects them so); frames from the gateway are unmasked too, and a masked one is refused
// rather than misread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/websocket_frame.hpp"
#include "driver/core/errors.hpp"
#include "driver/transport/socket.hpp"
#include "driver/transport/socket_address.hpp"

namespace vellamar::driver {

// Bytes that follow the first two bytes of a frame header whose second byte is `second`.
size_t webSocketExtendedLengthBytes(uint8_t second);

struct WebSocketFrameInfo {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    uint64_t payloadLength = 0;
};

// Parses a complete frame header (2, 4 or 10 bytes).
WebSocketFrameInfo parseWebSocketFrameHeader(std::span<const uint8_t> header);

using RandomBytesFn = std::function<bool(std::span<uint8_t>)>;

// The upgrade request for the destination (Host is the address and port, not a name).
std::string webSocketUpgradeRequest(const socketAddress& dest, std::string_view key);

// Sends the upgrade request on a TLS socket and checks the reply: the first two lines must be
// exactly "HTTP/1.1 101 Switching Protocols" and "Upgrade: websocket". The wait for the reply
// ends with ctx (deadline or cancellation) and after timeoutMs (0 = no limit of ours).
Status webSocketUpgrade(const ErrorOrigin* origin, LogBits log, Socket& socket, const socketAddress& dest,
                            const Context& ctx, uint32_t timeoutMs, const RandomBytesFn& random = nullptr);

}  // namespace vellamar::driver
