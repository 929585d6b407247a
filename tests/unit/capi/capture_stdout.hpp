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
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~CaptureStdout() {
        restore();
        if (file_) fclose(file_);
    }
    // Everything written so far; stops the capture.
    std::string text() {
        restore();
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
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
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// The text after "<file>:<line> " of a BINDSIDE line.
inline std::string messageOf(const std::string& line) {
    auto cat = line.find("BINDSIDE-");
    if (cat == std::string::npos) return line;
    auto pos = line.find(' ', line.find(' ', cat) + 1);
    return pos == std::string::npos ? line : line.substr(pos + 1);
}

}  // namespace vellamar::capi::testing
