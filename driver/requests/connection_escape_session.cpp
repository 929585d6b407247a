/*
 * Answers questions about a connection by reading its parameters, configuration, session fields,
 * socket and two maps keyed by request text. Nothing is cached: each call reads the connection as
 * it is at that moment, so two calls may differ if the session changed in between. The connection
 * is held by reference and must outlive this object. The only member written here is the
 * auto-commit flag.
 */
#include "driver/requests/connection_escape_session.hpp"

#include "driver/requests/bulk_jobs.hpp"
#include "driver/session/client_attributes.hpp"
#include "driver/session/connection.hpp"
#include "driver/transport/socket.hpp"

namespace vellamar::driver {

const ErrorOrigin* ConnectionEscapeSession::errorOrigin() const { return &m_con; }
// Returns a view rather than a copy, unlike the other text getters, so it must not be kept beyond
// the life or the next change of the connection's parameter.
std::string_view ConnectionEscapeSession::paramPartition() const { return m_con.m_params.M_sPartition; }
std::string ConnectionEscapeSession::paramHost() const { return m_con.m_params.M_sHostName; }
std::string ConnectionEscapeSession::paramTmode() const { return m_con.m_params.M_sTMode; }
bool ConnectionEscapeSession::paramGovern() const { return m_con.m_params.M_bGovern; }
uint64_t ConnectionEscapeSession::paramLog() const { return m_con.m_params.M_uLog; }
uint16_t ConnectionEscapeSession::configAMPCount() const { return m_con.m_config.M_uAMPCount; }
std::string ConnectionEscapeSession::configDatabaseVersion() const { return m_con.m_config.M_sDatabaseVersion; }
uint32_t ConnectionEscapeSession::configDatabaseVersionNumber() const { return m_con.m_config.M_uDatabaseVersionNumber; }
std::string ConnectionEscapeSession::configDefaultTransactionSemantics() const {
    return m_con.m_config.M_sDefaultTransactionSemantics;
}
uint8_t ConnectionEscapeSession::configAGKRSupport() const { return m_con.m_config.M_uAGKRSupport; }
uint8_t ConnectionEscapeSession::configCheckWorkloadSupport() const { return m_con.m_config.M_uCheckWorkloadSupport; }
uint8_t ConnectionEscapeSession::configVXWMFailFastSupport() const { return m_con.m_config.M_uVXWMFailFastSupport; }
std::string ConnectionEscapeSession::configJSON() const { return configToJson(m_con.m_config); }
std::string ConnectionEscapeSession::gatewayConfigJSON() const { return gtwConfigToJson(m_con.m_gtwConfig); }
uint32_t ConnectionEscapeSession::sessionNumber() const { return m_con.m_uSessionNumber; }
uint16_t ConnectionEscapeSession::hostID() const { return m_con.m_uHostID; }
uint32_t ConnectionEscapeSession::logonSequenceNumber() const { return m_con.m_uLogonSequenceNumber; }
std::string ConnectionEscapeSession::connectionID() const { return m_con.m_sConnectionID; }
std::string ConnectionEscapeSession::connectedHostName() const { return m_con.m_sConnectedHostName; }
bool ConnectionEscapeSession::rnpActive() const { return m_con.m_bRNPActive; }
bool ConnectionEscapeSession::redriveActive() const { return m_con.m_bRedriveActive; }
int64_t ConnectionEscapeSession::connectAttempts() const { return m_con.m_nConnectAttempts; }
std::string ConnectionEscapeSession::localAddress() const {
    // The pointer is tested before isClosed because the channel may have no socket; a missing and
    // a closed socket both give an empty string.
    return m_con.channel().m_socket && !m_con.channel().m_socket->isClosed() ? m_con.channel().m_socket->localAddress() : std::string();
}
std::string ConnectionEscapeSession::remoteAddress() const {
    return m_con.channel().m_socket && !m_con.channel().m_socket->isClosed() ? m_con.channel().m_socket->remoteAddress() : std::string();
}
int64_t ConnectionEscapeSession::rushOutputReqMsgLen() const { return m_con.m_nRushOutputReqMsgLen; }
bool ConnectionEscapeSession::autoCommit() const { return m_con.m_bAutoCommit; }
// Changes the flag only; nothing is sent to the database from here.
void ConnectionEscapeSession::setAutoCommit(bool on) { m_con.m_bAutoCommit = on; }

// Looks the job up by the exact request text. Without an entry the job keeps its default values;
// an entry with a null manager gives kind Other and leaves the remaining fields at their defaults.
EscapeBulkJob ConnectionEscapeSession::bulkJob(std::string_view nativeSQL) const {
    EscapeBulkJob job;
    auto it = m_con.m_mapRequestToManager.find(std::string(nativeSQL));
    if (it == m_con.m_mapRequestToManager.end()) return job;
    if (!it->second) {
        job.kind = EscapeBulkJob::Kind::Other;
        return job;
    }
    // Every manager kind except RushFill is reported as RushOutput, so a further kind would need
    // its own case here.
    job.kind = it->second->kind() == bulkJob::Kind::RushFill ? EscapeBulkJob::Kind::RushFill : EscapeBulkJob::Kind::RushOutput;
    job.connected = it->second->isConnected();
    job.controlLogonSequenceNumber = it->second->controlLogonSequenceNumber();
    job.warnings = it->second->getWarnings();
    // The exporter fields depend on the manager's actual class, not on the kind set above; for a
    // manager that is not a bulkExport they keep their defaults.
    if (auto out = std::dynamic_pointer_cast<bulkExport>(it->second)) {
        job.fileExporter = out->getFileExporter();
        job.fileExporterType = out->getFileExporterType();
    }
    return job;
}

// An absent entry gives nullopt, while an entry with an empty list gives an empty vector, so
// callers can tell the two apart. The list is returned by value and stays valid when the map
// changes later.
std::optional<std::vector<std::string>> ConnectionEscapeSession::savedErrors(std::string_view nativeSQL) const {
    auto it = m_con.m_mapRequestToErrors.find(std::string(nativeSQL));
    if (it == m_con.m_mapRequestToErrors.end()) return std::nullopt;
    return it->second;
}

std::string ConnectionEscapeSession::programName() const { return currentProgramPath(m_con); }
std::string ConnectionEscapeSession::libRuntime() const { return libRuntimeText(); }

}  // namespace vellamar::driver
