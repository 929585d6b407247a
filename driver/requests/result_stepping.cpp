/*
 * Moves a rows object from one result set of a response to the next. NextResultSet leaves a fake
 * result set if one is current; otherwise it skips the unread rows, asks HasNextResultSet whether
 * another statement follows and passes its parcels to processResponseBundle. The position is the
 * current parcel header, which is empty when no parcel is left. advanceResultSet wraps this as a
 * yes or no.
 */
#include <chrono>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/bulk_jobs.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

bool VellamarRows::HasNextResultSet() {
    auto leave = traceEnterLeave(hasTrace(), "RowsNextResultSet.HasNextResultSet", [this] { return String(); });
    if (m_bNoExecute) return false;
    if (fakeResultSetCurrent()) return true;
    if (m_abyCurrentParcelHeader.empty() || warningEndsRows()) return false;
    return parcelCookedFlavor(m_abyCurrentParcelHeader) != rqflavor::PCLENDREQUEST;
}

Status VellamarRows::NextResultSet() {
    auto leave = traceEnterLeave(hasTrace(), "RowsNextResultSet.NextResultSet", [this] { return String(); });
    if (fakeResultSetCurrent()) {
        leaveFakeResultSet();
        return {};
    }
    // A bulk export drains its export sessions before the control rows move on.
    if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1) {
        // The export's step is bounded by the request time-out, as every other step is.
        Context ctx = Context::background();
        // Stays empty when the time-out is 0, in which case the step runs on the unbounded
        // background context.
        std::function<void()> release;
        if (m_uRequestTimeout != 0) std::tie(ctx, release) = Context::withTimeout(ctx, std::chrono::seconds(m_uRequestTimeout));
        Status drained = m_rushoutputManager->nextExportResultSet(ctx);
        if (release) release();
        if (!drained) return drained;
    }
    // Skipping must come before the check: HasNextResultSet looks at the current header, which
    // would otherwise still be a record or end-of-statement parcel of the old result set.
    if (auto st = consumeCurrentResultSet(); !st) return st;
    if (!HasNextResultSet()) return fail(endOfData());
    auto parcels = getParcelHeadersFromCurrent(m_abyCurrentParcelHeader);
    if (!parcels) return fail(makeDriverError(&con(), parcels.error(), "The Vellamar Database sent a malformed response message"));
    return processResponseBundle(std::nullopt, *parcels);
}

Status VellamarRows::consumeCurrentResultSet() {
    auto leave = traceEnterLeave(hasTrace(), "consumeCurrentResultSet", [this] { return String(); });
    while (!m_abyCurrentParcelHeader.empty()) {
        switch (parcelCookedFlavor(m_abyCurrentParcelHeader)) {
            case rqflavor::PCLRECORD:
            case rqflavor::PCLMULTIPARTRECORD:
            case rqflavor::PCLENDMULTIPARTRECORD:
                if (auto st = fetchNextParcel(); !st) return st;
                break;
            // Step past the end of this statement and stop, so that the following statement's
            // parcels stay unread.
            case rqflavor::PCLENDSTATEMENT: return fetchNextParcel();
            default: return {};
        }
    }
    return {};
}

Result<bool> VellamarRows::advanceResultSet() {
    auto st = NextResultSet();
    // End of data is the normal way to finish, so it becomes false; other failures stay errors.
    if (isEndOfData(st)) return false;
    if (!st) return fail(st.error());
    return true;
}

}  // namespace vellamar::driver
