// What the driver asks of the operating system: the running program's path, the user's login
// name, and a file that can be written.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/log.hpp"

namespace vellamar::driver {

// Path of the running executable; "-" when it cannot be found (a DEBUG line says why).
std::string getOSProgramName(LogBits log);
// Base name of getOSProgramName ("-" stays "-").
std::string getOSProgramBaseName(LogBits log);
// Login name of the current user; empty when it cannot be found.
std::string getOSUserName();

// Opens the file for writing, creating it empty (0666 less the umask) when it does not exist and
// leaving its content alone when it does, and closes it.
Status ensureWritableFile(const std::string& fileName);

}  // namespace vellamar::driver
