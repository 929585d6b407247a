// Connection handles: create, ping, cancel and close.
//
// Behind each handle lies a private pool of the SQL-access layer with exactly one leased
// connection, and a request context that cancel replaces. The tables and their locking rules are
// in handles.hpp.
#include <atomic>

#include "capi/bindside_log.hpp"
#include "capi/connections.hpp"
#include "capi/guard.hpp"
#include "capi/handles.hpp"
#include "capi/json_objects.hpp"
#include "capi/operations.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::capi {

namespace {

constexpr std::string_view kDriverName = "vellamar";

ContextPair freshContext() {
    static std::atomic<uint64_t> counter{0};
    auto [ctx, cancel] = Context::withCancel(Context::background());
    return {std::move(ctx), std::move(cancel), counter.fetch_add(1) + 1};
}

std::string handleArgs(uint64_t connHandle) { return formatText("uConnHandle=%v", connHandle); }

}  // namespace

std::string contextText(uint64_t number) { return formatText("context.Background.WithCancel#%v", number); }
std::string cancelText(uint64_t number) { return formatText("cancel#%v", number); }

Error unknownConnHandle(uint64_t connHandle) {
    return Error::fromText(formatText("%v is not a valid connection pool handle", connHandle));
}

void createConnection(uint64_t logLevel, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                      uint64_t* puConnHandle) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        std::string version(inText(pcVersionNumber));
        std::string params(inText(pcConnectParams));
        // Replaced before anything can fail: the caller's version names every error text from here
        // on, including this call's own.
        driver::setVersionNumber(version);
        auto trace = traceExport(logLevel, "libCreateConnection",
                         log.trace() ? formatText("G_sVersionNumber=%v sConnectParams=%v", version,
                                                maskSecretParams(params))
                                     : std::string());
        auto merged = addDefaultValuesToJSON(params, {{"vellamar_values", "true"}});
        if (!merged) {
            setError(ppcError, merged.error());
            return;
        }
        if (log.debug()) logMsg("DEBUG", formatText("libCreateConnection sConnectParams=%v", maskSecretParams(*merged)));

        auto pool = sqlaccess::openDB(kDriverName, *merged);
        if (!pool) {
            if (log.debug()) logMsg("DEBUG", formatText("libCreateConnection sql.Open returned error %v", pool.error()));
            setError(ppcError, pool.error());
            return;
        }
        if (log.debug()) logMsg("DEBUG", formatText("libCreateConnection pool=%v", pointerText(&*pool)));

        // The driver's open (parameters, the whole logon) runs here, never cancelled: a cancel
        // interrupts requests, not the creation of the handle.
        auto con = pool->conn(Context::background());
        if (!con) {
            if (log.debug()) logMsg("DEBUG", formatText("libCreateConnection pool.Conn returned error %v", con.error()));
            // The lease's error is the one to report; the pool holds nothing worth a second error.
            (void)pool->close();
            setError(ppcError, con.error());
            return;
        }

        ContextPair ctx = freshContext();
        auto record = std::make_shared<LeasedConnection>(std::move(*pool), std::move(*con), std::move(ctx.ctx),
                                                         std::move(ctx.cancel), ctx.number);
        const uint64_t handle = nextConnHandle();
        setOut(puConnHandle, handle);
        if (log.debug())
            logMsg("DEBUG", formatText("libCreateConnection uConnHandle=%v con=%v context=%v cancel=%v", handle,
                                     pointerText(&record->m_con), contextText(ctx.number), cancelText(ctx.number)));
        insertConnection(handle, std::move(record));
        clearError(ppcError);
    });
}

