// A RushFill job's sessions: how many it gets, their logons side by side, and the load's steps
// on the control session (begin, end, rollback and abort).
#include "driver/bulk/rushfill_job.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/rushfill_checks.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/bulk/utility_sessions.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/escape_text.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {

namespace {

// Sessions that log on side by side, yet reach the server one after another in the order they
// are numbered: each connects once the one before it has connected or failed to. A logon costs
// its key exchange on both sides, which is what runs side by side.
class OrderedLogons {
public:
    OrderedLogons() = default;
    OrderedLogons(const OrderedLogons&) = delete;
    OrderedLogons& operator=(const OrderedLogons&) = delete;
    // Leaving early still waits for every opening.
    ~OrderedLogons() {
        for (auto& t : m_threads) t.join();
    }

    // Opens the next session in order into `slot`, its outcome into `result`; both stay untouched
    // by the caller until join() returns. On the caller's thread when `here` (the caller has
    // nothing else to do meanwhile: a thread of its own would only cost a thread start) or when
    // no thread can be started.
    void open(const vellamarConnection& app, SessionOverrides overrides, std::unique_ptr<vellamarConnection>& slot,
              const Context& ctx, Status& result, bool here = false) {
        const size_t turn = m_turns++;
        auto run = [this, turn, &app, overrides = std::move(overrides), &slot, ctx, &result] {
            {
                std::unique_lock lock(m_mu);
                m_connected.wait(lock, [&] { return m_attemptsOver >= turn; });
            }
            LogonHooks hooks;
            hooks.attemptsEnded = [this, turn] { passTurn(turn); };
            result = openSession(app, overrides, slot, ctx, hooks);
            passTurn(turn);
        };
        if (here) return run();
        try {
            m_threads.emplace_back(run);
        } catch (const std::system_error&) {
            run();
        }
    }

    // Waits for every opening.
    void join() {
        for (auto& t : m_threads) t.join();
        m_threads.clear();
    }

private:
    void passTurn(size_t turn) {
        {
            std::lock_guard lock(m_mu);
            m_attemptsOver = std::max(m_attemptsOver, turn + 1);
        }
        m_connected.notify_all();
    }

    std::mutex m_mu;
    std::condition_variable m_connected;
    size_t m_attemptsOver = 0;  // the sessions, counted in order, whose connection attempts are over
    size_t m_turns = 0;
    std::vector<std::thread> m_threads;
};

SessionOverrides rushFillSession(UtilitySessionRole role, uint32_t lsn) {
    auto overrides = rushFillSessionOverrides(role, lsn);
    return SessionOverrides(overrides.begin(), overrides.end());
}

}  // namespace

// ---- sessions -------------------------------------------------------------------------------

