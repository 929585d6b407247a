// The request-reply exchange over a session's channel: a request sent and its reply awaited
// under a context, with cancellation, Abort and the checks that a reply answers its request.
#include <optional>
#include <utility>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/wire.hpp"
#include "driver/transport/message_channel.hpp"
#include "driver/transport/message_channel_internal.hpp"
#include "driver/transport/socket.hpp"
#include "driver/transport/stream.hpp"

namespace vellamar::driver {

namespace {

using SteadyClock = std::chrono::steady_clock;
using channelframing::requestNumberOf;

// Parcel numbers for the one parcel an Abort message carries; executeAsynchronousAbort picks
// between them by its useUCAbort argument.
constexpr uint16_t kPCLABORT = 6;
constexpr uint16_t kPCLUCABORT = 40;

}  // namespace

// The header wait and the body read are treated differently. Cancellation is watched only while
// the header is awaited, and only a failed header read can lead to an Abort. Once the header is
// in, the body is read to its end under the deadline alone, since stopping inside a message would
// leave the stream out of step. No check that the reply fits the request is made here; exchange
// and sendAndReceiveWithin do that on the result.
ExchangeResult MessageChannel::socketSendAndReceiveContext(Socket* socket, const Context* ctx,
                                                               std::span<const uint8_t> requestMsg, bool abortableValue,
                                                               bool processingElicitValue) {
    ExchangeResult out;
    auto leave = traceEnterLeave(
        traceOn(), "socketSendAndReceiveContext",
        [&] { return formatText("%v len=%v", sessionText(), requestMsg.size()); },
        [this, &out] { return formatText("%v err=%v", sessionText(), out.err ? out.err->text() : std::string("<nil>")); });
    // Takes no share when exchange or another caller already holds this socket, nor for a
    // connection attempt's socket, which the caller must keep alive.
    SocketHold hold(*this, socket);

    // Nothing has been written at this point, so there is no reply to wait for and no request to
    // abort; bAbortSent stays false.
    if (ctx && ctx->done()) {
        if (debugOn()) debugLog(formatText("Message was interrupted before being sent, context err = %v", ctx->err()->text()));
        out.err = makeInterruptError(&m_session, ctx->err(), false);
        return out;
    }
    SendResult sent = socketSendMessage(socket, requestMsg);
    if (sent.err) {
        out.err = sent.err;
        return out;
    }
    // A context that can be cancelled but has no deadline skips this step and relies on the
    // watcher below to end the wait.
    if (ctx && ctx->deadline()) {
        if (auto st = socketSetReadDeadline(socket, ctx->deadline()); !st) {
            out.err = st.error();
            return out;
        }
    }

    // A lambda keeps the watcher's lifetime to the header read, so it is gone before any Abort or
    // body read uses the socket.
    Result<Bytes> header = [&]() -> Result<Bytes> {
        if (!ctx) return socketReceiveMessageHeader(socket);
        // Cancellation moves the read deadline to now, so the pending header read ends at once
        // with a time-out. stop() returns only when no callback runs any more; the deadline is
        // cleared after it, so a late callback can never reach the body read or the next exchange.
        CancelWatcher watcher(*socket, *ctx, [](const void* channel) {
            if (static_cast<const MessageChannel*>(channel)->debugOn())
                debugLog(formatText("ctx.Done occurred: ctx.Err=%v", kContextCanceledText));
        }, this);
        auto h = socketReceiveMessageHeader(socket);
        watcher.stop();
        // The deadline goes on to bound the body; a deadline the watcher set late is replaced.
        // Setting a deadline wakes the socket's waits; one that stands already is left alone.
        if (!socket->isClosed()) {
            // After a good header the context's own deadline stands, replacing a "now" that a late
            // cancellation may have set. After a failed one the deadline is removed, because an
            // expired one would otherwise still be in place when the Abort starts.
            const auto wanted = h ? ctx->deadline() : std::nullopt;
            if (socket->readDeadline() != wanted) socket->setReadDeadline(wanted);
        }
        return h;
    }();

    if (!header) {
        // ctx->done() tells an interrupted wait from a plain transport failure, for which no Abort
        // is sent.
        if (abortableValue && ctx && ctx->done()) {
            ReceiveResult abort = executeAsynchronousAbort(processingElicitValue);
            if (debugOn())
                debugLog(formatText("Request was interrupted errAbort is %v", abort.err ? abort.err->text() : std::string("<nil>")));
            // The reply is handed over even when it carries an error. When the Abort exchange
            // reports none, for instance because the interrupted request's own successful reply
            // came first, out.err stays empty and bAbortSent alone tells the caller what happened.
            out.abyResponseMsg = abort.abyResponseMsg;
            out.bAbortSent = true;
            if (abort.err) out.err = concatErrors(abort.err, "Caused by ", makeInterruptError(&m_session, ctx->err(), true));
            return out;
        }
        out.err = header.error();
        return out;
    }
    ReceiveResult body = socketReceiveMessageBody(socket, *header, sent.timeStart);
    // Only after the body read, which still needs the header's bytes, may their storage be given
    // back.
    recycleHeader(socket, std::move(*header));
    // A deadline left on the socket would cut short a later exchange that runs without a context.
    // The body read may have closed the socket, hence the check.
    if (ctx && ctx->deadline() && !socket->isClosed()) socket->setReadDeadline(std::nullopt);
    out.abyResponseMsg = std::move(body.abyResponseMsg);
    out.err = std::move(body.err);
    return out;
}

// Call it only once `ctx` is done, as its error is dereferenced when no interrupt error can be
// made from it.
Error MessageChannel::deadlinePassed(const Context& ctx) {
    // The reply still owed would answer the next request: the connection is given up.
    auto interrupted = makeInterruptError(&m_session, ctx.err(), false);
    return abandonConnection(interrupted ? *interrupted : *ctx.err());
}

Error MessageChannel::abandonConnection(const Error& cause) {
    // A failure of the close is dropped, so that the caller sees the cause. The channel has no
    // socket afterwards, and later calls fail instead of reading a stale reply.
    alwaysCloseSocket(nullptr);
    return cause.withBadConnectionMark();
}

Status MessageChannel::checkReplyFits(std::span<const uint8_t> reply, std::span<const uint8_t> request,
                                              std::initializer_list<uint8_t> kinds) const {
    return checkReplyFits(reply, request, std::span<const uint8_t>(kinds.begin(), kinds.size()));
}

Status MessageChannel::checkReplyFits(std::span<const uint8_t> reply, std::span<const uint8_t> request,
                                      std::span<const uint8_t> kinds) const {
    // Must come first: byte 2 is read below, and requestNumberOf gives 0 for a short message, so
    // two short messages would seem to match.
    if (reply.size() < kMessageHeaderSize || request.size() < kMessageHeaderSize)
        return fail(makeDriverError(&m_session, std::nullopt, formatText("A reply of %v bytes is shorter than its header", reply.size())));
    // Both tests are needed. A reply of the right kind numbered 6 does not answer request 7, and
    // an Abort carries the same number as the request it interrupts, so only the kind separates
    // their replies.
    const bool kindFits = std::find(kinds.begin(), kinds.end(), reply[2]) != kinds.end();
    if (kindFits && requestNumberOf(reply) == requestNumberOf(request)) return {};
    return fail(makeDriverError(&m_session, std::nullopt,
                           formatText("Protocol error: the reply to the %v message of request %v is a %v message of request %v",
                                    lookupName(MESSAGE_KIND, request[2]), requestNumberOf(request), lookupName(MESSAGE_KIND, reply[2]),
                                    requestNumberOf(reply))));
}

Result<SharedBytes> MessageChannel::sendAndReceiveWithin(std::span<const uint8_t> requestMsg, std::initializer_list<uint8_t> kinds) {
    return sendAndReceiveWithin(requestMsg, std::span<const uint8_t>(kinds.begin(), kinds.size()));
}

Result<SharedBytes> MessageChannel::sendAndReceiveWithin(std::span<const uint8_t> requestMsg) {
    // Guards the read of the kind byte. Nothing has been sent yet, so the connection is left open.
    if (requestMsg.size() < kMessageHeaderSize)
        return fail(makeDriverError(&m_session, std::nullopt, "A message is shorter than its header"));
    return sendAndReceiveWithin(requestMsg, replyKindsFor(requestMsg[2]));
}

// Runs under a timed context of its own, so a caller's context that is already cancelled cannot
// end the wait. That matters for an Abort, which is sent just when the caller's context is done.
// It passes abortable as false, since executeAsynchronousAbort comes through here and an Abort
// must not start another.
Result<SharedBytes> MessageChannel::sendAndReceiveWithin(std::span<const uint8_t> requestMsg, std::span<const uint8_t> kinds) {
    Socket* const socket = m_socket.get();
    SocketHold hold(*this, socket);
    // As in `exchange`: a reply that a send alone still owes would now come before this one's.
    m_awaitedRequest.clear();
    const auto bound = m_session.replyWaitBound();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), bound);
    ExchangeResult r = socketSendAndReceiveContext(socket, &ctx, requestMsg, false, false);
    cancel();
    if (r.err) {
        // An error that already carries the mark is passed on as it is; another becomes the cause
        // of a "No reply" error that names the message and the bound.
        Error err = r.err->isBadConnection() ? *r.err
                                              : makeDriverError(&m_session, r.err,
                                                                formatText("No reply to the %v message within %v", MessageTitle(requestMsg),
                                                                         formatDuration(bound)));
        return fail(abandonConnection(err));
    }
    // Success means only that the reply fits the request; its parcels are not looked at here, so a
    // caller must still check them for a Failure or Error.
    if (auto st = checkReplyFits(*r.abyResponseMsg, requestMsg, kinds); !st) return fail(abandonConnection(st.error()));
    return r.abyResponseMsg;
}

