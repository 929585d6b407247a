#include "driver/requests/statement.hpp"

#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {

namespace {

// The SQL-access layer owns its rows alone; the rows-handle registry shares the object until it
// is closed.
class SharedRows final : public sqlaccess::DriverRows {
public:
    explicit SharedRows(std::shared_ptr<VellamarRows> rows) : rows_(std::move(rows)) {}
    std::vector<std::string> columns() override { return rows_->columns(); }
    std::string columnTypeDatabaseTypeName(size_t i) override { return rows_->columnTypeDatabaseTypeName(i); }
    Length columnTypeLength(size_t i) override { return rows_->columnTypeLength(i); }
    Nullable columnTypeNullable(size_t i) override { return rows_->columnTypeNullable(i); }
    PrecisionScale columnTypePrecisionScale(size_t i) override { return rows_->columnTypePrecisionScale(i); }
    sqlaccess::ValueKind columnTypeScanType(size_t i) override { return rows_->columnTypeScanType(i); }
    Result<bool> readRow(std::span<sqlaccess::Value> dest) override { return rows_->readRow(dest); }
    Result<bool> readRowInto(sqlaccess::RowSink& sink, size_t columnCount) override {
        return rows_->readRowInto(sink, columnCount);
    }
    Result<bool> readRowsInto(sqlaccess::RowSink& sink, size_t columnCount, uint64_t maxRows, uint64_t& taken) override {
        return rows_->readRowsInto(sink, columnCount, maxRows, taken);
    }
    bool hasMoreResultSets() override { return rows_->hasMoreResultSets(); }
    Result<bool> advanceResultSet() override { return rows_->advanceResultSet(); }
    Status close() override { return rows_->close(); }

private:
    std::shared_ptr<VellamarRows> rows_;
};

}  // namespace

vellamarStatement::vellamarStatement(vellamarConnection& con, RequestChannel& channel, std::string requestText)
    : m_con(&con),
      m_channel(&channel),
      m_sRequestText(std::move(requestText)),
      m_conLog{con.m_params.M_uLog},
      m_conAddress(&con),
      m_uConSessionNumber(con.m_uSessionNumber) {}

std::string vellamarStatement::String() const {
    return formatText("%v stmt=%p sql=%v", connectionText(m_conAddress, m_uConSessionNumber), static_cast<const void*>(this),
                      m_sRequestText);
}

std::shared_ptr<vellamarStatement> newVellamarStatement(vellamarConnection& con, RequestChannel& channel, const Context&,
                                                        std::string_view requestText) {
    std::shared_ptr<vellamarStatement> stmt;
    EnterLeave leave;
    if (con.hasTraceLog())
        leave.enter(formatText("> enter newVellamarStatement %v", con.String()), [&stmt] {
            return formatText("< leave newVellamarStatement %v", stmt ? stmt->String() : std::string("<nil>"));
        });
    stmt = std::make_shared<vellamarStatement>(con, channel, std::string(requestText));
    return stmt;
}

Result<std::unique_ptr<sqlaccess::DriverResult>> vellamarStatement::execContext(const Context& ctx,
                                                                                std::span<const sqlaccess::Value> args) {
    EnterLeave leave;
    if (m_con->hasTraceLog()) {
        leave.enter(formatText("> enter Stmt.ExecContext %v bind=%v", String(), bindText(args)), [this] { return formatText("< leave Stmt.ExecContext %v", String()); });
    }
    auto out = newVellamarResult(shared_from_this(), ctx, args);
    if (out.err) return fail(*out.err);
    return std::unique_ptr<sqlaccess::DriverResult>(std::move(out.result));
}

Result<std::unique_ptr<sqlaccess::DriverRows>> vellamarStatement::queryContext(const Context& ctx,
                                                                               std::span<const sqlaccess::Value> args) {
    EnterLeave leave;
    if (m_con->hasTraceLog()) {
        leave.enter(formatText("> enter Stmt.QueryContext %v bind=%v", String(), bindText(args)), [this] { return formatText("< leave Stmt.QueryContext %v", String()); });
    }
    auto out = newVellamarRows(shared_from_this(), ctx, args, true);
    // A failed request's rows object goes with the error: the caller gets only the error and
    // could never close it, so its registry entry is removed here (sending nothing).
    if (out.err) {
        if (out.rows) {
            out.rows->AvoidFreeingSpool();
            (void)out.rows->close();
        }
        return fail(*out.err);
    }
    return std::unique_ptr<sqlaccess::DriverRows>(std::make_unique<SharedRows>(std::move(out.rows)));
}

Status vellamarStatement::query(std::span<const sqlaccess::Value>) {
    return fail(makeDriverError(m_con, std::nullopt, "Query without a context is deprecated and not supported; use QueryContext"));
}

vellamarResult::~vellamarResult() = default;

std::string vellamarResult::String() const {
    return formatText("%v res=%p", m_rows ? m_rows->String() : std::string("<nil>"), static_cast<const void*>(this));
}

int64_t vellamarResult::rowsAffected() { return m_rows ? static_cast<int64_t>(m_rows->m_uActivityCount.load()) : 0; }

NewResultOutcome newVellamarResult(const std::shared_ptr<vellamarStatement>& stmt, const Context& ctx,
                                   std::span<const sqlaccess::Value> bindValues) {
    NewResultOutcome out;
    const bool trace = stmt->m_con->hasTraceLog();
    EnterLeave leave;
    if (trace)
        leave.enter(formatText("> enter newVellamarResult %v bind=%v", stmt->String(), bindText(bindValues)),
                    [&out] { return formatText("< leave newVellamarResult %v", out.result->String()); });
    out.result = std::make_unique<vellamarResult>();
    auto made = newVellamarRows(stmt, ctx, bindValues, false);
    out.result->m_rows = std::move(made.rows);
    auto& rows = out.result->m_rows;
    if (made.err) {
        if (rows) {
            rows->AvoidFreeingSpool();
            (void)rows->close();
        }
        out.err = made.err;
    } else if (rows && !rows->m_bSendOnly) {
        if (auto st = rows->close(); st)
            out.err.reset();
        else
            out.err = st.error();
    }
    return out;
}

Status executeSessionCommand(vellamarConnection& con, RequestChannel& channel, const Context& ctx,
                                 std::string_view requestText) {
    EnterLeave leave;
    if (con.hasTraceLog()) {
        leave.enter(formatText("> enter executeSessionCommand %v sql=%v", con.String(), requestText), [&con, requestText] {
            return formatText("< leave executeSessionCommand %v sql=%v", con.String(), requestText);
        });
    }
    auto stmt = newVellamarStatement(con, channel, ctx, requestText);
    return statusOf(newVellamarResult(stmt, ctx, {}).err);
}

}  // namespace vellamar::driver
