#include "tests/unit/certs/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vellamar::testing {

namespace {

int listenLoopback(uint16_t& port, bool doListen) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (doListen && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Bytes of one request: the header block and as many body bytes as Content-Length names.
bool complete(const std::string& req) {
    size_t end = req.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t want = 0;
    std::string head = req.substr(0, end);
    for (size_t pos = 0; pos < head.size();) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) want = std::strtoul(line.c_str() + 15, nullptr, 10);
        pos = eol + 2;
    }
    return req.size() >= end + 4 + want;
}

}  // namespace

std::unique_ptr<HttpTestServer> HttpTestServer::start(Handler handler, const Issued* identity,
                                                      std::vector<const Issued*> chain) {
    std::unique_ptr<HttpTestServer> s(new HttpTestServer());
    s->m_handler = std::move(handler);
    if (identity && !s->setIdentity(*identity, std::move(chain))) return nullptr;
    s->m_listenFd = listenLoopback(s->m_port, true);
    if (s->m_listenFd < 0) return nullptr;
    s->m_thread = std::thread([p = s.get()] { p->acceptLoop(); });
    return s;
}

bool HttpTestServer::setIdentity(const Issued& identity, std::vector<const Issued*> chain) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    bool ok = ctx && SSL_CTX_use_certificate(ctx, identity.cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, identity.key.get()) == 1;
    for (const Issued* c : chain) {
        if (!ok) break;
        X509_up_ref(c->cert.get());
        ok = SSL_CTX_add_extra_chain_cert(ctx, c->cert.get()) == 1;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return false;
    }
    std::lock_guard lock(m_mu);
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ctx = ctx;
    return true;
}

HttpTestServer::~HttpTestServer() {
    stop();
    if (m_ctx) SSL_CTX_free(m_ctx);
}

void HttpTestServer::stop() {
    if (m_stopping.exchange(true)) return;
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
}

std::string HttpTestServer::url(const std::string& path) const {
    std::lock_guard lock(m_mu);
    return std::string(m_ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> HttpTestServer::requests() const {
    std::lock_guard lock(m_mu);
    return m_requests;
}

size_t HttpTestServer::count(const std::string& path) const {
    std::lock_guard lock(m_mu);
    size_t n = 0;
    for (const auto& r : m_requests) {
        size_t sp = r.find(' ');
        if (sp != std::string::npos && r.compare(sp + 1, path.size() + 1, path + " ") == 0) ++n;
    }
    return n;
}

void HttpTestServer::setHandler(Handler h) {
    std::lock_guard lock(m_mu);
    m_handler = std::move(h);
}

std::string HttpTestServer::answer(int code, const std::string& reason, const std::string& body,
                                   const std::string& contentType) {
    std::string out = "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\n";
    if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

std::string HttpTestServer::answer(int code, const std::string& reason, const Bytes& body,
                                   const std::string& contentType) {
    return answer(code, reason, std::string(body.begin(), body.end()), contentType);
}

void HttpTestServer::acceptLoop() {
    // A client that hangs up before the answer must not end the test program: writes then fail.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!m_stopping) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A connection each: a client may open a second one (a nested check) before the first ends.
        m_conns.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
    for (auto& t : m_conns) t.join();
}

void HttpTestServer::serve(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    std::unique_lock lock(m_mu);
    if (m_ctx) ssl = SSL_new(m_ctx);
    lock.unlock();
    if (ssl) {
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    auto readSome = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); };
    auto writeAll = [&](const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                        : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    };
    std::string req;
    char buf[4096];
    while (!complete(req)) {
        int n = readSome(buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
    }
    Handler h;
    {
        std::lock_guard lock(m_mu);
        m_requests.push_back(req);
        h = m_handler;
    }
    std::optional<std::string> reply = h ? h(req) : std::nullopt;
    if (reply) writeAll(*reply);
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

RefusingPort::RefusingPort() { m_fd = listenLoopback(m_port, false); }

RefusingPort::~RefusingPort() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace vellamar::testing
