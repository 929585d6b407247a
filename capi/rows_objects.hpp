// The driver's rows of a request, as this layer reads them beside the generic result.
//
// The SQL-access layer steps and closes a result; the closed flag, the activity count and type,
// the POSIXlt setting and the request to leave the server's spool alone are the driver's rows'
// own, read through the last group of `sqlaccess::DriverRows` from any thread. The driver
// registers its rows under the rows handle that the request text carries, and this layer finds
// them through the driver registered under "vellamar". While none is registered no rows are
// found, and every request fails with the missing-rows error.
#pragma once

#include <cstdint>
#include <memory>

#include "sqlaccess/sql.hpp"

namespace vellamar::capi {

// The driver's rows registered under `rowsHandle`, or none. `logLevel` is this layer's log bits,
// for the driver's own trace lines of the lookup. Never fails.
std::shared_ptr<sqlaccess::DriverRows> VellamarRowsFromHandle(uint64_t logLevel, uint64_t rowsHandle);

// The driver's rows of a request just run under `rowsHandle`, whose generic result is `rows`:
// what a lookup by the handle finds. Rows that the driver reported as registered under that
// handle (`registeredHandle`) are what the lookup would find, and are taken as they are unless
// the lookup's TRACE lines are to be written.
std::shared_ptr<sqlaccess::DriverRows> rowsOfRequest(uint64_t logLevel, uint64_t rowsHandle, uint64_t registeredHandle,
                                                     const sqlaccess::Rows& rows);

}  // namespace vellamar::capi
