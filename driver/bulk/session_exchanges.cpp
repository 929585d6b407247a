/*
 * Opens, uses and closes the sessions of a bulk job. openSession turns the application
 * connection's parameters and the job's overrides into JSON, parses that as connection parameters
 * and logs on into the caller's slot; closeSession empties the slot again. Requests go either
 * straight to the rows layer through runQuery or through the connection's roles, and
 * SessionHelpQuery hides that difference behind one rows interface. The context helpers at the end
 * give the job's steps their time limits.
 */
#include "driver/bulk/session_exchanges.hpp"

#include <chrono>
#include <limits>
#include <string>

#include "common/json_writer.hpp"
#include "driver/core/decimal_parsers.hpp"
#include "driver/requests/connection_channel.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/conparams.hpp"

namespace vellamar::driver {

namespace {

// An override replaces the delegated parameter of the same key, and of two overrides with one key
// the later wins. The request time-out is added last and only when neither source has set it.
std::string sessionParamsJSON(const vellamarConnection& app, const SessionOverrides& overrides) {
    auto params = app.m_params.getDelegatedConParams();
    for (const auto& [key, value] : overrides) params[key] = value;
    // The replies a job's session must wait for even past the job's deadline (the Abort of a step
    // that timed out, the Logoff of its close) are bounded as the application connection's are,
    // unless the job gives its sessions a time-out of its own.
    params.try_emplace("request_timeout", std::to_string(app.m_params.M_uRequestTimeout));
    std::string json = "{";
    bool first = true;
    for (const auto& [key, value] : params) {
        if (!first) json += ',';
        first = false;
        appendJSONString(json, key);
        json += ':';
        appendJSONString(json, value);
    }
    json += '}';
    return json;
}

// HELP SESSION's values as plain values; what is neither text, bytes nor a number stays empty.
HelpSessionValue helpValue(const sqlaccess::Value& v) {
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto b = std::get_if<std::vector<uint8_t>>(&v)) return Bytes(b->begin(), b->end());
    // Tested before asInt, which would cut a double to a whole number: 2.5 stays 2.5 here.
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto n = asInt(v)) return *n;
    return std::monostate{};
}

// The rows of HELP SESSION asked through the connection's roles.
class RoleHelpRows final : public HelpSessionRows {
public:
    // The width is read from the member, because the argument has been moved from by then. Members
    // are initialized in the order of declaration, so m_rows must stay declared before m_width.
    explicit RoleHelpRows(std::shared_ptr<sqlaccess::DriverRows> rows) : m_rows(std::move(rows)), m_width(m_rows->columns().size()) {}
    size_t columnCount() const override { return m_width; }
    Status next(std::vector<HelpSessionValue>& values) override {
        std::vector<sqlaccess::Value> row(m_width);
        auto more = m_rows->readRow(row);
        if (!more) return fail(more.error());
        // This road reports its end as a false value and the other as an error; turning it into
        // endOfData lets the caller treat both alike.
        if (!*more) return fail(endOfData());
        values.assign(m_width, std::monostate{});
        for (size_t i = 0; i < m_width; ++i) values[i] = helpValue(row[i]);
        return {};
    }
    Status close() override { return m_rows->close(); }

private:
    std::shared_ptr<sqlaccess::DriverRows> m_rows;
    size_t m_width;
};

// The rows of HELP SESSION asked as a request of its own.
class RequestHelpRows final : public HelpSessionRows {
public:
    explicit RequestHelpRows(std::shared_ptr<VellamarRows> rows) : m_rows(std::move(rows)) {}
    size_t columnCount() const override { return m_rows->m_metadata.m_aColumnMetadata.size(); }
    Status next(std::vector<HelpSessionValue>& values) override {
        // The caller must size values beforehand, normally by columnCount: that size decides how
        // many columns are asked for. RoleHelpRows sizes the vector itself.
        std::vector<sqlaccess::Value> row(values.size());
        if (auto st = m_rows->Next(row); !st) return st;
        for (size_t i = 0; i < row.size(); ++i) values[i] = helpValue(row[i]);
        return {};
    }
    Status close() override { return m_rows->close(); }

private:
    std::shared_ptr<VellamarRows> m_rows;
};

}  // namespace

