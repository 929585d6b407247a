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

    uint16_t port() const { return m_port; }
    std::vector<std::string> requests() const;
    void setAnswer(ProxyAnswer a) { m_answer = a; }
    // Extra header lines sent after the 200 status line (each ending "\r\n").
    void setExtraHeaders(std::string h);
    void stop();

private:
    ConnectProxy() = default;
    void acceptLoop();
    void serve(int fd);

    std::string m_forwardHost;
    uint16_t m_forwardPort = 0;
    std::atomic<ProxyAnswer> m_answer{ProxyAnswer::Tunnel};
    uint16_t m_port = 0;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    mutable std::mutex m_mu;
    std::string m_extra;
    std::vector<std::string> m_requests;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
};

}  // namespace vellamar::gateway
