// The real library loaded as a host loads it, and the emulator program it talks to, for the tests
// that drive the exports from several host threads.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "capi/vellamarsql.h"

extern char** environ;

namespace vellamar::hosttest {

// The exports the tests call, looked up in the loaded library.
struct Library {
    void* handle = nullptr;
    decltype(&::libCreateConnection) createConnection = nullptr;
    decltype(&::libCloseConnection) closeConnection = nullptr;
    decltype(&::libPingConnection) pingConnection = nullptr;
    decltype(&::libCancelRequest) cancelRequest = nullptr;
    decltype(&::libCreateRows) createRows = nullptr;
    decltype(&::libResultMetaData) resultMetaData = nullptr;
    decltype(&::libResultPOSIXlt) resultPOSIXlt = nullptr;
    decltype(&::libFetchRow) fetchRow = nullptr;
    decltype(&::jslibFetchRow) jsFetchRow = nullptr;
    decltype(&::libNextResult) nextResult = nullptr;
    decltype(&::libCloseRows) closeRows = nullptr;
    decltype(&::libFreePointer) freePointer = nullptr;

    bool load(const char* path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        auto find = [this](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            return fn != nullptr;
        };
        return find(createConnection, "libCreateConnection") && find(closeConnection, "libCloseConnection") &&
               find(pingConnection, "libPingConnection") && find(cancelRequest, "libCancelRequest") &&
               find(createRows, "libCreateRows") && find(resultMetaData, "libResultMetaData") &&
               find(resultPOSIXlt, "libResultPOSIXlt") && find(fetchRow, "libFetchRow") &&
               find(jsFetchRow, "jslibFetchRow") && find(nextResult, "libNextResult") &&
               find(closeRows, "libCloseRows") && find(freePointer, "libFreePointer");
    }
    // Frees an error or output text; true when there was one.
    bool take(char*& text) {
        if (!text) return false;
        freePointer(0, text);
        text = nullptr;
        return true;
    }
    // The error text (empty for none), freed.
    std::string taken(char*& text) {
        std::string out = text ? text : "";
        take(text);
        return out;
    }
};

// The emulator program on a loopback port of its choosing; stopped by closing its standard input.
class GatewayProgram {
public:
    bool start(const char* program, const std::vector<std::string>& more = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{program, "--port", "0", "--address", "127.0.0.1"};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        if (rc != 0) {
            m_pid = -1;
            ::close(out[0]);
            return false;
        }
        m_stdout = out[0];
        std::string line;
        if (!readLine(line)) return false;
        m_port = std::atoi(line.c_str());
        return m_port > 0;
    }
    ~GatewayProgram() {
        if (m_stdin >= 0) ::close(m_stdin);
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) usleep(50 * 1000);
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_stdout >= 0) ::close(m_stdout);
    }
    int port() const { return m_port; }

    // One line on the emulator's standard input (such as "fault reset kinds=5"); its one-line answer.
    std::string command(const std::string& line) {
        const std::string sent = line + "\n";
        if (::write(m_stdin, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return "";
        std::string answer;
        return readLine(answer) ? answer : "";
    }

private:
    // An emulator that stops answering fails the test instead of holding it forever.
    bool readLine(std::string& line) {
        for (;;) {
            if (auto nl = m_pending.find('\n'); nl != std::string::npos) {
                line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                return true;
            }
            pollfd ready{m_stdout, POLLIN, 0};
            const int n = ::poll(&ready, 1, 30000);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) return false;
            char buf[256];
            const ssize_t got = ::read(m_stdout, buf, sizeof buf);
            if (got <= 0) return false;
            m_pending.append(buf, static_cast<size_t>(got));
        }
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_pending;
    int m_port = 0;
};

// Connection parameters for the emulator on `port`, without logon, with the driver's log bits.
inline std::string plainParams(int port, int log = 0) {
    return "{\"host\":\"127.0.0.1\",\"logmech\":\"NONE\",\"cop\":\"false\",\"sslmode\":\"DISABLE\","
           "\"connect_timeout\":\"5000\",\"log\":\"" +
           std::to_string(log) + "\",\"dbs_port\":\"" + std::to_string(port) + "\"}";
}

}  // namespace vellamar::hosttest
