// Loading the library starts its runtime on a thread of its own. Every export waits for the
// runtime, but not for what that thread goes on to do: read the debug information that names the
// stack lines of errors, a tenth of a second of CPU or more once per process. A timed run that
// overlapped it would charge that to its rows, so the programs wait for the thread to end before
// they start anything of their own.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vellamar::bench {

inline int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

// Called before the program starts threads of its own (the emulator in the process, for one).
inline void settleStartup() {
    for (int waited = 0; threadsOfThisProcess() > 1; ++waited) {
        if (waited == 6000) {
            std::fprintf(stderr, "the library's start-up thread is still running after a minute\n");
            return;
        }
        usleep(10000);
    }
}

}  // namespace vellamar::bench
