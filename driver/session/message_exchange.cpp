// Whole messages over a connection's socket: protection on a plain socket, one WebSocket frame
// per message on TLS, the reply read in three steps (frame header, message header, body), and
// the request-reply exchange under a context with its cancellation and Abort.
//
// The reader keeps what a timed-out read already took (ReceiveState), so after an interrupted
// wait the late reply is read whole and in step by the exchange that follows.
#include <algorithm>
#include <limits>

#include "common/format.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"
#include "driver/transport/socket.hpp"
#include "driver/transport/stream.hpp"
#include "driver/transport/websocket.hpp"

namespace vellamar::driver {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Parcel flavors of the two Abort forms; executeAsynchronousAbort sends 40 when its caller was
// processing an Elicit and 6 otherwise.
constexpr uint16_t kPCLABORT = 6;
constexpr uint16_t kPCLUCABORT = 40;
// Bytes 0-23 of a protected message travel in clear; the token replaces the rest.
constexpr size_t kClearHeaderBytes = 24;
// A reply larger than this is taken as a broken stream rather than allocated.
constexpr uint64_t kMaxMessageBody = 1ull << 30;

// Reads the big-endian request number in bytes 32-35, and returns 0 for a message too short to
// hold a header. Those bytes lie past the clear part, so in a protected message they belong to the
// token and give the real number only after unprotection.
uint32_t requestNumberOf(std::span<const uint8_t> m) {
    if (m.size() < kMessageHeaderSize) return 0;
    return (uint32_t{m[32]} << 24) | (uint32_t{m[33]} << 16) | (uint32_t{m[34]} << 8) | m[35];
}

// The 32-bit body length is split over the header: bytes 3-4 hold the high half and bytes 8-9 the
// low half. With h[3]=0, h[4]=1, h[8]=2 and h[9]=3 the result is 0x00010203, or 66051. There is no
// size check, so the caller must pass at least ten bytes.
uint64_t bodyLengthOf(std::span<const uint8_t> h) {
    return (uint64_t{h[3]} << 24) | (uint64_t{h[4]} << 16) | (uint64_t{h[8]} << 8) | h[9];
}

// The inverse of bodyLengthOf, with the same split. Bits above the 32nd are dropped without
// notice, which is why socketSendMessage checks the protected length against the uint32_t maximum
// before calling it.
void setBodyLength(Bytes& m, uint64_t body) {
    m[3] = static_cast<uint8_t>(body >> 24);
    m[4] = static_cast<uint8_t>(body >> 16);
    m[8] = static_cast<uint8_t>(body >> 8);
    m[9] = static_cast<uint8_t>(body);
}

// The error of a failed security status; a status without one still fails.
Error statusError(const security::VxgssStatus& st, std::string_view op) {
    if (st.Err) return *st.Err;
    return formatError(std::nullopt, "%v failed with major status %v minor status %v", op, st.Major, st.Minor);
}

// The protection chosen for one outgoing message. The defaults mean it goes out as given, and
// `confidential` is looked at only when `wrap` is set.
struct Protection {
    bool wrap = false;
    bool confidential = false;
};

}  // namespace

// The caller's location is handed on, so the log line can name the place that logged rather than
// this forwarder; TraceLog does the same.
void vellamarConnection::DebugLog(std::string_view text, const std::source_location& where) {
    logMsg(kTagSecurity, "DEBUG", text, where);
}

void vellamarConnection::TraceLog(std::string_view text, const std::source_location& where) {
    logMsg(kTagSecurity, "TRACE", text, where);
}

// Picks the read state that belongs to the socket, because bytes kept from one stream must not be
// joined to another. The connection's own socket has a lasting state; another socket gets a single
// probe slot, which is replaced as soon as a different socket is passed.
ReceiveState& vellamarConnection::receiveStateFor(Socket* socket) {
    if (!m_receiveState) m_receiveState = std::make_unique<ReceiveState>();
    if (socket == m_socket.get()) return *m_receiveState;
    // A probe of an attempt socket reads its one reply from a fresh stream.
    if (!m_probeReceiveState || socket != m_probeSocket) {
        m_probeReceiveState = std::make_unique<ReceiveState>();
        m_probeSocket = socket;
    }
    return *m_probeReceiveState;
}

