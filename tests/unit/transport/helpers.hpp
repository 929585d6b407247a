// Shared fixtures of the transport tests: messages, one exchange over the primitives, params.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/bytes.hpp"
#include "driver/transport/connect_socket.hpp"
#include "driver/transport/stream.hpp"
#include "testing/gateway/gateway.hpp"

namespace vellamar::driver::testing {

// A message of `total` bytes (>= 52) whose header carries its body length; the body counts up.
inline Bytes makeMessage(size_t total, uint8_t kind = 5) {
    Bytes m(total, 0);
    m[0] = 3;
    m[1] = 1;
    m[2] = kind;
    size_t body = total - kMessageHeaderLength;
    m[3] = static_cast<uint8_t>(body >> 24);
    m[4] = static_cast<uint8_t>(body >> 16);
    m[5] = 7;
    m[8] = static_cast<uint8_t>(body >> 8);
    m[9] = static_cast<uint8_t>(body);
    for (size_t i = kMessageHeaderLength; i < total; ++i) m[i] = static_cast<uint8_t>(i * 7);
    return m;
}

inline size_t bodyLength(std::span<const uint8_t> header) {
    return (size_t{header[3]} << 24) | (size_t{header[4]} << 16) | (size_t{header[8]} << 8) | header[9];
}

struct Received {
    Bytes frameHeader;
    Bytes message;
    std::optional<IoError> error;
    std::string stage;  // "frame", "header" or "body" when it failed
};

// Reads one message with the primitives, as the message layer does.
inline Received receiveOne(Socket& s, ReceiveState& st) {
    Received out;
    if (s.isTls()) {
        auto fh = receiveFrameHeader(s, st);
        if (!fh) {
            out.error = fh.error();
            out.stage = "frame";
            return out;
        }
        out.frameHeader = *fh;
    }
    auto h = receiveMessageHeader(s, st, s.isTls());
    if (!h) {
        out.error = h.error();
        out.stage = "header";
        return out;
    }
    auto body = receiveBody(s, *h, bodyLength(*h));
    out.message = std::move(body.message);
    if (body.error) {
        out.error = body.error;
        out.stage = "body";
    }
    return out;
}

inline std::unique_ptr<gateway::Gateway> startGateway(gateway::GatewayOptions o = {}) {
    std::string error;
    auto g = gateway::Gateway::start(o, error);
    EXPECT_TRUE(g) << error;
    return g;
}

inline TransportParams paramsFor(const std::string& host) {
    TransportParams p;
    p.M_sHostName = host;
    return p;
}

}  // namespace vellamar::driver::testing

namespace vellamar::driver::testing {
inline gateway::FaultScript fault(gateway::Fault f, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                                  size_t chunk = 1, std::optional<std::string> upgradeReply = std::nullopt) {
    gateway::FaultScript s;
    s.fault = f;
    s.delay = delay;
    s.splitChunk = chunk;
    s.upgradeReply = std::move(upgradeReply);
    return s;
}
}  // namespace vellamar::driver::testing
