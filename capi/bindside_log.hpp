// The exported layer's own log lines ("BINDSIDE") and the trace lines of its exports.
//
// The host passes its log bits on every call; this layer honours TRACE (1), DEBUG (2) and
// TIMING (8). Every line names the file and line of the statement that logs, which is why each
// writer takes the caller's std::source_location.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace vellamar::capi {

void logMsg(std::string_view category, std::string_view text,
            const std::source_location& where = std::source_location::current());

// "> enter <name>" with " <enterArgs>" when there are any, at once, and "< leave <name>" with
// " <leaveArgs>" when there are any on every way out of the caller's scope; both at the caller's
// position and only when the TRACE bit is set.
[[nodiscard]] EnterLeave traceExport(uint64_t logLevel, std::string_view name, std::string_view enterArgs = {},
                                     std::string leaveArgs = {},
                                     const std::source_location& where = std::source_location::current());

// The hex dump of `bytes` on standard output, right after the line that announced it.
void writeHexDump(std::span<const uint8_t> bytes);

// A host address as a log line shows it: "0x..." or "<nil>".
std::string pointerText(const void* p);

// The connection-parameter text with the values of the secret keys (password, logdata and the
// proxy passwords, any letter case) replaced by the mask. Works on any text, also one that is not
// valid JSON, since the enter line is written before the text is read.
std::string maskSecretParams(std::string_view params);

}  // namespace vellamar::capi
