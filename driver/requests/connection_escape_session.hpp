// The connection as escape processing sees it.
#pragma once

#include "driver/requests/escape_session.hpp"

namespace vellamar::driver {

// Serves escape processing's questions about a connection, and its few changes, through the
// EscapeSession interface, so escape code needs no knowledge of the connection class. The one
// piece of state is a reference to the connection handed to the constructor, and the session keeps
// no copies of its own.
class vellamarConnection;

class ConnectionEscapeSession : public EscapeSession {
public:
    // Takes no ownership: the connection must outlive this session.
    explicit ConnectionEscapeSession(vellamarConnection& con) : m_con(con) {}

    const ErrorOrigin* errorOrigin() const override;
    std::string_view paramPartition() const override;
    std::string paramHost() const override;
    std::string paramTmode() const override;
    bool paramGovern() const override;
    uint64_t paramLog() const override;
    uint16_t configAMPCount() const override;
    std::string configDatabaseVersion() const override;
    uint32_t configDatabaseVersionNumber() const override;
    std::string configDefaultTransactionSemantics() const override;
    uint8_t configAGKRSupport() const override;
    uint8_t configCheckWorkloadSupport() const override;
    uint8_t configVXWMFailFastSupport() const override;
    std::string configJSON() const override;
    std::string gatewayConfigJSON() const override;
    uint32_t sessionNumber() const override;
    uint16_t hostID() const override;
    uint32_t logonSequenceNumber() const override;
    std::string connectionID() const override;
    std::string connectedHostName() const override;
    bool rnpActive() const override;
    bool redriveActive() const override;
    int64_t connectAttempts() const override;
    std::string localAddress() const override;
    std::string remoteAddress() const override;
    int64_t rushOutputReqMsgLen() const override;
    bool autoCommit() const override;
    // The one member that is not const. Constness of the others covers only the session itself,
    // since a const method can still reach a mutable connection through the reference.
    void setAutoCommit(bool on) override;
    EscapeBulkJob bulkJob(std::string_view nativeSQL) const override;
    // An empty optional and an empty list are different answers, so callers must test for a value
    // first.
    std::optional<std::vector<std::string>> savedErrors(std::string_view nativeSQL) const override;
    std::string programName() const override;
    std::string libRuntime() const override;

private:
    vellamarConnection& m_con;
};

}  // namespace vellamar::driver
