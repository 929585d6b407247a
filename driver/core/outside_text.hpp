// Texts from servers we do not control, as they may stand where a person reads them.
#pragma once

#include <string>
#include <string_view>

namespace vellamar::driver {

// A text from a server we do not control (an identity provider's codes, URLs, reason phrases and
// error descriptions) as it may stand in a log line, an error text or on the user's terminal:
// each byte of a control character (C0, DEL, and a C1 control written in UTF-8) goes out as
// "%XX", so the text can neither start a line of its own nor drive the terminal that shows it.
std::string escapeControlCharacters(std::string_view text);

}  // namespace vellamar::driver
