#include "driver/bulk/error_table_ddl.hpp"

#include <condition_variable>
#include <mutex>

namespace vellamar::driver {

MaybeError waitOrEnd(const Context& ctx, std::chrono::nanoseconds d) {
    if (auto e = ctx.err()) return e;
    auto until = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d);
    if (auto deadline = ctx.deadline(); deadline && *deadline < until) until = *deadline;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies but the stop token: the wait ends at `until` or on cancellation.
    cv.wait_until(lock, ctx.stopToken(), until, [] { return false; });
    return ctx.err();
}

MaybeError retryExecuteCreateOrDrop(const DdlRetry& ddl, const Context& ctx) {
    MaybeError err;
    for (int attempt = 1; attempt <= kDdlTries; ++attempt) {
        err = ddl.execute();
        if (!err || getErrorCode(*err) != kTableBusyCode) return err;
        if (attempt == kDdlTries) break;
        if (ddl.onRetry) ddl.onRetry(*err);
        MaybeError ended = ddl.wait ? ddl.wait(ctx, kDdlRetryWait) : waitOrEnd(ctx, kDdlRetryWait);
        if (ended) return concatErrors(err, "Followed by ", ended);
    }
    return err;
}

MaybeError executeCreateOrDrop(const DdlRetry& ddl, const Context& ctx) {
    auto err = retryExecuteCreateOrDrop(ddl, ctx);
    if (err && getErrorCode(*err) == kNoSuchTableCode) return std::nullopt;
    return err;
}

}  // namespace vellamar::driver
