// A RushOutput job's creation and its checks, the results that hold it, and the request layer's
// hand-off.
#include "driver/bulk/rushoutput_job.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/bulk_job.hpp"
#include "driver/bulk/rushoutput_internal.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/data_files.hpp"
#include "driver/requests/column_descriptions.hpp"
#include "driver/requests/escape_text.hpp"
#include "driver/requests/rows.hpp"

namespace vellamar::driver {

namespace {

// Used as warning 534 in TRY mode and as error 532 otherwise.
constexpr std::string_view kNotSelect = "Cannot RushOutput because statement is not a SELECT";
// Filled with the type name, its code, the column's position counted from 1, the database and the
// table, in that order; the CSV text below takes the same five values.
constexpr std::string_view kUnsupportedType =
    "Cannot RushOutput because a data type of %v (%v) in column %v of the selected table %v.%v is not supported";
constexpr std::string_view kUnsupportedTypeCSV =
    "Cannot RushOutput because a data type of %v (%v) in column %v of the selected table %v.%v is not supported when "
    "exporting to a csv file";

// The type codes a job can export. The default branch takes the multiples of four from 776 to 824,
// so 780 is accepted and 778 is not; a code in neither group is refused.
bool isCarried(uint16_t t) {
    switch (t) {
        case 448: case 452: case 456: case 480: case 484: case 496: case 500: case 600: case 604: case 688: case 692:
        case 696: case 748: case 752: case 756: case 760: case 764: case 768: case 772: case 832: case 836: case 840:
        case 844: case 848:
            return true;
        default: return t >= 776 && t <= 824 && t % 4 == 0;
    }
}

// These codes are accepted by isCarried, but checkColumns refuses them when the job writes a CSV
// file.
bool isByteString(uint16_t t) { return t == 688 || t == 692 || t == 696; }

std::string scanTypesText(const std::vector<ScanType>& types) {
    std::string out = "[";
    for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + std::string(sqlaccess::kindName(valueKindOf(types[i])));
    return out + "]";
}
}  // namespace

std::string rushOutputManager::String() const {
    return formatText("%v=%p key=%v %v", m_csv ? "roqCSVManager" : "roqManager", static_cast<const void*>(this), m_sSelectStmt,
                    m_appRows ? m_appRows->String() : std::string("<nil>"));
}

uint32_t rushOutputManager::controlLogonSequenceNumber() const {
    return m_controlSession ? m_controlSession->m_uLogonSequenceNumber : 0;
}

// Records the warning in the job's list. A warning recorded during creation later makes
// handOffRushOutput leave the request to an ordinary run.
std::string rushOutputManager::warning(const vellamarConnection* con, int64_t code, std::string message) {
    std::string w = makeDriverWarning(con, code, std::move(message));
    m_asWarnings.push_back(w);
    return w;
}

// The job is returned even when prepare fails, so the caller has to look at `err` before it uses
// the job.
rushOutputManager::Made rushOutputManager::newRushOutputManager(const std::shared_ptr<VellamarRows>& appRows,
                                                                const Context& ctx) {
    Made out;
    // Made with new because the constructor is private and std::make_shared could not reach it.
    out.job = std::shared_ptr<rushOutputManager>(new rushOutputManager());
    rushOutputManager& job = *out.job;
    job.m_appRows = appRows;
    job.m_appCon = &appRows->con();
    // TRY rules a request that asks for both.
    job.m_try = appRows->m_bTryRushOutput;
    job.m_sSelectStmt = appRows->m_sNativeSQL;
    // The registry key is the trimmed text, made the same way as in handOffRushOutput, so requests
    // that differ only in surrounding space share a job. The statement that is sent keeps its text
    // unchanged.
    job.m_key = std::string(escape::trimSpace(appRows->m_sNativeSQL));
    auto leave = traceEnterLeave(
        job.m_appCon->hasTraceLog(), "RushOutputManager.newRushOutputManager", [&appRows] { return appRows->String(); },
        [&job] {
            return formatText("%v sWarning=%v", job.String(), job.m_asWarnings.empty() ? std::string() : job.m_asWarnings.back());
        });
    if (auto st = job.prepare(ctx); !st) out.err = st.error();
    return out;
}

// Sends the request text with the prepare escapes in front and walks its result sets, keeping the
// metadata of each SELECT and checking its columns.
Status rushOutputManager::prepare(const Context& ctx) {
    vellamarConnection& app = *m_appCon;
    const std::string text = "{fn vellamar_rpo(S)}{fn vellamar_fake_result_sets_off}" + m_sSelectStmt;
    std::shared_ptr<VellamarRows> shown;
    auto leave = traceEnterLeave(
        app.hasTraceLog(), "RushOutputManager.prepareInsert", [&text] { return formatText("sQuery=%v", text); },
        [&text, &shown] { return formatText("sQuery=%v %v", text, shown ? shown->String() : std::string("<nil>")); });
    NewRowsResult prepared = runQuery(app, ctx, text, {});
    shown = prepared.rows;
    if (prepared.err) {
        if (prepared.rows) {
            prepared.rows->AvoidFreeingSpool();
            (void)prepared.rows->close();
        }
        return statusOf(prepared.err);
    }
    VellamarRows& rows = *prepared.rows;
    // `prepared` keeps the object alive after the close, and the loop below goes on to read its
    // activity types, metadata and result sets.
    if (auto st = rows.close(); !st) return fail(st.error());
    if (!m_appRows->m_sExportPathName.empty() && m_appRows->m_nFileExporterType == kFileTypeCSV) {
        // Set before the loop, because checkColumns refuses more types for a CSV job.
        m_csv = true;
        m_sExportPathName = m_appRows->m_sExportPathName;
        m_appRows->fillFieldMarksFrom(app.m_params);
        // With the same text as quote and separator, a reader of the file could not tell the end
        // of a field from a quoted value.
        if (m_appRows->m_sFieldQuote == m_appRows->m_sFieldSeparator)
            return fail(makeDriverErrorCode(&app, std::nullopt, 550, formatText(msg::k550, m_appRows->m_sFieldQuote)));
    }
    // One pass for each statement of the request. In TRY mode a statement that is not a SELECT
    // ends the walk with a warning, and the statements after it are not looked at.
    for (;;) {
        if (rows.m_uActivityType.load() != kActivitySelect) {
            if (m_try) {
                warning(&app, 534, std::string(kNotSelect));
                return {};
            }
            return fail(makeDriverErrorCode(&app, std::nullopt, 532, std::string(kNotSelect)));
        }
        ResultMetadata md = rows.m_metadata;
        // Pushed in statement order, so m_nColumnMetadataIndex can pick the description that
        // belongs to a statement.
        m_prepared.push_back(std::move(md));
        // In TRY mode an unsupported type comes back as success with a warning, so the walk goes
        // on and a later statement can add a warning of its own.
        if (auto st = checkColumns(m_prepared.size() - 1); !st) return st;
        auto next = rows.NextResultSet();
        // The end of the result sets is the normal way out, so it is told apart before the test
        // for a failure.
        if (isEndOfData(next)) return {};
        if (!next) return fail(next.error());
    }
}


// Stops at the first column that cannot be exported, so one call records at most one warning.
Status rushOutputManager::checkColumns(size_t statement) {
    const auto& cols = m_prepared[statement].m_aColumnMetadata;
    // Remembered so that the leave line shows a warning from this call and not one left by an
    // earlier statement.
    const size_t warningsBefore = m_asWarnings.size();
    auto leave = traceEnterLeave(
        m_appCon->hasTraceLog(), formatText("%v.isVellamarTypeSupported", m_csv ? "rushOutputManagerCSV" : "RushOutputManager"),
        [&] {
            return formatText("len(m_aColumnMetadata)=%v m_atColumnScanTypes=%v", cols.size(),
                              scanTypesText(m_prepared[statement].m_atColumnScanTypes));
        },
        [this, warningsBefore] {
            return formatText("sWarning=%v", m_asWarnings.size() > warningsBefore ? m_asWarnings.back() : std::string());
        });
    for (size_t i = 0; i < cols.size(); ++i) {
        const columnMetadata& c = cols[i];
        const uint16_t t = c.M_uCookedDataType;
        // Tested before isCarried, which accepts these codes and would let the loop pass on to the
        // next column.
        if (m_csv && isByteString(t))
            return fail(makeDriverErrorCode(m_appCon, std::nullopt, 533,
                                            formatText(kUnsupportedTypeCSV, c.M_sTypeName, t, i + 1, c.M_sDatabaseName, c.M_sObjectName)));
        if (isCarried(t)) continue;
        std::string text = formatText(kUnsupportedType, c.M_sTypeName, t, i + 1, c.M_sDatabaseName, c.M_sObjectName);
        if (m_try) {
            warning(m_appCon, 535, std::move(text));
            return {};
        }
        return fail(makeDriverErrorCode(m_appCon, std::nullopt, 533, std::move(text)));
    }
    return {};
}

// Closes the sessions first and then the rows that read the job. A failure to close the sessions
// is kept until the end, so the rows are let go of in either case.
Status rushOutputManager::closeWithConnection() {
    std::function<void()> cancel;
    Context ctx = closingStepContext(m_appCon, cancel);
    CancelOnExit release{cancel};
    Status closed = closeRushOutput(ctx);
    // The control rows keep the job (and so its sessions' objects) alive while a handle holds
    // them; the job lets go of them, which ends the cycle.
    m_controlRows.reset();
    auto closeApp = [](std::shared_ptr<VellamarRows>& rows) {
        if (!rows) return;
        // The rows stop handing on to this job before they are closed, so that their close does
        // not lead back into a job that is already ending.
        rows->stopHandingOnExport();
        rows->AvoidFreeingSpool();
        (void)rows->close();
        rows.reset();
    };
    closeApp(m_appRows);
    for (auto& r : m_otherAppRows) closeApp(r);
    m_otherAppRows.clear();
    if (!closed && m_appCon) return fail(ownSessionIntact(*m_appCon, closed.error()));
    return closed;
}

// Unlike closeWithConnection, this leaves the application rows and the control rows in place for
// their holders to release.
Status rushOutputManager::closeAfterFailure() {
    std::function<void()> cancel;
    Context ctx = closingStepContext(m_appCon, cancel);
    CancelOnExit release{cancel};
    return closeRushOutput(ctx);
}

// The check is one-sided: a count of 10 against 8 rows carried is an error, while a count of 8
// against 10 passes.
Status rushOutputManager::checkBlockCount(const VellamarRows& block, uint64_t carried) const {
    const uint64_t counted = block.m_uActivityCount.load();
    if (counted <= carried) return {};
    return fail(makeDriverError(&block.con(), std::nullopt,
                                formatText("Protocol error: the Success parcel of an export block of statement %v counts %v rows, "
                                           "but the block carried %v",
                                           m_uStmtNumber, counted, carried)));
}

// Every request counts as a holder, but the one in m_appRows is not listed again, because
// closeWithConnection closes that one separately.
void rushOutputManager::addHolder(const std::shared_ptr<VellamarRows>& appRows) {
    ++m_holders;
    if (appRows != m_appRows) m_otherAppRows.push_back(appRows);
}

// With three holders the first two calls just count down, and the third ends the job and sets
// `ended`. A call when no holder is left does nothing.
Status rushOutputManager::releaseResult(bool& ended) {
    ended = false;
    if (m_holders <= 0) return {};
    if (--m_holders > 0) return {};
    ended = true;
    // Erasing the registry entry may drop the last other reference, so this one keeps the job
    // alive until closeWithConnection has returned.
    auto self = shared_from_this();
    if (m_appCon) {
        auto it = m_appCon->m_mapRequestToManager.find(m_key);
        // A later request may have put another job under the same key; that entry has to stay.
        if (it != m_appCon->m_mapRequestToManager.end() && it->second.get() == this) {
            if (m_appCon->hasDebugLog()) debugLog(formatText("delete from rows.m_stmt.m_con.m_mapRequestToManager key=%v", m_key));
            m_appCon->m_mapRequestToManager.erase(it);
        }
    }
    return closeWithConnection();
}

// Finds the job by the trimmed text or makes one, runs it if it is not connected, and then counts
// the request as a holder. A return with neither an error nor a result means the request runs as
// an ordinary one.
RushOutputHandOff handOffRushOutput(const std::shared_ptr<VellamarRows>& appRows, const Context& ctx,
                                    std::span<const sqlaccess::Value> bindValues) {
    RushOutputHandOff out;
    vellamarConnection& c = appRows->con();
    const std::string key(escape::trimSpace(appRows->m_sNativeSQL));
    if (c.hasDebugLog()) debugLog(formatText("m_mapRequestToManager=%v", registryText(c.m_mapRequestToManager)));
    std::shared_ptr<rushOutputManager> job;
    if (auto it = c.m_mapRequestToManager.find(key); it != c.m_mapRequestToManager.end())
        job = std::dynamic_pointer_cast<rushOutputManager>(it->second);
    // An entry of another kind gives null from the cast, and a job made with warnings is not used
    // again, so both lead to a fresh prepare that replaces the entry.
    if (!job || job->hadWarningsAtNew()) {
        if (c.hasDebugLog())
            debugLog(formatText("m_mapRequestToManager[%v]=%v", key, registryEntryText(c.m_mapRequestToManager, key)));
        auto made = rushOutputManager::newRushOutputManager(appRows, ctx);
        // A job that failed its preparation is not entered, so the registry keeps what it had
        // under this key.
        if (made.err) {
            out.err = made.err;
            return out;
        }
        job = made.job;
        // Fixed at creation, so warnings that later steps add do not turn a running job into a
        // fall-back.
        job->setWarningsAtNew(!job->getWarnings().empty());
        c.m_mapRequestToManager[key] = job;
        if (!appRows->m_sExportPathName.empty()) job->setFileExportPath(appRows->m_sExportPathName);
    }
    if (job->hadWarningsAtNew()) {
        // The job stays only for its warnings; the request it was made for runs on its own.
        job->forgetRequestRows();
        return out;
    }
    // A job that is still connected has its SELECT under way; a second request with the same text
    // skips the run and shares the control rows.
    if (!job->isConnected()) {
        c.m_mapRequestToErrors.erase(appRows->m_sNativeSQL);
        // Drops the warnings of an earlier run, so the list describes this one.
        job->setWarnings({});
        if (c.hasDebugLog()) debugLog(formatText("m_mapRequestToManager[%v]=%v", key, job->String()));
        // A job whose sessions were closed runs again for this request: its rows count the blocks.
        job->setRequestRows(appRows);
        appRows->handOnExport(job);
        // A failed run returns before addHolder, so this request is not counted and owes no
        // releaseResult.
        if (auto st = job->executeSelect(bindValues, ctx); !st) {
            out.err = ownSessionIntact(c, st.error());
            return out;
        }
    }
    // The steps below go through the control rows, which a connected job might not have.
    if (!job->getControlRows()) {
        out.err = makeDriverError(&c, std::nullopt, "The RushOutput of this request failed before its SELECT ran");
        return out;
    }
    // Each request that reaches this point adds one count, to be matched by one releaseResult when
    // its result closes.
    job->addHolder(appRows);
    job->getControlRows()->handOnExport(job);
    if (c.hasDebugLog()) debugLog(formatText("m_rushoutputManager=%v", job->String()));
    out.result = job->getControlRows();
    return out;
}

}  // namespace vellamar::driver