// Sorts a failed read or write. An error that socketErrorEOF does not recognise comes back
// unchanged and the socket stays open, which the Abort after an interrupted wait relies on.
// Otherwise the result is a bad-connection error 503 with the original as its cause.
Error vellamarConnection::peerGoneOrCause(Socket* socket, const IoError& e) {
    if (!socketErrorEOF(e)) return e.error;
    // Only the connection's own socket is closed here: an attempt's socket stays with the attempt.
    if (socket && socket == m_socket.get()) alwaysCloseSocket(nullptr);
    return makeBadConnectionError(this, e.error, 503, std::string(msg::k503));
}

MaybeError vellamarConnection::writeToSocket(Socket* socket, std::span<const uint8_t> aby) {
    EnterLeave leave;
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter writeToSocket %v len=%v", String(), aby.size()), [this, n = aby.size()] { return goFormat("< leave writeToSocket %v len=%v", String(), n); });
    }
    if (!socket || socket->isClosed()) return makeBadConnectionError(this, std::nullopt, 570, std::string(msg::k570));
    // A second owner for the length of the call: peerGoneOrCause may reset m_socket, and the raw
    // pointer would then dangle. For a socket that is not the connection's own, `keep` is null and
    // the caller must hold it alive.
    auto keep = socket == m_socket.get() ? m_socket : nullptr;
    auto wrote = socket->writeAll(aby);
    if (!wrote) return peerGoneOrCause(socket, wrote.error());
    return std::nullopt;
}

MaybeError vellamarConnection::readFromSocket(Socket* socket, std::span<uint8_t> aby, size_t& filled) {
    EnterLeave leave;
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter readFromSocket %v len=%v", String(), aby.size()), [this, n = aby.size()] { return goFormat("< leave readFromSocket %v len=%v", String(), n); });
    }
    if (!socket || socket->isClosed()) return makeBadConnectionError(this, std::nullopt, 570, std::string(msg::k570));
    auto keep = socket == m_socket.get() ? m_socket : nullptr;
    auto read = socket->readFull(aby, filled);
    if (!read) return peerGoneOrCause(socket, read.error());
    return std::nullopt;
}

MaybeError vellamarConnection::socketSetReadDeadline(Socket* socket, std::optional<SteadyClock::time_point> deadline) {
    MaybeError err;
    EnterLeave leave;  // after what its line reads, so that it goes first
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter socketSetReadDeadline %v timeout=%v", String(), formatTimeout(deadline)), [this, &err] {
            return goFormat("< leave socketSetReadDeadline %v err=%v", String(), err ? err->text() : std::string("<nil>"));
        });
    }
    // Assigning to `err` inside the return lets the leave line, which reads `err` by reference,
    // report this failure.
    if (!socket || socket->isClosed()) return err = makeBadConnectionError(this, std::nullopt, 570, std::string(msg::k570));
    socket->setReadDeadline(deadline);
    return err;
}

void vellamarConnection::dumpMessage(std::string_view sTitle, std::span<const uint8_t> aby) const {
    if (!hasDumpLog()) return;
    // The credentials of Connect and the security tokens of Assign and SSO never reach the log:
    // their parcel bodies are dumped as asterisks.
    std::vector<uint8_t> shown(aby.begin(), aby.end());
    // A protected message is dumped unchanged, since its body is a security token and cannot be
    // walked as parcels. The other messages of these three kinds are masked in the copy, so the
    // bytes that are sent or returned are never touched.
    if (shown.size() > kMessageHeaderSize && !(shown[1] & msgclass::ProtectedBit) &&
        (shown[2] == msgkind::Assign || shown[2] == msgkind::Connect || shown[2] == msgkind::SSO)) {
        size_t at = kMessageHeaderSize;
        while (at < shown.size()) {
            auto head = readParcelHeader(std::span<const uint8_t>(shown).subspan(at));
            if (!head) break;
            // The parcel's own length is clamped to the message, so a length that is too large
            // cannot make the fill run past the copy. A 20-byte parcel with a 4-byte header keeps
            // those 4 bytes and shows 16 asterisks.
            const size_t end = std::min<size_t>(shown.size(), at + head->totalLength);
            if (head->cookedFlavor == flavor::PCLLOGON || head->cookedFlavor == flavor::PCLSSOREQ ||
                head->cookedFlavor == flavor::PCLSSORESP)
                std::fill(shown.begin() + static_cast<ptrdiff_t>(at + head->headerSize), shown.begin() + static_cast<ptrdiff_t>(end), '*');
            at = end;
        }
    }
    dumpLogHexDump(goFormat("%v message dump = %v bytes", sTitle, shown.size()), shown);
}

