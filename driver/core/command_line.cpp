#include "driver/core/command_line.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>

#include "driver/core/failure_texts.hpp"
#include "driver/core/utf8.hpp"

extern char** environ;

namespace vellamar::driver {

namespace {

// Search-path look-up as a shell does it; a match in a relative directory would run whatever
// file happens to lie in the current directory, so it is refused.
Result<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view list = path ? path : "";
    while (!list.empty()) {
        size_t colon = list.find(':');
        std::string dir(list.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (!name.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            if (dir.front() != '/')
                return fail(Error::fromText("exec: " + quoteForError(name) +
                                            ": cannot run executable found relative to current directory"));
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
        if (list.empty()) list = ".";  // a trailing colon names the current directory
    }
    return fail(Error::fromText("exec: " + quoteForError(name) + ": executable file not found in $PATH"));
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view text) {
    struct Pos {
        char32_t rune;
        size_t size;
    };
    std::vector<Pos> runes;
    for (size_t i = 0; i < text.size();) {
        DecodedRune d = decodeRuneUTF8(text.substr(i));
        runes.push_back({d.rune, d.size});
        i += d.size;
    }
    auto isSpaceAt = [&](size_t k) { return isUnicodeSpace(runes[k].rune); };
    size_t first = 0, last = runes.size();
    while (first < last && isSpaceAt(first)) ++first;
    while (last > first && isSpaceAt(last - 1)) --last;

    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t k = first; k < last; ++k) {
        char32_t r = runes[k].rune;
        if (!inWord) {
            if (r == ' ') continue;
            inWord = true;
            quoted = r == '"';
            appendRuneUTF8(word, r);
            continue;
        }
        if (r == ' ' && !quoted) {
            words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        appendRuneUTF8(word, r);
        if (r == '"') quoted = !quoted;
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

Result<CommandLine> commandLineFromWords(std::vector<std::string> words) {
    if (words.empty()) return fail(formatError(std::nullopt, "Program name is missing from command line"));
    CommandLine cmd;
    std::string_view program = words.front();
    while (!program.empty() && program.front() == '"') program.remove_prefix(1);
    while (!program.empty() && program.back() == '"') program.remove_suffix(1);
    cmd.program = std::string(program);
    cmd.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return cmd;
}

Result<CommandLine> parseCommandLine(std::string_view text) { return commandLineFromWords(splitCommandLine(text)); }

Result<pid_t> startCommand(const CommandLine& command) {
    auto path = lookPath(command.program);
    if (!path) return fail(path.error());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // The program must not inherit the host's or the driver's sockets and files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // The child starts with no blocked signals and default dispositions, whatever the calling
    // host thread has set; the host's own handlers are not touched.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::fromText("fork/exec " + *path + ": " + errnoText(rc)));

    // The program is never waited for by the caller, but its exit status is collected so that no
    // zombie is left behind. A host that ignores SIGCHLD makes waitpid fail with ECHILD: harmless.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
    return pid;
}

Status execCommandLine(std::string_view text) {
    auto cmd = parseCommandLine(text);
    if (!cmd) return fail(cmd.error());
    auto pid = startCommand(*cmd);
    if (!pid) return fail(pid.error());
    return {};
}

}  // namespace vellamar::driver
