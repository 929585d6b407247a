// The message channel of one logged-on session: its socket, where the reader stands in the
// incoming stream, framing on TLS, the message numbering, message protection on a plain socket
// and the Abort of the request in flight, behind one exchange call that takes the request's
// context.
//
// The channel knows the session it carries only through ChannelSession: the session's identity
// for errors and log lines, whether it is logged on, and its security context's protection. A
// connection owns one channel; a bulk job's utility sessions own one each.
//
// Threading: a channel is used by one calling thread at a time (the owner's lock). A request
// context's cancellation reaches a blocked read from the cancelling thread through the socket's
// wake-up, never through a thread of the channel's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

class Socket;
class ReceiveState;
struct IoError;
struct BodyRead;

// Request number that asks the channel for the next number of its counter.
inline constexpr uint32_t kNextRequestNumber = 0xFFFFFFFF;

// The kinds of message that may answer a request of `requestKind`: a reply has its request's kind;
// the server's answer to the last piece of an upload it elicited may also come as the answer to
// the request that the upload belongs to.
std::span<const uint8_t> replyKindsFor(uint8_t requestKind);

// How long a reply that must come (Abort, Logoff, the Cancel of a rows close, a fetch, a
// stored-procedure piece, a chunk of an upload) is awaited when the connection has no request
// time-out.
inline constexpr std::chrono::seconds kReplyWaitBound{120};

// The outcome of one request-reply exchange. `abyResponseMsg` may be set together with an error
// (a body read that failed part-way keeps what arrived).
struct ExchangeResult {
    SharedBytes abyResponseMsg;
    bool bAbortSent = false;
    std::optional<Error> err;
};

struct SendResult {
    std::chrono::steady_clock::time_point timeStart{};
    std::optional<Error> err;
};

struct ReceiveResult {
    SharedBytes abyResponseMsg;
    std::optional<Error> err;
};

// Whether an outgoing message is protected, and with confidentiality.
struct MessageProtection {
    bool wrap = false;
    bool confidential = false;
};

// What the channel asks of the session it carries.
class ChannelSession : public ErrorOrigin {
public:
    virtual bool isLoggedOn() const = 0;
    // Every reply header read while logged on tells whether a transaction is open.
    virtual void noteTransactionFlag(bool inTransaction) = 0;
    // The protection the session's policy asks for a message of `kind` on a plain socket.
    virtual MessageProtection protectionFor(uint8_t kind) const = 0;
    // The security context's token for the protected bytes of a message, and its reverse.
    virtual Result<Bytes> wrapMessage(bool confidential, std::span<const uint8_t> bytes) = 0;
    virtual Result<Bytes> unwrapMessage(std::span<const uint8_t> token) = 0;
    // The error the first parcel of a whole reply reports (a Failure or Error parcel), if any.
    virtual std::optional<Error> firstParcelError(std::span<const uint8_t> message) const = 0;
    // The bound of a reply wait that must end.
    virtual std::chrono::nanoseconds replyWaitBound() const = 0;
};

class MessageChannel {
public:
    explicit MessageChannel(ChannelSession& session);
    ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    // One request-reply exchange on the channel's socket under `ctx` (none: no deadline, no
    // cancellation). With a context, its deadline bounds the wait for the reply header and its
    // cancellation ends that wait at once; an interrupted wait of an abortable request sends one
    // Abort. A reply that is not of the request's kind (replyKindsFor) and number is a protocol
    // error that closes the socket and carries the bad-connection mark: it answers another
    // request, and every reply after it would too.
    // An exchange that may not Abort and ends at `ctx`'s deadline abandons the connection likewise.
    ExchangeResult exchange(std::span<const uint8_t> request, const Context* ctx, bool abortable, bool processingElicit);
    // A request whose reply receiveReply reads later (a send-only request, a bulk load's rows).
    SendResult sendRequest(std::span<const uint8_t> request);
    // The next message, which must be the reply to the request that sendRequest sent last, checked
    // as exchange checks it. Nothing is read when no such request awaits its reply.
    // Within `ctx`'s deadline when given: past it the connection is abandoned (marked bad and
    // closed), since the reply it still owes would answer the next request.
    ReceiveResult receiveReply(const Context* ctx = nullptr);
    // Whether the channel still has its socket open.
    bool socketOpen() const;
    // Room for the next request message, lent by the one sent before it, so that a connection
    // that sends request after request does not allocate each one. Empty; for the thread that
    // drives the connection only. Room past a request of ordinary size is not kept.
    Bytes takeMessageRoom() { return std::exchange(m_messageRoom, Bytes()); }
    void returnMessageRoom(Bytes room) {
        if (room.capacity() > kKeptMessageRoom) return;
        room.clear();
        m_messageRoom = std::move(room);
    }
    // Likewise the list of a reply's parcels: handed back empty, so that no list outlives the reply
    // whose bytes it views. A list past a reply of ordinary size is not kept.
    std::vector<std::span<const uint8_t>> takeParcelRoom() { return std::exchange(m_parcelRoom, {}); }
    void returnParcelRoom(std::vector<std::span<const uint8_t>> room) {
        if (room.capacity() > kKeptParcelRoom) return;
        room.clear();
        m_parcelRoom = std::move(room);
    }

