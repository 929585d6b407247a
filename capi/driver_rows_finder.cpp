// The driver's rows objects as this layer reads them: found through the SQL-access layer, which
// asks the driver registered under "vellamar" for the rows that a request text named.
#include <memory>

#include "capi/rows_objects.hpp"
#include "common/kept_block.hpp"
#include "sqlaccess/registry.hpp"

namespace vellamar::capi {

namespace {

class DriverRowsObject final : public RowsObject {
public:
    explicit DriverRowsObject(std::shared_ptr<sqlaccess::DriverRowsState> rows) : m_rows(std::move(rows)) {}
    bool IsClosed() override { return m_rows->isClosed(); }
    ActivityInfo ActivityCount() override {
        auto a = m_rows->activity();
        return {a.count, a.type, std::move(a.name)};
    }
    bool ResultPOSIXlt() override { return m_rows->posixlt(); }
    void AvoidFreeingSpool() override { m_rows->markSpoolFreed(); }
    std::string text() override { return m_rows->text(); }

private:
    std::shared_ptr<sqlaccess::DriverRowsState> m_rows;
};

}  // namespace

void installDriverRowsFinder() {
    setDefaultRowsObjectFinder([](uint64_t logLevel, uint64_t rowsHandle) -> std::shared_ptr<RowsObject> {
        // A registration lasts for the process: the driver found at the first lookup is the one
        // every later lookup would find, and a request need not look it up again. While none is
        // registered, each lookup asks again. Never destroyed: host threads may look rows up
        // while the process exits.
        static const auto* const registered = new std::shared_ptr<sqlaccess::Driver>(sqlaccess::findDriver("vellamar"));
        std::shared_ptr<sqlaccess::Driver> late;
        sqlaccess::Driver* driver = registered->get();
        if (!driver) driver = (late = sqlaccess::findDriver("vellamar")).get();
        if (!driver) return nullptr;
        auto rows = driver->rowsByHandle(logLevel, rowsHandle);
        if (!rows) return nullptr;
        return std::allocate_shared<DriverRowsObject>(KeptBlockAllocator<DriverRowsObject>(), std::move(rows));
    }, true);
}

std::shared_ptr<RowsObject> rowsObjectOfRequest(uint64_t logLevel, uint64_t rowsHandle,
                                                sqlaccess::RegisteredRows registered) {
    if (registered.state && registered.handle == rowsHandle && driverRowsFinderInstalled()) {
        // The registry lookup's TRACE lines are written as a lookup by handle would write them;
        // what it finds is the request's own rows, which are taken as they are.
        if (LogBits{logLevel}.trace()) (void)VellamarRowsFromHandle(logLevel, rowsHandle);
        return std::allocate_shared<DriverRowsObject>(KeptBlockAllocator<DriverRowsObject>(), std::move(registered.state));
    }
    return VellamarRowsFromHandle(logLevel, rowsHandle);
}

}  // namespace vellamar::capi
