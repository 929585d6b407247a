// The exchanges of a bulk job's utility sessions, one set for both jobs: a session opened with the
// application connection's parameters and the job's own, closed again, and the job's own requests
// run on it. Every wait of a job on one of its sessions goes through here.
//
// Threading: each call touches only the session it is given; the job decides which thread that is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/requests/driver_registration.hpp"
#include "driver/requests/logon.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/help_session.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// A job's failures, each followed by the next: "Followed by ".
std::optional<Error> followedBy(const ErrorCause& first, const ErrorCause& next);

// The parameters a job's session takes in place of the application connection's.
using SessionOverrides = std::vector<std::pair<std::string, std::string>>;

// Opens one session of a job: the application connection's delegated parameters with `overrides`
// laid over them. The connection object is kept in `slot` also when the logon fails part-way, so
// that closing the job closes it. The logon ends by `ctx`'s deadline (and by the application's
// `logon_timeout`).
Status openSession(const vellamarConnection& app, const SessionOverrides& overrides, std::unique_ptr<vellamarConnection>& slot,
                   const Context& ctx, const LogonHooks& hooks = {});

// Logs the session off and closes its socket. With `kept` the connection object moves there, for
// rows objects made on it that may still be asked for their state; otherwise it goes.
Status closeSession(std::unique_ptr<vellamarConnection>& slot, std::vector<std::unique_ptr<ConnectionRoles>>* kept = nullptr);

// Starts a request on a session and hands back its rows object, also beside an error: the caller
// decides how a failed request's rows are let go.
NewRowsResult runQuery(vellamarConnection& con, const Context& ctx, std::string_view text,
                       std::span<const sqlaccess::Value> args = {});

// A command of the driver's own on a session (with the request layer's log lines), its result dropped.
Status sessionCommand(vellamarConnection& con, const Context& ctx, std::string_view text);

// Sends a whole request message written in place (header first) on the session's channel; its
// answer is read by the next request.
Status sendMessage(vellamarConnection& con, std::span<const uint8_t> message);

// A request run through the connection's roles, as a host runs one; the activity count when asked for.
Status execute(vellamarConnection& con, const std::string& text, const Context& ctx, uint64_t* count = nullptr);

// A query run through the connection's roles, every row read and the result closed.
struct QueryRows {
    std::vector<std::string> columns;
    std::vector<std::vector<sqlaccess::Value>> rows;
};
Result<QueryRows> queryRows(vellamarConnection& con, const std::string& text, const Context& ctx);

// A value of a query run with vellamar_values_off as a signed number; a text only when it is one
// exactly.
std::optional<int64_t> asInt(const sqlaccess::Value& v);
// A value as the error texts show it.
std::string valueText(const sqlaccess::Value& v);

// HELP SESSION on a connection: through the connection's roles (as a load asks it) or as a request
// of its own (as an export asks it).
enum class HelpRoad { ConnectionRoles, Request };
class SessionHelpQuery final : public HelpSessionQuery {
public:
    SessionHelpQuery(vellamarConnection& con, HelpRoad road) : m_con(con), m_road(road) {}
    Result<std::unique_ptr<HelpSessionRows>> query(const Context& ctx, std::string_view text) override;

private:
    vellamarConnection& m_con;
    HelpRoad m_road;
};

// A job's failure as the application's connection reports it: a session of the job that went bad
// was closed with the job, and the application's own connection stays usable while its socket is
// open, so the failure does not mark it bad.
Error ownSessionIntact(vellamarConnection& app, const Error& e);

// The sessions of a job carry no cancellation of their own; the request time-out, when set, still
// bounds each step. `cancel` releases the step's timer.
Context stepContext(uint32_t seconds, std::function<void()>& cancel);

// The steps that close a job (taking a load back, ending an export, after a failure or at the
// application connection's close) must end even when no request time-out is set: they are bounded
// as every reply that must come is, by the application connection's request time-out, else the
// fixed bound. `cancel` releases the timer.
Context closingStepContext(const vellamarConnection* app, std::function<void()>& cancel);

struct CancelOnExit {
    std::function<void()> f;
    ~CancelOnExit() {
        if (f) f();
    }
};

}  // namespace vellamar::driver
