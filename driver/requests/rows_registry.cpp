#include "driver/requests/rows_registry.hpp"

#include "common/format.hpp"

namespace vellamar::driver {

HandleRegistry<VellamarRows>& rowsHandleRegistry() {
    // Never destroyed: host threads may look handles up while the process exits.
    static auto* g_mapRowsHandles = new HandleRegistry<VellamarRows>();
    return *g_mapRowsHandles;
}

Status registerRowsHandle(const ErrorOrigin* origin, uint64_t uRowsHandle, std::shared_ptr<VellamarRows> rows) {
    if (rowsHandleRegistry().insert(uRowsHandle, std::move(rows))) return {};
    return fail(makeDriverError(origin, std::nullopt,
                                goFormat("Rows handle %v is already in use by another request", uRowsHandle)));
}

void unregisterRowsHandle(uint64_t uRowsHandle, const VellamarRows* rows) {
    rowsHandleRegistry().remove(uRowsHandle, rows);
}

std::shared_ptr<VellamarRows> VellamarRowsFromHandle(LogBits log, uint64_t uRowsHandle) {
    EnterLeave leave;
    if (log.trace())
        leave.enter(goFormat("> enter VellamarRowsFromHandle uRowsHandle=%v", uRowsHandle),
                    [uRowsHandle] { return goFormat("< leave VellamarRowsFromHandle uRowsHandle=%v", uRowsHandle); });
    return rowsHandleRegistry().find(uRowsHandle);
}

}  // namespace vellamar::driver
