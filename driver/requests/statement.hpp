// The statement and result objects the SQL-access layer works with besides the connection. Both
// are thin: they hold no server state and send nothing themselves; the rows object does the work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/small_vector.hpp"
#include "driver/requests/connection_channel.hpp"
#include "sqlaccess/driver.hpp"

namespace vellamar::driver {

class vellamarConnection;
class RequestChannel;
class VellamarRows;

class vellamarStatement : public sqlaccess::DriverStmt, public std::enable_shared_from_this<vellamarStatement> {
public:
    vellamarStatement(vellamarConnection& con, RequestChannel& channel, std::string_view requestText);
    // A statement over the connection's own socket, through a channel of its own.
    vellamarStatement(vellamarConnection& con, std::string_view requestText);
    // m_channel may point into the statement itself.
    vellamarStatement(const vellamarStatement&) = delete;
    vellamarStatement& operator=(const vellamarStatement&) = delete;

    std::string String() const;

    Status close() override { return {}; }
    int numInput() override { return -1; }
    Result<std::unique_ptr<sqlaccess::DriverResult>> execContext(const Context& ctx,
                                                                 std::span<const sqlaccess::Value> args) override;
    Result<std::shared_ptr<sqlaccess::DriverRows>> queryContext(const Context& ctx,
                                                                std::span<const sqlaccess::Value> args) override;
    // The deprecated query without a context.
    Status query(std::span<const sqlaccess::Value> args);

    // Reached only by the thread that runs the statement's requests and steps their results, while
    // the connection lives (under the SQL-access layer's per-connection lock).
    vellamarConnection* m_con;
    RequestChannel* m_channel;
    std::string_view requestText() const { return {m_requestText.data(), m_requestText.size()}; }
    // The channel over the connection's own socket, when the statement made it for itself: part of
    // the statement, as its every request needs it, rather than an object of its own.
    std::optional<ConnectionChannel> m_ownChannel;
    // Copied from the connection when the statement is made: its log bits and how log lines name
    // it. A result the host keeps can outlive its connection (a discarded one is freed at once),
    // and what the result answers from other threads, with its own log lines, reads only these.
    LogBits m_conLog;
    const void* m_conAddress = nullptr;
    uint32_t m_uConSessionNumber = 0;

private:
    // The text as the caller gave it. Held in the statement's own room when it is of ordinary
    // length, so that a statement made for each request is one heap object.
    SmallVector<char, 192> m_requestText;
};

// A statement whose requests travel over the connection's own socket.
std::shared_ptr<vellamarStatement> newConnectionStatement(vellamarConnection& con, const Context& ctx,
                                                          std::string_view requestText);

std::shared_ptr<vellamarStatement> newVellamarStatement(vellamarConnection& con, RequestChannel& channel,
                                                        const Context& ctx, std::string_view requestText);
// The statement with a channel of its own over the connection's own socket.
std::shared_ptr<vellamarStatement> newVellamarStatement(vellamarConnection& con, const Context& ctx,
                                                        std::string_view requestText);

// The statement as the SQL-access layer owns it alone; the rows objects it makes share it.
class StatementHandle final : public sqlaccess::DriverStmt {
public:
    explicit StatementHandle(std::shared_ptr<vellamarStatement> stmt) : m_stmt(std::move(stmt)) {}
    Status close() override { return m_stmt->close(); }
    int numInput() override { return m_stmt->numInput(); }
    Result<std::unique_ptr<sqlaccess::DriverResult>> execContext(const Context& ctx,
                                                                 std::span<const sqlaccess::Value> args) override {
        return m_stmt->execContext(ctx, args);
    }
    Result<std::shared_ptr<sqlaccess::DriverRows>> queryContext(const Context& ctx,
                                                                std::span<const sqlaccess::Value> args) override {
        return m_stmt->queryContext(ctx, args);
    }

private:
    std::shared_ptr<vellamarStatement> m_stmt;
};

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
    std::optional<Error> err;
};
NewResultOutcome newVellamarResult(const std::shared_ptr<vellamarStatement>& stmt, const Context& ctx,
                                   std::span<const sqlaccess::Value> bindValues);

// A query on a statement made for it alone, between the lines of the statement's making and of
// its QueryContext: the statement and the query's rows object share one heap block.
Result<std::shared_ptr<sqlaccess::DriverRows>> queryOnNewStatement(vellamarConnection& con, const Context& ctx,
                                                                   std::string_view requestText,
                                                                   std::span<const sqlaccess::Value> args);

// The driver's own one-line requests (ping, start-up commands, transaction commands): executed
// without bind values, the result dropped.
Status executeSessionCommand(vellamarConnection& con, RequestChannel& channel, const Context& ctx,
                                 std::string_view requestText);

}  // namespace vellamar::driver
