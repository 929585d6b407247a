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
    registeredBulkJobs.compare_exchange_strong(none, &hooks, std::memory_order_acq_rel);
}

const BulkJobHooks& bulkJobHooks() {
    const BulkJobHooks* hooks = registeredBulkJobs.load(std::memory_order_acquire);
    return hooks ? *hooks : kNoBulkJobs;
}

Status closeBulkJobs(vellamarConnection& con) {
    std::optional<Error> joined;
    auto jobs = std::move(con.m_mapRequestToManager);
    con.m_mapRequestToManager.clear();
    for (auto& [key, job] : jobs) {
        if (con.hasDebugLog()) debugLog(formatText("found in con.m_mapRequestToManager key=%v", key));
        if (!job) continue;
        Context ctx = Context::background();
        std::function<void()> cancel;
        if (con.m_params.M_uRequestTimeout != 0) {
            auto [child, c] = Context::withTimeout(ctx, std::chrono::seconds(con.m_params.M_uRequestTimeout));
            ctx = child;
            cancel = c;
        }
        joined = concatErrors(joined, "Followed by ", job->closeForConnectionClose(ctx));
        if (cancel) cancel();
        if (con.hasDebugLog()) debugLog(formatText("delete from con.m_mapRequestToManager key=%v", key));
    }
    return statusOf(joined);
}

}  // namespace vellamar::driver
