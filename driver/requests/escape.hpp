// Escape processing of request texts: clauses in braces become native SQL, scalar functions are
// translated, and the driver's own escape functions set the request's options.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "driver/requests/escape_session.hpp"
#include "driver/requests/request_options.hpp"

namespace vellamar::driver {

// Forces the data type of one bound parameter (the escape function VELLAMAR_PARAMETER): the
// parameter number and the type text, both as written and trimmed. The rows object supplies it;
// without one the function is accepted and changes nothing.
using ParameterTypeHandler = std::function<Status(std::string_view number, std::string_view type)>;

// Room for a native text, kept by the calling thread from the text of an ended request (empty,
// and without room, when there is none); and the text of an ending request given back for it.
// A request then makes no heap object for its native text.
std::string takeNativeTextRoom() noexcept;
void giveNativeTextRoom(std::string&& text) noexcept;

// Rewrites `requestText` into `options.m_sNativeSQL` and sets the options that its escape functions
// ask for, then runs the checks over the collected options. When the scan itself fails,
// `m_sNativeSQL` is left as it was; options set before the failing function stay set.
Status toNativeSQL(EscapeSession& session, RequestOptions& options, std::string_view requestText,
                       const ParameterTypeHandler& onParameter = {});

}  // namespace vellamar::driver
