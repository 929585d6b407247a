/*
 * Fills the request layer's hook table with this library's functions and renders a connection's
 * registry of jobs as text.
 */
#include "driver/bulk/bulk_job.hpp"
#include "driver/bulk/rushoutput_job.hpp"
#include "driver/requests/bulk_jobs.hpp"

namespace vellamar::driver {

namespace {

const BulkJobHooks kBulkJobs{&handOffRushFill, &handOffRushOutput, &exportColumnDescriptions, &endBulkLoadJobs};

}  // namespace

void registerBulkJobs() { registerBulkJobHooks(kBulkJobs); }

// An empty registry gives "map[]"; a key held with a null job still gets its entry, with "<nil>"
// after the colon.
std::string registryText(const std::map<std::string, std::shared_ptr<bulkJob>>& registry) {
    std::string s = "map[";
    bool first = true;
    for (const auto& [key, job] : registry) {
        if (!first) s += ' ';
        first = false;
        s += key + ":" + (job ? job->String() : std::string("<nil>"));
    }
    return s + "]";
}

std::string registryEntryText(const std::map<std::string, std::shared_ptr<bulkJob>>& registry, const std::string& key) {
    auto it = registry.find(key);
    // A missing key and a key with a null job read the same.
    return it != registry.end() && it->second ? it->second->String() : std::string("<nil>");
}

}  // namespace vellamar::driver