ExchangeResult MessageChannel::exchange(std::span<const uint8_t> request, const Context* ctx, bool abortable, bool processingElicit) {
    Socket* const socket = m_socket.get();
    SocketHold hold(*this, socket);
    // A reply that a send alone still owes would now come before this request's own.
    m_awaitedRequest.clear();
    ExchangeResult r = socketSendAndReceiveContext(socket, ctx, request, abortable, processingElicit);
    // A wait that may not Abort and ended at the deadline leaves its reply owed.
    if (r.err && !abortable && ctx && ctx->done() && !r.err->isBadConnection()) r.err = abandonConnection(*r.err);
    // The reply read after an Abort was matched to the Abort already.
    if (r.err || r.bAbortSent || !r.abyResponseMsg || request.size() < kMessageHeaderSize) return r;
    // The request's length was checked just above, so its kind byte can be read. On a mismatch the
    // result holds both the reply and the error, so callers must test err first.
    if (auto st = checkReplyFits(*r.abyResponseMsg, request, replyKindsFor(request[2])); !st) r.err = abandonConnection(st.error());
    return r;
}

SendResult MessageChannel::sendRequest(std::span<const uint8_t> request) {
    Socket* const socket = m_socket.get();
    SocketHold hold(*this, socket);
    // Cleared before the send, so that a failed send leaves nothing awaited and receiveReply then
    // refuses without reading.
    m_awaitedRequest.clear();
    SendResult sent = socketSendMessage(socket, request);
    // The header is enough, as checkReplyFits needs just the kind and the number. The request must
    // be at least kMessageHeaderSize bytes long.
    if (!sent.err) m_awaitedRequest.assign(request.begin(), request.begin() + kMessageHeaderSize);
    return sent;
}