void closeConnection(uint64_t logLevel, uint64_t connHandle, char** ppcError) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        auto trace = traceExport(logLevel, "libCloseConnection", log.trace() ? handleArgs(connHandle) : std::string(),
                                 log.trace() ? handleArgs(connHandle) : std::string());

        auto unknown = [&] {
            if (log.debug())
                logMsg("DEBUG", formatText("libCloseConnection %v is not a valid connection pool handle", connHandle));
            if (ppcError) setError(ppcError, unknownConnHandle(connHandle));
        };
        auto found = findConnection(connHandle);
        if (!found) return unknown();
        if (log.debug())
            logMsg("DEBUG", formatText("libCloseConnection delete from map uConnHandle=%v pool=%v con=%v", connHandle,
                                     pointerText(&found->m_pool), pointerText(&found->m_con)));
        // Two closes may both have found the handle; only the one whose removal takes the entry
        // closes the record, so the pool is never closed twice and the loser hears "unknown".
        auto record = removeConnection(connHandle);
        if (!record) return unknown();

        auto orphans = removeRowsOfConnection(connHandle);
        if (log.debug()) logMsg("DEBUG", formatText("libCloseConnection orphaned rows to close %v", orphans.size()));

        std::optional<Error> rowsErr;
        for (auto& o : orphans) {
            auto& row = *o.row;
            if (log.debug())
                logMsg("DEBUG",
                       formatText("libCloseConnection calling vellamarRows.AvoidFreeingSpool uRowsHandle=%v vellamarRows=%v",
                                o.m_uRowsHandle, row.m_vellamarRows ? row.m_vellamarRows->String() : "<nil>"));
            // The Logoff that follows ends the server's work for these results; a Cancel for each
            // would only cost round trips.
            if (row.m_vellamarRows) row.m_vellamarRows->AvoidFreeingSpool();
            if (log.debug())
                logMsg("DEBUG", formatText("libCloseConnection calling rows.Close uRowsHandle=%v rows=%v", o.m_uRowsHandle,
                                         pointerText(&row.m_rows)));
            if (auto st = row.m_rows.close(); !st) {
                if (log.debug()) logMsg("DEBUG", formatText("libCloseConnection rows.Close returned error %v", st.error()));
                rowsErr = st.error();
            }
        }

        if (log.debug())
            logMsg("DEBUG", formatText("libCloseConnection calling con.Close uConnHandle=%v con=%v", connHandle,
                                     pointerText(&record->m_con)));
        std::optional<Error> conErr;
        if (auto st = record->m_con.close(); !st) {
            if (log.debug()) logMsg("DEBUG", formatText("libCloseConnection con.Close returned error %v", st.error()));
            conErr = st.error();
        }

        if (log.debug())
            logMsg("DEBUG", formatText("libCloseConnection calling pool.Close uConnHandle=%v pool=%v", connHandle,
                                     pointerText(&record->m_pool)));
        std::optional<Error> poolErr;
        if (auto st = record->m_pool.close(); !st) {
            if (log.debug()) logMsg("DEBUG", formatText("libCloseConnection pool.Close returned error %v", st.error()));
            poolErr = st.error();
        }

        const std::optional<Error>& reported = poolErr ? poolErr : conErr ? conErr : rowsErr;
        if (!ppcError) return;
        if (reported) {
            setError(ppcError, *reported);
        } else {
            clearError(ppcError);
        }
    });
}

void pingConnection(uint64_t logLevel, uint64_t connHandle, int32_t* pnStatus) noexcept {
    guarded(
        nullptr,
        [&] {
            const LogBits log{logLevel};
            auto trace = traceExport(logLevel, "libPingConnection", log.trace() ? handleArgs(connHandle) : std::string(),
                                     log.trace() ? handleArgs(connHandle) : std::string());
            auto record = findConnection(connHandle);
            if (!record) {
                if (log.debug())
                    logMsg("DEBUG", formatText("libPingConnection %v is not a valid connection pool handle", connHandle));
                setOut(pnStatus, 0);
                return;
            }
            // A cancel interrupts requests, not pings: the ping runs without a context of its own.
            auto st = record->m_con.ping(Context::background());
            if (!st) {
                if (log.debug())
                    logMsg("DEBUG", formatText("libPingConnection uConnHandle=%v con.PingContext returned error %v",
                                             connHandle, st.error()));
                setOut(pnStatus, 0);
                return;
            }
            setOut(pnStatus, 1);
        },
        [&] { setOut(pnStatus, 0); });
}

void cancelRequest(uint64_t logLevel, uint64_t connHandle, char** ppcError) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        auto trace = traceExport(logLevel, "libCancelRequest", log.trace() ? handleArgs(connHandle) : std::string(),
                                 log.trace() ? handleArgs(connHandle) : std::string());

        // Made before the lock, so that the swap itself is one short step.
        ContextPair fresh = freshContext();
        const uint64_t freshNumber = fresh.number;
        auto freshCancel = fresh.cancel;
        auto old = swapContext(connHandle, std::move(fresh));
        if (!old) {
            freshCancel();
            if (log.debug())
                logMsg("DEBUG", formatText("libCancelRequest %v is not a valid connection pool handle", connHandle));
            setError(ppcError, unknownConnHandle(connHandle));
            return;
        }
        if (log.debug()) {
            logMsg("DEBUG", formatText("libCancelRequest uConnHandle=%v new context=%v cancel=%v", connHandle,
                                     contextText(freshNumber), cancelText(freshNumber)));
            logMsg("DEBUG", formatText("libCancelRequest uConnHandle=%v calling context=%v cancel=%v", connHandle,
                                     contextText(old->number), cancelText(old->number)));
        }
        // Outside the lock: cancelling wakes the request that runs under the old context and lets
        // the SQL-access layer close the results opened under it.
        if (old->cancel) old->cancel();
        if (log.debug())
            logMsg("DEBUG", formatText("libCancelRequest uConnHandle=%v completed context=%v cancel=%v", connHandle,
                                     contextText(old->number), cancelText(old->number)));
    });
}

}  // namespace vellamar::capi
