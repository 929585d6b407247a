/*
 * Runs a DDL through the caller's function, repeating it while the table is busy, and maps one
 * error code to success on top of that loop. The loop itself looks at the context only through the
 * waits, so a DDL under way is not cut short by it.
 */
#include "driver/bulk/error_table_ddl.hpp"

#include <condition_variable>
#include <mutex>

#include "common/log.hpp"

namespace vellamar::driver {

Status waitOrEnd(const Context& ctx, std::chrono::nanoseconds d) {
    if (auto e = ctx.err()) return fail(*e);
    auto until = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d);
    if (auto deadline = ctx.deadline(); deadline && *deadline < until) until = *deadline;
    // Local to this call and shared with no one; they exist only because the wait needs them.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies but the stop token: the wait ends at `until` or on cancellation.
    cv.wait_until(lock, ctx.stopToken(), until, [] { return false; });
    return statusOf(ctx.err());
}

Status retryExecuteCreateOrDrop(const DdlRetry& ddl, const Context& ctx) {
    Status st;
    for (int attempt = 1; attempt <= kDdlTries; ++attempt) {
        st = ddl.execute();
        if (st || getErrorCode(st.error()) != kTableBusyCode) return st;
        if (ddl.onRetry) ddl.onRetry(st.error());
        if (ddl.timing) timingLog("Sleeping for " + formatDuration(kDdlRetryWait));
        Status waited = ddl.wait ? ddl.wait(ctx, kDdlRetryWait) : waitOrEnd(ctx, kDdlRetryWait);
        if (ddl.timing) timingLog("Finished sleeping for " + formatDuration(kDdlRetryWait));
        if (!waited) return statusOf(concatErrors(st, "Followed by ", waited));
    }
    // Reached when every try was busy, after five waits of 5 seconds, 25 in all.
    return st;
}

Status executeCreateOrDrop(const DdlRetry& ddl, const Context& ctx) {
    auto st = retryExecuteCreateOrDrop(ddl, ctx);
    // Also covers a table that was busy at first and gone at a later try.
    if (!st && getErrorCode(st.error()) == kNoSuchTableCode) return {};
    return st;
}

}  // namespace vellamar::driver