    // Every operation that takes a socket accepts the channel's own socket or, during the
    // connection attempts, an attempt's socket; a null or closed socket fails with 570.
    ExchangeResult socketSendAndReceiveContext(Socket* socket, const Context* ctx, std::span<const uint8_t> requestMsg,
                                               bool abortableValue, bool processingElicitValue);
    // The same on the channel's socket, without context, not abortable.
    Result<SharedBytes> sendAndReceive(std::span<const uint8_t> requestMsg);
    // Protects the message when its kind and the session's policy ask for it (plain socket
    // only), frames it on TLS and writes it with one write.
    SendResult socketSendMessage(Socket* socket, std::span<const uint8_t> requestMsg);
    ReceiveResult socketReceiveMessage(Socket* socket, std::optional<std::chrono::steady_clock::time_point> ptimeStartSend);
    Result<Bytes> socketReceiveMessageHeader(Socket* socket);
    ReceiveResult socketReceiveMessageBody(Socket* socket, std::span<const uint8_t> headerValue,
                                           std::optional<std::chrono::steady_clock::time_point> ptimeStartSend);
    // None: no deadline.
    Status socketSetReadDeadline(Socket* socket, std::optional<std::chrono::steady_clock::time_point> deadline);
    Status writeToSocket(Socket* socket, std::span<const uint8_t> aby);
    // Fills aby[filled..]; `filled` tells how far it got when it fails.
    Status readFromSocket(Socket* socket, std::span<uint8_t> aby, size_t& filled);
    void dumpMessage(std::string_view title, std::span<const uint8_t> aby) const;

    // Makes `socket` the channel's socket; its stream starts at a frame header.
    void setSocket(std::shared_ptr<Socket> socket);
    // Closes the socket and forgets it; a failure of the close goes into an empty slot.
    void alwaysCloseSocket(std::optional<Error>* errOut);
    // Closes the socket only when the slot holds an error.
    void closeSocketOnError(std::optional<Error>* errOut);

    // Sends an Abort for the request in flight (the last request number drawn) and checks the
    // first parcel of the reply, which is returned. The reply wait is bounded as for
    // sendAndReceiveWithin.
    ReceiveResult executeAsynchronousAbort(bool useUCAbort);
    // One exchange whose whole reply must arrive within the session's reply wait bound and be one
    // of `kinds` with the request's number. Any failure closes the socket and carries the
    // bad-connection mark: the stream can no longer be trusted to be in step.
    Result<SharedBytes> sendAndReceiveWithin(std::span<const uint8_t> requestMsg, std::initializer_list<uint8_t> kinds);
    Result<SharedBytes> sendAndReceiveWithin(std::span<const uint8_t> requestMsg, std::span<const uint8_t> kinds);
    // The same for a message that no Abort may cut short (a stored-procedure piece, a chunk of an
    // upload): its reply is of the kinds that answer its own (replyKindsFor).
    Result<SharedBytes> sendAndReceiveWithin(std::span<const uint8_t> requestMsg);
    // A protocol error unless `reply` is one of `kinds` and carries the request number of `request`.
    Status checkReplyFits(std::span<const uint8_t> reply, std::span<const uint8_t> request,
                              std::initializer_list<uint8_t> kinds) const;
    Status checkReplyFits(std::span<const uint8_t> reply, std::span<const uint8_t> request,
                          std::span<const uint8_t> kinds) const;
    // Closes the socket and returns `cause` with the bad-connection mark.
    Error abandonConnection(const Error& cause);
    // A wait that may not Abort ended at `ctx`'s deadline (or cancellation): the interrupt error,
    // the connection abandoned.
    Error deadlinePassed(const Context& ctx);

