#include "driver/requests/connection_channel.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"
#include "driver/requests/logon.hpp"

namespace vellamar::driver {

namespace {

// The database name as a quoted identifier: a double quote inside it is doubled, so the name
// can never end the identifier early.
std::string quotedIdentifier(std::string_view name) {
    std::string s = "\"";
    for (char ch : name) {
        if (ch == '"') s += '"';
        s += ch;
    }
    return s + "\"";
}

}  // namespace

Status runStartupCommands(vellamarConnection& con, const Context& logonCtx) {
    ConnectionChannel channel(con);
    if (con.m_params.M_bRunStartup)
        if (auto st = executeSessionCommand(con, channel, logonCtx, "{fn vellamar_send_run_startup_parcel}"); !st) return st;
    if (!con.m_params.M_sDatabase.empty()) {
        std::string command = "DATABASE " + quotedIdentifier(con.m_params.M_sDatabase);
        if (con.isAnsiMode()) command += " ; COMMIT";
        if (auto st = executeSessionCommand(con, channel, logonCtx, command); !st) return st;
    }
    return {};
}

}  // namespace vellamar::driver
