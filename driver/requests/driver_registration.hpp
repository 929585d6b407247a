// The driver as the SQL-access layer sees it: the driver object registered under "vellamar" and
// the roles of a connection (open, prepare, execute, query, ping, value check, close).
//
// Threading: the SQL-access layer calls every role of one connection under that connection's
// lock, one call at a time; only the cancellation of a call's Context reaches a connection from
// another thread (the message channel's cancellation callback on the socket).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/session/connection.hpp"
#include "driver/requests/logon.hpp"
#include "sqlaccess/driver.hpp"

namespace vellamar::driver {

class vellamarDriver final : public sqlaccess::Driver {
public:
    vellamarDriver() = default;
    explicit vellamarDriver(LogonHooks hooks) : m_hooks(std::move(hooks)) {}
    // Parses the parameters and logs a connection on; a parameter error carries no
    // bad-connection mark, so the pool does not open again.
    Result<std::unique_ptr<sqlaccess::DriverConn>> open(std::string_view dataSourceText) override;
    std::shared_ptr<sqlaccess::DriverRows> rowsByHandle(uint64_t log, uint64_t rowsHandle) override;

private:
    LogonHooks m_hooks;
};

// Registers one vellamarDriver under "vellamar"; a second call changes nothing.
void registerVellamarDriver();

// The connection roles on a logged-on (or NONE) connection; every role but close fails with 570
// once the socket is gone.
class ConnectionRoles final : public sqlaccess::DriverConn {
public:
    explicit ConnectionRoles(std::unique_ptr<vellamarConnection> con) : m_con(std::move(con)) {}
    ~ConnectionRoles() override;

    Result<std::unique_ptr<sqlaccess::DriverStmt>> prepareContext(const Context& ctx, std::string_view text) override;
    Result<std::unique_ptr<sqlaccess::DriverResult>> execContext(const Context& ctx, std::string_view text,
                                                                 std::span<const sqlaccess::Value> args) override;
    Result<std::shared_ptr<sqlaccess::DriverRows>> queryContext(const Context& ctx, std::string_view text,
                                                                std::span<const sqlaccess::Value> args) override;
    Status ping(const Context& ctx) override;
    Status checkNamedValue(size_t ordinal, const sqlaccess::Value& value) override;
    Status close() override;

    vellamarConnection& connection() { return *m_con; }

private:
    Status socketGone(std::string_view role) const;
    std::unique_ptr<vellamarConnection> m_con;
};

// The one-line way the driver runs its own requests; the result is dropped.
Status executeSessionCommand(vellamarConnection& con, const Context& ctx, std::string_view text);

// The roles that run requests: a statement of the request layer made on the connection
// (connection_roles.cpp).
Result<std::unique_ptr<sqlaccess::DriverStmt>> prepareStatementRole(vellamarConnection& con, const Context& ctx,
                                                                    std::string_view text);
Result<std::unique_ptr<sqlaccess::DriverResult>> execContextRole(vellamarConnection& con, const Context& ctx,
                                                                 std::string_view text, std::span<const sqlaccess::Value> args);
Result<std::shared_ptr<sqlaccess::DriverRows>> queryContextRole(vellamarConnection& con, const Context& ctx,
                                                                std::string_view text, std::span<const sqlaccess::Value> args);

}  // namespace vellamar::driver
