// What the request layer and the connection know of a bulk job (a RushFill load or a RushOutput
// export), and the hooks through which a request hands its work to one.
//
// A connection files its jobs under their trimmed request texts (m_mapRequestToManager); each job
// kind derives from bulkJob and adds its own hand-off beside handOffRushFill. Everything runs on
// the thread of the request that owns the connection, so nothing here locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

class VellamarRows;
class vellamarConnection;

class bulkJob {
public:
    enum class Kind { RushFill, RushOutput };
    virtual ~bulkJob() = default;

    virtual Kind kind() const = 0;
    // The job's text form in log lines.
    virtual std::string String() const = 0;
    virtual bool isConnected() const = 0;
    virtual bool hadWarningsAtNew() const = 0;
    virtual void setWarningsAtNew(bool b) = 0;
    virtual std::vector<std::string> getWarnings() const = 0;
    virtual void setWarnings(std::vector<std::string> warnings) = 0;
    // Of the job's control session; 0 while it has none.
    virtual uint32_t controlLogonSequenceNumber() const = 0;
    // The application connection is closing: whatever the job has under way is rolled back
    // within `ctx`, then its sessions are closed.
    virtual Status closeForConnectionClose(const Context& ctx) = 0;
};

// How a hand-off ended: the job served the request (with `err` when it failed), or the request
// runs as an ordinary request after all.
struct BulkHandOff {
    bool served = false;
    std::optional<Error> err;
};

// A request that asks for a bulk load (TRY or REQUIRE).
BulkHandOff handOffRushFill(VellamarRows& rows, const Context& ctx, std::span<const sqlaccess::Value> bindValues);

// Run by every ordinary request before it executes: a committing request ends the connection's
// loads, an ABORT or ROLLBACK rolls them back. The jobs' errors, joined, lead the request's own.
Status endBulkLoadJobs(VellamarRows& rows, const Context& ctx);

// Closing the connection: every job rolls back what it has under way and closes its sessions;
// the map is emptied. The jobs' errors, joined.
Status closeBulkJobs(vellamarConnection& con);

}  // namespace vellamar::driver
