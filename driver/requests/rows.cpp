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
    : RequestOptions(stmt->m_con->m_params, stmt->m_con->m_config, stmt->m_con->m_bAutoCommit, resultRowsExpected),
      RequestExchange(stmt->m_con->m_params.M_uMaxMessageBodySize, stmt->m_con->m_config, resultRowsExpected),
      m_stmt(std::move(stmt)) {}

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
    noteSpoolFree();
}

bool VellamarRows::ResultPOSIXlt() const {
    auto leave = traceEnterLeave(hasTrace(), "ResultPOSIXlt", [this] { return String(); });
    return m_bPOSIXlt;
}

std::string VellamarRows::String() const {
    return formatText("%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v params=%v cols=%v",
                    m_stmt->String(), static_cast<const void*>(this), m_bNoExecute, fakeStateNumber(), m_bFreedSpool.load(),
                    m_bClosed.load(), m_uRequestNumber, m_uStatementNumber, m_uActivityType.load(), m_uActivityCount.load(),
                    m_metadata.m_aParamMetadata.size(), m_metadata.m_aColumnMetadata.size());
}

NewRowsResult newVellamarRows(std::shared_ptr<vellamarStatement> stmt, const Context& ctx,
                              std::span<const sqlaccess::Value> bindValues, bool resultRowsExpected) {
    return newVellamarRows(std::make_shared<VellamarRows>(std::move(stmt), resultRowsExpected), ctx, bindValues);
}

namespace {

// The request text made native, with the options its escapes set, and the object made findable
// by the handle the text asked for.
std::optional<Error> readRequestText(const std::shared_ptr<VellamarRows>& made, const vellamarStatement& stmt,
                                     std::span<const sqlaccess::Value> bindValues, bool debug) {
    VellamarRows& rows = *made;
    vellamarConnection& c = *stmt.m_con;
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
    if (Status st = toNativeSQL(session, rows, stmt.requestText(), onParameter); !st) return st.error();
    if (!bindValues.empty() && !rows.m_sCSVPathName.empty()) return makeDriverErrorCode(&c, std::nullopt, 540, std::string(msg::k540));
    if (debug)
        debugLog(formatText("newVellamarRows: m_uRowsHandle=%v m_uRequestTimeout=%v m_bUseLOB=%v m_bWantSIP=%v m_byRPO=%c "
                          "m_byLOBSelect=%c m_sNativeSQL=%v",
                          rows.m_uRowsHandle, rows.m_uRequestTimeout, rows.m_bUseLOB, rows.m_bWantSIP, rows.m_byRPO,
                          rows.m_byLOBSelect, rows.m_sNativeSQL));
    if (rows.m_uRowsHandle != 0) {
        if (auto st = registerRowsHandle(&c, rows.m_uRowsHandle, made); !st) return st.error();
        rows.m_bHandleRegistered = true;
    }
    return std::nullopt;
}

// A bulk job takes the request when its options ask for one: a load serves it whole, an export
// with its control rows, which take the place of `out.rows`, unless a TRY request falls back.
// Returns whether the request was served, well or not.
bool handOffToBulkJob(NewRowsResult& out, const Context& ctx, std::span<const sqlaccess::Value> bindValues) {
    const BulkJobHooks& bulk = bulkJobHooks();
    if (out.rows->wantsRushFill()) {
        BulkHandOff handOff = bulk.handOffRushFill ? bulk.handOffRushFill(out.rows, ctx, bindValues) : BulkHandOff{};
        if (handOff.served) out.err = handOff.err;
        return handOff.served;
    }
    if (!out.rows->wantsRushOutput()) return false;
    RushOutputHandOff handed = bulk.handOffRushOutput ? bulk.handOffRushOutput(out.rows, ctx, bindValues) : RushOutputHandOff{};
    if (handed.err) {
        out.err = handed.err;
        return true;
    }
    if (!handed.result) return false;
    out.rows = handed.result;
    return true;
}

// The bound values typed and checked before anything is sent, so that a rejected row sends no
// message at all, not even the transaction's begin. A batch is typed in parts where it can be.
struct TypedValues {
    std::optional<BoundRow> row;
    std::optional<BoundBatch> batch;
    std::optional<BatchInParts> batchInParts;
};

Result<TypedValues> typeBoundValues(VellamarRows& rows, std::span<const sqlaccess::Value> bindValues) {
    TypedValues typed;
    if (bindValues.empty()) return typed;
    if (std::holds_alternative<std::shared_ptr<const sqlaccess::Batch>>(bindValues[0])) {
        rows.m_bProcessingBatchRequest = true;
        const sqlaccess::Batch& values = *std::get<std::shared_ptr<const sqlaccess::Batch>>(bindValues[0]);
        typed.batchInParts = typeBatchInParts(rows, values);
        if (typed.batchInParts) return typed;
        auto validated = rows.validateBatchValues(values);
        if (!validated) return fail(validated.error());
        typed.batch = std::move(*validated);
        return typed;
    }
    auto validated = rows.validateBindValues(bindValues);
    if (!validated) return fail(validated.error());
    typed.row = std::move(*validated);
    return typed;
}

// The request sent in the form its options and values ask for, and its first response read.
Status sendTypedRequest(VellamarRows& rows, const Context& ctx, const TypedValues& typed) {
    const Context* requestCtx = &ctx;
    if (rows.onlyCommits(rows.con().m_params.M_sPartition)) {
        rows.noteSpoolFree();
        return {};
    }
    if (isCreateProcedure(rows)) return executeCreateProcedure(rows, requestCtx);
    if (rows.m_fileImporter) return executeCSVImport(rows, requestCtx);
    if (typed.batchInParts) return executeBatchRequest(rows, requestCtx, *typed.batchInParts);
    if (typed.batch) return executeBatchRequest(rows, requestCtx, *typed.batch);
    if (typed.row) {
        const std::vector<VellamarValue>* row = &typed.row->values;
        return rows.executeSQLRequest(requestCtx, std::span(row, 1), typed.row->metadata);
    }
    return rows.executeSQLRequest(requestCtx, {}, {});
}

// An auto-commit request ends its transaction: commit commands until the server reports none
// open, bounded against a server that never stops reporting one.
std::optional<Error> commitTransaction(VellamarRows& rows, const Context& ctx, bool ansi) {
    vellamarConnection& c = rows.con();
    const std::string_view command = ansi ? "{fn vellamar_bypass_tx_commands}COMMIT" : "{fn vellamar_bypass_tx_commands}ET";
    for (int i = 0; c.m_bInTransaction; ++i) {
        if (i == kMaxCommitCommands)
            return makeDriverError(&c, std::nullopt,
                                   formatText("The Vellamar Database still reports an open transaction after %v commit commands",
                                            kMaxCommitCommands));
        if (auto st = executeSessionCommand(c, rows.channel(), ctx, command); !st) return st.error();
    }
    return std::nullopt;
}

// The request that no bulk job took: the connection's loads ended, its values typed, its
// transaction begun, the request sent, and its transaction committed when it commits.
std::optional<Error> runRequest(VellamarRows& rows, const Context& ctx, std::span<const sqlaccess::Value> bindValues) {
    vellamarConnection& c = rows.con();
    // An ordinary request ends or rolls back the connection's loads first; their errors lead.
    const BulkJobHooks& bulk = bulkJobHooks();
    Status jobsEnded = bulk.endBulkLoadJobs ? bulk.endBulkLoadJobs(rows, ctx) : Status{};

    auto typed = typeBoundValues(rows, bindValues);
    if (!typed) {
        rows.releaseDeferredLobs();
        return concatErrors(jobsEnded, "Followed by ", typed.error());
    }
    const bool ansi = c.isAnsiMode();
    if (!rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !ansi && !c.m_bInTransaction) {
        if (auto st = executeSessionCommand(c, rows.channel(), ctx, "{fn vellamar_bypass_tx_commands}BT"); !st) {
            rows.releaseDeferredLobs();
            return concatErrors(jobsEnded, "Followed by ", st.error());
        }
    }
    std::optional<Error> requestErr;
    if (Status requested = sendTypedRequest(rows, ctx, *typed); !requested) requestErr = requested.error();
    // Whatever the database did not fetch stays nowhere: the request is over.
    rows.releaseDeferredLobs();
    if (rows.m_bCommitRequest && !rows.m_bBypassTxCommands) {
        if (auto commitErr = commitTransaction(rows, ctx, ansi)) requestErr = concatErrors(requestErr, "Followed by ", commitErr);
    }
    return concatErrors(jobsEnded, "Followed by ", requestErr);
}

}  // namespace

