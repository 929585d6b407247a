// Every export waits for the library's start-up, but not for what its thread goes on to do: read
// the debug information that names the stack lines of errors, a tenth of a second of CPU or more
// once per process. A timed run that overlapped it would charge that to its rows, so the programs
// wait for it too before they time anything.
#pragma once

#include "capi/startup.hpp"
#include "common/error.hpp"

namespace vellamar::bench {

inline void settleStartup() {
    capi::launchStartup();
    capi::awaitStartup();
    // The start-up thread holds the tables' lock while it reads them: this returns once it has,
    // or reads them itself when it comes first.
    prepareStackLines();
}

}  // namespace vellamar::bench
