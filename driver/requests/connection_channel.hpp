// The request channel over a connection's own socket.
#pragma once

#include "driver/requests/request_channel.hpp"

namespace vellamar::driver {

class vellamarConnection;

class ConnectionChannel : public RequestChannel {
public:
    explicit ConnectionChannel(vellamarConnection& con) : con_(con) {}
    Result<ExchangeReply> sendAndReceive(const Bytes& message, const Context* ctx, bool abortable) override;
    Status send(const Bytes& message) override;
    Result<SharedBytes> receive() override;
    Result<SharedBytes> abort(bool duringUpload) override;

private:
    vellamarConnection& con_;
};

}  // namespace vellamar::driver
