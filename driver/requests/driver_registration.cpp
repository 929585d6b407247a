#include "driver/requests/driver_registration.hpp"

#include "driver/requests/bulk_jobs.hpp"

#include "common/format.hpp"
#include "driver/requests/activity.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/rows_registry.hpp"
#include "driver/session/logon_steps.hpp"
#include "driver/transport/socket.hpp"
#include "sqlaccess/registry.hpp"

namespace vellamar::driver {

namespace {

std::string errText(const std::optional<Error>& e) { return e ? e->text() : std::string("<nil>"); }

}  // namespace

std::string_view VellamarRows::ActivityName(uint16_t type) const { return activityName(type); }

uint64_t VellamarRows::registeredHandle() const {
    // Registered and not closed yet: the registry's entry under the handle is this object's, for
    // only the object that made an entry removes it, and it does so as it closes.
    if (!m_bHandleRegistered || m_bClosed.load()) return 0;
    return m_uRowsHandle;
}

Result<std::unique_ptr<sqlaccess::DriverConn>> vellamarDriver::open(std::string_view dataSourceText) {
    auto params = ParseConParams(dataSourceText);
    if (!params) return fail(params.error());
    const bool trace = params->hasTraceLog();
    NewConnection made;
    {
        auto leave = traceEnterLeave(trace, "Driver.Open", kNameOnly, [&made] {
            return made.con ? made.con->String() : std::string("<nil>");
        });
        made = newVellamarConnection(std::move(*params), m_hooks);
    }
    // A start-up command that failed leaves a connection whose socket is closed: the error is the
    // outcome.
    if (made.err) return fail(*made.err);
    return std::unique_ptr<sqlaccess::DriverConn>(std::make_unique<ConnectionRoles>(std::move(made.con)));
}

std::shared_ptr<sqlaccess::DriverRows> vellamarDriver::rowsByHandle(uint64_t log, uint64_t rowsHandle) {
    return VellamarRowsFromHandle(LogBits{log}, rowsHandle);
}

void registerVellamarDriver() {
    if (sqlaccess::findDriver("vellamar")) return;
    (void)sqlaccess::registerDriver("vellamar", std::make_shared<vellamarDriver>());
}

ConnectionRoles::~ConnectionRoles() = default;

Status ConnectionRoles::socketGone(std::string_view) const {
    if (m_con->channel().m_socket) return {};
    return fail(makeBadConnectionError(m_con.get(), std::nullopt, 570, std::string(msg::k570)));
}

Result<std::unique_ptr<sqlaccess::DriverStmt>> ConnectionRoles::prepareContext(const Context& ctx, std::string_view text) {
    vellamarConnection* c = m_con.get();
    auto leave = traceEnterLeave(
        c->hasTraceLog(), "Conn.PrepareContext", [c, text] { return formatText("%v sql=%v", c->String(), text); },
        [c] { return c->String(); });
    if (auto st = socketGone("prepare"); !st) return fail(st.error());
    return prepareStatementRole(*c, ctx, text);
}

Result<std::unique_ptr<sqlaccess::DriverResult>> ConnectionRoles::execContext(const Context& ctx, std::string_view text,
                                                                         std::span<const sqlaccess::Value> args) {
    vellamarConnection* c = m_con.get();
    auto leave = traceEnterLeave(
        c->hasTraceLog(), "Conn.ExecContext", [c, text] { return formatText("%v sql=%v", c->String(), text); },
        [c] { return c->String(); });
    if (auto st = socketGone("exec"); !st) return fail(st.error());
    return execContextRole(*c, ctx, text, args);
}

Result<std::shared_ptr<sqlaccess::DriverRows>> ConnectionRoles::queryContext(const Context& ctx, std::string_view text,
                                                                        std::span<const sqlaccess::Value> args) {
    vellamarConnection* c = m_con.get();
    auto leave = traceEnterLeave(c->hasTraceLog(), "Conn.QueryContext",
                                 [c, text] { return formatText("%v sql=%v", c->String(), text); });
    if (auto st = socketGone("query"); !st) return fail(st.error());
    return queryContextRole(*c, ctx, text, args);
}

Status ConnectionRoles::ping(const Context& ctx) {
    vellamarConnection* c = m_con.get();
    auto leave = traceEnterLeave(c->hasTraceLog(), "Conn.Ping", [c] { return c->String(); });
    if (auto st = socketGone("ping"); !st) return fail(st.error());
    // A ping runs under no request of the host's, so no cancel reaches it: it ends as every reply
    // that must come does, even without a request time-out.
    auto [bounded, release] = Context::withTimeout(ctx, c->replyWaitBound());
    // The escape leaves transaction handling alone; the rest is a comment, so the server runs an
    // empty request.
    Status st = executeSessionCommand(*c, bounded, "{fn vellamar_bypass_tx_commands}--ping");
    release();
    return st;
}

Status ConnectionRoles::checkNamedValue(size_t ordinal, const sqlaccess::Value& value) {
    vellamarConnection* c = m_con.get();
    if (c->hasDebugLog()) {
        auto kind = sqlaccess::kindOf(value);
        std::string type(sqlaccess::kindName(kind));
        if (kind == sqlaccess::ValueKind::Opaque) {
            const auto& opaque = std::get<std::shared_ptr<const sqlaccess::OpaqueValue>>(value);
            if (opaque) type = std::string(opaque->typeName());
        }
        debugLog(formatText("Conn.CheckNamedValue %v Ordinal=%v Value type=%v", c->String(), ordinal, type));
    }
    return {};
}

Status ConnectionRoles::close() {
    vellamarConnection* c = m_con.get();
    auto leave = traceEnterLeave(c->hasTraceLog(), "Conn.Close", [c] { return c->String(); });
    if (!c->channel().m_socket) {
        if (c->hasDebugLog()) debugLog(formatText("Conn.Close: Socket is already closed %v", c->String()));
        return {};
    }
    // Bulk jobs end before the session they belong to logs off: loads are rolled back and every
    // utility session is logged off, also when this session is already logged off.
    std::optional<Error> err;
    if (auto st = closeBulkJobs(*c); !st) err = st.error();
    if (!c->m_bLoggedOn) {
        if (c->hasDebugLog()) debugLog(formatText("Conn.Close: Session is already logged off %v", c->String()));
    } else {
        // Cleared before anything is sent, so that no later close logs off again.
        c->m_bLoggedOn = false;
        err = concatErrors(err, "Followed by ", sendLogoff(*c, Context::background()));

        // freeGssMemory: the security context is released before the socket goes.
        auto freeLeave = traceEnterLeave(c->hasTraceLog(), "freeGssMemory", [c] { return c->String(); });
        if (c->m_pSecurity) {
            security::VxgssStatus st = c->m_pSecurity->GssTerm();
            if (st.Major != 0) {
                if (!err)
                    err = st.Err ? *st.Err
                                 : formatError(std::nullopt, "GssTerm failed with major status %v minor status %v", st.Major, st.Minor);
                if (c->hasDebugLog()) debugLog(formatText("Failure freeing GSS memory: %v", errText(st.Err)));
            } else if (c->hasDebugLog()) {
                debugLog("GssTerm SUCCESS");
            }
        }
    }
    c->channel().alwaysCloseSocket(&err);
    if (err) return fail(*err);
    return {};
}

Status executeSessionCommand(vellamarConnection& con, const Context& ctx, std::string_view text) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "executeSessionCommand",
                                 [&con, text] { return formatText("%v sql=%v", con.String(), text); });
    auto result = execContextRole(con, ctx, text, {});
    if (!result) return fail(result.error());
    return {};
}

}  // namespace vellamar::driver
