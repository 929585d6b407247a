/*
 * Makes statements, runs them and turns the outcome into what the SQL-access layer expects, with
 * trace lines around each step. A query makes a rows object, runs it through newVellamarRows and
 * hands it back still open. An execution takes the same path through newVellamarResult, but keeps
 * the rows inside the result and closes them at once unless they are send-only. A request can fail
 * and still leave a rows object behind, so both paths close that object before they report the
 * error. Session commands run as executions whose result is dropped.
 */
#include "driver/requests/statement.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/format.hpp"
#include "common/kept_block.hpp"
#include "common/log.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {

namespace {

// Copies the characters, so the caller's text may go as soon as the constructor returns.
void copyText(SmallVector<char, 192>& to, std::string_view text) { to.assign(std::span(text.data(), text.size())); }

}  // namespace

vellamarStatement::vellamarStatement(vellamarConnection& con, RequestChannel& channel, std::string_view requestText)
    : m_con(&con),
      m_channel(&channel),
      m_conLog{con.m_params.M_uLog},
      m_conAddress(&con),
      m_uConSessionNumber(con.m_uSessionNumber) {
    copyText(m_requestText, requestText);
}

vellamarStatement::vellamarStatement(vellamarConnection& con, std::string_view requestText)
    : m_con(&con),
      m_channel(nullptr),
      m_ownChannel(std::in_place, con),
      m_conLog{con.m_params.M_uLog},
      m_conAddress(&con),
      m_uConSessionNumber(con.m_uSessionNumber) {
    // Set here and not in the initializer list: m_channel is declared before m_ownChannel, so at
    // its turn there the optional holds no channel yet. The pointer stays good because a statement
    // can be neither copied nor moved.
    m_channel = &*m_ownChannel;
    copyText(m_requestText, requestText);
}

std::string vellamarStatement::String() const {
    // Reads the copied address and session number, not m_con, so a statement can still be named
    // after its connection has ended.
    return formatText("%v stmt=%p sql=%v", connectionText(m_conAddress, m_uConSessionNumber), static_cast<const void*>(this),
                      requestText());
}

namespace {

// A statement made for one query and that query's rows object. The rows hold their statement
// without a share of the block, which holds them both: the statement lasts as long as the rows.
struct StatementWithRows {
    StatementWithRows(vellamarConnection& con, std::string_view requestText) : stmt(con, requestText) {}
    vellamarStatement stmt;
    // Empty until the block exists, because the rows need the address of `stmt`. Declared after
    // `stmt` so that it is destroyed first, while the statement it points to is still alive.
    std::optional<VellamarRows> rows;
};

// The statement made from `channel` (none: one of its own), between the trace lines of its
// making; `Made` is the statement or a block that holds it.
template <typename Made = vellamarStatement, typename... Channel>
std::shared_ptr<Made> tracedNewStatement(vellamarConnection& con, std::string_view requestText, Channel&... channel) {
    std::shared_ptr<Made> made;
    // A plain pointer beside `made`, declared before `leave`: the closing line is written while
    // `leave` is destroyed, when `made` may already have been moved out to the caller.
    const vellamarStatement* stmt = nullptr;
    auto leave = traceEnterLeave(con.hasTraceLog(), "newVellamarStatement", [&con] { return con.String(); },
                                 [&stmt] { return stmt ? stmt->String() : std::string("<nil>"); });
    if constexpr (std::is_same_v<Made, vellamarStatement>) {
        // An empty `channel` pack picks the constructor that builds the statement's own channel;
        // one channel picks the constructor that borrows it, and that channel must then outlive
        // the statement's use of it.
        made = std::make_shared<Made>(con, channel..., requestText);
        stmt = made.get();
    } else {
        // StatementWithRows takes no channel, so this branch compiles only with an empty pack.
        made = std::allocate_shared<Made>(KeptBlockAllocator<Made>(), con, channel..., requestText);
        stmt = &made->stmt;
    }
    return made;
}

// The query's rows object, made for `stmt`, run and handed to the SQL-access layer, between the
// trace lines of the statement's QueryContext.
Result<std::shared_ptr<sqlaccess::DriverRows>> queryRows(vellamarStatement& stmt, std::shared_ptr<VellamarRows> made,
                                                         const Context& ctx, std::span<const sqlaccess::Value> args) {
    auto leave = traceEnterLeave(
        stmt.m_con->hasTraceLog(), "Stmt.QueryContext", [&] { return formatText("%v bind=%v", stmt.String(), bindText(args)); },
        [&stmt] { return stmt.String(); });
    // The outcome can carry a rows object and an error together, so `err` decides and not whether
    // `rows` is set.
    auto out = newVellamarRows(std::move(made), ctx, args);
    // A failed request's rows object goes with the error: the caller gets only the error and
    // could never close it, so its registry entry is removed here (sending nothing).
    if (out.err) {
        if (out.rows) {
            // Must come before close(), which would otherwise not know to leave the spool alone.
            // The status of close() is dropped because the request's own error is the one to
            // report.
            out.rows->AvoidFreeingSpool();
            (void)out.rows->close();
        }
        return fail(*out.err);
    }
    // Shared with the rows-handle registry until they close.
    return std::shared_ptr<sqlaccess::DriverRows>(std::move(out.rows));
}

}  // namespace