// Sends one message in up to three forms: as given, then with everything after the clear header
// replaced by a token, then behind a WebSocket frame header. Wrapping happens only on a plain
// socket and framing only on TLS, so no message gets both. `timeStart` is set just before the
// write and later serves the send-and-receive timing.
SendResult vellamarConnection::socketSendMessage(Socket* socket, std::span<const uint8_t> abyRequestMsg) {
    const std::string title = MessageTitle(abyRequestMsg);
    const uint32_t req = requestNumberOf(abyRequestMsg);
    EnterLeave leave;
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter socketSendMessage %v req=%v %v len=%v", String(), req, title, abyRequestMsg.size()), [this, req] { return goFormat("< leave socketSendMessage %v req=%v", String(), req); });
    }
    SendResult out;
    // This test comes before the accesses below, which read the kind from byte 2 and cut the
    // message at byte 24 without further checks.
    if (abyRequestMsg.size() < kMessageHeaderSize) {
        out.err = makeDriverError(this, std::nullopt, goFormat("A message of %v bytes is shorter than its header", abyRequestMsg.size()));
        return out;
    }
    auto keep = socket && socket == m_socket.get() ? m_socket : nullptr;
    const bool tls = socket && socket->isTls();

    Protection p;
    // On TLS the transport already protects the bytes, so `p` keeps its defaults. On a plain
    // socket Assign and SSO go in clear because they carry the exchange that sets up the security
    // context, while Connect is always encrypted because it holds the credentials. For other kinds
    // the settings decide: with M_bEncryptData false, m_uSecurityRequired 1 and
    // m_uConfidentialityRequired 0, the message is wrapped but not encrypted.
    if (!tls) {
        switch (abyRequestMsg[2]) {
            case msgkind::Assign:
            case msgkind::Reassign:
            case msgkind::Config:
            case msgkind::AuthMethods:
            case msgkind::SSO: break;
            case msgkind::Connect:
            case msgkind::Reconnect: p = {true, true}; break;
            default:
                p.wrap = m_params.M_bEncryptData || m_uSecurityRequired != 0;
                p.confidential = m_params.M_bEncryptData || m_uConfidentialityRequired != 0;
        }
    }

    Bytes protectedMsg;
    std::span<const uint8_t> msg = abyRequestMsg;
    if (p.wrap) {
        // The readable form is dumped here, before wrapping hides it. The dump further down shows
        // the message after protection, so a wrapped message appears twice in the log.
        dumpMessage(title, abyRequestMsg);
        if (!m_pSecurity) {
            out.err = makeDriverError(this, std::nullopt, "The connection has no security object to protect the message");
            return out;
        }
        // The token covers everything from byte 24, including the rest of the message header and
        // with it the request number, not just the body.
        auto wrapped = m_pSecurity->GssWrap(p.confidential ? 1 : 0, m_uSecurityLevel, abyRequestMsg.subspan(kClearHeaderBytes));
        if (wrapped.status.Major != 0) {
            out.err = statusError(wrapped.status, "GssWrap");
            return out;
        }
        if (hasDebugLog())
            debugLog(goFormat("GssWrap SUCCESS nConfidentialityDesired=%v nConfidentialityApplied=%v nQOPDesired=%v", p.confidential ? 1 : 0,
                              wrapped.confState, m_uSecurityLevel));
        // The receiver first reads a full header's worth of bytes, so clear part and token
        // together must fill at least that much. The upper bound keeps the new body length within
        // the four header bytes that setBodyLength writes.
        if (wrapped.out.size() + kClearHeaderBytes < kMessageHeaderSize ||
            wrapped.out.size() + kClearHeaderBytes - kMessageHeaderSize > std::numeric_limits<uint32_t>::max()) {
            out.err = makeDriverError(this, std::nullopt,
                                      goFormat("The protected form of the %v message has an impossible length of %v bytes", title,
                                               wrapped.out.size() + kClearHeaderBytes));
            return out;
        }
        protectedMsg.reserve(kClearHeaderBytes + wrapped.out.size());
        protectedMsg.assign(abyRequestMsg.begin(), abyRequestMsg.begin() + kClearHeaderBytes);
        protectedMsg.insert(protectedMsg.end(), wrapped.out.begin(), wrapped.out.end());
        // The flag and the length are changed after wrapping, in the clear bytes that the token
        // does not cover. A token of 1000 bytes gives a message of 1024 bytes and a body length of
        // 1024 minus kMessageHeaderSize; the start of the token sits where the rest of the header
        // was.
        protectedMsg[1] |= msgclass::ProtectedBit;
        setBodyLength(protectedMsg, protectedMsg.size() - kMessageHeaderSize);
        msg = protectedMsg;
    }

    // `msg` and `wire` are only views, so `protectedMsg` and `frame` are declared outside the
    // branches that fill them and must not be changed once the views are taken.
    Bytes frame;
    std::span<const uint8_t> wire = msg;
    if (tls) {
        frame = webSocketFrameHeader(msg.size());
        // Dumped before the payload is appended, so this entry shows the frame header alone; the
        // message gets its own dump below, where credentials are masked.
        if (hasDumpLog()) dumpLogHexDump("Transmit WebSocket frame", frame);
        frame.insert(frame.end(), msg.begin(), msg.end());
        wire = frame;
    }
    dumpMessage(title, msg);

    out.timeStart = SteadyClock::now();
    if (MaybeError e = writeToSocket(socket, wire)) {
        if (hasTimingLog()) timingLog(goFormat("Send message took %v and failed", formatElapsed(out.timeStart)));
        out.err = makeDriverError(this, e, goFormat("Failure sending %v message", title));
    }
    return out;
}

