/*
 * Decodes WebSocket frame headers and performs the HTTP upgrade that comes before any frame. A
 * reader fetches two bytes, learns from webSocketExtendedLengthBytes how many more belong to the
 * header, and has the complete header parsed. The upgrade makes a random key, writes the request,
 * waits for the reply under a read deadline and then checks its first lines. That deadline is set
 * on the socket itself, so it is cleared again before the reply is judged.
 */
#include "driver/transport/websocket.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <stop_token>

#include "driver/transport/http_headers.hpp"

namespace vellamar::driver {

size_t webSocketExtendedLengthBytes(uint8_t second) {
    // The top bit is the mask flag, not part of the length: 0xFE counts as 126 and gives 2.
    switch (second & 0x7F) {
        case 126: return 2;
        case 127: return 8;
        default: return 0;
    }
}

WebSocketFrameInfo parseWebSocketFrameHeader(std::span<const uint8_t> header) {
    WebSocketFrameInfo info;
    ByteReader r(header);
    auto b0 = r.u8();
    auto b1 = r.u8();
    // Too short a header yields the default info, and an extended length that is cut off reads as
    // 0, so callers pass complete headers.
    if (!b0 || !b1) return info;
    info.fin = (*b0 & 0x80) != 0;
    info.opcode = *b0 & 0x0F;
    info.masked = (*b1 & 0x80) != 0;
    switch (*b1 & 0x7F) {
        case 126: info.payloadLength = r.u16().value_or(0); break;
        case 127: info.payloadLength = r.u64().value_or(0); break;
        // Lengths up to 125 sit in the second byte itself: 0x82 0x05 is a final frame with opcode
        // 2 and 5 payload bytes.
        default: info.payloadLength = *b1 & 0x7F; break;
    }
    return info;
}

std::string webSocketUpgradeRequest(const socketAddress& dest, std::string_view key) {
    std::string req = "GET /gateway HTTP/1.1\r\nHost: ";
    req += dest.m_sAddressAndPort;
    req += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    req += key;
    req += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return req;
}

Status webSocketUpgrade(const ErrorOrigin* origin, LogBits log, Socket& socket, const socketAddress& dest,
                            const Context& ctx, uint32_t timeoutMs, const RandomBytesFn& random) {
    uint8_t raw[16];
    // A given random source replaces OpenSSL's, whose success value is exactly 1.
    bool gotRandom = random ? random(raw) : RAND_bytes(raw, sizeof raw) == 1;
    if (!gotRandom)
        return fail(makeDriverError(origin, Error::fromText("random source failed"), "Failed to obtain random bytes for WebSocket key"));
    const std::string key = base64Encode(raw);
    const std::string request = webSocketUpgradeRequest(dest, key);
    const std::string& where = dest.m_sAddressAndPort;

    if (log.dump()) dumpLogHexDump("Transmit HTTP request to " + where, asBytes(request));
    auto start = std::chrono::steady_clock::now();
    auto wrote = socket.writeAll(asBytes(request));
    if (log.timing())
        timingLog("Transmit HTTP request to " + where + " took " + formatElapsed(start) + (wrote ? "" : " and failed"));
    if (!wrote) return fail(makeDriverError(origin, wrote.error().error, "Failed to transmit HTTP request to " + where));

    std::optional<Socket::Clock::time_point> limit = ctx.deadline();
    if (timeoutMs > 0) {
        // The time limit counts from here, after the request is written. The earlier end wins:
        // with 10000 ms and a context deadline 3 s away, the wait lasts 3 s.
        auto t = Socket::Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!limit || t < *limit) limit = t;
    }
    socket.setReadDeadline(limit);
    HttpHeaderBlock reply;
    {
        // Registered after the limit is set, so that a cancellation is not overwritten by it.
        // Leaving the block waits for a callback running on another thread, so none can move the
        // deadline after it is cleared below.
        std::stop_callback endWait(ctx.stopToken(), [&socket] { socket.setReadDeadline(Socket::Clock::now()); });
        start = std::chrono::steady_clock::now();
        reply = readHttpHeaders(socket);
    }
    socket.setReadDeadline(std::nullopt);
    if (log.timing())
        timingLog("Read HTTP response from " + where + " took " + formatElapsed(start) + (reply.error ? " and failed" : ""));
    if (reply.error) return fail(makeDriverError(origin, reply.error->error, "Failed to read HTTP response from " + where));
    if (log.dump()) dumpLogHexDump("Received HTTP response from " + where, reply.raw);

    // The size is tested first because both lines are indexed. The comparison is exact, so an
    // Upgrade header in another place or in other letter case is refused.
    if (reply.lines.size() < 2 || reply.lines[0] != "HTTP/1.1 101 Switching Protocols" || reply.lines[1] != "Upgrade: websocket") {
        std::string joined;
        for (size_t i = 0; i < reply.lines.size(); ++i) {
            if (i) joined += "\n";
            joined += reply.lines[i];
        }
        return fail(makeDriverError(origin, std::nullopt,
                               formatText("The database returned an unexpected %v-byte length HTTP response %v", reply.raw.size(), joined)));
    }
    return {};
}

}  // namespace vellamar::driver
