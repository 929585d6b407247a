// The escape scanner on any request text: it must end, never read outside the text and never
// crash, whatever bytes the host passes, invalid UTF-8 included; and the rows-handle clause's own
// way through it must end as the general way does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/requests/escape.hpp"

namespace {

using namespace vellamar;
using namespace vellamar::driver;

class FuzzOrigin : public ErrorOrigin {
public:
    uint32_t errorSessionNumber() const override { return 1; }
    LogBits errorLogBits() const override { return {}; }
    std::string debugText() const override { return "fuzz"; }
};

class FuzzSession : public EscapeSession {
public:
    FuzzOrigin origin;
    bool exportPartition = false;
    int64_t rawTail = 0;
    uint32_t version = 0;
    bool autoCommitMode = true;

    const ErrorOrigin* errorOrigin() const override { return &origin; }
    std::string_view paramPartition() const override { return exportPartition ? "EXPORT" : ""; }
    std::string paramHost() const override { return "db"; }
    std::string paramTmode() const override { return "DEFAULT"; }
    bool paramGovern() const override { return false; }
    uint64_t paramLog() const override { return 0; }
    uint16_t configAMPCount() const override { return 4; }
    std::string configDatabaseVersion() const override { return "17.20"; }
    uint32_t configDatabaseVersionNumber() const override { return version; }
    std::string configDefaultTransactionSemantics() const override { return "A"; }
    uint8_t configAGKRSupport() const override { return 1; }
    uint8_t configCheckWorkloadSupport() const override { return 1; }
    uint8_t configVXWMFailFastSupport() const override { return 0; }
    std::string configJSON() const override { return "{}"; }
    std::string gatewayConfigJSON() const override { return "{}"; }
    uint32_t sessionNumber() const override { return 1; }
    uint16_t hostID() const override { return 2; }
    uint32_t logonSequenceNumber() const override { return 3; }
    std::string connectionID() const override { return "c"; }
    std::string connectedHostName() const override { return "db"; }
    bool rnpActive() const override { return false; }
    bool redriveActive() const override { return false; }
    int64_t connectAttempts() const override { return 1; }
    std::string localAddress() const override { return "127.0.0.1:1"; }
    std::string remoteAddress() const override { return "[::1]:2"; }
    int64_t rushOutputReqMsgLen() const override { return rawTail; }
    bool autoCommit() const override { return autoCommitMode; }
    void setAutoCommit(bool on) override { autoCommitMode = on; }
    EscapeBulkJob bulkJob(std::string_view nativeSQL) const override {
        EscapeBulkJob job;
        if (nativeSQL.size() % 3 == 1) job.kind = EscapeBulkJob::Kind::RushFill;
        else if (nativeSQL.size() % 3 == 2) job.kind = EscapeBulkJob::Kind::RushOutput;
        job.connected = true;
        job.warnings = {"w"};
        return job;
    }
    std::optional<std::vector<std::string>> savedErrors(std::string_view nativeSQL) const override {
        if (nativeSQL.empty()) return std::nullopt;
        return std::vector<std::string>{"e1", "e2"};
    }
    std::string programName() const override { return "-"; }
    std::string libRuntime() const override { return "rt"; }
};

struct Outcome {
    bool ok;
    std::string native;
    uint64_t rowsHandle;
    std::string failure;  // without the stack it was made on
};

Outcome translate(FuzzSession& session, std::string_view text) {
    RequestOptions options;
    // Not executed, so a path named by VELLAMAR_WRITE_CSV is dropped instead of created.
    options.m_bNoExecute = true;
    ParameterTypeHandler onParameter = [](std::string_view, std::string_view) -> Status { return {}; };
    Status e = toNativeSQL(session, options, text, onParameter);
    std::string failure;
    if (!e) {
        const std::string all = e.error().text();
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            if (all.compare(at, 4, " at ") != 0) failure.append(all, at, end - at).push_back('\n');
            at = end + 1;
        }
    }
    return {bool(e), options.m_sNativeSQL, options.m_uRowsHandle, failure};
}

std::string respelt(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the session: export partition, raw tail length and server version.
    FuzzSession session;
    session.exportPartition = data[0] & 1;
    session.rawTail = (data[0] >> 1) & 7;
    session.version = (data[0] & 0x10) ? 151000 : 150999;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome outcome = translate(session, text);

    // The rows-handle clause as the exported interface spells it has a way of its own through the
    // scan; with the keyword in capitals it goes the general way, and must end the same.
    // Only the clause's own spelling is changed, so what the general way shows of it can be turned
    // back: a text that already holds the other spelling is left out.
    constexpr std::string_view kOwn = "{fn vellamar_rows_handle(";
    constexpr std::string_view kOther = "{FN vellamar_rows_handle(";
    if (text.find(kOwn) != std::string_view::npos && text.find(kOther) == std::string_view::npos) {
        const Outcome general = translate(session, respelt(std::string(text), kOwn, kOther));
        if (outcome.ok != general.ok || outcome.native != respelt(general.native, kOther, kOwn) ||
            outcome.rowsHandle != general.rowsHandle || outcome.failure != respelt(general.failure, kOther, kOwn))
            __builtin_trap();
    }
    return 0;
}
