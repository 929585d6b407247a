// Whole messages over a session's socket: protection on a plain socket, one WebSocket frame
// per message on TLS, and the reply read in three steps (frame header, message header, body).
// The request-reply exchange over them is in message_exchange.cpp.
//
// The reader keeps what a timed-out read already took (ReceiveState), so after an interrupted
// wait the late reply is read whole and in step by the exchange that follows.
#include "driver/transport/message_channel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include "common/format.hpp"
#include "common/kept_room.hpp"
#include "common/log.hpp"
#include "driver/core/wire.hpp"
#include "driver/transport/message_channel_internal.hpp"
#include "driver/transport/socket.hpp"
#include "driver/transport/stream.hpp"
#include "driver/transport/websocket.hpp"

namespace vellamar::driver {

namespace {

using SteadyClock = std::chrono::steady_clock;
using channelframing::requestNumberOf;

// Bytes 0-23 of a protected message travel in clear; the token replaces the rest.
constexpr size_t kClearHeaderBytes = 24;
// A reply larger than this is taken as a broken stream rather than allocated.
constexpr uint64_t kMaxMessageBody = 1ull << 30;

uint64_t bodyLengthOf(std::span<const uint8_t> h) {
    return (uint64_t{h[3]} << 24) | (uint64_t{h[4]} << 16) | (uint64_t{h[8]} << 8) | h[9];
}

// A message's title, made the first time a line or an error names it.
const std::string& titleOf(std::string& title, std::span<const uint8_t> header) {
    if (title.empty()) title = MessageTitle(header);
    return title;
}

void setBodyLength(Bytes& m, uint64_t body) {
    m[3] = static_cast<uint8_t>(body >> 24);
    m[4] = static_cast<uint8_t>(body >> 16);
    m[8] = static_cast<uint8_t>(body >> 8);
    m[9] = static_cast<uint8_t>(body);
}

}  // namespace

std::span<const uint8_t> replyKindsFor(uint8_t requestKind) {
    static constexpr std::array<uint8_t, 2> kElicitReplies{msgkind::Elicit, msgkind::Start};
    static constexpr auto kOwnKind = [] {
        std::array<uint8_t, 256> kinds{};
        for (size_t k = 0; k < kinds.size(); ++k) kinds[k] = static_cast<uint8_t>(k);
        return kinds;
    }();
    if (requestKind == msgkind::Elicit) return kElicitReplies;
    return std::span<const uint8_t>(&kOwnKind[requestKind], 1);
}

MessageChannel::MessageChannel(ChannelSession& session) : m_session(session) {}

#if !defined(__SANITIZE_THREAD__)
namespace {

// Reply buffers of closed channels, for the replies of channels opened later: the sessions of a
// bulk export live for one job each.
using SpareReplyRoom = KeptRoom<Bytes, size_t{16} << 10, size_t{32} << 20>;

SpareReplyRoom& spareReplyRoom() {
    // Never destroyed: a channel may close while the process exits.
    static SpareReplyRoom* const room = new SpareReplyRoom;
    return *room;
}

}  // namespace
#endif

MessageChannel::~MessageChannel() {
#if !defined(__SANITIZE_THREAD__)
    // A buffer no reply still holds outlives the channel; as in takeReceiveBuffer, the fence
    // orders the last reader's release before the buffer is written again elsewhere.
    for (std::shared_ptr<Bytes>* buffer : {&m_receiveBuffer, &m_spareReceiveBuffer})
        if (*buffer && buffer->use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            spareReplyRoom().give(std::move(**buffer));
        }
#endif
}

std::shared_ptr<Bytes> MessageChannel::takeReceiveBuffer() {
    // A reply handed out earlier may still be read by its result: the buffer is reused only when
    // the channel holds the last reference to it. The fence orders the last reader's release of
    // its reference (on whatever thread) before the bytes are written again.
#if defined(__SANITIZE_THREAD__)
    // The race detector does not model fences: under it every reply gets a buffer of its own.
    m_receiveBuffer = std::make_shared<Bytes>();
#else
    // Two buffers taken in turn: a reader that keeps one reply while the next one arrives (a
    // bulk export's block is written while the next block is read) reuses the one before it.
    if (!m_receiveBuffer || m_receiveBuffer.use_count() != 1) {
        if (m_spareReceiveBuffer && m_spareReceiveBuffer.use_count() == 1) {
            std::swap(m_receiveBuffer, m_spareReceiveBuffer);
            std::atomic_thread_fence(std::memory_order_acquire);
        } else {
            m_spareReceiveBuffer = std::exchange(m_receiveBuffer, std::make_shared<Bytes>(spareReplyRoom().take()));
        }
    } else {
        std::atomic_thread_fence(std::memory_order_acquire);
    }
#endif
    return m_receiveBuffer;
}

void MessageChannel::recycleHeader(Socket* socket, Bytes header) {
    if (socket && socket == m_socket.get() && m_receiveState) m_receiveState->recycle(std::move(header));
}

ReceiveState& MessageChannel::receiveStateFor(Socket* socket) {
    if (!m_receiveState) m_receiveState = std::make_unique<ReceiveState>();
    if (socket == m_socket.get()) return *m_receiveState;
    // A probe of an attempt socket reads its one reply from a fresh stream.
    if (!m_probeReceiveState || socket != m_probeSocket) {
        m_probeReceiveState = std::make_unique<ReceiveState>();
        m_probeSocket = socket;
    }
    return *m_probeReceiveState;
}

Error MessageChannel::peerGoneOrCause(Socket* socket, const IoError& e) {
    if (!socketErrorEOF(e)) return e.error;
    // Only the connection's own socket is closed here: an attempt's socket stays with the attempt.
    if (socket && socket == m_socket.get()) alwaysCloseSocket(nullptr);
    return makeBadConnectionError(&m_session, e.error, 503, std::string(msg::k503));
}

Status MessageChannel::writeToSocket(Socket* socket, std::span<const uint8_t> aby) {
    auto leave = traceEnterLeave(traceOn(), "writeToSocket",
                                 [this, n = aby.size()] { return formatText("%v len=%v", sessionText(), n); });
    if (!socket || socket->isClosed()) return fail(makeBadConnectionError(&m_session, std::nullopt, 570, std::string(msg::k570)));
    SocketHold hold(*this, socket);
    auto wrote = socket->writeAll(aby);
    if (!wrote) return fail(peerGoneOrCause(socket, wrote.error()));
    return {};
}

Status MessageChannel::readFromSocket(Socket* socket, std::span<uint8_t> aby, size_t& filled) {
    auto leave = traceEnterLeave(traceOn(), "readFromSocket",
                                 [this, n = aby.size()] { return formatText("%v len=%v", sessionText(), n); });
    if (!socket || socket->isClosed()) return fail(makeBadConnectionError(&m_session, std::nullopt, 570, std::string(msg::k570)));
    SocketHold hold(*this, socket);
    auto read = socket->readFull(aby, filled);
    if (!read) return fail(peerGoneOrCause(socket, read.error()));
    return {};
}

Status MessageChannel::socketSetReadDeadline(Socket* socket, std::optional<SteadyClock::time_point> deadline) {
    std::optional<Error> err;
    // After what its line reads, so that it goes first.
    auto leave = traceEnterLeave(
        traceOn(), "socketSetReadDeadline",
        [&] { return formatText("%v timeout=%v", sessionText(), formatTimeout(deadline)); },
        [this, &err] { return formatText("%v err=%v", sessionText(), err ? err->text() : std::string("<nil>")); });
    if (!socket || socket->isClosed()) {
        err = makeBadConnectionError(&m_session, std::nullopt, 570, std::string(msg::k570));
        return fail(*err);
    }
    socket->setReadDeadline(deadline);
    return {};
}

void MessageChannel::dumpMessage(std::string_view titleText, std::span<const uint8_t> aby) const {
    if (!dumpOn()) return;
    // The credentials of Connect and the security tokens of Assign and SSO never reach the log:
    // their parcel bodies are dumped as asterisks.
    std::vector<uint8_t> shown(aby.begin(), aby.end());
    if (shown.size() > kMessageHeaderSize && !(shown[1] & msgclass::ProtectedBit) &&
        (shown[2] == msgkind::Assign || shown[2] == msgkind::Connect || shown[2] == msgkind::SSO)) {
        size_t at = kMessageHeaderSize;
        while (at < shown.size()) {
            auto head = readParcelHeader(std::span<const uint8_t>(shown).subspan(at));
            if (!head) break;
            const size_t end = std::min<size_t>(shown.size(), at + head->totalLength);
            if (head->cookedFlavor == flavor::PCLLOGON || head->cookedFlavor == flavor::PCLSSOREQ ||
                head->cookedFlavor == flavor::PCLSSORESP)
                std::fill(shown.begin() + static_cast<ptrdiff_t>(at + head->headerSize), shown.begin() + static_cast<ptrdiff_t>(end), '*');
            at = end;
        }
    }
    dumpLogHexDump(formatText("%v message dump = %v bytes", titleText, shown.size()), shown);
}

SendResult MessageChannel::socketSendMessage(Socket* socket, std::span<const uint8_t> requestMsg) {
    // The title is named only by lines and errors, which most messages never write.
    auto title = [requestMsg] { return MessageTitle(requestMsg); };
    const uint32_t req = requestNumberOf(requestMsg);
    auto leave = traceEnterLeave(
        traceOn(), "socketSendMessage",
        [&] { return formatText("%v req=%v %v len=%v", sessionText(), req, title(), requestMsg.size()); },
        [this, req] { return formatText("%v req=%v", sessionText(), req); });
    SendResult out;
    if (requestMsg.size() < kMessageHeaderSize) {
        out.err = makeDriverError(&m_session, std::nullopt, formatText("A message of %v bytes is shorter than its header", requestMsg.size()));
        return out;
    }
    SocketHold hold(*this, socket);
    const bool tls = socket && socket->isTls();

    MessageProtection p;
    if (!tls) p = m_session.protectionFor(requestMsg[2]);

    Bytes protectedMsg;
    std::span<const uint8_t> msg = requestMsg;
    if (p.wrap) {
        if (dumpOn()) dumpMessage(title(), requestMsg);
        auto wrapped = m_session.wrapMessage(p.confidential, requestMsg.subspan(kClearHeaderBytes));
        if (!wrapped) {
            out.err = wrapped.error();
            return out;
        }
        if (wrapped->size() + kClearHeaderBytes < kMessageHeaderSize ||
            wrapped->size() + kClearHeaderBytes - kMessageHeaderSize > std::numeric_limits<uint32_t>::max()) {
            out.err = makeDriverError(&m_session, std::nullopt,
                                      formatText("The protected form of the %v message has an impossible length of %v bytes", title(),
                                               wrapped->size() + kClearHeaderBytes));
            return out;
        }
        protectedMsg.reserve(kClearHeaderBytes + wrapped->size());
        protectedMsg.assign(requestMsg.begin(), requestMsg.begin() + kClearHeaderBytes);
        protectedMsg.insert(protectedMsg.end(), wrapped->begin(), wrapped->end());
        protectedMsg[1] |= msgclass::ProtectedBit;
        setBodyLength(protectedMsg, protectedMsg.size() - kMessageHeaderSize);
        msg = protectedMsg;
    }

    Bytes frame;
    std::span<const uint8_t> wire = msg;
    if (tls) {
        frame = webSocketFrameHeader(msg.size());
        if (dumpOn()) dumpLogHexDump("Transmit WebSocket frame", frame);
        frame.insert(frame.end(), msg.begin(), msg.end());
        wire = frame;
    }
    if (dumpOn()) dumpMessage(title(), msg);

    // The clock is read for the TIMING lines alone.
    if (timingOn()) out.timeStart = SteadyClock::now();
    if (auto st = writeToSocket(socket, wire); !st) {
        if (timingOn()) timingLog(formatText("Send message took %v and failed", formatElapsed(out.timeStart)));
        out.err = makeDriverError(&m_session, st, formatText("Failure sending %v message", title()));
    }
    return out;
}

Result<Bytes> MessageChannel::socketReceiveMessageHeader(Socket* socket) {
    ReceiveState& st = receiveStateFor(socket);
    uint32_t req = 0;
    std::optional<std::string> title;  // "unknown" until read; made only for the lines that name it
    int64_t bodyLength = -1;
    // After what its line reads, so that it goes first.
    auto leave = traceEnterLeave(
        traceOn(), "socketReceiveMessageHeader",
        [this] { return formatText("%v con.m_nFrameBytesToRead=%v", sessionText(), m_nFrameBytesToRead); },
        [&] {
            return formatText("%v req=%v sTitle=%v nMessageBodyLength=%v con.m_nFrameBytesToRead=%v", sessionText(), req,
                              title ? *title : "unknown", bodyLength, m_nFrameBytesToRead);
        });
    SocketHold hold(*this, socket);
    const auto start = timingOn() ? SteadyClock::now() : SteadyClock::time_point{};
    auto failed = [&](const IoError& e) { return peerGoneOrCause(socket, e); };
    if (!socket || socket->isClosed()) {
        auto e = makeBadConnectionError(&m_session, std::nullopt, 570, std::string(msg::k570));
        return fail(makeDriverError(&m_session, e, "Failure receiving message header"));
    }
    const bool framed = socket->isTls() && !m_bSkipFrame;
    if (framed && st.frameBytesToRead() != 0) {
        auto fh = receiveFrameHeader(*socket, st);
        m_nFrameBytesToRead = st.frameBytesToRead();
        if (!fh) {
            Error cause = failed(fh.error());
            if (timingOn()) timingLog(formatText("Receive WebSocket frame took %v and failed", formatElapsed(start)));
            return fail(makeDriverError(&m_session, cause, "Failure receiving WebSocket frame"));
        }
        if (dumpOn()) dumpLogHexDump("Received WebSocket frame", *fh);
    }
    auto header = receiveMessageHeader(*socket, st, framed);
    m_nFrameBytesToRead = st.frameBytesToRead();
    if (!header) {
        Error cause = failed(header.error());
        if (timingOn()) timingLog(formatText("Receive message header took %v and failed", formatElapsed(start)));
        return fail(makeDriverError(&m_session, cause, "Failure receiving message header"));
    }
    // Every message on TLS travels in one frame; a frame that does not hold exactly the message
    // its header announces would leave the reader out of step with the stream.
    if (framed && st.framePayloadLength() && *st.framePayloadLength() != kMessageHeaderSize + bodyLengthOf(*header)) {
        uint64_t framePayload = *st.framePayloadLength();
        if (socket == m_socket.get()) alwaysCloseSocket(nullptr);
        auto e = makeBadConnectionError(&m_session, std::nullopt, 503, std::string(msg::k503));
        return fail(makeDriverError(&m_session, e,
                                    formatText("The WebSocket frame of %v bytes does not hold the message of %v bytes that it carries",
                                             framePayload, kMessageHeaderSize + bodyLengthOf(*header))));
    }
    m_nFrameBytesToRead = -1;
    if (m_owedAbortReply && socket == m_socket.get()) {
        // Replies come in the order of their requests: the Abort's reply, if it comes at all,
        // comes before the reply to anything sent after it.
        const uint32_t owed = *std::exchange(m_owedAbortReply, std::nullopt);
        if ((*header)[2] == msgkind::Abort && requestNumberOf(*header) == owed) {
            if (debugOn()) debugLog(formatText("Passing over the late reply to the Abort of request %v", owed));
            ReceiveResult late = socketReceiveMessageBody(socket, *header, std::nullopt);
            if (late.err) return fail(*late.err);
            return socketReceiveMessageHeader(socket);
        }
    }
    req = requestNumberOf(*header);
    // Only the lines name it.
    if (leave.active() || timingOn()) title = MessageTitle(*header);
    bodyLength = static_cast<int64_t>(bodyLengthOf(*header));
    if (timingOn()) timingLog(formatText("Receive header %v message took %v", *title, formatElapsed(start)));
    return std::move(*header);
}

ReceiveResult MessageChannel::socketReceiveMessageBody(Socket* socket, std::span<const uint8_t> headerValue,
                                                           std::optional<SteadyClock::time_point> ptimeStartSend) {
    const uint32_t req = requestNumberOf(headerValue);
    // Named only by lines and errors, which most messages never write: made when first asked for.
    std::string title;
    auto titled = [&]() -> const std::string& { return titleOf(title, headerValue); };
    const uint64_t bodyLength = headerValue.size() >= kMessageHeaderSize ? bodyLengthOf(headerValue) : 0;
    int64_t actual = -1;
    auto leave = traceEnterLeave(traceOn(), "socketReceiveMessageBody", [this] { return sessionText(); }, [&] {
        return formatText("%v req=%v title=%v nMessageBodyLength=%v, nActualMsgBodyLength=%v", sessionText(), req, titled(),
                          bodyLength, actual);
    });
    ReceiveResult out;
    if (headerValue.size() != kMessageHeaderSize) {
        out.err = makeDriverError(&m_session, std::nullopt, formatText("A message header of %v bytes cannot be read", headerValue.size()));
        return out;
    }
    SocketHold hold(*this, socket);
    if (bodyLength > kMaxMessageBody) {
        if (socket && socket == m_socket.get()) alwaysCloseSocket(nullptr);
        auto e = makeBadConnectionError(&m_session, std::nullopt, 503, std::string(msg::k503));
        out.err = makeDriverError(&m_session, e, formatText("The %v message announces a body of %v bytes, more than the %v bytes accepted", titled(),
                                                    bodyLength, kMaxMessageBody));
        return out;
    }
    if (m_session.isLoggedOn()) m_session.noteTransactionFlag((headerValue[5] & 1) != 0);

    const auto start = timingOn() ? SteadyClock::now() : SteadyClock::time_point{};
    if (!socket || socket->isClosed()) {
        auto e = makeBadConnectionError(&m_session, std::nullopt, 570, std::string(msg::k570));
        out.err = makeDriverError(&m_session, e, formatText("Failure receiving %v message body", titled()));
        return out;
    }
    std::shared_ptr<Bytes> buffer = takeReceiveBuffer();
    BodyRead body = receiveBody(*socket, headerValue, static_cast<size_t>(bodyLength), std::move(*buffer));
    if (body.error) return bodyReadFailed(socket, std::move(body), titled(), start);
    if (timingOn()) {
        std::string line = formatText("Receive %v message body took %v", titled(), formatElapsed(start));
        if (ptimeStartSend) line += formatText(", send and receive took %v", formatElapsed(*ptimeStartSend));
        timingLog(line);
    }

    Bytes message = std::move(body.message);
    if (message[1] & msgclass::ProtectedBit) {
        if (std::optional<Error> err = unprotectReceived(message, headerValue, title)) {
            out.abyResponseMsg = std::make_shared<const Bytes>(std::move(message));
            out.err = std::move(err);
            return out;
        }
    }
    if (dumpOn()) dumpMessage(titled(), message);
    actual = static_cast<int64_t>(message.size());
    *buffer = std::move(message);
    out.abyResponseMsg = std::move(buffer);
    return out;
}

ReceiveResult MessageChannel::bodyReadFailed(Socket* socket, BodyRead body, const std::string& title,
                                             SteadyClock::time_point start) {
    Error cause = peerGoneOrCause(socket, *body.error);
    if (timingOn()) timingLog(formatText("Receive %v message took %v and failed", title, formatElapsed(start)));
    body.message.resize(kMessageHeaderSize + body.bodyFilled);
    ReceiveResult out;
    out.abyResponseMsg = std::make_shared<const Bytes>(std::move(body.message));
    Error err = makeDriverError(&m_session, cause, formatText("Failure receiving %v message body", title));
    // Part of a body is gone from the stream: the next read would start inside this message.
    // A logon that fails here ends with its own error; a retry would meet the same peer.
    if (socket == m_socket.get()) {
        if (m_session.isLoggedOn())
            err = abandonConnection(err);
        else
            alwaysCloseSocket(nullptr);
    }
    out.err = std::move(err);
    return out;
}

std::optional<Error> MessageChannel::unprotectReceived(Bytes& message, std::span<const uint8_t> headerValue, std::string& title) {
    if (dumpOn()) dumpMessage(titleOf(title, headerValue), message);
    auto unwrapped = m_session.unwrapMessage(std::span<const uint8_t>(message).subspan(kClearHeaderBytes));
    if (!unwrapped) return unwrapped.error();
    if (unwrapped->size() + kClearHeaderBytes < kMessageHeaderSize)
        return makeDriverError(&m_session, std::nullopt,
                               formatText("The unprotected %v message of %v bytes is shorter than its header",
                                          titleOf(title, headerValue), unwrapped->size() + kClearHeaderBytes));
    message.resize(kClearHeaderBytes);
    message.insert(message.end(), unwrapped->begin(), unwrapped->end());
    message[1] &= static_cast<uint8_t>(~msgclass::ProtectedBit);
    setBodyLength(message, message.size() - kMessageHeaderSize);
    title = MessageTitle(message);
    return std::nullopt;
}

ReceiveResult MessageChannel::socketReceiveMessage(Socket* socket, std::optional<SteadyClock::time_point> ptimeStartSend) {
    SocketHold hold(*this, socket);
    auto header = socketReceiveMessageHeader(socket);
    if (!header) return {nullptr, header.error()};
    ReceiveResult body = socketReceiveMessageBody(socket, *header, ptimeStartSend);
    recycleHeader(socket, std::move(*header));
    return body;
}

}  // namespace vellamar::driver
