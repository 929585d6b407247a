#include "testing/gateway/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "testing/gateway/net.hpp"

namespace vellamar::gateway {

std::unique_ptr<ConnectProxy> ConnectProxy::start(const std::string& address, ProxyAnswer answer, const std::string& forwardHost,
                                                  uint16_t forwardPort, std::string& error) {
    std::unique_ptr<ConnectProxy> p(new ConnectProxy());
    p->answer_ = answer;
    p->forwardHost_ = forwardHost;
    p->forwardPort_ = forwardPort;
    p->listenFd_ = openListener(address, 0, 64, p->port_);
    if (p->listenFd_ < 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return nullptr;
    }
    p->acceptThread_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
    return p;
}

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mu_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void ConnectProxy::setExtraHeaders(std::string h) {
    std::lock_guard lock(mu_);
    extra_ = std::move(h);
}

void ConnectProxy::acceptLoop() {
    blockSigpipeOnThisThread();
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ConnectProxy::serve(int fd) {
    blockSigpipeOnThisThread();
    Conn c{fd, nullptr};
    int upstream = -1;
    auto finish = [&] {
        std::lock_guard lock(mu_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        if (upstream >= 0) {
            fds_.erase(std::remove(fds_.begin(), fds_.end(), upstream), fds_.end());
            ::close(upstream);
        }
        ::close(fd);
    };
    std::string head;
    uint8_t b;
    while (head.size() < 65536) {
        if (!c.readFull({&b, 1})) return finish();
        head.push_back(static_cast<char>(b));
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    std::string extra;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
        extra = extra_;
    }
    switch (answer_.load()) {
        case ProxyAnswer::Auth407:
            c.writeAll(asBytes(std::string("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")));
            return finish();
        case ProxyAnswer::Close: return finish();
        case ProxyAnswer::Silence: {
            uint8_t buf[256];
            while (c.readSome(buf) > 0) {
            }
            return finish();
        }
        case ProxyAnswer::Tunnel: break;
    }
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(forwardPort_);
    inet_pton(AF_INET, forwardHost_.c_str(), &sa.sin_addr);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        c.writeAll(asBytes(std::string("HTTP/1.0 502 Bad Gateway\r\n\r\n")));
        return finish();
    }
    {
        std::lock_guard lock(mu_);
        fds_.push_back(upstream);
    }
    if (!c.writeAll(asBytes("HTTP/1.0 200 Connection established\r\n" + extra + "\r\n"))) return finish();
    pollfd p[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    uint8_t buf[16384];
    for (;;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return finish();
        }
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return finish();
            Conn other{p[1 - i].fd, nullptr};
            if (!other.writeAll({buf, static_cast<size_t>(n)})) return finish();
        }
    }
}

}  // namespace vellamar::gateway
