// One database session: the record the logon fills, with its message numbering, its deferred-LOB
// registry and the readers of the standard response parcels.
//
// Threading: a connection is used by one calling thread at a time (the SQL-access layer's
// per-connection lock); the numbering counters are plain fields for that reason. Only the
// deferred-LOB registry is reached from other threads and has its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "driver/session/config_response.hpp"
#include "driver/session/conparams.hpp"
#include "driver/core/errors.hpp"
#include "driver/session/gtw_config.hpp"
#include "security/core/logger.hpp"
#include "security/core/vellsso.hpp"

namespace vellamar::driver {

// Types owned by later layers; the connection only holds them.
class Socket;            // transport: the chosen socket
class ReceiveState;      // transport: where the reader stands in the incoming stream
struct IoError;          // transport: a socket failure
class bulkJob;           // bulk layer: a rushFillManager or rushOutputManager
struct bindMetadata;     // binding layer

// Request number that asks the connection's builder for the next number of its counter.
inline constexpr uint32_t kNextRequestNumber = 0xFFFFFFFF;

// How long a reply that must come (Abort, Logoff, the Cancel of a rows close, a fetch) is awaited
// when the connection has no request time-out.
inline constexpr std::chrono::seconds kReplyWaitBound{120};

struct SuccessParcelInfo {
    uint32_t uStatementNumber = 0;
    uint16_t uActivityType = 0;
    uint64_t uActivityCount = 0;
    uint16_t uWarningCode = 0;
    std::string sRawWarningMsg;
    std::string sWarningMsg;
};

struct ErrorParcelDetails {
    uint16_t uErrorCode = 0;
    std::string sErrorMsg;
    uint16_t uStatementNumber = 0;
};

// Either a warning (code and texts set, no error) or an error (code 0, empty texts).
struct ErrorParcelOutcome {
    uint16_t uWarningCode = 0;
    std::string sRawWarningMsg;
    std::string sWarningMsg;
    MaybeError err;
};

struct StatementStatusInfo {
    uint32_t uStatementNumber = 0;
    uint16_t uActivityType = 0;
    uint64_t uActivityCount = 0;
    uint16_t uLastWarningCode = 0;
    std::string sRawWarningMsg;
    std::string sWarningMsg;
    MaybeError err;
};

// Sends a request message and returns the complete reply (bound by the transport to a socket and a
// context; not abortable).
using MessageExchange = std::function<Result<SharedBytes>(const std::vector<uint8_t>& request)>;
// Hands one mechanism parcel (header included) to the connection's security object; an error is
// the security object's own.
using MechanismListSink = std::function<Status(std::span<const uint8_t> parcel)>;

// The outcome of one request-reply exchange. `abyResponseMsg` may be set together with an error
// (a body read that failed part-way keeps what arrived).
struct ExchangeResult {
    SharedBytes abyResponseMsg;
    bool bAbortSent = false;
    MaybeError err;
};

struct SendResult {
    std::chrono::steady_clock::time_point timeStart{};
    MaybeError err;
};

struct ReceiveResult {
    SharedBytes abyResponseMsg;
    MaybeError err;
};

class vellamarConnection : public ErrorOrigin, public security::VxgssLogger {
public:
    // Sets the identifier from the process-wide counter, the parameters, auto-commit on, empty
    // records and maps, and the WebSocket frame state -1.
    explicit vellamarConnection(ConParams params);
    ~vellamarConnection() override;

    vellamarConnection(const vellamarConnection&) = delete;
    vellamarConnection& operator=(const vellamarConnection&) = delete;

    // "<version> con=<identity> sess=<session>".
    std::string String() const;

    uint32_t errorSessionNumber() const override { return m_uSessionNumber; }
    LogBits errorLogBits() const override { return LogBits{m_params.M_uLog}; }
    std::string debugText() const override { return String(); }

    bool hasTraceLog() const { return m_params.hasTraceLog(); }
    bool hasDebugLog() const { return m_params.hasDebugLog(); }
    bool hasDumpLog() const { return m_params.hasDumpLog(); }
    bool hasTimingLog() const { return m_params.hasTimingLog(); }

    // The security object's logger: its lines carry the security layer's tag and the position of
    // the security code that wrote them. No bit test here: the security layer tests first.
    void DebugLog(std::string_view text, const std::source_location& where = std::source_location::current()) override;
    bool HasDebugLog() const override { return hasDebugLog(); }
    bool HasTraceLog() const override { return hasTraceLog(); }
    void TraceLog(std::string_view text, const std::source_location& where = std::source_location::current()) override;

