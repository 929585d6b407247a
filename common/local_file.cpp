#include "common/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellamar {

namespace {

// The system's reason, as the other file and socket errors give it.
std::string reason(int code) { return std::strerror(code); }

Error failure(std::string_view op, const std::string& path, std::string why) {
    return Error::fromText(std::string(op) + " " + path + ": " + why);
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> readLocalFile(const std::string& path, size_t limit) {
    // Non-blocking, so that opening a FIFO without a writer returns at once; the type check
    // below then refuses it.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) return fail(failure("open", path, reason(errno)));
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return fail(failure("stat", path, reason(errno)));
    if (S_ISDIR(st.st_mode)) return fail(failure("read", path, reason(EISDIR)));
    if (!S_ISREG(st.st_mode)) return fail(failure("read", path, "not a regular file"));
    if (static_cast<uint64_t>(st.st_size) > limit)
        return fail(failure("read", path, "larger than " + std::to_string(limit) + " bytes"));
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(failure("read", path, reason(errno)));
        }
        if (data.size() + static_cast<size_t>(n) > limit)
            return fail(failure("read", path, "larger than " + std::to_string(limit) + " bytes"));
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace vellamar
