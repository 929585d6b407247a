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
        m_fd = mkstemp(path);
        unlink(path);
        m_saved = dup(STDOUT_FILENO);
        dup2(m_fd, STDOUT_FILENO);
    }
    ~CaptureStdout() { restore(); }

    // Stops capturing and returns everything written since the start.
    std::string finish() {
        restore();
        std::string out;
        lseek(m_fd, 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = read(m_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
        }
    }
    int m_fd = -1;
    int m_saved = -1;
};

}  // namespace vellamar::testing
