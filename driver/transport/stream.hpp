// Read and write primitives of the message exchange, below message protection.
//
// The message layer sends a whole message with `writeMessage` (one write, frame header
// included on TLS) and receives with `receiveFrameHeader` (TLS only), `receiveMessageHeader`
// and `receiveBody`. A header read that times out keeps the bytes it already has in the
// ReceiveState, so the next receive resumes exactly where the stream stands: after a
// cancelled wait, the late reply is read whole and in step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>

#include "common/bytes.hpp"
#include "common/context.hpp"
#include "driver/transport/socket.hpp"
#include "driver/transport/websocket.hpp"

namespace vellamar::driver {

inline constexpr size_t kMessageHeaderLength = 52;

class ReceiveState {
public:
    // -1: a frame header comes next; 0: the frame header is read and the message header comes
    // next; n > 0: the first two frame-header bytes are read and n extended-length bytes remain.
    int frameBytesToRead() const;
    // Payload length of the frame being read (TLS), for checking it against the message header.
    std::optional<uint64_t> framePayloadLength() const { return m_framePayload; }
    // Bytes of the piece in progress that a timed-out read already took.
    size_t partialBytes() const { return m_partial.size(); }
    // Takes back the storage of a header its reader is done with, so that the next header is read
    // into it rather than into a new allocation. A piece in progress is left as it is.
    void recycle(Bytes spent) {
        if (!m_partial.empty() || m_partial.capacity() != 0) return;
        spent.clear();
        m_partial = std::move(spent);
    }

private:
    friend IoResult<Bytes> receiveFrameHeader(Socket&, ReceiveState&);
    friend IoResult<Bytes> receiveMessageHeader(Socket&, ReceiveState&, bool);
    enum class Stage { FrameHeader, MessageHeader };
    Stage m_stage = Stage::FrameHeader;
    Bytes m_partial;
    size_t m_filled = 0;
    std::optional<uint64_t> m_framePayload;
};

// Reads the frame header on a TLS socket. Returns its bytes, or nothing when it was already read
// (a message header read timed out after it). A masked frame from the server is refused.
IoResult<Bytes> receiveFrameHeader(Socket& socket, ReceiveState& state);

// Reads the 52-byte message header. With `framed` (TLS) and a frame header still owed, fails:
// the caller reads the frame header first.
IoResult<Bytes> receiveMessageHeader(Socket& socket, ReceiveState& state, bool framed);

// Reads `length` body bytes after `header` into one buffer that holds both; on failure the
// buffer holds what arrived (`filled` bytes of the body). `reuse` lends its storage to the
// buffer, so a caller that reads message after message allocates only when a body outgrows it.
struct BodyRead {
    Bytes message;
    size_t bodyFilled = 0;
    std::optional<IoError> error;
};
BodyRead receiveBody(Socket& socket, std::span<const uint8_t> header, size_t length, Bytes reuse = {});

// The bytes that go out for one message: on TLS the frame header and the message, else the
// message alone. Written with one write.
Bytes frameMessage(const Socket& socket, std::span<const uint8_t> message);
IoStatus writeMessage(Socket& socket, std::span<const uint8_t> message);

// While alive, cancelling the context moves the socket's read deadline to now, so a waiting read
// ends at once with a time-out. An expired deadline needs no watcher: the caller sets the
// context's deadline as the read deadline. `stop()` (or destruction) returns only when no
// callback is running any more; the caller then clears the read deadline, so a deadline the
// watcher set late never reaches the next read.
class CancelWatcher {
public:
    // `onCancel(subject)`, when given, runs on the cancelling thread after the deadline moved.
    using OnCancel = void (*)(const void* subject);
    CancelWatcher(Socket& socket, const Context& ctx, OnCancel onCancel = nullptr, const void* subject = nullptr);
    void stop() { m_cb.reset(); }

private:
    struct Fire {
        Socket* socket;
        OnCancel onCancel;
        const void* subject;
        void operator()() const;
    };
    std::optional<std::stop_callback<Fire>> m_cb;
};

}  // namespace vellamar::driver
