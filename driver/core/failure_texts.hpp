// Pieces of the failure texts of system calls and parsers, as the messages of the standard
// library that the driver's texts follow write them.
#pragma once

#include <string>
#include <string_view>

namespace vellamar::driver {

// The system's text for an errno value.
std::string errnoText(int e);
// The text in double quotes, with quotes and backslashes escaped and control bytes as \xNN.
std::string quoteForError(std::string_view s);

}  // namespace vellamar::driver
