// The driver's rows objects as this layer reads them: found in the driver's rows-handle registry.
#include <memory>

#include "capi/rows_objects.hpp"
#include "common/log.hpp"
#include "driver/requests/activity.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/rows_registry.hpp"

namespace vellamar::capi {

namespace {

class DriverRowsObject final : public RowsObject {
public:
    explicit DriverRowsObject(std::shared_ptr<driver::VellamarRows> rows) : rows_(std::move(rows)) {}
    bool IsClosed() override { return rows_->IsClosed(); }
    ActivityInfo ActivityCount() override {
        const uint16_t type = rows_->ActivityType();
        return {rows_->ActivityCount(), type, std::string(driver::activityName(type))};
    }
    bool ResultPOSIXlt() override { return rows_->ResultPOSIXlt(); }
    void AvoidFreeingSpool() override { rows_->AvoidFreeingSpool(); }
    std::string text() override { return rows_->String(); }

private:
    std::shared_ptr<driver::VellamarRows> rows_;
};

}  // namespace

void installDriverRowsFinder() {
    setDefaultRowsObjectFinder([](uint64_t uLog, uint64_t uRowsHandle) -> std::shared_ptr<RowsObject> {
        auto rows = driver::VellamarRowsFromHandle(LogBits{uLog}, uRowsHandle);
        if (!rows) return nullptr;
        return std::make_shared<DriverRowsObject>(std::move(rows));
    });
}

}  // namespace vellamar::capi
