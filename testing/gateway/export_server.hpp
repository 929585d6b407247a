// What the logon handlers tell the request engine about a session of a bulk job: how it logged
// on, and the control session it belongs to.
#pragma once

#include <cstdint>
#include <string>

namespace vellamar::gateway {

// Kept in `Session::state` under this name once the Connect succeeded.
inline constexpr const char* kUtilityRoleState = "utility-role";

struct UtilityRole {
    uint16_t connectFunction = 0;      // 1 a control session, 2 a session that joined one
    uint32_t logonSequenceNumber = 0;  // the control session's number
    std::string partition;
};

}  // namespace vellamar::gateway