std::shared_ptr<vellamarStatement> newVellamarStatement(vellamarConnection& con, RequestChannel& channel, const Context&,
                                                        std::string_view requestText) {
    return tracedNewStatement(con, requestText, channel);
}

std::shared_ptr<vellamarStatement> newVellamarStatement(vellamarConnection& con, const Context&,
                                                        std::string_view requestText) {
    return tracedNewStatement(con, requestText);
}

Result<std::unique_ptr<sqlaccess::DriverResult>> vellamarStatement::execContext(const Context& ctx,
                                                                                std::span<const sqlaccess::Value> args) {
    auto leave = traceEnterLeave(
        m_con->hasTraceLog(), "Stmt.ExecContext", [&] { return formatText("%v bind=%v", String(), bindText(args)); },
        [this] { return String(); });
    // shared_from_this() needs a statement that a shared_ptr owns, as newVellamarStatement makes
    // it; the rows then share the statement and keep it alive.
    auto out = newVellamarResult(shared_from_this(), ctx, args);
    // The result made along with the error is destroyed here.
    if (out.err) return fail(*out.err);
    return std::unique_ptr<sqlaccess::DriverResult>(std::move(out.result));
}

Result<std::shared_ptr<sqlaccess::DriverRows>> vellamarStatement::queryContext(const Context& ctx,
                                                                               std::span<const sqlaccess::Value> args) {
    return queryRows(*this, std::make_shared<VellamarRows>(shared_from_this(), true), ctx, args);
}

Result<std::shared_ptr<sqlaccess::DriverRows>> queryOnNewStatement(vellamarConnection& con, const Context& ctx,
                                                                   std::string_view requestText,
                                                                   std::span<const sqlaccess::Value> args) {
    // Held to the end: the lines of the QueryContext name the statement after its rows may be gone.
    const std::shared_ptr<StatementWithRows> block = tracedNewStatement<StatementWithRows>(con, requestText);
    // A pointer made from an empty shared_ptr owns nothing: a real share of the block, held by
    // rows inside that block, would be a cycle and never be freed. For the same reason
    // shared_from_this() does not work on this statement, so the query goes straight to queryRows
    // and not through queryContext.
    block->rows.emplace(std::shared_ptr<vellamarStatement>(std::shared_ptr<void>(), &block->stmt), true);
    // This pointer names the rows but counts for the whole block, so whoever holds the rows keeps
    // the statement too.
    return queryRows(block->stmt, std::shared_ptr<VellamarRows>(block, &*block->rows), ctx, args);
}

// Fails whatever the arguments are, and runs no request.
Status vellamarStatement::query(std::span<const sqlaccess::Value>) {
    return fail(makeDriverError(m_con, std::nullopt, "Query without a context is deprecated and not supported; use QueryContext"));
}

vellamarResult::~vellamarResult() = default;

std::string vellamarResult::String() const {
    return formatText("%v res=%p", m_rows ? m_rows->String() : std::string("<nil>"), static_cast<const void*>(this));
}

// The count is read from the rows object, which the result keeps after closing it; a result
// without rows answers 0.
int64_t vellamarResult::rowsAffected() { return m_rows ? static_cast<int64_t>(m_rows->m_uActivityCount.load()) : 0; }

NewResultOutcome newVellamarResult(const std::shared_ptr<vellamarStatement>& stmt, const Context& ctx,
                                   std::span<const sqlaccess::Value> bindValues) {
    NewResultOutcome out;
    const bool trace = stmt->m_con->hasTraceLog();
    auto leave = traceEnterLeave(
        trace, "newVellamarResult", [&] { return formatText("%v bind=%v", stmt->String(), bindText(bindValues)); },
        [&out] { return out.result->String(); });
    out.result = std::make_unique<vellamarResult>();
    auto made = newVellamarRows(stmt, ctx, bindValues, false);
    // Moved in before the error is looked at, so that the closing trace line can name the rows of
    // a failed request too.
    out.result->m_rows = std::move(made.rows);
    auto& rows = out.result->m_rows;
    if (made.err) {
        if (rows) {
            rows->AvoidFreeingSpool();
            (void)rows->close();
        }
        out.err = made.err;
    } else if (rows && !rows->m_bSendOnly) {
        // An execution hands out no rows to read, so they are closed here, and a failing close
        // becomes the error of an execution that had succeeded until then. Send-only rows skip
        // this and stay open in the result.
        if (auto st = rows->close(); st)
            out.err.reset();
        else
            out.err = st.error();
    }
    return out;
}

Status executeSessionCommand(vellamarConnection& con, RequestChannel& channel, const Context& ctx,
                                 std::string_view requestText) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "executeSessionCommand",
                                 [&con, requestText] { return formatText("%v sql=%v", con.String(), requestText); });
    auto stmt = newVellamarStatement(con, channel, ctx, requestText);
    // Only the error is kept: the result is destroyed at the end of this statement, and `stmt` on
    // return.
    return statusOf(newVellamarResult(stmt, ctx, {}).err);
}

}  // namespace vellamar::driver
