// A RushOutput job's sessions: the control session that takes the application session's settings,
// how many export sessions it gets, their logons side by side, and BEGIN and END RUSHOUTPUT.
#include "driver/bulk/rushoutput_job.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/rushoutput_internal.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/session/connection.hpp"
#include "common/side_by_side.hpp"
#include "driver/bulk/utility_sessions.hpp"
#include "driver/requests/escape_text.hpp"
#include "driver/requests/rows.hpp"

namespace vellamar::driver {

namespace {

// A quote inside the name is doubled so that it cannot end the quoted identifier early: the name
// a"b comes out as "a""b".
std::string quotedName(std::string_view name) {
    std::string q = "\"";
    for (char ch : name) {
        q += ch;
        if (ch == '"') q += '"';
    }
    return q + "\"";
}

}  // namespace

// Gathers what bears on the count into one SessionCountRequest, adds the database's own answer
// when the workload check applies, and leaves the decision to utilitySessionCount. The control
// session must be logged on and m_sBeginRushOutput built before the call; connectRushOutput does
// both first.
Result<uint32_t> rushOutputManager::getSessionsCount(uint32_t requested, const HelpSessionRow& help, const Context& ctx) {
    const uint32_t amps = m_controlSession->m_config.M_uAMPCount;
    std::string lastWarning;
    uint32_t permitted = 0;
    // The enter values are captured by copy, the leave values by reference, so the leave line
    // shows what they have become. Both variables are declared above this guard and so outlive it.
    auto leave = traceEnterLeave(
        m_appCon->hasTraceLog(), "RushOutputManager.getSessionsCount",
        [amps, requested] { return formatText("ampCnt=%v requestedSessions=%v", amps, requested); },
        [&permitted, &lastWarning] { return formatText("permittedSessions=%v sWarning=%v", permitted, lastWarning); });
    const bool governed = m_appRows->m_bIsGoverned;
    SessionCountRequest req;
    req.requested = requested;
    req.ampCount = m_controlSession->m_config.M_uAMPCount;
    req.workloadEndText = checkWorkloadEndText(governed);
    req.beginStatement = m_sBeginRushOutput;
    req.ampLimitStatement = m_sSelectStmt;
    const std::string& endText = req.workloadEndText;
    if (workloadCheckApplies(m_appCon->m_config.M_uCheckWorkloadSupport, m_appCon->m_config.M_uVXWMFailFastSupport, governed)) {
        vellamarConnection& control = *m_controlSession;
        // The order on the control session matters: the query band first, then one CHECK WORKLOAD
        // FOR each statement of the job, and last the end text, whose rows carry the answer. The
        // first command that fails ends the count.
        if (auto st = sessionCommand(control, ctx, "{fn vellamar_rpo(E)}SET QUERY_BAND='UtilityName=JDBCE;' FOR SESSION"); !st)
            return fail(st.error());
        // The row may carry an error here, since connectRushOutput lets end of data through; its
        // values are then not searched for a query band.
        if (!help.err) {
            const std::string band = getQueryBandFromHelpSessionResult(help.values)[1];
            if (!band.empty())
                if (auto st = sessionCommand(control, ctx, updateQueryBandText(band)); !st) return fail(st.error());
        }
        if (auto st = sessionCommand(control, ctx, "{fn vellamar_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginRushOutput); !st)
            return fail(st.error());
        if (auto st = sessionCommand(control, ctx, "{fn vellamar_rpo(E)}CHECK WORKLOAD FOR " + m_sSelectStmt); !st) return fail(st.error());
        NewRowsResult answer = runQuery(control, ctx, endText, {});
        // A failed query may come back with a rows object or without one, so the pointer is tested
        // before the close.
        auto closeAnswer = [&answer] {
            if (answer.rows) (void)answer.rows->close();
        };
        if (answer.err) {
            closeAnswer();
            return fail(*answer.err);
        }
        const auto& names = answer.rows->m_metadata.m_asColumnNames;
        const size_t columns = answer.rows->m_metadata.m_aColumnMetadata.size();
        // An answer counts only with a named second column.
        if (columns >= 2 && names.size() >= 2 && !names[1].empty()) {
            // Only the first row is read, into one value per column. The rows are closed before
            // the outcome is judged, so that each return below leaves them closed.
            std::vector<sqlaccess::Value> first(columns);
            auto got = answer.rows->Next(first);
            closeAnswer();
            if (isEndOfData(got))
                return fail(makeDriverError(m_controlSession.get(), std::nullopt, "RushOutput received no row from " + endText));
            if (!got) return fail(got.error());
            const auto* verdict = std::get_if<std::string>(&first[0]);
            if (!verdict)
                return fail(makeDriverError(m_controlSession.get(), std::nullopt,
                                            "RushOutput received a verdict that is not text from " + endText));
            WorkloadAnswer w;
            w.verdict = *verdict;
            // Only the comparison uses the trimmed view, so " Y " counts as a yes; w.verdict keeps
            // the text as it was received. With another verdict the second column is not read and
            // w.maximum keeps its initial value.
            const std::string_view v = escape::trimSpace(*verdict);
            if (v == "Y" || v == "y") {
                std::optional<int64_t> maximum;
                // Takes an integer of whatever width the column came in. bool is an integral type
                // in C++ too and is shut out by name; a text or a floating value leaves maximum
                // empty and fails the test below.
                std::visit(
                    [&maximum](const auto& x) {
                        using T = std::decay_t<decltype(x)>;
                        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) maximum = static_cast<int64_t>(x);
                    },
                    first[1]);
                // The range is tested before the narrowing cast: 2147483648 is refused here rather
                // than turned into a different int32_t. A negative number within the range passes
                // on to utilitySessionCount.
                if (!maximum || *maximum < INT32_MIN || *maximum > INT32_MAX)
                    return fail(makeDriverError(m_controlSession.get(), std::nullopt,
                                                "RushOutput received a session count that is not an integer from " + endText));
                w.maximum = static_cast<int32_t>(*maximum);
            }
            // Set only for an answer that counts; otherwise the request goes to
            // utilitySessionCount with workload as it was constructed.
            req.workload = std::move(w);
        } else {
            closeAnswer();
        }
    }
    auto count = utilitySessionCount(req, kRushOutputTexts);
    if (!count) return fail(makeDriverError(m_controlSession.get(), std::nullopt, count.error().text()));
    if (m_appCon->hasTraceLog() && !count->traceLine.empty()) traceLog(count->traceLine);
    // A warning does not stop the job: the count beside it is still used, and the text is kept for
    // the leave line.
    if (count->warning) lastWarning = warning(m_controlSession.get(), count->warning->code, count->warning->message);
    permitted = count->sessions;
    return permitted;
}

// Slots may be null, because the traces also run before the logons and after a partial failure.
// Two export slots with only the first opened read as "[", that session's text, a space and
// "<nil>]".
std::string rushOutputManager::sessionFieldsText() const {
    std::string many = "[";
    for (size_t i = 0; i < m_rushoutputCon.size(); ++i)
        many += (i ? " " : "") + (m_rushoutputCon[i] ? m_rushoutputCon[i]->String() : std::string("<nil>"));
    many += "]";
    return formatText("m_controlSession=%v m_rushoutputCon=%v", m_controlSession ? m_controlSession->String() : std::string("<nil>"),
                      many);
}

// Opens the control session, gives it the application session's settings, asks for the session
// count and then logs the export sessions on. The order is fixed: the count is asked on the
// control session, and the export logons need both the count and the control session's logon
// sequence number. A repeated call while connected returns success and does nothing.
Status rushOutputManager::connectRushOutput(const Context& ctx) {
    if (m_bConnected) return {};
    auto leave = traceEnterLeave(m_appCon->hasTraceLog(), "RushOutputManager.connectRushOutput",
                                 [this] { return formatText("m_bConnected=%v %v", m_bConnected, sessionFieldsText()); });
    // Set before the first logon, because closeRushOutput returns at once while it is false:
    // sessions opened by a connect that fails half-way could then not be closed through it.
    m_bConnected = true;
    // Each failure from here on leaves through this, so the job is closed and an error of the
    // closing is appended to the one that caused it.
    auto failed = [&](const Error& e) -> Status { return statusOf(concatErrors(e, "Followed by ", closeAfterFailure())); };
    // The job's sessions take the request's time-out: it bounds their requests and block answers,
    // and the replies that must come (a Cancel, an Abort, a Logoff) as it bounds the application's.
    const std::string timeout = std::to_string(m_appRows->m_uRequestTimeout);
    if (auto st = openSession(*m_appCon, {{"tmode", "VELL"}, {"connect_function", "1"}, {"request_timeout", timeout}}, m_controlSession, ctx); !st)
        return failed(st.error());
    // Built only after the logon, since the NO SPOOL option depends on what the control session's
    // own configuration reports.
    m_sBeginRushOutput = "BEGIN RUSHOUTPUT";
    if (m_controlSession->m_config.M_uRushOutputNoSpoolSupport != 0) m_sBeginRushOutput += " WITH NO SPOOL";
    const std::string lsn = std::to_string(m_controlSession->m_uLogonSequenceNumber);

    // The control session takes the application session's character set and current database.
    SessionHelpQuery help(*m_appCon, HelpRoad::Request);
    // This is asked on the application connection, not on the control session: its answer
    // describes the settings to be copied.
    HelpSessionRow row = executeHelpSession(help, ctx);
    // End of data is not a failure. The row goes on with its err still set, and getSessionsCount
    // tests that before it uses the values.
    if (row.err && !isEndOfData(row.err)) return failed(*row.err);
    if (getUnicodePassThroughFromHelpSessionResult(row.values))
        if (auto st = sessionCommand(*m_controlSession, ctx, "{fn vellamar_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON"); !st)
            return failed(st.error());
    std::string database;
    // Columns are counted from 1, so column 5 is values[4] and needs at least five values. A row
    // that is too short, or a value that is not text, gives null.
    auto textAt = [&](size_t column) -> const std::string* {
        return row.values.size() >= column ? std::get_if<std::string>(&row.values[column - 1]) : nullptr;
    };
    // Column 75 wins when it holds a text that is not empty; otherwise column 5 is used. If
    // neither gives a name, no DATABASE command is sent and the control session keeps its own.
    if (auto* t = textAt(75); t && !t->empty()) database = *t;
    else if (auto* t5 = textAt(5)) database = *t5;
    if (!database.empty())
        if (auto st = sessionCommand(*m_controlSession, ctx, "{fn vellamar_rpo(E)}DATABASE " + quotedName(database)); !st)
            return failed(st.error());

    // Asked after the DATABASE command, so that the CHECK WORKLOAD requests run with the
    // application's current database.
    auto n = getSessionsCount(m_appRows->m_uSessions, row, ctx);
    if (!n) return failed(n.error());
    // All slots exist before the logons start. Each logon fills its own element by reference, so
    // the vector must not change size while they run.
    m_rushoutputCon.resize(*n);
    // The export sessions log on side by side: each logon waits on its own replies, so a job of
    // many sessions starts as soon as one of few.
    const SessionOverrides exportSession{{"partition", "export"}, {"connect_function", "2"}, {"logon_sequence_number", lsn},
                                        {"request_timeout", timeout}};
    // Each session's status is kept by index, and all are in hand before one is looked at. If
    // several logons failed, the one with the lowest index is reported.
    const std::vector<Status> logons =
        runSideBySide(*n, [&](size_t i) { return openSession(*m_appCon, exportSession, m_rushoutputCon[i], ctx); });
    for (const Status& st : logons)
        if (!st) return failed(st.error());
    // These run parallel to m_rushoutputCon, one entry per export session under the same index.
    // After a failed logon they have not been sized for the new sessions, which is why
    // closeRushOutput bounds its loop by the pending flags as well.
    m_rushoutputRows.assign(*n, nullptr);
    m_rushoutputRowsSkip.assign(*n, false);
    m_rushoutputPending.assign(*n, false);
    m_renderedBlocks.assign(*n, RenderedBlock{});
    return {};
}

// Sends BEGIN RUSHOUTPUT and then the select, both on the control session and in that order.
// Without a connect, or when the export has already begun, it returns success and the bind values
// go unused.
Status rushOutputManager::beginRushOutput(std::span<const sqlaccess::Value> bindValues, const Context& ctx) {
    if (!m_bConnected || m_bRushoutputing) return {};
    auto leave = traceEnterLeave(
        m_appCon->hasTraceLog(), "RushOutputManager.beginRushOutput",
        [this] {
            return formatText("m_bConnected=%v m_bRushoutputing=%v m_sBeginRushOutput=%v", m_bConnected, m_bRushoutputing,
                              m_sBeginRushOutput);
        },
        [this] { return formatText("m_bConnected=%v m_bRushoutputing=%v", m_bConnected, m_bRushoutputing); });
    if (auto st = sessionCommand(*m_controlSession, ctx, "{fn vellamar_rpo(E)}" + m_sBeginRushOutput); !st) return fail(st.error());
    std::string text = "{fn vellamar_rpo(E)}{fn vellamar_lobselect(S)}" + m_sSelectStmt;
    // The host sees each statement's fake result set before its rows, as from an ordinary query.
    if (m_appRows->m_bFakeResultSets) text = "{fn vellamar_fake_result_sets}" + text;
    NewRowsResult made = runQuery(*m_controlSession, ctx, text, bindValues);
    if (made.err) {
        if (made.rows) {
            made.rows->AvoidFreeingSpool();
            (void)made.rows->close();
        }
        return statusOf(made.err);
    }
    m_controlRows = made.rows;
    // Set only once the select has been accepted; endRushOutput sends its command only while this
    // is true.
    m_bRushoutputing = true;
    return {};
}

Status rushOutputManager::endRushOutput(const Context& ctx) {
    if (!m_bConnected || !m_bRushoutputing) return {};
    auto leave = traceEnterLeave(m_appCon->hasTraceLog(), "RushOutputManager.endRushOutput", [this] {
        return formatText("m_bConnected=%v m_bRushoutputing=%v len(m_asWarnings)=%v", m_bConnected, m_bRushoutputing, m_asWarnings.size());
    });
    Status st = sessionCommand(*m_controlSession, ctx, "{fn vellamar_rpo(E)}END RUSHOUTPUT");
    // Cleared whatever the command came to, so that closeRushOutput, which calls this method too,
    // does not send END RUSHOUTPUT a second time.
    m_bRushoutputing = false;
    return st;
}

// Winds the job down in a fixed order: outstanding block answers, END RUSHOUTPUT, block rows,
// export sessions and last the control session. A failing step does not stop the later ones; the
// errors of the END and of the logoffs are joined in the order they occur.
Status rushOutputManager::closeRushOutput(const Context& ctx) {
    if (!m_bConnected) return {};
    auto leave = traceEnterLeave(m_appCon->hasTraceLog(), "RushOutputManager.closeRushOutput",
                                 [this] { return formatText("m_bConnected=%v %v", m_bConnected, sessionFieldsText()); });
    // A block requested ahead is answered all the same: its answer is read and dropped, so that
    // the session's Logoff reads its own reply.
    for (size_t i = 0; i < m_rushoutputCon.size() && i < m_rushoutputPending.size(); ++i) {
        // A session is skipped when nothing was requested ahead on it or its slot is empty. The
        // flag is cleared before the wait, so the same answer is not awaited twice.
        if (!m_rushoutputPending[i] || !m_rushoutputCon[i]) continue;
        m_rushoutputPending[i] = false;
        NewRowsResult got = awaitReceive(i, ctx);
        if (got.rows) {
            got.rows->AvoidFreeingSpool();
            (void)got.rows->close();
        }
    }
    dropReceives();
    std::optional<Error> err;
    // This must run while m_bConnected is still true and the control session still open, as
    // endRushOutput returns at once otherwise.
    if (Status ended = endRushOutput(ctx); !ended) err = ended.error();
    // Block rows are views of their sessions' messages; they go before the sessions.
    std::fill(m_rushoutputRows.begin(), m_rushoutputRows.end(), nullptr);
    // Slots that were never filled close as success. The connection objects move to
    // m_closedSessions instead of being destroyed here.
    for (auto& con : m_rushoutputCon) err = concatErrors(err, "Followed by ", closeSession(con, &m_closedSessions));
    err = concatErrors(err, "Followed by ", closeSession(m_controlSession, &m_closedSessions));
    m_bConnected = false;
    m_rushoutputCon.clear();
    return statusOf(err);
}

}  // namespace vellamar::driver