// Reads up to the end of the message header and leaves the body in the stream for
// socketReceiveMessageBody. Progress is kept in the ReceiveState, not in locals, so a call that
// times out can be repeated and goes on where the last one stopped.
Result<Bytes> vellamarConnection::socketReceiveMessageHeader(Socket* socket) {
    ReceiveState& st = receiveStateFor(socket);
    uint32_t req = 0;
    std::string title = "unknown";
    int64_t bodyLength = -1;
    EnterLeave leave;  // after what its line reads, so that it goes first
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter socketReceiveMessageHeader %v con.m_nFrameBytesToRead=%v", String(), m_nFrameBytesToRead), [&] {
            return goFormat("< leave socketReceiveMessageHeader %v req=%v sTitle=%v nMessageBodyLength=%v con.m_nFrameBytesToRead=%v",
                            String(), req, title, bodyLength, m_nFrameBytesToRead);
        });
    }
    auto keep = socket && socket == m_socket.get() ? m_socket : nullptr;
    auto start = SteadyClock::now();
    auto failed = [&](const IoError& e) { return peerGoneOrCause(socket, e); };
    if (!socket || socket->isClosed()) {
        auto e = makeBadConnectionError(this, std::nullopt, 570, std::string(msg::k570));
        return fail(makeDriverError(this, e, "Failure receiving message header"));
    }
    const bool framed = socket->isTls() && !m_bSkipFrame;
    // A count of zero means an earlier, interrupted call has already taken the whole frame header.
    // Reading another one here would consume message bytes as if they were framing.
    if (framed && st.frameBytesToRead() != 0) {
        auto fh = receiveFrameHeader(*socket, st);
        m_nFrameBytesToRead = st.frameBytesToRead();
        if (!fh) {
            Error cause = failed(fh.error());
            if (hasTimingLog()) timingLog(goFormat("Receive WebSocket frame took %v and failed", formatElapsed(start)));
            return fail(makeDriverError(this, cause, "Failure receiving WebSocket frame"));
        }
        if (hasDumpLog()) dumpLogHexDump("Received WebSocket frame", *fh);
    }
    auto header = receiveMessageHeader(*socket, st, framed);
    m_nFrameBytesToRead = st.frameBytesToRead();
    if (!header) {
        Error cause = failed(header.error());
        if (hasTimingLog()) timingLog(goFormat("Receive message header took %v and failed", formatElapsed(start)));
        return fail(makeDriverError(this, cause, "Failure receiving message header"));
    }
    // Every message on TLS travels in one frame; a frame that does not hold exactly the message
    // its header announces would leave the reader out of step with the stream.
    if (framed && st.framePayloadLength() && *st.framePayloadLength() != kMessageHeaderSize + bodyLengthOf(*header)) {
        uint64_t framePayload = *st.framePayloadLength();
        // A body length of 200 with a frame payload of kMessageHeaderSize + 199 ends here. The
        // connection's own socket is closed because no later read could find the start of the next
        // message; another socket is left to its owner.
        if (socket == m_socket.get()) alwaysCloseSocket(nullptr);
        auto e = makeBadConnectionError(this, std::nullopt, 503, std::string(msg::k503));
        return fail(makeDriverError(this, e,
                                    goFormat("The WebSocket frame of %v bytes does not hold the message of %v bytes that it carries",
                                             framePayload, kMessageHeaderSize + bodyLengthOf(*header))));
    }
    // Back to -1, the same value setSocket gives: no frame is partly read.
    m_nFrameBytesToRead = -1;
    req = requestNumberOf(*header);
    title = MessageTitle(*header);
    bodyLength = static_cast<int64_t>(bodyLengthOf(*header));
    if (hasTimingLog()) timingLog(goFormat("Receive header %v message took %v", title, formatElapsed(start)));
    return std::move(*header);
}

