// Captures what the code under test writes to file descriptor 1 (the log lines).
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vellamar::capi::testing {

class CaptureStdout {
public:
    CaptureStdout() {
        fflush(stdout);
        m_file = tmpfile();
        m_saved = dup(STDOUT_FILENO);
        dup2(fileno(m_file), STDOUT_FILENO);
    }
    ~CaptureStdout() {
        restore();
        if (m_file) fclose(m_file);
    }
    // Everything written so far; stops the capture.
    std::string text() {
        restore();
        std::string out;
        rewind(m_file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, m_file)) > 0) out.append(buf, n);
        return out;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string all = text();
        size_t start = 0;
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(all.substr(start, nl - start));
        return out;
    }

private:
    void restore() {
        if (m_saved < 0) return;
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    FILE* m_file = nullptr;
    int m_saved = -1;
};

// The text after "<file>:<line> " of a BINDSIDE line.
inline std::string messageOf(const std::string& line) {
    auto cat = line.find("BINDSIDE-");
    if (cat == std::string::npos) return line;
    auto pos = line.find(' ', line.find(' ', cat) + 1);
    return pos == std::string::npos ? line : line.substr(pos + 1);
}

}  // namespace vellamar::capi::testing