bool MessageChannel::socketOpen() const { return m_socket && !m_socket->isClosed(); }

ReceiveResult MessageChannel::receiveReply(const Context* ctx) {
    Socket* const socket = m_socket.get();
    SocketHold hold(*this, socket);
    // Taken out before the read, so each sent request is answered once: a second call finds it
    // empty and fails without touching the socket, even if the first ended in an error.
    const Bytes request = std::exchange(m_awaitedRequest, Bytes{});
    if (request.empty())
        return {nullptr, makeDriverError(&m_session, std::nullopt, "No request sent on this session awaits a reply")};
    const auto deadline = ctx ? ctx->deadline() : std::nullopt;
    // No watcher is set up here; `ctx` bounds the wait through its deadline.
    if (deadline && socket && !socket->isClosed()) socket->setReadDeadline(deadline);
    ReceiveResult r = socketReceiveMessage(socket, std::nullopt);
    // The read may have closed the socket; the hold keeps the object alive, so asking it is still
    // valid. Clearing the deadline keeps it from reaching the next read.
    if (deadline && socket && !socket->isClosed()) socket->setReadDeadline(std::nullopt);
    // An error that arrives before the deadline is kept as it is.
    if (r.err && deadline && ctx->done()) r.err = deadlinePassed(*ctx);
    if (r.err || !r.abyResponseMsg) return r;
    if (auto st = checkReplyFits(*r.abyResponseMsg, request, replyKindsFor(request[2])); !st) r.err = abandonConnection(st.error());
    return r;
}

