// Compact JSON text in the one form the bindings and the database tools compare byte for byte.
//
// Objects list their keys in ascending byte order; numbers are double-precision values written in
// the shortest form that reads back to the same double (plain decimal from 1e-6 up to 1e21,
// exponent form outside); strings escape <, > and & (so the text can sit inside HTML), the line and
// paragraph separators U+2028 and U+2029, and every byte that is not part of valid UTF-8 as \ufffd.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vellamar {

// Nesting deeper than this is refused by the readers and the writer alike.
inline constexpr int kMaxJSONDepth = 10000;

// The compact text of a value. Fails for numbers that are not finite and for values that JSON
// cannot hold (binary data, discarded values).
Result<std::string> writeJSON(const nlohmann::json& value);

// Appends `text` as a quoted JSON string.
void appendJSONString(std::string& out, std::string_view text);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD: for texts built from
// outside bytes (a reader's message quoting the bad input) that a host will decode as UTF-8.
std::string toValidUTF8(std::string_view text);

// The number form of a finite double; fails for NaN and infinities.
Result<std::string> formatJSONNumber(double value);

}  // namespace vellamar