// Reads the body that the header announces and returns the whole message, header included,
// unprotected if need be. After a failed read or a failed unprotection the result holds both an
// error and the bytes as received, so callers must test `err` rather than the message pointer.
ReceiveResult vellamarConnection::socketReceiveMessageBody(Socket* socket, std::span<const uint8_t> abyHeader,
                                                           std::optional<SteadyClock::time_point> ptimeStartSend) {
    const uint32_t req = requestNumberOf(abyHeader);
    std::string title = MessageTitle(abyHeader);
    const uint64_t bodyLength = abyHeader.size() >= kMessageHeaderSize ? bodyLengthOf(abyHeader) : 0;
    // Stays -1 on each failing path, so the leave line tells a message that was not completed from
    // an empty one.
    int64_t actual = -1;
    EnterLeave leave;
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter socketReceiveMessageBody %v", String()), [&] {
            return goFormat("< leave socketReceiveMessageBody %v req=%v title=%v nMessageBodyLength=%v, nActualMsgBodyLength=%v", String(),
                            req, title, bodyLength, actual);
        });
    }
    ReceiveResult out;
    if (abyHeader.size() != kMessageHeaderSize) {
        out.err = makeDriverError(this, std::nullopt, goFormat("A message header of %v bytes cannot be read", abyHeader.size()));
        return out;
    }
    auto keep = socket && socket == m_socket.get() ? m_socket : nullptr;
    // Checked before receiveBody is given the size, so a corrupt length cannot cause a huge
    // allocation. A body of exactly 1073741824 bytes still passes. The unread body makes the
    // stream useless, hence the close.
    if (bodyLength > kMaxMessageBody) {
        if (socket && socket == m_socket.get()) alwaysCloseSocket(nullptr);
        auto e = makeBadConnectionError(this, std::nullopt, 503, std::string(msg::k503));
        out.err = makeDriverError(this, e, goFormat("The %v message announces a body of %v bytes, more than the %v bytes accepted", title,
                                                    bodyLength, kMaxMessageBody));
        return out;
    }
    // Byte 5 is in the clear part of the header, so the transaction bit can be read before
    // unprotection, and it is recorded even if the body read then fails. Before the logon is
    // complete the bit is ignored.
    if (m_bLoggedOn) m_bInTransaction = (abyHeader[5] & 1) != 0;

    auto start = SteadyClock::now();
    if (!socket || socket->isClosed()) {
        auto e = makeBadConnectionError(this, std::nullopt, 570, std::string(msg::k570));
        out.err = makeDriverError(this, e, goFormat("Failure receiving %v message body", title));
        return out;
    }
    BodyRead body = receiveBody(*socket, abyHeader, static_cast<size_t>(bodyLength));
    if (body.error) {
        Error cause = peerGoneOrCause(socket, *body.error);
        if (hasTimingLog()) timingLog(goFormat("Receive %v message took %v and failed", title, formatElapsed(start)));
        // Cuts the buffer to what really arrived: if 1000 body bytes were announced and 300 came,
        // the header and 300 bytes are returned with the error. This must come before the move on
        // the next line.
        body.message.resize(kMessageHeaderSize + body.bodyFilled);
        out.abyResponseMsg = std::make_shared<const Bytes>(std::move(body.message));
        Error err = makeDriverError(this, cause, goFormat("Failure receiving %v message body", title));
        // Part of a body is gone from the stream: the next read would start inside this message.
        // A logon that fails here ends with its own error; a retry would meet the same peer.
        if (socket == m_socket.get()) {
            // Only a logged-on session's error gets the bad-connection mark from
            // abandonConnection; a logon failure closes the socket and keeps its error unmarked.
            if (m_bLoggedOn)
                err = abandonConnection(err);
            else
                alwaysCloseSocket(nullptr);
        }
        out.err = std::move(err);
        return out;
    }
    if (hasTimingLog()) {
        std::string line = goFormat("Receive %v message body took %v", title, formatElapsed(start));
        if (ptimeStartSend) line += goFormat(", send and receive took %v", formatElapsed(*ptimeStartSend));
        timingLog(line);
    }

    Bytes message = std::move(body.message);
    if (message[1] & msgclass::ProtectedBit) {
        dumpMessage(title, message);
        if (!m_pSecurity) {
            out.abyResponseMsg = std::make_shared<const Bytes>(std::move(message));
            out.err = makeDriverError(this, std::nullopt, "The connection has no security object to unprotect the message");
            return out;
        }
        // The token starts at byte 24, not at the body, because the sender also wrapped the rest
        // of the header. The full message has been read by now, so a failure here leaves the
        // stream at a message boundary and the socket open.
        auto unwrapped = m_pSecurity->GssUnwrap(std::span<const uint8_t>(message).subspan(kClearHeaderBytes));
        if (unwrapped.status.Major != 0) {
            out.abyResponseMsg = std::make_shared<const Bytes>(std::move(message));
            out.err = statusError(unwrapped.status, "GssUnwrap");
            return out;
        }
        if (hasDebugLog())
            debugLog(goFormat("GssUnwrap SUCCESS nConfidentialityApplied=%v nQOPApplied=%v", unwrapped.confState, unwrapped.qopState));
        if (unwrapped.out.size() + kClearHeaderBytes < kMessageHeaderSize) {
            out.abyResponseMsg = std::make_shared<const Bytes>(std::move(message));
            out.err = makeDriverError(this, std::nullopt,
                                      goFormat("The unprotected %v message of %v bytes is shorter than its header", title,
                                               unwrapped.out.size() + kClearHeaderBytes));
            return out;
        }
        // Rebuilds the message as if it had come in clear: the 24 clear bytes stay, the token
        // gives way to the plain text, the flag is cleared and the length recomputed. For 500
        // bytes of output the message is 524 bytes long. checkReplyFits depends on this, as the
        // request number is in the restored part.
        message.resize(kClearHeaderBytes);
        message.insert(message.end(), unwrapped.out.begin(), unwrapped.out.end());
        message[1] &= static_cast<uint8_t>(~msgclass::ProtectedBit);
        setBodyLength(message, message.size() - kMessageHeaderSize);
        title = MessageTitle(message);
    }
    dumpMessage(title, message);
    actual = static_cast<int64_t>(message.size());
    out.abyResponseMsg = std::make_shared<const Bytes>(std::move(message));
    return out;
}

