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
    if (log.trace()) traceLog(goFormat("> enter VellamarRowsFromHandle uRowsHandle=%v", uRowsHandle));
    auto rows = rowsHandleRegistry().find(uRowsHandle);
    if (log.trace()) traceLog(goFormat("< leave VellamarRowsFromHandle uRowsHandle=%v", uRowsHandle));
    return rows;
}

}  // namespace vellamar::driver
