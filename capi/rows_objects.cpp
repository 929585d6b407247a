#include "capi/rows_objects.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace vellamar::capi {

namespace {

struct FinderSlot {
    std::shared_mutex mu;
    RowsObjectFinder finder;
    // Written under `mu` with the finder; read alone.
    std::atomic<bool> driverFinder{false};
};

FinderSlot& slot() {
    // Never destroyed: a host thread may still look up rows while the process exits.
    static FinderSlot* s = new FinderSlot;
    return *s;
}

}  // namespace

void setRowsObjectFinder(RowsObjectFinder finder) {
    auto& s = slot();
    std::unique_lock g(s.mu);
    s.finder = std::move(finder);
    s.driverFinder = false;
}

void setDefaultRowsObjectFinder(RowsObjectFinder finder, bool driverFinder) {
    auto& s = slot();
    std::unique_lock g(s.mu);
    if (s.finder) return;
    s.finder = std::move(finder);
    s.driverFinder = driverFinder && s.finder;
}

bool driverRowsFinderInstalled() { return slot().driverFinder.load(); }

std::shared_ptr<RowsObject> VellamarRowsFromHandle(uint64_t logLevel, uint64_t rowsHandle) {
    // The finder runs under the read lock rather than as a copy made per lookup: finders are set
    // at start-up or by a test, never by a finder, and lookups do not wait for each other.
    auto& s = slot();
    std::shared_lock g(s.mu);
    if (!s.finder) return nullptr;
    return s.finder(logLevel, rowsHandle);
}

}  // namespace vellamar::capi