Result<uint32_t> rushFillManager::getSessionsCount(uint32_t requested, const Context& ctx) {
    uint32_t permitted = 0;
    std::string lastWarning;
    auto leave = traceEnterLeave(
        m_appCon.hasTraceLog(), "RushFillManager.getSessionsCount",
        [this, requested] {
            return formatText("m_sTableName=%v ampCnt=%v requestedSessions=%v", m_names.table, control().m_config.M_uAMPCount, requested);
        },
        [this, &permitted, &lastWarning] {
            return formatText("m_sTableName=%v permittedSessions=%v sWarning=%v", m_names.table, permitted, lastWarning);
        });
    SessionCountRequest req;
    req.requested = requested;
    req.ampCount = control().m_config.M_uAMPCount;
    req.beginStatement = m_names.beginLoading;
    req.workloadEndText = checkWorkloadEndText(m_options.m_bIsGoverned);
    // The opening closes the sessions when the count fails.
    auto failCount = [](const Error& e) -> Result<uint32_t> { return fail(e); };
    if (workloadCheckApplies(m_appCon.m_config.M_uCheckWorkloadSupport, m_appCon.m_config.M_uVXWMFailFastSupport,
                             m_options.m_bIsGoverned)) {
        if (auto st = execute(control(), "{fn vellamar_rpo(E)}SET QUERY_BAND='UtilityName=JDBCL;' FOR SESSION", ctx); !st)
            return failCount(st.error());
        // The job's sessions carry the application session's query band and character handling.
        SessionHelpQuery help(m_appCon, HelpRoad::ConnectionRoles);
        HelpSessionRow row = executeHelpSession(help, ctx);
        if (row.err && !isEndOfData(row.err)) return failCount(*row.err);
        if (!row.err) {
            const std::string band = getQueryBandFromHelpSessionResult(row.values)[1];
            if (!band.empty())
                if (auto st = execute(control(), updateQueryBandText(band), ctx); !st) return failCount(st.error());
            if (getUnicodePassThroughFromHelpSessionResult(row.values))
                if (auto st = execute(control(), "{fn vellamar_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON", ctx); !st)
                    return failCount(st.error());
        }
        if (auto st = execute(control(), "{fn vellamar_rpo(E)}CHECK WORKLOAD FOR " + m_names.beginLoading, ctx); !st)
            return failCount(st.error());
        auto answer = queryRows(control(), req.workloadEndText, ctx);
        if (!answer) return failCount(answer.error());
        if (answer->columns.size() >= 2 && !answer->columns[1].empty()) {
            if (answer->rows.empty())
                return failCount(makeDriverError(&control(), std::nullopt,
                                                 "RushFill received no row from " + req.workloadEndText));
            const auto& row = answer->rows.front();
            auto verdict = std::get_if<std::string>(&row[0]);
            if (!verdict)
                return failCount(makeDriverError(&control(), std::nullopt,
                                                 "RushFill received a verdict that is not text from " + req.workloadEndText));
            WorkloadAnswer w;
            w.verdict = *verdict;
            if (escape::trimSpace(*verdict) == "Y" || escape::trimSpace(*verdict) == "y") {
                auto m = asInt(row[1]);
                if (!m || *m < INT32_MIN || *m > INT32_MAX)
                    return failCount(makeDriverError(&control(), std::nullopt,
                                                     "RushFill received a session count that is not an integer from " +
                                                         req.workloadEndText));
                w.maximum = static_cast<int32_t>(*m);
            }
            req.workload = w;
        }
    }
    auto count = driver::utilitySessionCount(req, kRushFillTexts);
    if (!count) return failCount(makeDriverError(&control(), std::nullopt, count.error().text()));
    if (m_appCon.hasTraceLog() && !count->traceLine.empty()) traceLog(count->traceLine);
    if (count->warning) {
        m_asWarnings.push_back(makeDriverWarning(&control(), count->warning->code, count->warning->message));
        lastWarning = m_asWarnings.back();
    }
    permitted = count->sessions;
    return count->sessions;
}

Status rushFillManager::connectRushFill(const Context& ctx, const std::function<void(size_t)>& whileLoggingOn) {
    if (m_bConnected) return {};
    auto leave = traceEnterLeave(m_appCon.hasTraceLog(), "RushFillManager.connectRushFill", [this] {
        return formatText("m_sTableName=%v m_bConnected=%v %v", m_names.table, m_bConnected, sessionFieldsText());
    });
    m_bConnected = true;
    Status st = openSession(m_appCon, rushFillSession(UtilitySessionRole::Control, 0), m_controlSession, ctx);
    if (!st) return statusOf(followedBy(st, closeRushFill()));
    // Every other session joins the control session by its logon sequence number alone, so they
    // all log on side by side: the SQL session while the control session counts the RushFill
    // sessions, the RushFill sessions once they are counted.
    const uint32_t lsn = controlLogonSequenceNumber();
    Status sqlOpened;
    std::vector<Status> opened;
    std::optional<Error> failed;
    {
        OrderedLogons logons;
        logons.open(m_appCon, rushFillSession(UtilitySessionRole::Sql, lsn), m_vellCon, ctx, sqlOpened);
        auto n = getSessionsCount(m_options.m_uSessions, ctx);
        if (!n) {
            failed = n.error();
        } else if (auto e = ctx.err()) {
            failed = *e;
        } else {
            m_rushfillCon.resize(*n);
            opened.resize(*n);
            const SessionOverrides params = rushFillSession(UtilitySessionRole::RushFill, lsn);
            // Unless the caller has rows to pack meanwhile, it opens the last session itself.
            for (size_t s = 0; s < m_rushfillCon.size(); ++s)
                logons.open(m_appCon, params, m_rushfillCon[s], ctx, opened[s], !whileLoggingOn && s + 1 == m_rushfillCon.size());
            if (whileLoggingOn) whileLoggingOn(m_rushfillCon.size());
        }
        logons.join();
    }
    // The failure reported is the first in the order the sessions are opened in.
    if (!sqlOpened) failed = sqlOpened.error();
    for (const Status& o : opened)
        if (!failed && !o) failed = o.error();
    if (failed) return statusOf(followedBy(failed, closeRushFill()));
    return {};
}

