// Stand-ins for the request roles until the request layer provides them: each fails with a
// driver error that says so. The request layer deletes this file when it defines the three.
#include "driver/session/driver_registration.hpp"

namespace vellamar::driver {

namespace {

Error noRequestLayer(vellamarConnection& con, std::string_view role) {
    return makeDriverError(&con, std::nullopt,
                           std::string(role) + " needs the request layer, which is not available in this build");
}

}  // namespace

Result<std::unique_ptr<sqlaccess::DriverStmt>> prepareStatementRole(vellamarConnection& con, const Context&, std::string_view) {
    return fail(noRequestLayer(con, "Conn.PrepareContext"));
}

Result<std::unique_ptr<sqlaccess::DriverResult>> execContextRole(vellamarConnection& con, const Context&, std::string_view,
                                                                 std::span<const sqlaccess::Value>) {
    return fail(noRequestLayer(con, "Conn.ExecContext"));
}

Result<std::unique_ptr<sqlaccess::DriverRows>> queryContextRole(vellamarConnection& con, const Context&, std::string_view,
                                                                std::span<const sqlaccess::Value>) {
    return fail(noRequestLayer(con, "Conn.QueryContext"));
}

}  // namespace vellamar::driver
