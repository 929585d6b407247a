// The connection's request roles toward the SQL-access layer: prepare, execute and query. The
// connection checks its socket before it calls them.
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/statement.hpp"
#include "driver/requests/driver_registration.hpp"

namespace vellamar::driver {

// Turns request text into a new statement on the connection for each call, then either hands that
// statement back for later use or runs it at once. Prepare wraps it in a StatementHandle, execute
// runs it directly, and query leaves both steps to queryOnNewStatement.
std::shared_ptr<vellamarStatement> newConnectionStatement(vellamarConnection& con, const Context& ctx,
                                                          std::string_view requestText) {
    return newVellamarStatement(con, ctx, requestText);
}

Result<std::unique_ptr<sqlaccess::DriverStmt>> prepareStatementRole(vellamarConnection& con, const Context& ctx,
                                                                    std::string_view text) {
    // The handle shares ownership of the statement, and the unique_ptr takes the raw pointer at
    // once.
    return std::unique_ptr<sqlaccess::DriverStmt>(new StatementHandle(newConnectionStatement(con, ctx, text)));
}

Result<std::unique_ptr<sqlaccess::DriverResult>> execContextRole(vellamarConnection& con, const Context& ctx,
                                                                 std::string_view text, std::span<const sqlaccess::Value> args) {
    // The statement is a temporary: this function's share in it ends when execContext has
    // returned.
    return newConnectionStatement(con, ctx, text)->execContext(ctx, args);
}

Result<std::shared_ptr<sqlaccess::DriverRows>> queryContextRole(vellamarConnection& con, const Context& ctx,
                                                                std::string_view text, std::span<const sqlaccess::Value> args) {
    // The lambda borrows the connection and the text, so both must stay valid until the query
    // returns.
    auto leave = traceEnterLeave(con.hasTraceLog(), "Conn.QueryContext",
                                 [&con, text] { return formatText("%v sql=%v", con.String(), text); });
    return queryOnNewStatement(con, ctx, text, args);
}

}  // namespace vellamar::driver