std::optional<Error> followedBy(const ErrorCause& first, const ErrorCause& next) { return concatErrors(first, "Followed by ", next); }

Status openSession(const vellamarConnection& app, const SessionOverrides& overrides, std::unique_ptr<vellamarConnection>& slot,
                   const Context& ctx, const LogonHooks& hooks) {
    if (auto e = ctx.err()) return fail(*e);
    SessionOverrides bounded = overrides;
    // The logon ends by the deadline of the request that opens the session, as its other waits do.
    if (const auto deadline = ctx.deadline()) {
        // Rounded up to whole seconds, so 2.3 seconds left become 3. A deadline just passed gives
        // zero or less and is raised to 1.
        const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now()).count();
        uint64_t seconds = static_cast<uint64_t>(std::max<int64_t>(left, 1));
        // The application's own logon time-out can only shorten the wait: with 30 seconds left and
        // a time-out of 10 the logon gets 10. At zero it sets no limit here.
        if (app.m_params.M_uLogonTimeout > 0) seconds = std::min<uint64_t>(seconds, app.m_params.M_uLogonTimeout);
        // Appended after the job's overrides, so it also replaces a logon_timeout among them.
        bounded.emplace_back("logon_timeout", std::to_string(seconds));
    }
    auto params = ParseConParams(sessionParamsJSON(app, bounded));
    if (!params) return fail(params.error());
    NewConnection made = newVellamarConnection(std::move(*params), hooks);
    if (made.con) slot = std::move(made.con);
    return statusOf(made.err);
}

// The slot is empty after the move, so closing it again returns success. With kept, the object is
// handed over even when the logoff failed, and that failure is still returned.
Status closeSession(std::unique_ptr<vellamarConnection>& slot, std::vector<std::unique_ptr<ConnectionRoles>>* kept) {
    if (!slot) return {};
    auto roles = std::make_unique<ConnectionRoles>(std::move(slot));
    Status closed = roles->close();
    if (kept) kept->push_back(std::move(roles));
    return closed;
}

NewRowsResult runQuery(vellamarConnection& con, const Context& ctx, std::string_view text, std::span<const sqlaccess::Value> args) {
    auto stmt = newConnectionStatement(con, ctx, text);
    return newVellamarRows(stmt, ctx, args, true);
}

Status sessionCommand(vellamarConnection& con, const Context& ctx, std::string_view text) {
    return executeSessionCommand(con, ctx, text);
}

Status sendMessage(vellamarConnection& con, std::span<const uint8_t> message) { return ConnectionChannel(con).send(message); }

Status execute(vellamarConnection& con, const std::string& text, const Context& ctx, uint64_t* count) {
    auto r = execContextRole(con, ctx, text, {});
    if (!r) return fail(r.error());
    // The caller's count is written only on success; after a failure it keeps its old value.
    if (count) *count = static_cast<uint64_t>((*r)->rowsAffected());
    return {};
}

// Gives the whole result or none: an error while reading drops the rows already read, and an error
// of the final close fails the query as well.
Result<QueryRows> queryRows(vellamarConnection& con, const std::string& text, const Context& ctx) {
    auto r = queryContextRole(con, ctx, text, {});
    if (!r) return fail(r.error());
    QueryRows out;
    out.columns = (*r)->columns();
    for (;;) {
        std::vector<sqlaccess::Value> row(out.columns.size());
        auto more = (*r)->readRow(row);
        if (!more) {
            auto closed = (*r)->close();
            return fail(*followedBy(more.error(), closed));
        }
        if (!*more) break;
        out.rows.push_back(std::move(row));
    }
    if (auto closed = (*r)->close(); !closed) return fail(closed.error());
    return out;
}