NewRowsResult newVellamarRows(std::shared_ptr<VellamarRows> made, const Context& ctx,
                              std::span<const sqlaccess::Value> bindValues) {
    NewRowsResult out;
    // Held to the end: the rows of a bulk export may take the place of these.
    const std::shared_ptr<vellamarStatement> stmt = made->m_stmt;
    vellamarConnection& c = *stmt->m_con;
    const bool debug = c.hasDebugLog();
    auto leave = traceEnterLeave(
        c.hasTraceLog(), "newVellamarRows", [&] { return formatText("%v bind=%v", stmt->String(), bindText(bindValues)); },
        [&out] { return out.rows ? out.rows->String() : std::string("<nil>"); });
    out.rows = std::move(made);
    VellamarRows& rows = *out.rows;
    if (debug)
        debugLog(formatText("newVellamarRows: m_bUseLOB=%v m_bWantSIP=%v m_bSendSIP=%v m_uResponseLimit=%v", rows.m_bUseLOB,
                          rows.m_bWantSIP, rows.m_bSendSIP, rows.m_uResponseLimit));
    if ((out.err = readRequestText(out.rows, *stmt, bindValues, debug))) return out;
    if (rows.m_bNoExecute) {
        rows.noteSpoolFree();
        rows.offerFakeRow();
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
    if (handOffToBulkJob(out, requestCtx, bindValues)) return out;
    // On an export session the bound values describe the columns of the block to receive.
    const BulkJobHooks& bulk = bulkJobHooks();
    if (iequals(c.m_params.M_sPartition, "EXPORT") && !bindValues.empty() && bulk.exportColumnDescriptions) {
        auto described = bulk.exportColumnDescriptions(c, bindValues, c.m_params.M_bVellamarValues);
        if (!described) {
            out.err = described.error();
            return out;
        }
        rows.describeAs(std::move(*described));
        if (auto st = rows.executeSQLRequest(&requestCtx, {}, {}); !st) out.err = st.error();
        return out;
    }
    out.err = runRequest(rows, requestCtx, bindValues);
    return out;
}

}  // namespace vellamar::driver
