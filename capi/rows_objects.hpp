// The driver's rows object of a request, as this layer reads it beside the generic result.
//
// The SQL-access layer hands out only a generic result; the closed flag, the activity count and
// type, the POSIXlt setting and the request to leave the server's spool alone live on the
// driver's own rows object. The driver registers that object under the rows handle that the
// request text carries, and this layer finds it through the finder installed here. Until a finder
// is installed no rows object is found, and every request fails with the missing-rows error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sqlaccess/driver.hpp"

namespace vellamar::capi {

struct ActivityInfo {
    uint64_t count = 0;
    uint16_t type = 0;
    std::string name;  // "unknown" for a type without a name
};

// Read outside the SQL-access layer's per-connection lock: implementations keep these fields safe
// to read while another thread steps the result.
class RowsObject {
public:
    virtual ~RowsObject() = default;
    virtual bool IsClosed() = 0;
    virtual ActivityInfo ActivityCount() = 0;
    virtual bool ResultPOSIXlt() = 0;
    // A later close sends nothing to the server: the Logoff that follows ends its work.
    virtual void AvoidFreeingSpool() = 0;
    // The object as DEBUG lines show it.
    virtual std::string text() = 0;
};

// The driver's rows object registered under `uRowsHandle`, or none. `uLog` is this layer's log
// bits, for the finder's own trace lines. Never fails.
using RowsObjectFinder = std::function<std::shared_ptr<RowsObject>(uint64_t logLevel, uint64_t rowsHandle)>;

// Installs the finder (start-up, or a test); replaces any earlier one.
void setRowsObjectFinder(RowsObjectFinder finder);
std::shared_ptr<RowsObject> VellamarRowsFromHandle(uint64_t logLevel, uint64_t rowsHandle);

// Installs `finder` unless one is installed already (a test's own finder stays). `driverFinder`:
// it is the one that reads the driver's rows-handle registry.
void setDefaultRowsObjectFinder(RowsObjectFinder finder, bool driverFinder = false);
// Installs the finder that reads the driver's rows-handle registry, unless one is installed.
void installDriverRowsFinder();
// Whether the finder installed now is that one.
bool driverRowsFinderInstalled();

// The rows object of a request just run under `rowsHandle`: what the finder finds. Rows that the
// driver reported as registered under that handle are what the driver's own finder would find,
// and are taken as they are when it is the one installed and no TRACE lines of the lookup are to
// be written; every other case asks the finder.
std::shared_ptr<RowsObject> rowsObjectOfRequest(uint64_t logLevel, uint64_t rowsHandle,
                                                sqlaccess::RegisteredRows registered);

}  // namespace vellamar::capi
