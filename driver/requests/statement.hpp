// The statement and result objects the SQL-access layer works with besides the connection. Both
// are thin: they hold no server state and send nothing themselves; the rows object does the work.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sqlaccess/driver.hpp"

namespace vellamar::driver {

class vellamarConnection;
class RequestChannel;
class VellamarRows;

class vellamarStatement : public sqlaccess::DriverStmt, public std::enable_shared_from_this<vellamarStatement> {
public:
    vellamarStatement(vellamarConnection& con, RequestChannel& channel, std::string sRequestText)
        : m_con(&con), m_channel(&channel), m_sRequestText(std::move(sRequestText)) {}

    std::string String() const;

    Status close() override { return {}; }
    int numInput() override { return -1; }
    Result<std::unique_ptr<sqlaccess::DriverResult>> execContext(const Context& ctx,
                                                                 std::span<const sqlaccess::Value> args) override;
    Result<std::unique_ptr<sqlaccess::DriverRows>> queryContext(const Context& ctx,
                                                                std::span<const sqlaccess::Value> args) override;
    // The deprecated query without a context.
    Status query(std::span<const sqlaccess::Value> args);

    vellamarConnection* m_con;
    RequestChannel* m_channel;
    std::string m_sRequestText;
};

std::shared_ptr<vellamarStatement> newVellamarStatement(vellamarConnection& con, RequestChannel& channel,
                                                        const Context& ctx, std::string_view sRequestText);

class vellamarResult : public sqlaccess::DriverResult {
public:
    ~vellamarResult() override;
    std::string String() const;
    int64_t rowsAffected() override;
    std::shared_ptr<VellamarRows> m_rows;
};

// The result is returned together with the error (the SQL-access layer keeps only the error).
struct NewResultOutcome {
    std::unique_ptr<vellamarResult> result;
    MaybeError err;
};
NewResultOutcome newVellamarResult(const std::shared_ptr<vellamarStatement>& stmt, const Context& ctx,
                                   std::span<const sqlaccess::Value> bindValues);

// The driver's own one-line requests (ping, start-up commands, transaction commands): executed
// without bind values, the result dropped.
MaybeError executeSessionCommand(vellamarConnection& con, RequestChannel& channel, const Context& ctx,
                                 std::string_view sRequestText);

}  // namespace vellamar::driver
