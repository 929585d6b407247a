/*
 * Maps the handle numbers that request texts ask for to their rows objects in one process-wide
 * registry, entered before the request is sent and left when the object closes or ends.
 */
#include "driver/requests/rows_registry.hpp"

#include "common/format.hpp"

namespace vellamar::driver {

HandleRegistry<VellamarRows>& rowsHandleRegistry() {
    // Never destroyed: host threads may look handles up while the process exits.
    static auto* g_mapRowsHandles = new HandleRegistry<VellamarRows>();
    return *g_mapRowsHandles;
}

Status registerRowsHandle(const ErrorOrigin* origin, uint64_t rowsHandle, std::shared_ptr<VellamarRows> rows) {
    // A refused insert ends the request in readRequestText, before anything is sent.
    if (rowsHandleRegistry().insert(rowsHandle, std::move(rows))) return {};
    return fail(makeDriverError(origin, std::nullopt,
                                formatText("Rows handle %v is already in use by another request", rowsHandle)));
}

// The destructor calls this even when registration was refused, so the object's pointer goes along
// to tell it from the request holding the same number.
void unregisterRowsHandle(uint64_t rowsHandle, const VellamarRows* rows) {
    rowsHandleRegistry().remove(rowsHandle, rows);
}

std::shared_ptr<VellamarRows> VellamarRowsFromHandle(LogBits log, uint64_t rowsHandle) {
    auto leave = traceEnterLeave(log.trace(), "VellamarRowsFromHandle",
                                 [rowsHandle] { return formatText("uRowsHandle=%v", rowsHandle); });
    return rowsHandleRegistry().find(rowsHandle);
}

}  // namespace vellamar::driver
