// Splitting of the logon data that the security object hands a mechanism as its desired name.
//
// The text is an optional first token (user principal name with optional realm and password,
// optionally quoted) followed by key=value properties whose keys the caller names. The parser
// only splits and unescapes; judging the parts is the caller's business. It never logs the
// password or any other part of the text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/logger.hpp"
#include "security/core/status.hpp"

namespace vellamar::security {

// The parser's own minors; they have no status text, callers report under their own codes.
namespace logdata {
inline constexpr uint32_t kMinorUnexpectedProperty = 16;
inline constexpr uint32_t kMinorUnterminatedQuote = 27;
}  // namespace logdata

struct ParsedLogData {
    VxgssStatus status;
    std::string userName;
    std::string domain;
    std::string password;
    std::map<std::string, std::string> mapExtra;
};

// Only the keys listed in `extraKeys` are accepted as properties, matched case-sensitively and
// tried in list order. On failure the parts are left empty.
ParsedLogData vlamParseLogData(VxgssLogger& logger, std::string_view input, const std::vector<std::string_view>& extraKeys);

// Index of the first double quote at or after `start` that is not doubled; a doubled one is
// stepped over as a quoted quote. -1 when there is none.
int64_t findCloseQuote(std::string_view input, size_t start);

// White space as Unicode defines it (UTF-8 encoded), removed at both ends.
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace vellamar::security
