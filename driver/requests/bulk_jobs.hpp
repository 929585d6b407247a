// What the request layer knows of a bulk job (a RushFill load or a RushOutput export), and the
// hooks through which a request hands its work to one.
//
// The jobs live in the bulk library above this layer, which registers the hooks at start-up
// (registerBulkJobHooks), as the C interface registers the driver with the SQL-access layer: a
// request reaches a job only through them and through the interfaces below, so a call from this
// layer into the bulk library fails the link. Until the hooks are registered no request is handed
// to a job.
//
// A connection files its jobs under their trimmed request texts (m_mapRequestToManager).
// Everything runs on the thread of the request that owns the connection, so nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/requests/column_metadata.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

class VellamarRows;
class vellamarConnection;
class fileExporter;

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

// A bulk export as the results that read it see it: the control rows a request returns step
// through the export's blocks by these.
class bulkExport : public bulkJob {
public:
    // The file being written, for the escape functions.
    virtual const std::shared_ptr<fileExporter>& getFileExporter() const = 0;
    virtual int64_t getFileExporterType() const = 0;

    // The column description of the statement being exported goes to the control rows.
    virtual void copyColMDToControlRows() = 0;
    // The next row of the export into `dest`; the end of data at its end.
    virtual Status nextRow(std::span<sqlaccess::Value> dest) = 0;
    // The same row handed to `sink` value by value, as an ordinary fetch hands its rows.
    virtual Status nextRowInto(sqlaccess::RowSink& sink, size_t columnCount) = 0;
    // Up to `maxRows` such rows, `taken` counting each: true when the rows ended first, false when
    // `maxRows` were read; a failure may come after rows were taken.
    virtual Result<bool> readRowsInto(sqlaccess::RowSink& sink, size_t columnCount, uint64_t maxRows, uint64_t& taken) = 0;
    // The control rows step to the next statement's result set.
    virtual Status nextExportResultSet(const Context& ctx) = 0;
    // A result that reads this job closes: the job ends with the last one. `ended` when the job
    // was ended by this call.
    virtual Status releaseResult(bool& ended) = 0;
};

// How a load's hand-off ended: the job served the request (with `err` when it failed), or the
// request runs as an ordinary request after all.
struct BulkHandOff {
    bool served = false;
    std::optional<Error> err;
};

// How an export's hand-off ended: the rows the request returns (the control rows), or none when
// the request runs as an ordinary one; `err` when it failed.
struct RushOutputHandOff {
    std::shared_ptr<VellamarRows> result;
    std::optional<Error> err;
};

struct BulkJobHooks {
    // A request that asks for a bulk load (TRY or REQUIRE).
    BulkHandOff (*handOffRushFill)(const std::shared_ptr<VellamarRows>& rows, const Context& ctx,
                                   std::span<const sqlaccess::Value> bindValues) = nullptr;
    // A request that asks for a bulk export: finds or makes the job and runs it.
    RushOutputHandOff (*handOffRushOutput)(const std::shared_ptr<VellamarRows>& appRows, const Context& ctx,
                                           std::span<const sqlaccess::Value> bindValues) = nullptr;
    // The column description of a block from the values bound to a receive on an export session.
    Result<ResultMetadata> (*exportColumnDescriptions)(const vellamarConnection& con, std::span<const sqlaccess::Value> bindValues,
                                                       bool vellamarValues) = nullptr;
    // Run by every ordinary request before it executes: a committing request ends the connection's
    // loads, an ABORT or ROLLBACK rolls them back. The jobs' errors, joined.
    Status (*endBulkLoadJobs)(VellamarRows& rows, const Context& ctx) = nullptr;
};

// `hooks` must outlive every connection; a second registration changes nothing.
void registerBulkJobHooks(const BulkJobHooks& hooks);
// The registered hooks; each is null until they are registered.
const BulkJobHooks& bulkJobHooks();

// Closing the connection: every job rolls back what it has under way and closes its sessions;
// the map is emptied. The jobs' errors, joined.
Status closeBulkJobs(vellamarConnection& con);

}  // namespace vellamar::driver
