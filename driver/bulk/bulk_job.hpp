// The bulk library's side of the request layer's hooks (driver/requests/bulk_jobs.hpp): the hand-off
// of a load, the end of a connection's loads, and the registration of the hooks.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/requests/bulk_jobs.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// A request that asks for a bulk load (TRY or REQUIRE).
BulkHandOff handOffRushFill(const std::shared_ptr<VellamarRows>& request, const Context& ctx,
                            std::span<const sqlaccess::Value> bindValues);

// Run by every ordinary request before it executes: a committing request ends the connection's
// loads, an ABORT or ROLLBACK rolls them back. The jobs' errors, joined, lead the request's own.
Status endBulkLoadJobs(VellamarRows& rows, const Context& ctx);

// A connection's registry of bulk jobs as the hand-offs' DEBUG lines show it: "map[", each entry as
// its key, ":" and the job's text form, in key order and blank-separated, then "]".
std::string registryText(const std::map<std::string, std::shared_ptr<bulkJob>>& registry);
// One entry of the registry in that form; "<nil>" when there is none.
std::string registryEntryText(const std::map<std::string, std::shared_ptr<bulkJob>>& registry, const std::string& key);

// Hands the request layer this library's jobs; a second call changes nothing. Called once at
// start-up, before the first connection.
void registerBulkJobs();

}  // namespace vellamar::driver