// Integers of each signed width pass unchanged, a double loses its fraction, and a bool or a null
// gives no value. A text must consist of digits after at most one leading minus sign.
std::optional<int64_t> asInt(const sqlaccess::Value& v) {
    if (auto p = std::get_if<int64_t>(&v)) return *p;
    if (auto p = std::get_if<int32_t>(&v)) return *p;
    if (auto p = std::get_if<int16_t>(&v)) return *p;
    if (auto p = std::get_if<int8_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        std::string_view digits = *p;
        const bool negative = digits.starts_with('-');
        if (negative) digits.remove_prefix(1);
        const ParsedUint<uint64_t> n = parse10Uint64(digits);
        constexpr uint64_t kMaxPositive = uint64_t(std::numeric_limits<int64_t>::max());
        // The digits are parsed without their sign, and a negative number may be one larger than a
        // positive one: "-9223372036854775808" is accepted, the same digits without the sign are
        // not.
        if (n.err || n.value > kMaxPositive + (negative ? 1 : 0)) return {};
        if (!negative) return int64_t(n.value);
        // The smallest value is returned by name, since its magnitude does not fit int64_t and
        // negating it would overflow.
        return n.value == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(n.value);
    }
    return {};
}

std::string valueText(const sqlaccess::Value& v) {
    if (std::holds_alternative<sqlaccess::Null>(v)) return "<nil>";
    // Text comes before the number test, so "007" is shown as it stands and not as 7.
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<bool>(&v)) return *p ? "true" : "false";
    if (auto n = asInt(v)) return std::to_string(*n);
    if (auto p = std::get_if<std::shared_ptr<const sqlaccess::OpaqueValue>>(&v)) return *p ? (*p)->text() : "<nil>";
    return "";
}

Result<std::unique_ptr<HelpSessionRows>> SessionHelpQuery::query(const Context& ctx, std::string_view text) {
    if (m_road == HelpRoad::ConnectionRoles) {
        auto r = queryContextRole(m_con, ctx, text, {});
        if (!r) return fail(r.error());
        return std::unique_ptr<HelpSessionRows>(std::make_unique<RoleHelpRows>(std::move(*r)));
    }
    NewRowsResult made = runQuery(m_con, ctx, text);
    // A failed request may still have a rows object. No RequestHelpRows will take it over, so it
    // is closed here.
    if (made.err) {
        if (made.rows) {
            made.rows->AvoidFreeingSpool();
            (void)made.rows->close();
        }
        return fail(*made.err);
    }
    return std::unique_ptr<HelpSessionRows>(std::make_unique<RequestHelpRows>(made.rows));
}

Error ownSessionIntact(vellamarConnection& app, const Error& e) {
    // The error passes unchanged if it does not mark a bad connection, or if the application's own
    // socket is closed and the mark therefore holds for it too.
    if (!e.isBadConnection() || !app.channel().socketOpen()) return e;
    return e.withoutBadConnectionEffect();
}

Context stepContext(uint32_t seconds, std::function<void()>& cancel) {
    // Without a time-out there is no timer to release, so cancel is left as the caller had it;
    // CancelOnExit tests for an empty function.
    if (seconds == 0) return Context::background();
    auto [ctx, c] = Context::withTimeout(Context::background(), std::chrono::seconds(seconds));
    cancel = c;
    return ctx;
}

Context closingStepContext(const vellamarConnection* app, std::function<void()>& cancel) {
    // Without an application connection to ask, the fixed bound applies, so the returned context
    // has a deadline either way.
    const std::chrono::nanoseconds bound = app ? app->replyWaitBound() : std::chrono::nanoseconds(kReplyWaitBound);
    auto [ctx, c] = Context::withTimeout(Context::background(), bound);
    cancel = c;
    return ctx;
}

}  // namespace vellamar::driver