std::optional<size_t> rushFillManager::foreseenSessionCount() const {
    if (workloadCheckApplies(m_appCon.m_config.M_uCheckWorkloadSupport, m_appCon.m_config.M_uVXWMFailFastSupport,
                             m_options.m_bIsGoverned))
        return std::nullopt;
    SessionCountRequest req;
    req.requested = m_options.m_uSessions;
    req.ampCount = m_appCon.m_config.M_uAMPCount;
    auto count = driver::utilitySessionCount(req, kRushFillTexts);
    if (!count || count->sessions == 0) return std::nullopt;
    return count->sessions;
}

Status rushFillManager::connectWhilePacking(const Context& ctx, const std::function<void(size_t)>& pack) {
    // A traced load keeps its log in the order of its steps; a job whose sessions are open already
    // has no logon to wait for.
    const std::optional<size_t> foreseen = m_bConnected || tracesLoad() ? std::nullopt : foreseenSessionCount();
    if (!foreseen) return connectRushFill(ctx, pack);
    // The rows are packed while the control session logs on and counts the sessions, the longest
    // wait of a load that nothing else fills. The logons go to a thread of their own, so that the
    // first session's rows are packed on the thread that later writes them out.
    Status connected;
    std::thread connecting;
    try {
        connecting = std::thread([&] { connected = connectRushFill(ctx); });
    } catch (const std::system_error&) {
        // No thread could be started: the rows are packed while the sessions log on after all.
        return connectRushFill(ctx, pack);
    }
    pack(*foreseen);
    connecting.join();
    return connected;
}

Status rushFillManager::closeRushFill() {
    if (!m_bConnected) return {};
    auto leave = traceEnterLeave(m_appCon.hasTraceLog(), "RushFillManager.closeRushFill", [this] {
        return formatText("m_sTableName=%v m_bConnected=%v %v", m_names.table, m_bConnected, sessionFieldsText());
    });
    std::optional<Error> err = ErrorCause(closeSession(m_vellCon)).error();
    for (auto& s : m_rushfillCon) err = followedBy(err, closeSession(s));
    err = followedBy(err, closeSession(m_controlSession));
    m_rushfillCon.clear();
    m_bConnected = false;
    return statusOf(err);
}

// ---- begin, end, rollback, abort ------------------------------------------------------------

Status rushFillManager::beginRushFill(const Context& ctx) {
    if (!m_bConnected || m_bRushfilling) return {};
    auto leave = traceEnterLeave(
        tracesLoad(), "RushFillManager.beginRushFill",
        [this] {
            return formatText("m_bConnected=%v m_bRushfilling=%v m_sBeginLoading=%v", m_bConnected, m_bRushfilling, m_names.beginLoading);
        },
        [this] {
            return formatText("m_sTableName=%v m_bConnected=%v m_bRushfilling=%v m_bCheckRushfillErrorTable2=%v", m_names.table,
                              m_bConnected, m_bRushfilling, m_bCheckRushfillErrorTable2);
        });
    Status st = abortRushFill(ctx);
    if (st && !m_bConnected) return {};
    if (st) st = execute(control(), "{fn vellamar_rpo(E)}SET SESSION DateForm = IntegerDate", ctx);
    if (st) {
        st = execute(control(), m_names.beginLoading, ctx);
        if (st) m_bRushfilling = true;
    }
    if (st) st = execute(control(), "{fn vellamar_nativesql}{fn vellamar_autocommit_off}", ctx);
    if (st) st = execute(control(), "{fn vellamar_rpo(E)}" + m_sUsingInsertValues, ctx);
    if (st) {
        m_bCheckRushfillErrorTable2 = true;
        return {};
    }
    std::function<void()> cancel;
    Status aborted = abortRushFill(closingContext(ctx, cancel));
    CancelOnExit release{cancel};
    Status closed = closeRushFill();
    resetLoad();
    return statusOf(followedBy(followedBy(st, aborted), closed));
}

