// What the logon handlers tell the request engine about a session of a bulk job: how it logged
// on, and the control session it belongs to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testing/gateway/session.hpp"

namespace vellamar::gateway {

// Kept in `Session::state` under this name once the Connect succeeded.
inline constexpr const char* kUtilityRoleState = "utility-role";

struct UtilityRole {
    uint16_t connectFunction = 0;      // 1 a control session, 2 a session that joined one
    uint32_t logonSequenceNumber = 0;  // the control session's number
    std::string partition;
};

// A fault of one session of a bulk export, so that a test can stall or damage the answers of one
// connection of the job while the others work.
struct ExportFault {
    enum class Where {
        None,
        Blocks,   // the answers of one export session to its block requests
        Logoff,   // the Logoff reply of one export session
        Control,  // the control session's request whose text holds `text` ("logoff": its Logoff reply)
    };
    enum class What {
        Stall,   // the answer is never sent; the connection stays open
        Damage,  // the answer comes as a message of another kind
        Count,   // a block answer's Success parcel counts 0xFF0000 more rows than it carries
    };
    Where where = Where::None;
    What what = What::Stall;
    size_t session = 1;  // Blocks, Logoff: the N-th export session (from 1) to ask for a block
    // Blocks: the session's answers from its K-th block request on (from 1), so that the answers
    // a host's first reads wait for come and a later step of the export meets the fault.
    size_t fromRequest = 1;
    std::string text;
};

// "blocks:stall|damage|count[:N[:K]]", "logoff:stall|damage[:N]" or "control:stall|damage:TEXT";
// nullopt when malformed.
std::optional<ExportFault> parseExportFault(const std::string& spec);

class Gateway;
class RequestEngine;
// Lays the fault over the engine's Start handler and over `logoff`, the logon handlers' Logoff
// handler, which the wrapper calls for every other session.
void installExportFault(Gateway& gateway, std::shared_ptr<RequestEngine> engine, Handler logoff, ExportFault fault);

}  // namespace vellamar::gateway
