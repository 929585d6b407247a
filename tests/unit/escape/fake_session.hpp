// A connection as escape processing sees it, with every fact settable by the test.
#pragma once

#include <map>
#include <string>

#include "driver/requests/escape.hpp"

namespace vellamar::driver::testing {

// Stands in for a live connection so that escape processing can be tested without a database. The
// session hands out its origin for use in errors, and its overrides read public fields that a test
// sets directly. Fields are read at the time of the call, so a change between two translations
// takes effect on the second. A free helper cuts a driver error down to its bare message, so that
// tests can compare it exactly.
class FakeOrigin : public ErrorOrigin {
public:
    uint32_t session = 0;
    uint32_t errorSessionNumber() const override { return session; }
    LogBits errorLogBits() const override { return {}; }
    std::string debugText() const override { return "fake"; }
};

// Each field has a default, so a test sets just the facts it depends on.
class FakeEscapeSession : public EscapeSession {
public:
    FakeOrigin origin;
    std::string partition;
    std::string host = "db.example";
    std::string tmode = "DEFAULT";
    bool govern = true;
    uint64_t log = 0;
    uint16_t ampCount = 0;
    std::string databaseVersion;
    // High enough for "right" to count as native; a test of its translated form must set a number
    // below 151000.
    uint32_t databaseVersionNumber = 170000;
    std::string defaultTransactionSemantics = "T";
    uint8_t agkrSupport = 1;
    uint8_t checkWorkloadSupport = 0;
    uint8_t vxwmFailFastSupport = 0;
    std::string config;
    std::string gatewayConfig;
    uint32_t sessionNo = 0;
    uint16_t hostId = 0;
    uint32_t lsn = 0;
    std::string connectionId;
    std::string connectedHost;
    bool rnp = false;
    bool redrive = false;
    int64_t attempts = 0;
    std::string local;
    std::string remote;
    int64_t rawTail = 0;
    bool autoCommitMode = true;
    // The transparent comparator std::less<> lets find take a string_view without building a
    // std::string for the key.
    std::map<std::string, EscapeBulkJob, std::less<>> jobs;
    std::map<std::string, std::vector<std::string>, std::less<>> errors;
    std::string program = "-";
    std::string runtime;

    // Points into this object, so the session must outlive whatever keeps the pointer.
    const ErrorOrigin* errorOrigin() const override { return &origin; }
    // A view of the field, not a copy: assigning to partition can leave an earlier result
    // dangling.
    std::string_view paramPartition() const override { return partition; }
    std::string paramHost() const override { return host; }
    std::string paramTmode() const override { return tmode; }
    bool paramGovern() const override { return govern; }
    uint64_t paramLog() const override { return log; }
    uint16_t configAMPCount() const override { return ampCount; }
    std::string configDatabaseVersion() const override { return databaseVersion; }
    uint32_t configDatabaseVersionNumber() const override { return databaseVersionNumber; }
    std::string configDefaultTransactionSemantics() const override { return defaultTransactionSemantics; }
    uint8_t configAGKRSupport() const override { return agkrSupport; }
    uint8_t configCheckWorkloadSupport() const override { return checkWorkloadSupport; }
    uint8_t configVXWMFailFastSupport() const override { return vxwmFailFastSupport; }
    std::string configJSON() const override { return config; }
    std::string gatewayConfigJSON() const override { return gatewayConfig; }
    uint32_t sessionNumber() const override { return sessionNo; }
    uint16_t hostID() const override { return hostId; }
    uint32_t logonSequenceNumber() const override { return lsn; }
    std::string connectionID() const override { return connectionId; }
    std::string connectedHostName() const override { return connectedHost; }
    bool rnpActive() const override { return rnp; }
    bool redriveActive() const override { return redrive; }
    int64_t connectAttempts() const override { return attempts; }
    std::string localAddress() const override { return local; }
    std::string remoteAddress() const override { return remote; }
    int64_t rushOutputReqMsgLen() const override { return rawTail; }
    bool autoCommit() const override { return autoCommitMode; }
    // Writes the field that autoCommit reads, so a test can check the mode after a clause has
    // changed it.
    void setAutoCommit(bool on) override { autoCommitMode = on; }
    // The key must equal the native SQL exactly. An unknown text gives a default-made job, which
    // the caller cannot tell from a stored job with default values.
    EscapeBulkJob bulkJob(std::string_view nativeSQL) const override {
        auto it = jobs.find(nativeSQL);
        return it == jobs.end() ? EscapeBulkJob{} : it->second;
    }
    // Unlike bulkJob, this tells an unknown text (nullopt) from a known one with no errors (an
    // empty vector).
    std::optional<std::vector<std::string>> savedErrors(std::string_view nativeSQL) const override {
        auto it = errors.find(nativeSQL);
        if (it == errors.end()) return std::nullopt;
        return it->second;
    }
    std::string programName() const override { return program; }
    std::string libRuntime() const override { return runtime; }
};

// The message of a driver error: the text after the driver's prefix, up to the stack lines.
inline std::string driverMessage(const Error& e) {
    std::string_view t = e.text();
    constexpr std::string_view kPrefix = "[Vellamar SQL Driver] ";
    size_t at = t.find(kPrefix);
    // Cuts up to the end of the first prefix, along with anything before it; text without the
    // prefix is kept from its start.
    if (at != std::string_view::npos) t.remove_prefix(at + kPrefix.size());
    // When there are no stack lines, find gives npos and substr takes the rest of the text.
    return std::string(t.substr(0, t.find("\n at ")));
}

}  // namespace vellamar::driver::testing