Status rushFillManager::endRushFill(const Context& ctx) {
    if (!m_bConnected || !m_bRushfilling) return {};
    std::string warning;
    auto leave = traceEnterLeave(
        tracesLoad(), traceName("endRushFill"),
        [this] {
            return formatText("m_sTableName=%v m_bConnected=%v m_bRushfilling=%v m_uNumTotalRowsSent=%v getErrorCount=%v "
                              "len(m_asWarnings)=%v",
                              m_names.table, m_bConnected, m_bRushfilling, m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size());
        },
        [this, &warning] {
            return formatText("m_sTableName=%v m_bConnected=%v m_bRushfilling=%v getErrorCount=%v len(m_asWarnings)=%v sWarning=%v",
                              m_names.table, m_bConnected, m_bRushfilling, getErrorCount(), m_asWarnings.size(), warning);
        });
    vellamarConnection& ctl = control();
    uint64_t count = 0;
    Status st = execute(ctl, "{fn vellamar_rpo(E)}CHECKPOINT LOADING END", ctx);
    if (st) st = execute(ctl, "{fn vellamar_commit}", ctx);
    if (st) st = execute(ctl, "{fn vellamar_rpo(E)}END LOADING", ctx, &count);
    // The table was empty when the load began: it cannot hold more rows than the load sent.
    if (st && count > m_uNumTotalRowsSent)
        st = fail(makeDriverError(&ctl, std::nullopt,
                                  formatText("Protocol error: END LOADING counts %v rows in database table %v, but the load "
                                             "sent %v",
                                             count, m_names.table, m_uNumTotalRowsSent)));
    if (st && count != m_uNumTotalRowsSent) {
        warning = makeDriverWarning(&ctl, 518,
                                    formatText("Found %v duplicate or faulty row(s) while ending RushFill of database table %v: "
                                             "expected a row count of %v, got a row count of %v",
                                             int64_t(m_uNumTotalRowsSent) - int64_t(count), m_names.table, m_uNumTotalRowsSent,
                                             count));
        m_asWarnings.push_back(warning);
    }
    if (st) st = execute(ctl, "{fn vellamar_commit}", ctx);
    if (!st) {
        // Nothing is committed yet: the load is taken back.
        std::function<void()> cancel;
        Status aborted = abortRushFill(closingContext(ctx, cancel));
        CancelOnExit release{cancel};
        resetLoad();
        return statusOf(followedBy(st, aborted));
    }
    // From here the rows are the table's: no later failure may roll the load back or empty it.
    m_bRushfilling = false;
    st = execute(ctl, "{fn vellamar_nativesql}{fn vellamar_autocommit_on}", ctx);
    if (st && m_options.m_bManageErrorTables) {
        Status selected = selectRushFillErrorTable2(ctx);
        if (Status dropped = dropRushFillErrorTables(ctx); !dropped) {
            resetLoad();
            return statusOf(followedBy(selected, dropped));
        }
        st = selected;
    }
    std::optional<Error> err = followedBy(st, closeRushFill());
    resetLoad();
    return statusOf(err);
}

