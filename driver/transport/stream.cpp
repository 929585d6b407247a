/*
 * Receives a message piece by piece (frame header, message header, body) and writes one out whole.
 * ReceiveState carries the stage and the bytes of a header in progress from call to call, and each
 * completed header moves the stage on to the other kind. The body keeps no such state: what
 * arrived goes back to the caller in BodyRead. CancelWatcher ends a waiting read from another
 * thread through the socket's read deadline.
 */
#include "driver/transport/stream.hpp"

#include <algorithm>

namespace vellamar::driver {

int ReceiveState::frameBytesToRead() const {
    if (m_stage == Stage::MessageHeader) return 0;
    if (m_filled < 2) return -1;
    // Once two bytes are in, m_partial has the full header size, so with length code 126 it holds
    // 4 and this gives 2.
    return static_cast<int>(m_partial.size() - m_filled);
}

IoResult<Bytes> receiveFrameHeader(Socket& socket, ReceiveState& st) {
    if (st.m_stage == ReceiveState::Stage::MessageHeader) return Bytes{};
    // On a resumed read the buffer may already have its full size of 4 or 10 bytes, and must keep
    // it.
    if (st.m_partial.size() < 2) {
        st.m_partial.resize(2);
    }
    if (st.m_filled < 2) {
        auto r = socket.readFull(std::span<uint8_t>(st.m_partial).first(2), st.m_filled);
        if (!r) return std::unexpected(r.error());
        st.m_partial.resize(2 + webSocketExtendedLengthBytes(st.m_partial[1]));
    }
    auto r = socket.readFull(st.m_partial, st.m_filled);
    if (!r) return std::unexpected(r.error());

    Bytes header = std::move(st.m_partial);
    // The next header starts from an empty buffer and a zero count; recycle() also tells by the
    // empty buffer that no piece is in progress.
    st.m_partial.clear();
    st.m_filled = 0;
    WebSocketFrameInfo info = parseWebSocketFrameHeader(header);
    // A masked frame has a four-byte key after its length, which the size worked out above does
    // not count.
    if (info.masked)
        return std::unexpected(IoError{IoErrc::Other, Error::fromText("WebSocket frame from the server is masked")});
    st.m_framePayload = info.payloadLength;
    st.m_stage = ReceiveState::Stage::MessageHeader;
    return header;
}

IoResult<Bytes> receiveMessageHeader(Socket& socket, ReceiveState& st, bool framed) {
    if (framed && st.m_stage == ReceiveState::Stage::FrameHeader)
        return std::unexpected(IoError{IoErrc::Other, Error::fromText("frame header not read")});
    // Without frames the stage still stands at FrameHeader here. On a resumed read this and the
    // resize change nothing, and m_filled tells where to go on.
    st.m_stage = ReceiveState::Stage::MessageHeader;
    st.m_partial.resize(kMessageHeaderLength);
    auto r = socket.readFull(st.m_partial, st.m_filled);
    if (!r) return std::unexpected(r.error());
    Bytes header = std::move(st.m_partial);
    st.m_partial.clear();
    st.m_filled = 0;
    st.m_stage = ReceiveState::Stage::FrameHeader;
    // With frames the payload length stays, so that the caller can still compare it with this
    // header.
    if (!framed) st.m_framePayload.reset();
    return header;
}

BodyRead receiveBody(Socket& socket, std::span<const uint8_t> header, size_t length, Bytes reuse) {
    // The buffer grows with what arrives: a damaged length field costs memory only for bytes
    // that the peer really sends.
    constexpr size_t kGrowthStep = size_t{4} << 20;
    BodyRead out;
    out.message = std::move(reuse);
    // A reused buffer keeps its size until the body is read, so that the bytes about to be read
    // over are not cleared first; what lies past the body is cut off at the end.
    if (out.message.size() < header.size()) out.message.resize(header.size());
    std::copy(header.begin(), header.end(), out.message.begin());
    // A body that came with its header lies in the socket's read-ahead already: copied at once.
    if (length <= kGrowthStep) {
        if (out.message.size() < header.size() + length) out.message.resize(header.size() + length);
        if (socket.readAhead(std::span<uint8_t>(out.message).subspan(header.size(), length))) {
            out.bodyFilled = length;
            out.message.resize(header.size() + length);
            return out;
        }
    }
    while (out.bodyFilled < length) {
        // A 10 MiB body is read up to 4, 8 and then 10 MiB, each round going on where the last one
        // stopped.
        const size_t target = std::min(length, out.bodyFilled + kGrowthStep);
        if (out.message.size() < header.size() + target) out.message.resize(header.size() + target);
        size_t filled = out.bodyFilled;
        auto r = socket.readFull(std::span<uint8_t>(out.message).subspan(header.size(), target), filled);
        // Taken over before the error check, so that a failed read still reports the bytes it got.
        out.bodyFilled = filled;
        if (!r) {
            out.error = r.error();
            break;
        }
    }
    out.message.resize(header.size() + out.bodyFilled);
    return out;
}

Bytes frameMessage(const Socket& socket, std::span<const uint8_t> message) {
    Bytes out;
    if (socket.isTls()) out = webSocketFrameHeader(message.size());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

IoStatus writeMessage(Socket& socket, std::span<const uint8_t> message) {
    return socket.writeAll(frameMessage(socket, message));
}

void CancelWatcher::Fire::operator()() const {
    socket->setReadDeadline(Socket::Clock::now());
    if (onCancel) onCancel(subject);
}

CancelWatcher::CancelWatcher(Socket& socket, const Context& ctx, OnCancel onCancel, const void* subject) {
    // If the context is already cancelled, the callback runs right here. A caller's own read
    // deadline must therefore be set before the watcher is made, or it would overwrite the one
    // that ends the wait.
    m_cb.emplace(ctx.stopToken(), Fire{&socket, onCancel, subject});
}

}  // namespace vellamar::driver
