// What escape processing reads and changes of the connection that runs the request.
//
// The connection implements this interface; escape processing never reaches the connection in any
// other way. Every call happens on the thread that runs the request, under the connection's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/requests/request_options.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::driver {

// The bulk job filed under a request text, as the escape functions see it.
struct EscapeBulkJob {
    enum class Kind { None, RushFill, RushOutput, Other };
    Kind kind = Kind::None;
    bool connected = false;
    uint32_t controlLogonSequenceNumber = 0;  // of the job's control session
    std::vector<std::string> warnings;
    std::shared_ptr<driver::fileExporter> fileExporter;  // RushOutput jobs only
    int64_t fileExporterType = 0;
};

class EscapeSession {
public:
    virtual ~EscapeSession() = default;

    // The connection as the error builders know it.
    virtual const ErrorOrigin* errorOrigin() const = 0;

    // Connection parameters.
    virtual std::string_view paramPartition() const = 0;
    virtual std::string paramHost() const = 0;
    virtual std::string paramTmode() const = 0;
    virtual bool paramGovern() const = 0;
    virtual uint64_t paramLog() const = 0;

    // The server's configuration.
    virtual uint16_t configAMPCount() const = 0;
    virtual std::string configDatabaseVersion() const = 0;
    virtual uint32_t configDatabaseVersionNumber() const = 0;
    virtual std::string configDefaultTransactionSemantics() const = 0;
    virtual uint8_t configAGKRSupport() const = 0;
    virtual uint8_t configCheckWorkloadSupport() const = 0;
    virtual uint8_t configVXWMFailFastSupport() const = 0;
    // JSON texts of the server's and the gateway's configuration; empty when they cannot be written.
    virtual std::string configJSON() const = 0;
    virtual std::string gatewayConfigJSON() const = 0;

    // Session facts.
    virtual uint32_t sessionNumber() const = 0;
    virtual uint16_t hostID() const = 0;
    virtual uint32_t logonSequenceNumber() const = 0;
    virtual std::string connectionID() const = 0;
    virtual std::string connectedHostName() const = 0;
    virtual bool rnpActive() const = 0;
    virtual bool redriveActive() const = 0;
    virtual int64_t connectAttempts() const = 0;
    // The socket's addresses as "host:port"; empty once the socket is gone.
    virtual std::string localAddress() const = 0;
    virtual std::string remoteAddress() const = 0;
    // Raw block-request bytes that end a send-only request of an export session.
    virtual int64_t rushOutputReqMsgLen() const = 0;

    // The auto-commit mode lasts for the rest of the session.
    virtual bool autoCommit() const = 0;
    virtual void setAutoCommit(bool on) = 0;

    // The bulk job filed under a trimmed native request text.
    virtual EscapeBulkJob bulkJob(std::string_view nativeSQL) const = 0;
    // The error texts saved under a native request text, none when nothing is saved.
    virtual std::optional<std::vector<std::string>> savedErrors(std::string_view nativeSQL) const = 0;

    // Process-wide texts: the running program's path ("-" when unknown), runtime and platform.
    virtual std::string programName() const = 0;
    virtual std::string libRuntime() const = 0;
};

}  // namespace vellamar::driver
