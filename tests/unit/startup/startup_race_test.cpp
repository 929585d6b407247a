// The library's start-up never races its own loading: several hundred fresh processes load it and
// call an export at once, sixteen at a time; every call succeeds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kProcesses = 300;
constexpr int kParallel = 16;

struct Child {
    pid_t pid;
    std::string outFile;
};

TEST(StartupRace, FreshProcessesCallingAtOnceNeverFail) {
    char dirTemplate[] = "/tmp/vellamar-startup-race-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    std::map<pid_t, Child> running;
    std::vector<std::string> failures;
    int started = 0;

    auto reap = [&] {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, 0);
        if (pid <= 0) return;
        auto it = running.find(pid);
        if (it == running.end()) return;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string text;
            if (FILE* f = std::fopen(it->second.outFile.c_str(), "r")) {
                char buf[512];
                size_t n = std::fread(buf, 1, sizeof buf, f);
                text.assign(buf, n);
                std::fclose(f);
            }
            failures.push_back("status " + std::to_string(status) + ": " + text);
        }
        ::unlink(it->second.outFile.c_str());
        running.erase(it);
    };

    while (started < kProcesses || !running.empty()) {
        if (started < kProcesses && static_cast<int>(running.size()) < kParallel) {
            const std::string out = dir + "/" + std::to_string(started) + ".out";
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            char* argv[] = {const_cast<char*>(VELLAMAR_RACE_CHILD), const_cast<char*>(VELLAMAR_LIBRARY), nullptr};
            pid_t pid = 0;
            const int rc = ::posix_spawn(&pid, VELLAMAR_RACE_CHILD, &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(rc, 0);
            running[pid] = Child{pid, out};
            ++started;
            continue;
        }
        reap();
    }
    ::rmdir(dir.c_str());
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kProcesses << " failed, first: " << (failures.empty() ? std::string() : failures.front());
}

// The race needs a dynamically initialised object that start-up reads; the link order decides
// whether it shows. So the files that start-up reads must have no dynamic initialiser at all:
// their tables are constant or built on first use.
TEST(StartupRace, FilesThatStartUpReadsHaveNoDynamicInitialisers) {
    FILE* nm = ::popen("nm " VELLAMAR_LIBRARY " 2>/dev/null", "r");
    ASSERT_NE(nm, nullptr);
    std::string symbols;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, nm)) > 0;) symbols.append(buf, n);
    ASSERT_EQ(::pclose(nm), 0);
    ASSERT_NE(symbols.find("libParseParams"), std::string::npos) << "nm read no symbols";
    for (const char* file : {"startup.cpp", "errors.cpp", "escape_functions.cpp", "escape_translations.cpp",
                             "conparams.cpp", "driver_registration.cpp"})
        EXPECT_EQ(symbols.find(std::string("_GLOBAL__sub_I_") + file + "\n"), std::string::npos) << file;
}

}  // namespace
