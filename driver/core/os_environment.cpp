/*
 * Wraps the Linux and POSIX calls for the program's path, the user's login name and a check that a
 * file can be opened for writing.
 */
#include "driver/core/os_environment.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/format.hpp"
#include "driver/core/failure_texts.hpp"

namespace vellamar::driver {

std::string getOSProgramName(LogBits log) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        if (log.debug()) debugLog(formatText("getOSProgramName err=%v", "readlink /proc/self/exe: " + ec.message()));
        return "-";
    }
    std::string s = p.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this ending to the link's target once the running executable has been unlinked,
    // as after an upgrade in place.
    if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
    return s;
}

std::string getOSProgramBaseName(LogBits log) {
    std::string name = getOSProgramName(log);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    size_t slash = name.rfind('/');
    // "/usr/bin/app" gives "app"; a lone "/" is kept, since erasing through the slash would leave
    // nothing.
    if (slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
    return name;
}

std::string getOSUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry gives result 0 with found null, so both are checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return "";
    // pw_name points into buf, so the name is copied out before buf is destroyed.
    return found->pw_name;
}

Status ensureWritableFile(const std::string& fileName) {
    // The system call would stop at a NUL byte and open a different file than the one named.
    if (fileName.find('\0') != std::string::npos) return fail(Error::fromText("open " + fileName + ": invalid argument"));
    int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::fromText("open " + fileName + ": " + errnoText(errno)));
    ::close(fd);
    return {};
}

}  // namespace vellamar::driver
