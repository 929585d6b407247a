/*
 * Forwards each request-channel call to the session's message channel and turns the outcome into a
 * Result or Status. Where the message channel returns a struct with an error field, a set error
 * becomes a failure and the response bytes are handed on otherwise. Only a reference to the
 * message channel is held, so that channel must outlive this object.
 */
#include "driver/requests/connection_channel.hpp"

#include "driver/session/connection.hpp"
#include "driver/transport/message_channel.hpp"

namespace vellamar::driver {

ConnectionChannel::ConnectionChannel(vellamarConnection& con) : m_channel(con.channel()) {}

Result<ExchangeReply> ConnectionChannel::sendAndReceive(const Bytes& message, const Context* ctx, bool abortable) {
    auto r = m_channel.exchange(message, ctx, abortable, false);
    if (r.err) return fail(*r.err);
    return ExchangeReply{std::move(r.abyResponseMsg), r.bAbortSent};
}

Result<SharedBytes> ConnectionChannel::sendAndReceiveOwed(const Bytes& message) { return m_channel.sendAndReceiveWithin(message); }
// Reports the abort flag beside the result, so a caller still learns that an abort was sent when
// the exchange failed; sendAndReceive drops the flag in that case.
AbortableReply ConnectionChannel::sendAndReceiveAbortable(const Bytes& message, const Context* ctx) {
    auto r = m_channel.exchange(message, ctx, true, false);
    if (r.err) return {fail(*r.err), r.bAbortSent};
    return {ExchangeReply{std::move(r.abyResponseMsg), r.bAbortSent}, r.bAbortSent};
}

Status ConnectionChannel::send(std::span<const uint8_t> message) {
    auto r = m_channel.sendRequest(message);
    if (r.err) return fail(*r.err);
    return {};
}

Result<SharedBytes> ConnectionChannel::receive() { return receiveWithin(nullptr); }

Result<SharedBytes> ConnectionChannel::receiveWithin(const Context* ctx) {
    auto r = m_channel.receiveReply(ctx);
    if (r.err) return fail(*r.err);
    return r.abyResponseMsg;
}

Result<SharedBytes> ConnectionChannel::abort(bool duringUpload) {
    auto r = m_channel.executeAsynchronousAbort(duringUpload);
    if (r.err) return fail(*r.err);
    return r.abyResponseMsg;
}

}  // namespace vellamar::driver
