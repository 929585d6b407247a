// The request channel over a session's message channel: a thin adapter, so that requests and
// their tests see only the exchange they need.
#pragma once

#include "driver/requests/request_channel.hpp"

namespace vellamar::driver {

class MessageChannel;
class vellamarConnection;

class ConnectionChannel : public RequestChannel {
public:
    explicit ConnectionChannel(MessageChannel& channel) : m_channel(channel) {}
    // The channel of the connection's own session.
    explicit ConnectionChannel(vellamarConnection& con);
    Result<ExchangeReply> sendAndReceive(const Bytes& message, const Context* ctx, bool abortable) override;
    Result<SharedBytes> sendAndReceiveOwed(const Bytes& message) override;
    AbortableReply sendAndReceiveAbortable(const Bytes& message, const Context* ctx) override;
    Status send(std::span<const uint8_t> message) override;
    Result<SharedBytes> receive() override;
    Result<SharedBytes> receiveWithin(const Context* ctx) override;
    Result<SharedBytes> abort(bool duringUpload) override;

private:
    MessageChannel& m_channel;
};

}  // namespace vellamar::driver