ReceiveResult vellamarConnection::socketReceiveMessage(Socket* socket, std::optional<SteadyClock::time_point> ptimeStartSend) {
    auto keep = socket && socket == m_socket.get() ? m_socket : nullptr;
    auto header = socketReceiveMessageHeader(socket);
    if (!header) return {nullptr, header.error()};
    return socketReceiveMessageBody(socket, *header, ptimeStartSend);
}

// One request and its reply under an optional context. Cancellation can interrupt only the wait
// for the header; once the header is there, the body read is bounded by the context's deadline
// alone. With a null context nothing here limits the wait.
ExchangeResult vellamarConnection::socketSendAndReceiveContext(Socket* socket, const Context* ctx,
                                                               std::span<const uint8_t> abyRequestMsg, bool bAbortable,
                                                               bool bProcessingElicit) {
    ExchangeResult out;
    EnterLeave leave;
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter socketSendAndReceiveContext %v len=%v", String(), abyRequestMsg.size()), [this, &out] {
            return goFormat("< leave socketSendAndReceiveContext %v err=%v", String(), out.err ? out.err->text() : std::string("<nil>"));
        });
    }
    auto keep = socket && socket == m_socket.get() ? m_socket : nullptr;

    // A context that has already ended stops the exchange before anything is written, so no reply
    // is outstanding and no Abort is needed.
    if (ctx && ctx->done()) {
        if (hasDebugLog()) debugLog(goFormat("Message was interrupted before being sent, context err = %v", ctx->err()->text()));
        out.err = makeInterruptError(this, ctx->err(), false);
        return out;
    }
    SendResult sent = socketSendMessage(socket, abyRequestMsg);
    if (sent.err) {
        out.err = sent.err;
        return out;
    }
    // Set only after the send, so it bounds the reads and not the write. The deadline is a fixed
    // point in time, though, so a slow send leaves less time for the reply.
    if (ctx && ctx->deadline()) {
        if (MaybeError e = socketSetReadDeadline(socket, ctx->deadline())) {
            out.err = e;
            return out;
        }
    }

    Result<Bytes> header = [&]() -> Result<Bytes> {
        if (!ctx) return socketReceiveMessageHeader(socket);
        // Cancellation moves the read deadline to now, so the pending header read ends at once
        // with a time-out. stop() returns only when no callback runs any more; the deadline is
        // cleared after it, so a late callback can never reach the body read or the next exchange.
        CancelWatcher watcher(*socket, *ctx, [this] {
            if (hasDebugLog()) debugLog(goFormat("ctx.Done occurred: ctx.Err=%v", kContextCanceledText));
        });
        auto h = socketReceiveMessageHeader(socket);
        watcher.stop();
        // The deadline goes on to bound the body; a deadline the watcher set late is replaced.
        if (!socket->isClosed()) socket->setReadDeadline(h ? ctx->deadline() : std::nullopt);
        return h;
    }();

    if (!header) {
        // Only an ended context leads to an Abort; a header failure for another reason is returned
        // as it is. The Abort's own exchange runs with bAbortable false, so a time-out there
        // cannot start a second Abort.
        if (bAbortable && ctx && ctx->done()) {
            ReceiveResult abort = executeAsynchronousAbort(bProcessingElicit);
            if (hasDebugLog())
                debugLog(goFormat("Request was interrupted errAbort is %v", abort.err ? abort.err->text() : std::string("<nil>")));
            out.abyResponseMsg = abort.abyResponseMsg;
            out.bAbortSent = true;
            // If the reply after the Abort reports success, `err` stays empty and the caller
            // receives that reply with bAbortSent set. Otherwise the error from the Abort comes
            // first and the interruption is attached as its cause.
            if (abort.err) out.err = concatErrors(abort.err, "Caused by ", makeInterruptError(this, ctx->err(), true));
            return out;
        }
        out.err = header.error();
        return out;
    }
    ReceiveResult body = socketReceiveMessageBody(socket, *header, sent.timeStart);
    // Removes the deadline so that it cannot cut off a later exchange, which may have no context
    // to replace it.
    if (ctx && ctx->deadline() && !socket->isClosed()) socket->setReadDeadline(std::nullopt);
    out.abyResponseMsg = std::move(body.abyResponseMsg);
    out.err = std::move(body.err);
    return out;
}

