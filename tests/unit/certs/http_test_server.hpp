// A loopback HTTP/1.0 server for the HTTP client and revocation tests: it answers each connection
// once, as the test's handler says, and records every request it received byte for byte.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace vellamar::testing {

class HttpTestServer {
public:
    // The whole answer to send, or none to close without answering.
    using Handler = std::function<std::optional<std::string>(const std::string& request)>;

    // TLS when `identity` is given; `chain` is sent after the server's own certificate.
    static std::unique_ptr<HttpTestServer> start(Handler handler, const Issued* identity = nullptr,
                                                 std::vector<const Issued*> chain = {});
    // Switches to TLS with this identity from the next connection on (a certificate that must
    // name the server's own port is made after the start).
    bool setIdentity(const Issued& identity, std::vector<const Issued*> chain = {});
    ~HttpTestServer();

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port><path>" (https with TLS).
    std::string url(const std::string& path) const;
    std::vector<std::string> requests() const;
    // Requests whose request line names `path`.
    size_t count(const std::string& path) const;
    void setHandler(Handler h);
    void stop();

    // A canned answer: status line, optional Content-Type, the body.
    static std::string answer(int code, const std::string& reason, const std::string& body,
                              const std::string& contentType = "");
    static std::string answer(int code, const std::string& reason, const Bytes& body,
                              const std::string& contentType = "");

private:
    HttpTestServer() = default;
    void acceptLoop();
    void serve(int fd);

    mutable std::mutex m_mu;
    Handler m_handler;
    std::vector<std::string> m_requests;
    SSL_CTX* m_ctx = nullptr;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::vector<std::thread> m_conns;  // only the accept thread touches this
};

// A loopback port where nothing listens: connects to it are refused while this lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace vellamar::testing