Status rushFillManager::rollbackRushFill(const Context& ctx) {
    if (!m_bConnected || !m_bRushfilling) return {};
    auto leave = traceEnterLeave(
        tracesLoad(), "RushFillManager.rollbackRushFill",
        [this] {
            return formatText("m_sTableName=%v m_bConnected=%v m_bRushfilling=%v m_uNumTotalRowsSent=%v m_bCheckRushfillErrorTable2=%v "
                              "getErrorCount=%v len(m_asWarnings)=%v",
                              m_names.table, m_bConnected, m_bRushfilling, m_uNumTotalRowsSent, m_bCheckRushfillErrorTable2,
                              getErrorCount(), m_asWarnings.size());
        },
        [this] {
            return formatText("m_sTableName=%v m_bConnected=%v m_bRushfilling=%v getErrorCount=%v len(m_asWarnings)=%v", m_names.table,
                              m_bConnected, m_bRushfilling, getErrorCount(), m_asWarnings.size());
        });
    Status st = abortRushFill(ctx);
    if (st) st = closeRushFill();
    resetLoad();
    return st;
}

Status rushFillManager::abortRushFill(const Context& ctx) {
    if (!m_bConnected) return {};
    bool locked = false;
    auto leave = traceEnterLeave(
        tracesLoad(), "RushFillManager.abortRushFill",
        [this] {
            return formatText("m_sTableName=%v m_bConnected=%v m_bRushfilling=%v m_bCheckRushfillErrorTable2=%v", m_names.table,
                              m_bConnected, m_bRushfilling, m_bCheckRushfillErrorTable2);
        },
        [this, &locked] { return formatText("m_sTableName=%v rushfillTableLocked=%v", m_names.table, locked); });
    const bool ours = m_bRushfilling;
    if (ours) {
        // The load's sessions may be in any state; the abort runs on fresh ones.
        if (auto st = closeRushFill(); !st) return st;
        if (auto st = connectRushFill(ctx); !st) return st;
    } else {
        auto probe = queryRows(control(), "SELECT 1 FROM " + m_names.table + " WHERE 1=2", ctx);
        if (!probe) {
            if (getErrorCode(probe.error()) != 2652) return fail(probe.error());
            locked = true;
        }
    }
    Status held;
    if (ours || locked) {
        // A table found loading is taken over only when no live session holds its load: one that
        // does refuses this BEGIN LOADING (2652), and the abort ends there, its load, rows and
        // error tables untouched. A load whose client is gone never ended, so its rows were never
        // the table's: it is ended and emptied before a new load begins.
        vellamarConnection& ctl = control();
        for (const std::string& text : {std::string("{fn vellamar_nativesql}{fn vellamar_autocommit_on}"), m_names.beginLoading,
                                        std::string("{fn vellamar_nativesql}{fn vellamar_autocommit_off}"),
                                        std::string("{fn vellamar_rpo(E)}END LOADING"), std::string("{fn vellamar_commit}"),
                                        std::string("{fn vellamar_nativesql}{fn vellamar_autocommit_on}")}) {
            if (auto st = execute(ctl, text, ctx); !st) return st;
        }
        // The rows of another load's error table are not this load's to report.
        if (m_bCheckRushfillErrorTable2 && !locked) held = selectRushFillErrorTable2(ctx);
        held = statusOf(followedBy(held, execute(ctl, "{fn vellamar_rpo(E)}DELETE " + m_names.table + " ALL", ctx)));
    }
    return statusOf(followedBy(held, dropRushFillErrorTables(ctx)));
}

Context rushFillManager::closingContext(const Context& ctx, std::function<void()>& cancel) const {
    if (!ctx.done()) return ctx;
    return closingStepContext(&m_appCon, cancel);
}

Status rushFillManager::endAfterFailure(const Error& e, const Context& ctx) {
    if (!m_bConnected || !(e.isBadConnection() || ctx.done())) return fail(e);
    std::function<void()> cancel;
    const Context closing = closingContext(ctx, cancel);
    CancelOnExit release{cancel};
    Status aborted;
    if (m_bRushfilling) aborted = abortRushFill(closing);
    resetLoad();
    return statusOf(followedBy(followedBy(e, aborted), closeRushFill()));
}

void rushFillManager::resetLoad() {
    m_bRushfilling = false;
    m_uNumTotalRowsSent = 0;
    m_nCurrentRowNumber = 0;
    m_bCheckRushfillErrorTable2 = false;
}

}  // namespace vellamar::driver
