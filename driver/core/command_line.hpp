// Command lines: split into words as the driver's `browser` setting writes them, and started as
// programs that run on their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vellamar::driver {

// A program and its arguments, ready to start.
struct CommandLine {
    std::string program;
    std::vector<std::string> args;
};

// Words of a command line: only blanks separate words, double quotes protect blanks and stay in
// the words. Bytes that are not valid UTF-8 become U+FFFD.
std::vector<std::string> splitCommandLine(std::string_view text);
// The first word, stripped of the double quotes at its ends, is the program; the other words are
// its arguments unchanged.
Result<CommandLine> parseCommandLine(std::string_view text);
// The same rule for words already split (and perhaps substituted one by one).
Result<CommandLine> commandLineFromWords(std::vector<std::string> words);
// Starts the program with standard input, output and error on the null device and the process's
// environment, and returns at once with its process id. The child is reaped in the background
// once it ends; the host's signal handlers are left alone. A program name without "/" is looked
// up in the search path; a match in a relative directory of the path is refused.
Result<pid_t> startCommand(const CommandLine& command);
Status execCommandLine(std::string_view text);

}  // namespace vellamar::driver
