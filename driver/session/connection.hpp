// One database session: the record the logon fills, its deferred-LOB registry and the readers of
// the standard response parcels. Its messages travel through the message channel it owns, which
// holds the socket, the reader's place in the stream and the message numbering.
//
// Threading: a connection is used by one calling thread at a time (the SQL-access layer's
// per-connection lock); its fields and its channel's are plain for that reason. Only the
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
#include "driver/transport/message_channel.hpp"
#include "security/core/logger.hpp"
#include "security/core/vellsso.hpp"

namespace vellamar::driver {

// Types owned by later layers; the connection only holds them.
class bulkJob;           // a bulk load or export (driver/requests/bulk_jobs.hpp)
struct bindMetadata;     // binding layer

// A PCLSUCCESS parcel's fields, its warning text a view into the parcel.
struct SuccessParcelFields {
    uint32_t uStatementNumber = 0;
    uint16_t uActivityType = 0;
    uint64_t uActivityCount = 0;
    uint16_t uWarningCode = 0;
    std::string_view rawWarning;
};

// The warning text as a request reports it; empty for an empty raw text.
std::string formatWarning(uint16_t code, std::string_view text);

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
    std::optional<Error> err;
};

struct StatementStatusInfo {
    uint32_t uStatementNumber = 0;
    uint16_t uActivityType = 0;
    uint64_t uActivityCount = 0;
    uint16_t uLastWarningCode = 0;
    std::string sRawWarningMsg;
    std::string sWarningMsg;
    std::optional<Error> err;
};

// Sends a request message and returns the complete reply (bound by the transport to a socket and a
// context; not abortable).
using MessageExchange = std::function<Result<SharedBytes>(const std::vector<uint8_t>& request)>;
// Hands one mechanism parcel (header included) to the connection's security object; an error is
// the security object's own.
using MechanismListSink = std::function<Status(std::span<const uint8_t> parcel)>;

// "<version> con=<identity> sess=<session>": how log lines name the connection at `address`. The
// objects made on a connection that may outlive it (a result the host keeps) name it from a copy.
std::string connectionText(const void* address, uint32_t sessionNumber);

class vellamarConnection : public ChannelSession, public security::VxgssLogger {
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

    // The channel this session's messages travel through.
    MessageChannel& channel() { return m_channel; }
    const MessageChannel& channel() const { return m_channel; }

    // What the channel asks of its session.
    bool isLoggedOn() const override { return m_bLoggedOn; }
    void noteTransactionFlag(bool inTransaction) override { m_bInTransaction = inTransaction; }
    // Connect and Reconnect always, confidential; the logon's own messages never; everything else
    // as `encryptdata` and the server's security policy ask.
    MessageProtection protectionFor(uint8_t kind) const override;
    Result<Bytes> wrapMessage(bool confidential, std::span<const uint8_t> bytes) override;
    Result<Bytes> unwrapMessage(std::span<const uint8_t> token) override;
    std::optional<Error> firstParcelError(std::span<const uint8_t> message) const override {
        auto st = processMessageSuccessOrError(message, false);
        if (!st) return st.error();
        return std::nullopt;
    }
    // The bound of a reply wait that must end: `request_timeout` when set, else kReplyWaitBound.
    std::chrono::nanoseconds replyWaitBound() const override;

    // Builds a message with this session's number, the next nonce and the request number
    // (kNextRequestNumber draws from the counter); the nonce advances for every message built.
    std::vector<uint8_t> makeMessage(uint8_t messageClass, uint8_t messageKind, uint32_t requestNumber,
                                     std::span<const std::vector<uint8_t>> aabyParcels) {
        return m_channel.makeMessage(messageClass, messageKind, requestNumber, aabyParcels);
    }
    [[nodiscard]] Status makeMessageInPlace(uint8_t messageClass, uint8_t messageKind, uint32_t requestNumber,
                                            std::span<uint8_t> message) {
        return m_channel.makeMessageInPlace(messageClass, messageKind, requestNumber, message);
    }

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

    // Readers of the standard response parcels; each takes a parcel view. A success parcel's
    // warning text is left in the parcel, for the caller to keep.
    Result<SuccessParcelFields> readSuccessParcel(std::span<const uint8_t> parcelHeader) const;
    Result<ErrorParcelDetails> retrieveErrorParcelDetails(std::span<const uint8_t> parcelHeader) const;
    ErrorParcelOutcome processErrorParcel(const ErrorCause& errCause, std::span<const uint8_t> parcelHeader) const;
    StatementStatusInfo processStatementStatusParcel(std::span<const uint8_t> parcelHeader) const;
    // Checks the first parcel of a whole reply (header included).
    Status processMessageSuccessOrError(std::span<const uint8_t> messageValue, bool requiredValue) const;
    Status processLSNParcel(std::span<const uint8_t> parcelHeader);
    Status processSecurityPolicyParcel(std::span<const uint8_t> parcelHeader);

    // Fields, in the record's order.
    std::string m_sConnectionID;
    ConParams m_params;
    std::vector<uint32_t> m_auPorts;
    bool m_bAutoCommit = true;
    config m_config;
    gtwConfig m_gtwConfig;
    std::string m_sCertStatus;
    std::string m_sConnectedHostName;
    bool m_bBrowserAuth = false;
    std::string m_sExtraClientAttributes;
    std::shared_ptr<security::Vellsso> m_pSecurity;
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
    // The socket, the reader's state, framing and numbering fields of the record live here.
    MessageChannel m_channel{*this};

    Error malformedParcel(const Error& cause, std::span<const uint8_t> parcel) const;
};

// The connection identifier counter, advanced once per connection; the first identifier is "1".
std::string nextConnectionID();

// Names flavors in the database-error DEBUG line; called once by the driver's start-up.
void installFlavorNameLookup();

}  // namespace vellamar::driver