    // --- Message exchange (driver/transport/message_exchange.cpp) ---------------------------
    // Every operation that takes a socket accepts the connection's own socket or, during the
    // connection attempts, an attempt's socket; a null or closed socket fails with 570.

    // One request-reply exchange under `ctx` (none: no deadline, no cancellation). With a
    // context, its deadline bounds the wait for the reply header and its cancellation ends that
    // wait at once; an interrupted wait of an abortable request sends one Abort.
    ExchangeResult socketSendAndReceiveContext(Socket* socket, const Context* ctx, std::span<const uint8_t> abyRequestMsg,
                                               bool bAbortable, bool bProcessingElicit);
    // The same on `m_socket`, without context, not abortable.
    Result<SharedBytes> sendAndReceive(std::span<const uint8_t> abyRequestMsg);
    // Protects the message when its kind and the session's policy ask for it (plain socket
    // only), frames it on TLS and writes it with one write.
    SendResult socketSendMessage(Socket* socket, std::span<const uint8_t> abyRequestMsg);
    ReceiveResult socketReceiveMessage(Socket* socket, std::optional<std::chrono::steady_clock::time_point> ptimeStartSend);
    Result<Bytes> socketReceiveMessageHeader(Socket* socket);
    ReceiveResult socketReceiveMessageBody(Socket* socket, std::span<const uint8_t> abyHeader,
                                           std::optional<std::chrono::steady_clock::time_point> ptimeStartSend);
    // None: no deadline.
    MaybeError socketSetReadDeadline(Socket* socket, std::optional<std::chrono::steady_clock::time_point> deadline);
    MaybeError writeToSocket(Socket* socket, std::span<const uint8_t> aby);
    // Fills aby[filled..]; `filled` tells how far it got when it fails.
    MaybeError readFromSocket(Socket* socket, std::span<uint8_t> aby, size_t& filled);
    void dumpMessage(std::string_view sTitle, std::span<const uint8_t> aby) const;
    // Makes `socket` the connection's socket; its stream starts at a frame header.
    void setSocket(std::shared_ptr<Socket> socket);
    // Closes `m_socket` and forgets it; a failure of the close goes into an empty slot.
    void alwaysCloseSocket(MaybeError* pErr);
    // Closes `m_socket` only when the slot holds an error.
    void closeSocketOnError(MaybeError* pErr);
    // Sends an Abort for the request in flight (the last request number drawn) and checks the
    // first parcel of the reply, which is returned. The reply wait is bounded as for
    // sendAndReceiveWithin.
    ReceiveResult executeAsynchronousAbort(bool bUseUCAbort);

    // The bound of a reply wait that must end: `request_timeout` when set, else kReplyWaitBound.
    std::chrono::nanoseconds replyWaitBound() const;
    // One exchange on `m_socket` whose whole reply must arrive within replyWaitBound() and be one
    // of `kinds` with the request's number. Any failure closes the socket and carries the
    // bad-connection mark: the stream can no longer be trusted to be in step.
    Result<SharedBytes> sendAndReceiveWithin(std::span<const uint8_t> abyRequestMsg, std::initializer_list<uint8_t> kinds);
    // A protocol error unless `reply` is one of `kinds` and carries the request number of `request`.
    MaybeError checkReplyFits(std::span<const uint8_t> reply, std::span<const uint8_t> request,
                              std::initializer_list<uint8_t> kinds) const;
    // Closes `m_socket` and returns `cause` with the bad-connection mark.
    Error abandonConnection(const Error& cause);

    // Builds a message with this session's number, the next nonce and the request number
    // (kNextRequestNumber draws from the counter); the nonce advances for every message built.
    std::vector<uint8_t> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uRequestNumber,
                                     std::span<const std::vector<uint8_t>> aabyParcels);

    // Keeps the caller's bytes under a new token; fails once the token space of the connection is
    // used up, since tokens are never reused.
    Result<int32_t> registerDeferredLob(SharedBytes bytes);
    // Takes the bytes of a token out of the registry; null when the token is not registered.
    SharedBytes unRegisterDeferredLob(int32_t token);

    // `tmode` ANSI, or DEFAULT with the server's default transaction semantics exactly "A".
    bool isAnsiMode() const;

