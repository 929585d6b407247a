// Captures what the code under test writes to standard output (file descriptor 1).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vellamar::testing {

class CaptureStdout {
public:
    CaptureStdout() {
        fflush(stdout);
        char path[] = "/tmp/vellamar-capture-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~CaptureStdout() { restore(); }

    // Stops capturing and returns everything written since the start.
    std::string finish() {
        restore();
        std::string out;
        lseek(fd_, 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace vellamar::testing