std::vector<uint8_t> MessageChannel::makeMessage(uint8_t messageClass, uint8_t messageKind, uint32_t requestNumber,
                                                 std::span<const std::vector<uint8_t>> aabyParcels) {
    // The parcels are laid out with the header's space left free in front, so the header is
    // written last, when the body size is known as the total less kMessageHeaderSize.
    std::vector<uint8_t> message = parcelsBehindHeaderRoom(aabyParcels);
    stampHeader(messageClass, messageKind, requestNumber, std::span(message).first<kMessageHeaderSize>(),
                message.size() - kMessageHeaderSize);
    return message;
}

Status MessageChannel::makeMessageInPlace(uint8_t messageClass, uint8_t messageKind, uint32_t requestNumber, std::span<uint8_t> message) {
    // Checked before stampHeader, so a refused message uses up neither a request number nor a
    // nonce.
    if (message.size() < kMessageHeaderSize)
        return fail(makeDriverError(&m_session, std::nullopt, "A message is shorter than its header"));
    stampHeader(messageClass, messageKind, requestNumber, message.first<kMessageHeaderSize>(), message.size() - kMessageHeaderSize);
    return {};
}

void MessageChannel::stampHeader(uint8_t messageClass, uint8_t messageKind, uint32_t requestNumber,
                                 std::span<uint8_t, kMessageHeaderSize> header, size_t bodySize) {
    auto leave = traceEnterLeave(
        traceOn(), "makeMessage",
        [&] {
            return formatText("%v %v %v", sessionText(), lookupName(MESSAGE_KIND, messageKind),
                              lookupName(MESSAGE_CLASS, messageClass));
        },
        [&] {
            return formatText("%v req=%v %v %v len=%v", sessionText(), requestNumber, lookupName(MESSAGE_KIND, messageKind),
                              lookupName(MESSAGE_CLASS, messageClass), kMessageHeaderSize + bodySize);
        });
    // With the counter at 5 the message gets 5 and the counter moves to 6, which is why an Abort
    // finds the request in flight at the counter less one. A number given explicitly leaves the
    // counter alone. The trace lambda holds requestNumber by reference and so sees the drawn
    // value.
    if (requestNumber == kNextRequestNumber) requestNumber = m_uCurrentRequestNumber++;
    writeMessageHeader(header, messageClass, messageKind, m_session.errorSessionNumber(), m_uCryptoNonce, requestNumber,
                       kCharsetUTF8, static_cast<uint32_t>(bodySize));
    // Advances for an Abort too, although that reuses a request number, so no two messages built
    // in a row share a nonce.
    ++m_uCryptoNonce;
}

