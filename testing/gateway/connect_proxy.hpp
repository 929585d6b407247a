// An HTTP CONNECT proxy for tests: records every request head it receives and answers as told.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

namespace vellamar::gateway {

enum class ProxyAnswer {
    Tunnel,   // "HTTP/1.0 200 Connection established", then relays to the forward target
    Auth407,  // "HTTP/1.0 407 Proxy Authentication Required", then closes
    Silence,  // reads the request, never answers
    Close,    // reads the request, closes without answering
};

class ConnectProxy {
public:
    // The tunnel always leads to forwardHost:forwardPort, whatever the request names, so that
    // tests can name invented hosts without any name look-up.
    static std::unique_ptr<ConnectProxy> start(const std::string& address, ProxyAnswer answer, const std::string& forwardHost,
                                               uint16_t forwardPort, std::string& error);
    ~ConnectProxy();

    uint16_t port() const { return port_; }
    std::vector<std::string> requests() const;
    void setAnswer(ProxyAnswer a) { answer_ = a; }
    // Extra header lines sent after the 200 status line (each ending "\r\n").
    void setExtraHeaders(std::string h);
    void stop();

private:
    ConnectProxy() = default;
    void acceptLoop();
    void serve(int fd);

    std::string forwardHost_;
    uint16_t forwardPort_ = 0;
    std::atomic<ProxyAnswer> answer_{ProxyAnswer::Tunnel};
    uint16_t port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mu_;
    std::string extra_;
    std::vector<std::string> requests_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

}  // namespace vellamar::gateway