    // Builds a message with the session's number, the next nonce and the request number
    // (kNextRequestNumber draws from the counter); the nonce advances for every message built.
    std::vector<uint8_t> makeMessage(uint8_t messageClass, uint8_t messageKind, uint32_t requestNumber,
                                     std::span<const std::vector<uint8_t>> aabyParcels);
    // The same for a message whose parcels are written already behind room for its header: the
    // header goes into the first kMessageHeaderSize bytes of `message`, the body is the rest.
    [[nodiscard]] Status makeMessageInPlace(uint8_t messageClass, uint8_t messageKind, uint32_t requestNumber,
                                            std::span<uint8_t> message);

    // The connection record's transport fields, by their names there.
    std::shared_ptr<Socket> m_socket;
    bool m_bSkipFrame = false;
    int64_t m_nFrameBytesToRead = -1;
    uint64_t m_uCryptoNonce = 0;
    uint32_t m_uCurrentRequestNumber = 0;

private:
    // Keeps the channel's socket alive while a call uses it, so that a close in the middle of the
    // call (a peer gone, a protocol error) leaves the socket in use in one piece. Only the
    // outermost call of an exchange shares the socket; the calls it makes find it held already.
    class SocketHold {
    public:
        SocketHold(MessageChannel& channel, Socket* socket) : m_channel(channel), m_outer(channel.m_heldSocket) {
            if (!socket || socket != channel.m_socket.get() || socket == m_outer) return;
            m_keep = channel.m_socket;
            channel.m_heldSocket = socket;
        }
        ~SocketHold() {
            if (m_keep) m_channel.m_heldSocket = m_outer;
        }
        SocketHold(const SocketHold&) = delete;
        SocketHold& operator=(const SocketHold&) = delete;

    private:
        MessageChannel& m_channel;
        const Socket* m_outer;
        std::shared_ptr<Socket> m_keep;
    };

    bool traceOn() const { return m_session.errorLogBits().trace(); }
    bool debugOn() const { return m_session.errorLogBits().debug(); }
    bool dumpOn() const { return m_session.errorLogBits().dump(); }
    bool timingOn() const { return m_session.errorLogBits().timing(); }
    std::string sessionText() const { return m_session.debugText(); }
    ReceiveState& receiveStateFor(Socket* socket);
    // Hands a read header's storage back to the connection's stream for the next header.
    void recycleHeader(Socket* socket, Bytes header);
    Error peerGoneOrCause(Socket* socket, const IoError& e);
    // A body read that failed part-way: the result with the bytes read, the socket closed (or the
    // session abandoned) as the stream is out of step.
    ReceiveResult bodyReadFailed(Socket* socket, BodyRead body, const std::string& title,
                                 std::chrono::steady_clock::time_point start);
    // Replaces a protected message by its unprotected form, its title with the new one; the error
    // leaves the message as received.
    std::optional<Error> unprotectReceived(Bytes& message, std::span<const uint8_t> headerValue, std::string& title);
    // The buffer the next body is read into: the last one again, or the one before it, unless a
    // reply still holds it.
    std::shared_ptr<Bytes> takeReceiveBuffer();
    // After an Abort whose reply wait met the interrupted request's own reply first, the Abort's
    // reply may still come: it is passed over when it is the next message read.
    ReceiveResult receiveSkippingOwedAbortReply(Socket* socket, std::optional<std::chrono::steady_clock::time_point> ptimeStartSend);
    // Writes the header of a message whose body of `bodySize` bytes follows it; draws the request
    // number when asked to and advances the nonce.
    void stampHeader(uint8_t messageClass, uint8_t messageKind, uint32_t requestNumber,
                     std::span<uint8_t, kMessageHeaderSize> header, size_t bodySize);

    ChannelSession& m_session;
    const Socket* m_heldSocket = nullptr;  // the socket an outer SocketHold keeps alive
    std::unique_ptr<ReceiveState> m_receiveState;       // of m_socket
    std::unique_ptr<ReceiveState> m_probeReceiveState;  // of the attempt socket being probed
    const Socket* m_probeSocket = nullptr;
    std::shared_ptr<Bytes> m_receiveBuffer;
    std::shared_ptr<Bytes> m_spareReceiveBuffer;  // the one before m_receiveBuffer
    std::optional<uint32_t> m_owedAbortReply;  // request number of an Abort whose reply is unread
    Bytes m_awaitedRequest;  // the header of the request sendRequest sent, while its reply is unread
    static constexpr size_t kKeptMessageRoom = size_t{64} << 10;
    Bytes m_messageRoom;
    static constexpr size_t kKeptParcelRoom = 64;
    std::vector<std::span<const uint8_t>> m_parcelRoom;
};

}  // namespace vellamar::driver
