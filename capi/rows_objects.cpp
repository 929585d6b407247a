#include "capi/rows_objects.hpp"

#include "common/log.hpp"
#include "sqlaccess/registry.hpp"

namespace vellamar::capi {

std::shared_ptr<sqlaccess::DriverRows> VellamarRowsFromHandle(uint64_t logLevel, uint64_t rowsHandle) {
    // A registration lasts for the process: the driver found at the first lookup is the one every
    // later lookup would find, and a request need not look it up again. While none is registered,
    // each lookup asks again. Never destroyed: host threads may look rows up while the process
    // exits.
    static const auto* const registered = new std::shared_ptr<sqlaccess::Driver>(sqlaccess::findDriver("vellamar"));
    std::shared_ptr<sqlaccess::Driver> late;
    sqlaccess::Driver* driver = registered->get();
    if (!driver) driver = (late = sqlaccess::findDriver("vellamar")).get();
    if (!driver) return nullptr;
    return driver->rowsByHandle(logLevel, rowsHandle);
}

std::shared_ptr<sqlaccess::DriverRows> rowsOfRequest(uint64_t logLevel, uint64_t rowsHandle, uint64_t registeredHandle,
                                                     const sqlaccess::Rows& rows) {
    if (registeredHandle == 0 || registeredHandle != rowsHandle) return VellamarRowsFromHandle(logLevel, rowsHandle);
    // The lookup's TRACE lines are written as a lookup by handle writes them; what it finds is
    // the request's own rows, which are taken as they are.
    if (LogBits{logLevel}.trace()) (void)VellamarRowsFromHandle(logLevel, rowsHandle);
    return rows.driverRows();
}

}  // namespace vellamar::capi
