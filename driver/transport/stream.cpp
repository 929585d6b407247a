#include "driver/transport/stream.hpp"

#include <algorithm>

namespace vellamar::driver {

int ReceiveState::frameBytesToRead() const {
    if (stage_ == Stage::MessageHeader) return 0;
    if (filled_ < 2) return -1;
    return static_cast<int>(partial_.size() - filled_);
}

IoResult<Bytes> receiveFrameHeader(Socket& socket, ReceiveState& st) {
    if (st.stage_ == ReceiveState::Stage::MessageHeader) return Bytes{};
    if (st.partial_.size() < 2) {
        st.partial_.resize(2);
    }
    if (st.filled_ < 2) {
        auto r = socket.readFull(std::span<uint8_t>(st.partial_).first(2), st.filled_);
        if (!r) return std::unexpected(r.error());
        st.partial_.resize(2 + webSocketExtendedLengthBytes(st.partial_[1]));
    }
    auto r = socket.readFull(st.partial_, st.filled_);
    if (!r) return std::unexpected(r.error());

    Bytes header = std::move(st.partial_);
    st.partial_.clear();
    st.filled_ = 0;
    WebSocketFrameInfo info = parseWebSocketFrameHeader(header);
    if (info.masked)
        return std::unexpected(IoError{IoErrc::Other, Error::fromText("WebSocket frame from the server is masked")});
    st.framePayload_ = info.payloadLength;
    st.stage_ = ReceiveState::Stage::MessageHeader;
    return header;
}

IoResult<Bytes> receiveMessageHeader(Socket& socket, ReceiveState& st, bool framed) {
    if (framed && st.stage_ == ReceiveState::Stage::FrameHeader)
        return std::unexpected(IoError{IoErrc::Other, Error::fromText("frame header not read")});
    st.stage_ = ReceiveState::Stage::MessageHeader;
    st.partial_.resize(kMessageHeaderLength);
    auto r = socket.readFull(st.partial_, st.filled_);
    if (!r) return std::unexpected(r.error());
    Bytes header = std::move(st.partial_);
    st.partial_.clear();
    st.filled_ = 0;
    st.stage_ = ReceiveState::Stage::FrameHeader;
    if (!framed) st.framePayload_.reset();
    return header;
}

BodyRead receiveBody(Socket& socket, std::span<const uint8_t> header, size_t length, Bytes reuse) {
    // The buffer grows with what arrives: a damaged length field costs memory only for bytes
    // that the peer really sends.
    constexpr size_t kGrowthStep = size_t{4} << 20;
    BodyRead out;
    out.message = std::move(reuse);
    out.message.assign(header.begin(), header.end());
    while (out.bodyFilled < length) {
        const size_t target = std::min(length, out.bodyFilled + kGrowthStep);
        out.message.resize(header.size() + target);
        size_t filled = out.bodyFilled;
        auto r = socket.readFull(std::span<uint8_t>(out.message).subspan(header.size(), target), filled);
        out.bodyFilled = filled;
        if (!r) {
            out.error = r.error();
            out.message.resize(header.size() + out.bodyFilled);
            break;
        }
    }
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
    if (onCancel) onCancel();
}

CancelWatcher::CancelWatcher(Socket& socket, const Context& ctx, std::function<void()> onCancel) {
    cb_.emplace(ctx.stopToken(), Fire{&socket, std::move(onCancel)});
}

}  // namespace vellamar::driver
