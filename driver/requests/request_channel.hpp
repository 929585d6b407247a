// The message exchange a request runs over: its connection's socket, as the transport offers it.
//
// The rows object never touches the socket itself; the statement hands it the channel of its
// connection. Tests put a scripted channel in its place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

struct ExchangeReply {
    SharedBytes message;
    // The wait was interrupted and an Abort went out; `message` is the reply read after it.
    bool bAbortSent = false;
};

// An abortable exchange's outcome. An Abort may have gone out also when the exchange failed (the
// reply read after it was the request's Failure, or the Abort's own reply did not come), and the
// request still has to know that it was interrupted.
struct AbortableReply {
    Result<ExchangeReply> reply;
    bool bAbortSent = false;
};

class RequestChannel {
public:
    virtual ~RequestChannel() = default;
    // Sends one complete message and reads the next one. `ctx` null means no deadline and no
    // cancellation; only an abortable exchange turns an ended context into an Abort.
    virtual Result<ExchangeReply> sendAndReceive(const Bytes& message, const Context* ctx, bool abortable) = 0;
    // Sends a message that nothing may cut short once it is out (a stored-procedure piece, a chunk
    // of an upload) and reads its reply. No cancellation reaches the wait, yet it ends: a channel
    // over a socket bounds it as it bounds every reply that must come, and a reply that does not
    // come within that bound leaves the connection marked bad with its socket closed. A channel
    // that answers at once (a script, an engine in the process) need not override it.
    virtual Result<SharedBytes> sendAndReceiveOwed(const Bytes& message) {
        auto r = sendAndReceive(message, nullptr, false);
        if (!r) return fail(r.error());
        return r->message;
    }
    // sendAndReceive abortable, telling whether an Abort went out however it ended.
    virtual AbortableReply sendAndReceiveAbortable(const Bytes& message, const Context* ctx) {
        auto r = sendAndReceive(message, ctx, true);
        const bool sent = r && r->bAbortSent;
        return {std::move(r), sent};
    }
    // A message whose reply a later receive reads; receive fails as sendAndReceive does when that
    // reply is not of the message's kind and number.
    virtual Status send(std::span<const uint8_t> message) = 0;
    virtual Result<SharedBytes> receive() = 0;
    // The same within `ctx`'s deadline (none when null); a reply still owed when it passes leaves
    // the connection out of step, so it is marked bad and closed.
    virtual Result<SharedBytes> receiveWithin(const Context* ctx) {
        (void)ctx;
        return receive();
    }
    // Sends an Abort for the request in flight (with the upload-abort parcel when `duringUpload`)
    // and reads its reply. A channel that cannot abort fails.
    virtual Result<SharedBytes> abort(bool duringUpload) {
        (void)duringUpload;
        return fail(Error::fromText("This message exchange cannot send an Abort"));
    }
};

}  // namespace vellamar::driver
