/*
 * Accepts connections on one thread and serves each on its own thread: read a request head, record
 * it, then refuse, hold, drop or relay as the current answer says. The mutex guards the recorded
 * heads, the extra headers, the open descriptors and the thread list. Open descriptors are listed
 * so that stop() can shut them down and wake threads blocked on them, after which it joins every
 * thread.
 */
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
    p->m_answer = answer;
    p->m_forwardHost = forwardHost;
    p->m_forwardPort = forwardPort;
    p->m_listenFd = openListener(address, 0, 64, p->m_port);
    if (p->m_listenFd < 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return nullptr;
    }
    // The thread keeps a plain pointer, which stays valid when the unique_ptr moves to the caller
    // because the destructor joins the thread through stop().
    p->m_acceptThread = std::thread([raw = p.get()] { raw->acceptLoop(); });
    return p;
}

ConnectProxy::~ConnectProxy() { stop(); }

// The exchange makes a second call, such as the destructor's after an explicit stop(), return at
// once, so nothing is joined or closed twice.
void ConnectProxy::stop() {
    if (m_stopping.exchange(true)) return;
    ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_acceptThread.joinable()) m_acceptThread.join();
    {
        // The sockets are only shut down here; each serving thread closes its own in finish().
        std::lock_guard lock(m_mu);
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, since finish() needs it to end a thread. The accept thread is
    // already gone, so the list can no longer grow during the loop.
    for (auto& t : m_threads) t.join();
    ::close(m_listenFd);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(m_mu);
    return m_requests;
}

void ConnectProxy::setExtraHeaders(std::string h) {
    std::lock_guard lock(m_mu);
    m_extra = std::move(h);
}

void ConnectProxy::acceptLoop() {
    acceptConnections(m_listenFd, [this](int fd) {
        std::lock_guard lock(m_mu);
        // Tested under the mutex that stop() takes before walking m_fds, so a connection is either
        // listed in time or turned away.
        if (m_stopping) return false;
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
        return true;
    });
}

void ConnectProxy::serve(int fd) {
    blockSigpipeOnThisThread();
    Conn c{fd, nullptr};
    int upstream = -1;
    // Delisting and closing happen under one lock; otherwise stop() could shut down a descriptor
    // number already reused for something else.
    auto finish = [&] {
        std::lock_guard lock(m_mu);
        m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
        if (upstream >= 0) {
            m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), upstream), m_fds.end());
            ::close(upstream);
        }
        ::close(fd);
    };
    std::string head;
    uint8_t b;
    // Read byte by byte so that nothing after the blank line is consumed: early tunnel bytes stay
    // in the socket for the relay. A head that reaches 65536 bytes without a blank line is
    // recorded and answered as it stands.
    while (head.size() < 65536) {
        if (!c.readFull({&b, 1})) return finish();
        head.push_back(static_cast<char>(b));
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    std::string extra;
    {
        std::lock_guard lock(m_mu);
        m_requests.push_back(head);
        extra = m_extra;
    }
    switch (m_answer.load()) {
        case ProxyAnswer::Auth407:
            c.writeAll(asBytes(std::string("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")));
            return finish();
        case ProxyAnswer::Close: return finish();
        case ProxyAnswer::Silence: {
            uint8_t buf[256];
            // Input is discarded until the client closes or stop() shuts the socket down.
            while (c.readSome(buf) > 0) {
            }
            return finish();
        }
        case ProxyAnswer::Tunnel: break;
    }
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_forwardPort);
    inet_pton(AF_INET, m_forwardHost.c_str(), &sa.sin_addr);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        c.writeAll(asBytes(std::string("HTTP/1.0 502 Bad Gateway\r\n\r\n")));
        return finish();
    }
    {
        std::lock_guard lock(m_mu);
        m_fds.push_back(upstream);
    }
    // The last "\r\n" is the blank line ending the head, so each extra header must bring its own
    // line end.
    if (!c.writeAll(asBytes("HTTP/1.0 200 Connection established\r\n" + extra + "\r\n"))) return finish();
    pollfd p[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    uint8_t buf[16384];
    for (;;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return finish();
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also set revents; recv() then reports them, and the end of
            // either side ends both directions.
            if (!p[i].revents) continue;
            ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return finish();
            Conn other{p[1 - i].fd, nullptr};
            if (!other.writeAll({buf, static_cast<size_t>(n)})) return finish();
        }
    }
}

}  // namespace vellamar::gateway