// Unlike exchange, it does not compare the reply's kind and number with the request, and with no
// context it sets no deadline.
Result<SharedBytes> MessageChannel::sendAndReceive(std::span<const uint8_t> requestMsg) {
    Socket* const socket = m_socket.get();
    SocketHold hold(*this, socket);
    ExchangeResult r = socketSendAndReceiveContext(socket, nullptr, requestMsg, false, false);
    if (r.err) return fail(*r.err);
    return r.abyResponseMsg;
}

// Say request 12 was interrupted, so the counter stands at 13. The Abort is numbered 12, and so is
// the late reply to the request itself. Both pass the number check, and the reply's kind then
// tells which one came.
ReceiveResult MessageChannel::executeAsynchronousAbort(bool useUCAbort) {
    auto leave = traceEnterLeave(
        traceOn(), "executeAsynchronousAbort",
        [this, useUCAbort] { return formatText("%v bUseUCAbort=%v", sessionText(), useUCAbort); },
        [this] { return sessionText(); });
    std::vector<std::vector<uint8_t>> parcels{makeParcelEx(false, useUCAbort ? kPCLUCABORT : kPCLABORT, {})};
    // The Abort names the request in flight, the last number drawn; it draws none of its own.
    auto message = makeMessage(msgclass::Request, msgkind::Abort, m_uCurrentRequestNumber - 1, parcels);
    // The next message is the interrupted request's own reply or the Abort's; its wait is bounded,
    // and a connection whose reply does not come is closed.
    auto reply = sendAndReceiveWithin(message, {msgkind::Start, msgkind::Continue, msgkind::Abort, msgkind::Elicit});
    // sendAndReceiveWithin has closed the socket and marked the error by now, so there is nothing
    // left to undo.
    if (!reply) return {nullptr, reply.error()};
    // The interrupted request's own reply came first; the Abort's may follow it and must not be
    // taken for the reply to the next request.
    if ((**reply)[2] != msgkind::Abort) m_owedAbortReply = requestNumberOf(message);
    // A reply can come back together with the error its first parcel reports; the connection stays
    // open in that case.
    return {*reply, m_session.firstParcelError(**reply)};
}

void MessageChannel::setSocket(std::shared_ptr<Socket> socket) {
    m_socket = std::move(socket);
    // A fresh state, because bytes left over from the previous socket would be taken for the start
    // of the new stream. Request number and nonce carry on across the change.
    m_receiveState = std::make_unique<ReceiveState>();
    m_probeReceiveState.reset();
    m_probeSocket = nullptr;
    m_nFrameBytesToRead = -1;
}

void MessageChannel::alwaysCloseSocket(std::optional<Error>* errOut) {
    auto leave = traceEnterLeave(traceOn(), "alwaysCloseSocket", [this] { return sessionText(); });
    if (!m_socket) {
        if (debugOn()) debugLog(formatText("alwaysCloseSocket: Socket is already closed %v", sessionText()));
        return;
    }
    // Emptied before close() runs, so the channel already counts as closed and a repeated call
    // returns early. The object itself lives on while a SocketHold shares it.
    auto closing = std::move(m_socket);
    m_socket.reset();
    if (auto closed = closing->close(); !closed) {
        if (debugOn()) debugLog(formatText("Failure closing socket: %v", closed.error().text()));
        // An error already in the slot is the earlier one and is not overwritten.
        if (errOut && !*errOut) *errOut = closed.error();
    }
}

void MessageChannel::closeSocketOnError(std::optional<Error>* errOut) {
    auto leave = traceEnterLeave(traceOn(), "closeSocketOnError", [this] { return sessionText(); });
    // A null slot counts as no error, and the socket stays open.
    if (!errOut || !*errOut) return;
    std::optional<Error> ignored;
    alwaysCloseSocket(&ignored);
}

}  // namespace vellamar::driver
