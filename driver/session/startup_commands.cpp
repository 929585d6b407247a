/*
 * Accepts any connection and reports success at once, without running a command.
 */
#include "driver/session/connection.hpp"
#include "driver/session/logon_steps.hpp"

namespace vellamar::driver {

MaybeError runStartupCommands(vellamarConnection&, const Context&) { return std::nullopt; }

}  // namespace vellamar::driver
