// A RushFill job's creation and its checks, the job's own fields as the log lines show them, and
// the request layer's hand-off.
#include "driver/bulk/rushfill_job.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/bulk_job.hpp"
#include "driver/bulk/rushfill_checks.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/escape_text.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/data_files.hpp"

namespace vellamar::driver {

// Takes what it needs from the request. Table names and parameters stay unset until
// newRushFillManager has passed its checks.
rushFillManager::rushFillManager(const std::shared_ptr<VellamarRows>& request)
    : m_options(static_cast<const RequestOptions&>(*request)),
      m_sNativeSQL(request->m_sNativeSQL),
      m_appRows(request),
      m_appCon(request->con()) {}

// A destructor has nobody to report to, so the result is dropped. closeForConnectionClose calls
// closeRushFill as well, so it has to bear a second call.
rushFillManager::~rushFillManager() { (void)closeRushFill(); }

std::string rushFillManager::String() const {
    return formatText("rsqManager=%p key=%v %v", static_cast<const void*>(this), m_sNativeSQL,
                      m_appRows ? m_appRows->String() : std::string("<nil>"));
}

// Gives 0 while there is no control session, so it can be asked at any time, unlike control().
uint32_t rushFillManager::controlLogonSequenceNumber() const {
    return m_controlSession ? m_controlSession->m_uLogonSequenceNumber : 0;
}

// Dereferences without a check: callers must have opened the sessions first.
vellamarConnection& rushFillManager::control() const { return *m_controlSession; }

bool rushFillManager::tracesLoad() const { return m_appCon.hasTraceLog() || m_appCon.hasDebugLog(); }

// With neither log on, the name is empty and the formatting is saved.
std::string rushFillManager::traceName(std::string_view operation) const {
    return tracesLoad() ? formatText("%v.%v", traceClass(), operation) : std::string();
}

// Reads the connection's map and not a field of the job. The count therefore falls to 0 when
// handOffRushFill erases the entry, and rises again once an error table has been read.
size_t rushFillManager::getErrorCount() const {
    auto it = m_appCon.m_mapRequestToErrors.find(m_sNativeSQL);
    return it == m_appCon.m_mapRequestToErrors.end() ? 0 : it->second.size();
}

// Sessions that do not exist are written as <nil>, and a job without RushFill sessions shows an
// empty pair of brackets.
std::string rushFillManager::sessionFieldsText() const {
    auto one = [](const std::unique_ptr<vellamarConnection>& s) { return s ? s->String() : std::string("<nil>"); };
    std::string many = "[";
    for (size_t i = 0; i < m_rushfillCon.size(); ++i) many += (i ? " " : "") + one(m_rushfillCon[i]);
    many += "]";
    return formatText("m_controlSession=%v m_vellCon=%v m_rushfillCon=%v", one(m_controlSession), one(m_vellCon), many);
}

// Needs an open session, like control().
vellamarConnection& rushFillManager::sqlSession() const { return *m_vellCon; }

// Has three outcomes: an error; a job that carries a warning and no error, which the caller must
// not load with; and a job ready to load. The job is present in all three, so a caller has to look
// at err first and then at the warnings.
rushFillManager::Made rushFillManager::newRushFillManager(const std::shared_ptr<VellamarRows>& requestRows, const Context& ctx) {
    Made out;
    out.job = std::make_shared<rushFillManager>(requestRows);
    VellamarRows& request = *requestRows;
    rushFillManager& job = *out.job;
    auto leave = traceEnterLeave(
        job.m_appCon.hasTraceLog(), "RushFillManager.newRushFillManager", [&request] { return request.String(); },
        [&job] {
            return formatText("m_sTableName=%v %v sWarning=%v", job.m_names.table, job.String(),
                              job.m_asWarnings.empty() ? std::string() : job.m_asWarnings.back());
        });

    const RushFillMode mode = rushFillMode(request);
    vellamarConnection& app = job.m_appCon;
    // Handed over as a function, so that planRushFill decides whether and when the INSERT is
    // prepared.
    PrepareInsertFn prepare = [&]() -> Result<PreparedInsert> { return job.prepareInsert(request, ctx); };
    auto plan = planRushFill(request, request.m_fileImporter != nullptr, app.m_config.M_uMaxUsingDataSizeInBytes, prepare,
                             app.hasTraceLog());
    if (!plan) {
        out.err = plan.error();
        return out;
    }
    if (plan->refusal) {
        // The mode settles what a refusal becomes: either an error, or a warning kept on the job
        // while err stays empty.
        if (auto st = applyRushFillRefusal(mode, &app, *plan->refusal, job.m_asWarnings); !st) out.err = st.error();
        return out;
    }
    // Must come before the hand-over below, because newRushFillManagerCSV builds its statement
    // from m_parameters.
    job.m_parameters = std::move(plan->parameters);
    if (plan->handedToFileJob) {
        out.err = job.newRushFillManagerCSV(request, mode);
        return out;
    }
    job.m_names = plan->names;
    return out;
}

// Prepares the INSERT on the application's connection, and keeps the prepared rows for typing the
// values at each execution.
Result<PreparedInsert> rushFillManager::prepareInsert(const VellamarRows& request, const Context& ctx) {
    vellamarConnection& app = m_appCon;
    const std::string query = rushFillPrepareText(request.m_sNativeSQL);
    std::shared_ptr<VellamarRows> prepared;
    auto leave = traceEnterLeave(
        app.hasTraceLog(), "RushFillManager.prepareInsert", [&query] { return formatText("sQuery=%v", query); },
        [&query, &prepared] { return formatText("sQuery=%v %v", query, prepared ? prepared->String() : std::string("<nil>")); });
    auto made = runQuery(app, ctx, query);
    prepared = made.rows;
    if (made.err) {
        if (made.rows) {
            // Has to precede the close to have an effect on it. The result of the close is
            // dropped, so that the caller gets the error of the prepare.
            made.rows->AvoidFreeingSpool();
            (void)made.rows->close();
        }
        return fail(*made.err);
    }
    m_preparedRows = made.rows;
    if (auto st = made.rows->close(); !st) return fail(st.error());
    PreparedInsert p;
    p.activityType = made.rows->ActivityType();
    // Asks whether the request holds a second statement. The answer has three forms: false at the
    // end of data, true when there is another result, and the error itself when asking failed.
    // That error travels inside the result and does not fail this method.
    auto next = made.rows->NextResultSet();
    if (isEndOfData(next))
        p.secondStatement = false;
    else if (!next)
        p.secondStatement = fail(next.error());
    else
        p.secondStatement = true;
    p.parameters = made.rows->m_metadata.m_aParamMetadata;
    return p;
}

namespace {

// Carries two codes with one message, and the refusal's handling chooses between them. The column
// is counted from 1.
RushFillRefusal unsupportedColumnRefusal(const columnMetadata& col, size_t column) {
    return RushFillRefusal{510, 526,
                           formatText("Cannot RushFill because a data type of %v in column %v of the destination database table "
                                      "is not supported",
                                      col.M_sTypeName, column)};
}

}  // namespace

// Builds the USING text and the bind metadata of a file job. An empty return means no error, but
// not that the job is ready: a refusal may have left a warning instead. There must be at least one
// parameter, as the first one names the tables.
std::optional<Error> rushFillManager::newRushFillManagerCSV(const VellamarRows& request, RushFillMode mode) {
    vellamarConnection& app = m_appCon;
    m_fileJob = true;
    m_names = makeRushFillTableNames(m_parameters.front(), request.m_sErrorTable1Suffix, request.m_sErrorTable2Suffix,
                                     request.m_sErrorTableDatabase);
    // The file's fields travel as text: each column gets the VARCHAR that holds its text form.
    uint64_t estimate = rowSizeEstimateStart(m_parameters.size());
    const std::optional<RushFillTrace> trace =
        app.hasTraceLog() || app.hasDebugLog()
            ? std::optional(RushFillTrace{m_names.table, mode, "rushFillManagerCSV.getVellamarVarCharCast"})
            : std::nullopt;
    std::string fields, columns, values;
    for (size_t i = 0; i < m_parameters.size(); ++i) {
        const columnMetadata& col = m_parameters[i];
        auto t = usingTypeCast(i + 1, 448, col.M_uByteCount, estimate, col, trace ? &*trace : nullptr);
        // The field, its column and its value marker are added together, so that the three lists
        // and m_aBindMetadata keep the same order.
        if (t && t->starts_with("VARCHAR(")) {
            const std::string sep = i ? ", " : "";
            fields += sep + quoteName("F_" + col.M_sName) + " (" + *t + ")";
            columns += sep + quoteName(col.M_sName);
            values += sep + ":" + quoteName("F_" + col.M_sName);
            bindMetadata m;
            m.m_uCookedDataType = 448;
            m.m_uNullableDataType = 449;
            // Skips the eight characters of "VARCHAR(" and reads up to the bracket: VARCHAR(25)
            // gives 25.
            m.m_uByteCount = std::strtoull(t->c_str() + 8, nullptr, 10);
            m_aBindMetadata.push_back(m);
        }
        // Columns of these three types are refused even when a cast was found for them.
        const bool bytes = col.M_uCookedDataType == 688 || col.M_uCookedDataType == 692 || col.M_uCookedDataType == 696;
        if (!t || bytes) {
            RushFillRefusal r = t ? unsupportedColumnRefusal(col, i + 1) : t.error();
            // A refusal with code 516 is replaced, so that the host gets the unsupported column
            // message with the column's type and number.
            if (r.requireCode == 516) r = unsupportedColumnRefusal(col, i + 1);
            if (auto st = applyRushFillRefusal(mode, &app, r, m_asWarnings); !st) return st.error();
            // Stops at the first refused column, before the statement text is built; the warning
            // tells the caller not to use the job.
            return std::nullopt;
        }
    }
    const columnMetadata& first = m_parameters.front();
    // For columns Id and Name this gives, leaving out the quotes, USING F_Id (VARCHAR(11)), F_Name
    // (VARCHAR(20)) INSERT INTO db.t ( Id, Name ) VALUES ( :F_Id, :F_Name ).
    m_sUsingInsertValues = "USING " + fields + " INSERT INTO " + quoteName(first.M_sDatabaseName) + "." +
                           quoteName(first.M_sObjectName) + " ( " + columns + " ) VALUES ( " + values + " )";
    if (auto tooWide = rowSizeRefusal(estimate, app.m_config.M_uMaxUsingDataSizeInBytes))
        return makeDriverErrorCode(&app, std::nullopt, 509, tooWide->message);
    return std::nullopt;
}

// Rolls back only a load that is under way, but closes in either case. A failed rollback does not
// prevent the close, and both errors are returned together.
Status rushFillManager::closeForConnectionClose(const Context& ctx) {
    Status rolledBack;
    if (m_bRushfilling) rolledBack = rollbackRushFill(ctx);
    return statusOf(followedBy(rolledBack, closeRushFill()));
}

// ---- the request layer's side -----------------------------------------------------------------

BulkHandOff handOffRushFill(const std::shared_ptr<VellamarRows>& request, const Context& ctx,
                            std::span<const sqlaccess::Value> bindValues) {
    VellamarRows& rows = *request;
    vellamarConnection& c = rows.con();
    // Trimmed, so that the same request with other blanks around it finds the job already
    // registered.
    const std::string key(escape::trimSpace(rows.m_sNativeSQL));
    if (c.hasDebugLog()) debugLog(formatText("m_mapRequestToManager=%v", registryText(c.m_mapRequestToManager)));
    std::shared_ptr<rushFillManager> job;
    // The kind is tested before the cast, which checks nothing itself; the map can hold other bulk
    // jobs.
    if (auto it = c.m_mapRequestToManager.find(key); it != c.m_mapRequestToManager.end() && it->second &&
                                                       it->second->kind() == bulkJob::Kind::RushFill)
        job = std::static_pointer_cast<rushFillManager>(it->second);
    // A job is used again only if it was made without warnings and is still connected. A request
    // refused with a warning is therefore checked anew each time it comes.
    if (!job || job->hadWarningsAtNew() || !job->isConnected()) {
        if (c.hasDebugLog())
            debugLog(formatText("m_mapRequestToManager[%v]=%v", key, registryEntryText(c.m_mapRequestToManager, key)));
        auto made = rushFillManager::newRushFillManager(request, ctx);
        // Returns before the registry is touched, so a failed attempt leaves the earlier entry in
        // place.
        if (made.err) return {true, made.err};
        job = std::move(made.job);
        // Remembers the outcome of the checks, since the list of warnings itself is cleared at
        // each execution.
        job->setWarningsAtNew(!job->getWarnings().empty());
        c.m_mapRequestToManager[key] = job;
    }
    // Neither handled nor failed. This comes before the clearing below, so the warnings that
    // explain the refusal stay readable.
    if (job->hadWarningsAtNew()) return {false, std::nullopt};
    c.m_mapRequestToErrors.erase(rows.m_sNativeSQL);
    job->setWarnings({});
    if (c.hasDebugLog()) debugLog(formatText("m_mapRequestToManager[%v]=%v", key, job->String()));
    uint64_t count = 0;
    Status st;
    if (rows.m_fileImporter) {
        // Set at every execution, because a job used again would otherwise read from the importer
        // of an earlier request.
        job->setFileImporter(rows.m_fileImporter);
        st = job->executeInsert(count, {}, ctx);
    } else {
        st = job->executeInsert(count, bindValues, ctx);
    }
    // Set before the status is looked at, so the count reached is known after a failure too.
    rows.setActivityCount(count);
    if (!st) {
        // The result is read as an error without a check, so endAfterFailure must return a failure
        // when it is given one.
        Status ended = job->endAfterFailure(st.error(), ctx);
        return {true, ownSessionIntact(c, ended.error())};
    }
    // executeInsert returned before the load was begun, so reporting the request as not handled
    // cannot put rows in twice.
    if (!job->getWarningsAtTypeCast().empty()) return {false, std::nullopt};
    rows.noteSpoolFree();
    return {true, std::nullopt};
}

Status endBulkLoadJobs(VellamarRows& rows, const Context& ctx) {
    vellamarConnection& c = rows.con();
    if (c.m_mapRequestToManager.empty()) return {};
    // The jobs are copied out first, which keeps them alive and the loop valid even if ending one
    // changes the registry.
    std::vector<std::shared_ptr<rushFillManager>> jobs;
    for (auto& [key, job] : c.m_mapRequestToManager)
        if (job && job->kind() == bulkJob::Kind::RushFill) jobs.push_back(std::static_pointer_cast<rushFillManager>(job));
    const bool rollback = iequals(rows.m_sNativeSQL, "ABORT") || iequals(rows.m_sNativeSQL, "ROLLBACK");
    std::optional<Error> joined;
    for (auto& job : jobs) {
        // A commit ends a job only if transaction commands are not bypassed, the job has not
        // committed by itself and it is not holding its errors and warnings.
        const bool end = rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !job->alreadyAutoCommitted() &&
                         !job->saveErrorsAndWarnings();
        // Only a load under way has anything to end or roll back; the warnings and errors of a job
        // that is not loading (a TRY request refused at its checks) stay readable.
        if ((!end && !rollback) || !job->rushfilling()) continue;
        // The entry erased belongs to the text of the ending request, such as ROLLBACK, and not to
        // the job's INSERT.
        job->getAppCon().m_mapRequestToErrors.erase(rows.m_sNativeSQL);
        job->setWarnings({});
        // When both apply, ending wins over rolling back.
        Status done = end ? job->endRushFill(ctx) : job->rollbackRushFill(ctx);
        if (!done) done = job->endAfterFailure(done.error(), ctx);
        // A failure does not stop the loop: the other jobs are still ended, and the errors are
        // joined into one.
        joined = followedBy(joined, done);
    }
    if (joined) joined = ownSessionIntact(c, *joined);
    return statusOf(joined);
}

}  // namespace vellamar::driver
