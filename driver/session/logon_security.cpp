#include "common/format.hpp"
#include "driver/session/connection.hpp"
#include "driver/session/logon_steps.hpp"

namespace vellamar::driver {

MaybeError logOnThroughSecurity(vellamarConnection& con, const Context&) {
    return makeDriverError(&con, std::nullopt, goFormat("logon mechanism %v is not available in this build", con.m_params.M_sLogMech));
}

MaybeError sendLogoff(vellamarConnection&, const Context&) { return std::nullopt; }

}  // namespace vellamar::driver
