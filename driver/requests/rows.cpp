#include "driver/requests/rows.hpp"

#include <algorithm>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/batch_request.hpp"
#include "driver/requests/bulk_jobs.hpp"
#include "driver/requests/connection_escape_session.hpp"
#include "driver/requests/escape.hpp"
#include "driver/requests/escape_parameter.hpp"
#include "driver/requests/procedure_chunks.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/rows_registry.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/data_files.hpp"

namespace vellamar::driver {

namespace {

constexpr std::string_view kEndOfDataText = "EOF";
// A server that keeps reporting an open transaction after this many commits is not answering
// the commit; the request stops asking rather than loop forever.
constexpr int kMaxCommitCommands = 64;

}  // namespace

Error endOfData() { return Error::ofKind(ErrorKind::EndOfData, std::string(kEndOfDataText)); }
bool isEndOfData(const ErrorCause& e) { return e && e->is(ErrorKind::EndOfData); }

VellamarRows::VellamarRows(std::shared_ptr<vellamarStatement> stmt, bool resultRowsExpected)
    : RequestOptions(RequestOptions::Texts{stmt->m_con->m_params.M_sErrorTable1Suffix, stmt->m_con->m_params.M_sErrorTable2Suffix,
                                           stmt->m_con->m_params.M_sErrorTableDatabase, stmt->m_con->m_params.M_sFieldSeparator,
                                           stmt->m_con->m_params.M_sFieldQuote}),
      m_stmt(std::move(stmt)),
      m_resultRowsExpected(resultRowsExpected) {
    const vellamarConnection& c = *m_stmt->m_con;
    const ConParams& p = c.m_params;
    const config& cfg = c.m_config;
    const bool monitor = iequals(p.M_sPartition, "MONITOR");
    const uint32_t body = p.M_uMaxMessageBodySize;
    m_bFakeResultSets = p.M_bFakeResultSets;
    m_bColumnName = p.M_bColumnName;
    m_bPOSIXlt = p.M_bPOSIXlt;
    m_uRequestTimeout = p.M_uRequestTimeout;
    m_byRPO = 'B';
    m_byLOBSelect = 'I';
    m_byCLOBTranslate = 'L';
    m_bUseLOB = p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0 && resultRowsExpected && !monitor;
    m_bWantSIP = p.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0;
    m_bSendSIP = p.M_bSIPSupport && cfg.M_uSIPRequestSupport != 0 && !monitor;
    m_bWantBigRows = std::min(body, cfg.M_uMaxAvailableBytesInResponseRow) > 64768;
    m_uRequestLimit = std::min(body, cfg.M_uMaxRequestSizeInBytes);
    m_uResponseLimit = std::min(body, cfg.M_uMaxResponseSizeInBytes);
    m_bCommitRequest = c.m_bAutoCommit && !monitor;
    m_bBypassTxCommands = monitor;
    m_uErrorQueryCount = p.M_uErrorQueryCount;
    m_uErrorQueryInterval = p.M_uErrorQueryInterval;
    m_bManageErrorTables = p.M_bManageErrorTables;
    m_uSessions = p.M_uSessions;
    m_bIsGoverned = p.M_bGovern;
    m_bVellamarValues = p.M_bVellamarValues;
}

VellamarRows::~VellamarRows() {
    // An object dropped without close() (a failed request) must not stay findable by its handle.
    if (!m_bClosed && m_uRowsHandle != 0) unregisterRowsHandle(m_uRowsHandle, this);
    giveColumnRoomBack();
    giveNativeTextRoom(std::move(m_sNativeSQL));
}

vellamarConnection& VellamarRows::con() const { return *m_stmt->m_con; }
RequestChannel& VellamarRows::channel() const { return *m_stmt->m_channel; }
bool VellamarRows::hasTrace() const { return m_stmt->m_conLog.trace(); }
bool VellamarRows::hasDebug() const { return m_stmt->m_conLog.debug(); }

Error VellamarRows::malformed(std::string_view what) const {
    return makeDriverError(&con(), std::nullopt, formatText("The Vellamar Database sent a malformed response: %v", what));
}

bool VellamarRows::IsClosed() const {
    auto leave = traceEnterLeave(hasTrace(), "IsClosed", [this] { return String(); });
    return m_bClosed.load();
}

uint64_t VellamarRows::ActivityCount() const {
    auto leave = traceEnterLeave(hasTrace(), "ActivityCount", [this] { return String(); });
    return m_uActivityCount.load();
}

void VellamarRows::AvoidFreeingSpool() {
    auto leave = traceEnterLeave(hasTrace(), "AvoidFreeingSpool", [this] { return String(); });
    m_bFreedSpool.store(true);
}

bool VellamarRows::ResultPOSIXlt() const {
    auto leave = traceEnterLeave(hasTrace(), "ResultPOSIXlt", [this] { return String(); });
    return m_bPOSIXlt;
}

std::string VellamarRows::String() const {
    return formatText("%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v params=%v cols=%v",
                    m_stmt->String(), static_cast<const void*>(this), m_bNoExecute, m_nFakeState, m_bFreedSpool.load(), m_bClosed.load(),
                    m_uRequestNumber, m_uStatementNumber, m_uActivityType.load(), m_uActivityCount.load(), m_metadata.m_aParamMetadata.size(),
                    m_metadata.m_aColumnMetadata.size());
}

NewRowsResult newVellamarRows(std::shared_ptr<vellamarStatement> stmt, const Context& ctx,
                              std::span<const sqlaccess::Value> bindValues, bool resultRowsExpected) {
    return newVellamarRows(std::make_shared<VellamarRows>(std::move(stmt), resultRowsExpected), ctx, bindValues);
}

NewRowsResult newVellamarRows(std::shared_ptr<VellamarRows> made, const Context& ctx,
                              std::span<const sqlaccess::Value> bindValues) {
    NewRowsResult out;
    // Held to the end: the rows of a bulk export may take the place of these.
    const std::shared_ptr<vellamarStatement> stmt = made->m_stmt;
    vellamarConnection& c = *stmt->m_con;
    const bool trace = c.hasTraceLog();
    const bool debug = c.hasDebugLog();
    auto leave = traceEnterLeave(
        trace, "newVellamarRows", [&] { return formatText("%v bind=%v", stmt->String(), bindText(bindValues)); },
        [&out] { return out.rows ? out.rows->String() : std::string("<nil>"); });
    out.rows = std::move(made);
    VellamarRows& rows = *out.rows;
    if (debug)
        debugLog(formatText("newVellamarRows: m_bUseLOB=%v m_bWantSIP=%v m_bSendSIP=%v m_uResponseLimit=%v", rows.m_bUseLOB,
                          rows.m_bWantSIP, rows.m_bSendSIP, rows.m_uResponseLimit));

    ConnectionEscapeSession session(c);
    // One reference captured: the handler stays within the function object's own room, so a
    // request allocates nothing for it.
    struct ParameterTarget {
        vellamarConnection& con;
        VellamarRows& rows;
        bool debug;
    } target{c, rows, debug};
    ParameterTypeHandler onParameter = [&target](std::string_view number, std::string_view type) -> Status {
        return recordParameterDataType(&target.con, target.debug, target.rows.m_mapParameterDataTypes, number, type);
    };
    if (Status st = toNativeSQL(session, rows, stmt->requestText(), onParameter); !st) {
        out.err = st.error();
        return out;
    }
    if (!bindValues.empty() && !rows.m_sCSVPathName.empty()) {
        out.err = makeDriverErrorCode(&c, std::nullopt, 540, std::string(msg::k540));
        return out;
    }
    if (debug)
        debugLog(formatText("newVellamarRows: m_uRowsHandle=%v m_uRequestTimeout=%v m_bUseLOB=%v m_bWantSIP=%v m_byRPO=%c "
                          "m_byLOBSelect=%c m_sNativeSQL=%v",
                          rows.m_uRowsHandle, rows.m_uRequestTimeout, rows.m_bUseLOB, rows.m_bWantSIP, rows.m_byRPO,
                          rows.m_byLOBSelect, rows.m_sNativeSQL));
    if (rows.m_uRowsHandle != 0) {
        if (auto st = registerRowsHandle(&c, rows.m_uRowsHandle, out.rows); !st) {
            out.err = st.error();
            return out;
        }
        rows.m_bHandleRegistered = true;
    }

    if (rows.m_bNoExecute) {
        rows.m_bFreedSpool = true;
        rows.m_nFakeState = 1;
        return out;
    }

    Context requestCtx = ctx;
    std::function<void()> releaseTimeout;
    if (rows.m_uRequestTimeout != 0) {
        auto [child, cancel] = Context::withTimeout(ctx, std::chrono::seconds(rows.m_uRequestTimeout));
        requestCtx = child;
        releaseTimeout = cancel;
    }
    struct Release {
        std::function<void()>& f;
        ~Release() {
            if (f) f();
        }
    } release{releaseTimeout};

    if (!rows.m_sCSVPathName.empty()) {
        auto importer = newFileImporter(rows.m_sCSVPathName, kFileTypeCSV, rows.m_sFieldSeparator, rows.m_sFieldQuote);
        if (!importer) {
            out.err = makeDriverErrorCode(&c, importer.error(), 542, formatText(msg::k542, rows.m_sCSVPathName));
            return out;
        }
        rows.m_fileImporter = std::move(*importer);
    }
    // The file is closed however the request ends; what closing says changes nothing.
    struct ImporterCloser {
        VellamarRows& rows;
        ~ImporterCloser() {
            if (rows.m_fileImporter) (void)rows.m_fileImporter->close();
        }
    } closeImporter{rows};
    const BulkJobHooks& bulk = bulkJobHooks();
    if (rows.m_bTryRushFill || rows.m_bRequireRushFill) {
        BulkHandOff handOff = bulk.handOffRushFill ? bulk.handOffRushFill(out.rows, requestCtx, bindValues) : BulkHandOff{};
        if (handOff.served) {
            out.err = handOff.err;
            return out;
        }
    } else if (rows.m_bTryRushOutput || rows.m_bRequireRushOutput) {
        // A bulk export serves the request with its control rows, unless a TRY request falls back.
        RushOutputHandOff handed = bulk.handOffRushOutput ? bulk.handOffRushOutput(out.rows, requestCtx, bindValues) : RushOutputHandOff{};
        if (handed.err) {
            out.err = handed.err;
            return out;
        }
        if (handed.result) {
            out.rows = handed.result;
            return out;
        }
    }
    // On an export session the bound values describe the columns of the block to receive.
    if (iequals(c.m_params.M_sPartition, "EXPORT") && !bindValues.empty() && bulk.exportColumnDescriptions) {
        auto described = bulk.exportColumnDescriptions(c, bindValues, c.m_params.M_bVellamarValues);
        if (!described) {
            out.err = described.error();
            return out;
        }
        rows.m_metadata = std::move(*described);
        rows.forgetColumnSource();
        if (auto st = rows.executeSQLRequest(&requestCtx, {}, {}); !st) out.err = st.error();
        return out;
    }
    // An ordinary request ends or rolls back the connection's loads first; their errors lead.
    Status jobsEnded = bulk.endBulkLoadJobs ? bulk.endBulkLoadJobs(rows, requestCtx) : Status{};

    // The row is typed and checked before anything is sent, so that a rejected row sends no
    // message at all, not even the transaction's begin.
    const bool batch = !bindValues.empty() && std::holds_alternative<std::shared_ptr<const sqlaccess::Batch>>(bindValues[0]);
    std::optional<BoundRow> bound;
    std::optional<BoundBatch> boundBatch;
    std::optional<BatchInParts> batchInParts;
    std::optional<Error> typingFailed;
    if (batch) {
        rows.m_bProcessingBatchRequest = true;
        const sqlaccess::Batch& values = *std::get<std::shared_ptr<const sqlaccess::Batch>>(bindValues[0]);
        batchInParts = typeBatchInParts(rows, values);
        if (!batchInParts) {
            auto validated = rows.validateBatchValues(values);
            if (validated) boundBatch = std::move(*validated);
            else typingFailed = validated.error();
        }
    } else if (!bindValues.empty()) {
        auto validated = rows.validateBindValues(bindValues);
        if (validated) bound = std::move(*validated);
        else typingFailed = validated.error();
    }
    if (typingFailed) {
        rows.releaseDeferredLobs();
        out.err = concatErrors(jobsEnded, "Followed by ", *typingFailed);
        return out;
    }

    const bool ansi = c.isAnsiMode();
    if (!rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !ansi && !c.m_bInTransaction) {
        if (auto st = executeSessionCommand(c, *stmt->m_channel, requestCtx, "{fn vellamar_bypass_tx_commands}BT"); !st) {
            rows.releaseDeferredLobs();
            out.err = st.error();
            out.err = concatErrors(jobsEnded, "Followed by ", out.err);
        return out;
        }
    }

    const std::string& partition = c.m_params.M_sPartition;
    const bool bareCommit = rows.m_bCommitRequest && rows.m_sNativeSQL.empty() && !rows.m_bSendRunStartupParcel &&
                            !rows.m_bSendOnly && !rows.m_bReceiveOnly && !iequals(partition, "RUSHFILL") &&
                            !iequals(partition, "EXPORT");
    Status requested;
    if (bareCommit) {
        rows.m_bFreedSpool = true;
    } else if (isCreateProcedure(rows)) {
        requested = executeCreateProcedure(rows, &requestCtx);
    } else if (rows.m_fileImporter) {
        requested = executeCSVImport(rows, &requestCtx);
    } else if (batchInParts) {
        requested = executeBatchRequest(rows, &requestCtx, *batchInParts);
    } else if (boundBatch) {
        requested = executeBatchRequest(rows, &requestCtx, *boundBatch);
    } else if (bound) {
        const std::vector<VellamarValue>* row = &bound->values;
        requested = rows.executeSQLRequest(&requestCtx, std::span(row, 1), bound->metadata);
    } else {
        requested = rows.executeSQLRequest(&requestCtx, {}, {});
    }
    std::optional<Error> requestErr;
    if (!requested) requestErr = requested.error();

    // Whatever the database did not fetch stays nowhere: the request is over.
    rows.releaseDeferredLobs();

    if (rows.m_bCommitRequest && !rows.m_bBypassTxCommands) {
        const std::string_view command = ansi ? "{fn vellamar_bypass_tx_commands}COMMIT" : "{fn vellamar_bypass_tx_commands}ET";
        for (int i = 0; c.m_bInTransaction; ++i) {
            std::optional<Error> commitErr;
            if (i == kMaxCommitCommands)
                commitErr = makeDriverError(&c, std::nullopt,
                                            formatText("The Vellamar Database still reports an open transaction after %v commit commands",
                                                     kMaxCommitCommands));
            else if (auto st = executeSessionCommand(c, *stmt->m_channel, requestCtx, command); !st)
                commitErr = st.error();
            if (commitErr) {
                requestErr = concatErrors(requestErr, "Followed by ", commitErr);
                break;
            }
        }
    }
    out.err = requestErr;
    out.err = concatErrors(jobsEnded, "Followed by ", out.err);
        return out;
}

}  // namespace vellamar::driver