// The request timeout counts in seconds, so 30 gives a bound of 30 seconds; 0 selects the built-in
// bound rather than an unlimited wait.
std::chrono::nanoseconds vellamarConnection::replyWaitBound() const {
    if (m_params.M_uRequestTimeout > 0) return std::chrono::seconds(m_params.M_uRequestTimeout);
    return kReplyWaitBound;
}

// Closes the socket and returns the cause marked as a bad connection. Used when a reply may still
// be on its way or the stream position is lost, so that no later request can take the wrong bytes
// for its answer.
Error vellamarConnection::abandonConnection(const Error& cause) {
    alwaysCloseSocket(nullptr);
    return cause.withBadConnectionMark();
}

// Both the kind and the request number must match: a reply of an accepted kind for request 6 is
// refused when the request was 7. The sizes are tested first because byte 2 and the request number
// are read from both messages.
MaybeError vellamarConnection::checkReplyFits(std::span<const uint8_t> reply, std::span<const uint8_t> request,
                                              std::initializer_list<uint8_t> kinds) const {
    if (reply.size() < kMessageHeaderSize || request.size() < kMessageHeaderSize)
        return makeDriverError(this, std::nullopt, goFormat("A reply of %v bytes is shorter than its header", reply.size()));
    const bool kindFits = std::find(kinds.begin(), kinds.end(), reply[2]) != kinds.end();
    if (kindFits && requestNumberOf(reply) == requestNumberOf(request)) return std::nullopt;
    return makeDriverError(this, std::nullopt,
                           goFormat("Protocol error: the reply to the %v message of request %v is a %v message of request %v",
                                    lookupName(MESSAGE_KIND, request[2]), requestNumberOf(request), lookupName(MESSAGE_KIND, reply[2]),
                                    requestNumberOf(reply)));
}