    // The Config request: class Request, kind Config, request number 0, one PCLCLIENTCONFIG parcel.
    std::vector<uint8_t> makeConfigRequest();
    // Sends the Config request through `exchange` and takes in the reply: config response,
    // gateway configuration and the server's mechanism parcels (handed to `appendMechs`).
    Status configMessageHandshake(const MessageExchange& exchange, const MechanismListSink& appendMechs);
    // The reply half of the handshake.
    Status processConfigReply(std::span<const uint8_t> reply, const MechanismListSink& appendMechs);
    Result<config> parseConfigResponse(std::span<const uint8_t> body) const;
    Result<gtwConfig> parseGtwConfig(std::span<const uint8_t> parcel) const;

    // Readers of the standard response parcels; each takes a parcel view.
    Result<SuccessParcelInfo> processSuccessParcel(std::span<const uint8_t> abyParcelHeader) const;
    Result<ErrorParcelDetails> retrieveErrorParcelDetails(std::span<const uint8_t> abyParcelHeader) const;
    ErrorParcelOutcome processErrorParcel(const MaybeError& errCause, std::span<const uint8_t> abyParcelHeader) const;
    StatementStatusInfo processStatementStatusParcel(std::span<const uint8_t> abyParcelHeader) const;
    // Checks the first parcel of a whole reply (header included).
    MaybeError processMessageSuccessOrError(std::span<const uint8_t> abyMessage, bool bRequired) const;
    MaybeError processLSNParcel(std::span<const uint8_t> abyParcelHeader);
    MaybeError processSecurityPolicyParcel(std::span<const uint8_t> abyParcelHeader);

    // Fields, in the record's order.
    std::string m_sConnectionID;
    ConParams m_params;
    std::vector<uint32_t> m_auPorts;
    bool m_bAutoCommit = true;
    config m_config;
    gtwConfig m_gtwConfig;
    std::shared_ptr<Socket> m_socket;
    bool m_bSkipFrame = false;
    int64_t m_nFrameBytesToRead = -1;
    std::string m_sCertStatus;
    std::string m_sConnectedHostName;
    bool m_bBrowserAuth = false;
    std::string m_sExtraClientAttributes;
    std::shared_ptr<security::Vellsso> m_pSecurity;
    uint64_t m_uCryptoNonce = 0;
    uint32_t m_uCurrentRequestNumber = 0;
    uint32_t m_uSessionNumber = 0;
    uint16_t m_uHostID = 0;
    uint32_t m_uLogonSequenceNumber = 0;
    bool m_bLoggedOn = false;
    bool m_bInTransaction = false;
    bool m_bRNPActive = false;
    bool m_bRedriveActive = false;
    std::mutex m_mutexDeferredLobs;
    int32_t m_nDeferredLobToken = 0;            // guarded by m_mutexDeferredLobs
    std::map<int32_t, SharedBytes> m_mapDeferredLobs;  // guarded by m_mutexDeferredLobs
    int m_nConnectAttempts = 0;
    int m_nConnectFailures = 0;
    std::chrono::nanoseconds m_durConnectTime{0};
    std::chrono::nanoseconds m_durConnectTotalTime{0};
    std::map<std::string, std::vector<std::string>> m_mapRequestToErrors;
    std::map<std::string, std::shared_ptr<bulkJob>> m_mapRequestToManager;
    std::vector<std::shared_ptr<bindMetadata>> m_rushfillBindMetadata;
    int64_t m_nRushFillCurrentRow = 0;
    int64_t m_nRushOutputReqMsgLen = 0;
    uint8_t m_uSecurityRequired = 0;
    uint8_t m_uConfidentialityRequired = 0;
    uint32_t m_uSecurityLevel = 0;

private:
    ReceiveState& receiveStateFor(Socket* socket);
    Error peerGoneOrCause(Socket* socket, const IoError& e);
    std::unique_ptr<ReceiveState> m_receiveState;       // of m_socket
    std::unique_ptr<ReceiveState> m_probeReceiveState;  // of the attempt socket being probed
    const Socket* m_probeSocket = nullptr;

    Error malformedParcel(const Error& cause, std::span<const uint8_t> parcel) const;
};

// The connection identifier counter, advanced once per connection; the first identifier is "1".
std::string nextConnectionID();

// Names flavors in the database-error DEBUG line; called once by the driver's start-up.
void installFlavorNameLookup();

}  // namespace vellamar::driver
