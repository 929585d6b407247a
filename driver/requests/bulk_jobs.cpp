/*
 * Holds the process-wide pointer to the bulk library's hooks and closes a connection's bulk jobs.
 * Readers get a table of null hooks until a registration has stored its pointer.
 */
#include "driver/requests/bulk_jobs.hpp"

#include <atomic>
#include <chrono>
#include <functional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {

namespace {

const BulkJobHooks kNoBulkJobs{};
std::atomic<const BulkJobHooks*> registeredBulkJobs{nullptr};

}  // namespace

void registerBulkJobHooks(const BulkJobHooks& hooks) {
    const BulkJobHooks* none = nullptr;
    // The exchange succeeds only while the pointer is null, so the first registration wins. The
    // address is stored, not a copy.
    registeredBulkJobs.compare_exchange_strong(none, &hooks, std::memory_order_acq_rel);
}

const BulkJobHooks& bulkJobHooks() {
    const BulkJobHooks* hooks = registeredBulkJobs.load(std::memory_order_acquire);
    return hooks ? *hooks : kNoBulkJobs;
}

Status closeBulkJobs(vellamarConnection& con) {
    std::optional<Error> joined;
    // The jobs are moved out first, so the loop does not walk the connection's own map while jobs
    // close.
    auto jobs = std::move(con.m_mapRequestToManager);
    con.m_mapRequestToManager.clear();
    for (auto& [key, job] : jobs) {
        if (con.hasDebugLog()) debugLog(formatText("found in con.m_mapRequestToManager key=%v", key));
        if (!job) continue;
        // A close always returns: the job's last steps are bounded as every reply that must come.
        auto [ctx, cancel] = Context::withTimeout(Context::background(), con.replyWaitBound());
        // A failed close is joined to the earlier errors and the loop goes on to the next job.
        joined = concatErrors(joined, "Followed by ", job->closeForConnectionClose(ctx));
        cancel();
        if (con.hasDebugLog()) debugLog(formatText("delete from con.m_mapRequestToManager key=%v", key));
    }
    return statusOf(joined);
}

}  // namespace vellamar::driver
