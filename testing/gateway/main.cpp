// vellamar-gateway: the gateway emulator as a program.
//
//   vellamar-gateway --port 0 [--address 127.0.0.N] [--tls] [--cert FILE --key FILE]
//                    [--fault none|silence|noreply|closemid|split|delay|reset] [--delay-ms N]
//                    [--listen normal|refuse|hang]
//
// Prints the port it listens on as one line on standard output, then serves until standard
// input closes or it receives SIGTERM (or SIGINT).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "testing/gateway/gateway.hpp"

using namespace vellamar::gateway;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "vellamar-gateway: " << why << "\n"
              << "usage: vellamar-gateway --port N [--address A] [--tls] [--cert F --key F] [--fault F] [--delay-ms N] [--listen M]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    GatewayOptions opts;
    FaultScript script;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--port") {
            opts.port = static_cast<uint16_t>(std::stoul(value()));
            havePort = true;
        } else if (a == "--address") {
            opts.address = value();
        } else if (a == "--tls") {
            opts.tls = true;
        } else if (a == "--cert") {
            opts.certFile = value();
        } else if (a == "--key") {
            opts.keyFile = value();
        } else if (a == "--delay-ms") {
            script.delay = std::chrono::milliseconds(std::stoul(value()));
        } else if (a == "--fault") {
            std::string f = value();
            if (f == "none") script.fault = Fault::None;
            else if (f == "silence") script.fault = Fault::Silence;
            else if (f == "noreply") script.fault = Fault::NoReply;
            else if (f == "closemid") script.fault = Fault::CloseMidMessage;
            else if (f == "split") script.fault = Fault::SplitWrites;
            else if (f == "delay") script.fault = Fault::Delay;
            else if (f == "reset") script.fault = Fault::Reset;
            else usage("unknown fault " + f);
        } else if (a == "--listen") {
            std::string m = value();
            if (m == "normal") opts.listen = ListenMode::Normal;
            else if (m == "refuse") opts.listen = ListenMode::Refuse;
            else if (m == "hang") opts.listen = ListenMode::HangConnect;
            else usage("unknown listen mode " + m);
        } else {
            usage("unknown argument " + a);
        }
    }
    if (!havePort) usage("--port is required");
    if (opts.certFile.empty() != opts.keyFile.empty()) usage("--cert and --key go together");

    // Signals are taken by sigwait below; every thread started later inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::string error;
    auto gw = Gateway::start(opts, error);
    if (!gw) {
        std::cerr << "vellamar-gateway: " << error << "\n";
        return 1;
    }
    gw->setFault(script);
    std::printf("%u\n", static_cast<unsigned>(gw->port()));
    std::fflush(stdout);

    std::thread stdinWatch([] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
    });
    stdinWatch.detach();

    sigset_t wait;
    sigemptyset(&wait);
    sigaddset(&wait, SIGTERM);
    sigaddset(&wait, SIGINT);
    int sig = 0;
    sigwait(&wait, &sig);
    gw->stop();
    return 0;
}