// An exchange that ends either with a fitting reply or with the connection closed. The bound
// starts before the send: of 30 seconds, a send that takes 5 leaves 25 for the reply. An error
// already marked as a bad connection is kept; others are wrapped with the message title and the
// bound.
Result<SharedBytes> vellamarConnection::sendAndReceiveWithin(std::span<const uint8_t> abyRequestMsg, std::initializer_list<uint8_t> kinds) {
    auto keep = m_socket;
    const auto bound = replyWaitBound();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), bound);
    ExchangeResult r = socketSendAndReceiveContext(keep.get(), &ctx, abyRequestMsg, false, false);
    cancel();
    if (r.err) {
        Error err = r.err->isBadConnection() ? *r.err
                                              : makeDriverError(this, r.err,
                                                                goFormat("No reply to the %v message within %v", MessageTitle(abyRequestMsg),
                                                                         formatDuration(bound)));
        return fail(abandonConnection(err));
    }
    if (MaybeError e = checkReplyFits(*r.abyResponseMsg, abyRequestMsg, kinds)) return fail(abandonConnection(*e));
    return r.abyResponseMsg;
}

// Runs without a context, so nothing here limits the wait, and the reply's kind and request number
// are not checked. Unlike sendAndReceiveWithin it adds no close of its own on an error.
Result<SharedBytes> vellamarConnection::sendAndReceive(std::span<const uint8_t> abyRequestMsg) {
    auto keep = m_socket;
    ExchangeResult r = socketSendAndReceiveContext(keep.get(), nullptr, abyRequestMsg, false, false);
    if (r.err) return fail(*r.err);
    return r.abyResponseMsg;
}

ReceiveResult vellamarConnection::executeAsynchronousAbort(bool bUseUCAbort) {
    EnterLeave leave;
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter executeAsynchronousAbort %v bUseUCAbort=%v", String(), bUseUCAbort), [this] { return goFormat("< leave executeAsynchronousAbort %v", String()); });
    }
    std::vector<std::vector<uint8_t>> parcels{makeParcelEx(false, bUseUCAbort ? kPCLUCABORT : kPCLABORT, {})};
    // The Abort names the request in flight, the last number drawn; it draws none of its own.
    auto message = makeMessage(msgclass::Request, msgkind::Abort, m_uCurrentRequestNumber - 1, parcels);
    // The next message is the interrupted request's own reply or the Abort's; its wait is bounded,
    // and a connection whose reply does not come is closed.
    auto reply = sendAndReceiveWithin(message, {msgkind::Start, msgkind::Continue, msgkind::Abort, msgkind::Elicit});
    if (!reply) return {nullptr, reply.error()};
    return {*reply, processMessageSuccessOrError(**reply, false)};
}

// Bytes kept from the old stream mean nothing on the new one, so all read state starts afresh with
// the socket. The previous socket is only released here, not closed; a caller that wants it closed
// must do that first.
void vellamarConnection::setSocket(std::shared_ptr<Socket> socket) {
    m_socket = std::move(socket);
    m_receiveState = std::make_unique<ReceiveState>();
    m_probeReceiveState.reset();
    m_probeSocket = nullptr;
    m_nFrameBytesToRead = -1;
}

void vellamarConnection::alwaysCloseSocket(MaybeError* pErr) {
    EnterLeave leave;
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter alwaysCloseSocket %v", String()), [this] { return goFormat("< leave alwaysCloseSocket %v", String()); });
    }
    if (!m_socket) {
        if (hasDebugLog()) debugLog(goFormat("alwaysCloseSocket: Socket is already closed %v", String()));
        return;
    }
    // The member is emptied before the close, so a further call finds no socket and returns, and
    // sends and reads on the connection report error 570.
    auto closing = std::move(m_socket);
    m_socket.reset();
    if (auto closed = closing->close(); !closed) {
        if (hasDebugLog()) debugLog(goFormat("Failure closing socket: %v", closed.error().text()));
        // A close error is stored only when the caller has no error yet, so it cannot replace the
        // one that led to the close.
        if (pErr && !*pErr) *pErr = closed.error();
    }
}

void vellamarConnection::closeSocketOnError(MaybeError* pErr) {
    EnterLeave leave;
    if (hasTraceLog()) {
        leave.enter(goFormat("> enter closeSocketOnError %v", String()), [this] { return goFormat("< leave closeSocketOnError %v", String()); });
    }
    // Without an error the socket stays open, so this can be called on success and failure alike.
    // The close's own error goes to `ignored`, leaving the caller's error as it was.
    if (!pErr || !*pErr) return;
    MaybeError ignored;
    alwaysCloseSocket(&ignored);
}

}  // namespace vellamar::driver
