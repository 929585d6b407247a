#include "driver/requests/connection_channel.hpp"

#include "driver/session/connection.hpp"
#include "driver/transport/socket.hpp"

namespace vellamar::driver {

Result<ExchangeReply> ConnectionChannel::sendAndReceive(const Bytes& message, const Context* ctx, bool abortable) {
    auto r = con_.socketSendAndReceiveContext(con_.m_socket.get(), ctx, message, abortable, false);
    if (r.err) return fail(*r.err);
    return ExchangeReply{std::move(r.abyResponseMsg), r.bAbortSent};
}

Status ConnectionChannel::send(const Bytes& message) {
    auto r = con_.socketSendMessage(con_.m_socket.get(), message);
    if (r.err) return fail(*r.err);
    return {};
}

Result<SharedBytes> ConnectionChannel::receive() {
    auto r = con_.socketReceiveMessage(con_.m_socket.get(), std::nullopt);
    if (r.err) return fail(*r.err);
    return r.abyResponseMsg;
}

Result<SharedBytes> ConnectionChannel::abort(bool duringUpload) {
    auto r = con_.executeAsynchronousAbort(duringUpload);
    if (r.err) return fail(*r.err);
    return r.abyResponseMsg;
}

}  // namespace vellamar::driver
