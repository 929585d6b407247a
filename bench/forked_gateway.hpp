// The emulator in a child process of its own, so that the benchmark process's CPU clock counts the
// client alone: the calling thread and every thread the library starts, but none of the server's.
//
// The child is forked before the library starts its runtime thread; it serves until the parent
// closes the pipe between them, then stops its listener and exits.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar::bench {

// CPU seconds, user and system, of every thread of this process.
inline double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class ForkedGateway {
public:
    // `makeEngine` runs in the child.
    explicit ForkedGateway(const std::function<std::shared_ptr<gateway::RequestEngine>()>& makeEngine) {
        int portPipe[2];
        int lifePipe[2];
        if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) die("pipe failed");
        child_ = fork();
        if (child_ < 0) die("fork failed");
        if (child_ == 0) {
            close(portPipe[0]);
            close(lifePipe[1]);
            serveInChild(makeEngine, portPipe[1], lifePipe[0]);
        }
        close(portPipe[1]);
        close(lifePipe[0]);
        life_ = lifePipe[1];
        uint16_t port = 0;
        if (read(portPipe[0], &port, sizeof port) != sizeof port || port == 0) die("the emulator did not start");
        close(portPipe[0]);

        capi::launchStartup();
        capi::awaitStartup();
        std::string params = R"({"host":"127.0.0.1","logmech":"NONE","cop":"false","sslmode":"DISABLE","dbs_port":")" +
                             std::to_string(port) + "\"}";
        char* err = nullptr;
        capi::createConnection(0, "20.0.13", params.c_str(), &err, &con);
        if (err) die(err);
    }
    ~ForkedGateway() {
        capi::closeConnection(0, con, nullptr);
        close(life_);
        int status = 0;
        waitpid(child_, &status, 0);
    }
    ForkedGateway(const ForkedGateway&) = delete;
    ForkedGateway& operator=(const ForkedGateway&) = delete;

    uint64_t con = 0;

private:
    [[noreturn]] static void die(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }

    [[noreturn]] static void serveInChild(const std::function<std::shared_ptr<gateway::RequestEngine>()>& makeEngine,
                                          int portOut, int lifeIn) {
        auto engine = makeEngine();
        std::string error;
        auto gw = gateway::Gateway::start({}, error);
        if (!gw) {
            std::fprintf(stderr, "emulator failed: %s\n", error.c_str());
            _exit(1);
        }
        gateway::ConfigScript cfg;
        cfg.offersHTTPSPort = false;
        gw->setConfig(cfg);
        gateway::installRequestEngine(*gw, engine);
        const uint16_t port = gw->port();
        if (write(portOut, &port, sizeof port) != sizeof port) _exit(1);
        close(portOut);
        char b;
        while (read(lifeIn, &b, 1) > 0) {
        }
        gw->stop();
        _exit(0);
    }

    pid_t child_ = -1;
    int life_ = -1;
};

}  // namespace vellamar::bench
