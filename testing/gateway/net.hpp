// Small socket helpers of the emulator: listeners, blocking reads and writes on its own threads.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/bytes.hpp"

namespace vellamar::gateway {

// A TCP listener on address:port (port 0: any free port). backlog < 0: bound but not listening,
// so connects are refused while the port stays reserved. Returns the fd or -1.
int openListener(const std::string& address, uint16_t port, int backlog, uint16_t& boundPort);

// The emulator's threads never take SIGPIPE: a client that has gone is an ordinary event here.
void blockSigpipeOnThisThread();

// A server's accept loop, on its own thread: hands every accepted connection to `take` until the
// listener is shut down, or until `take` refuses one (its server is stopping), which is closed.
void acceptConnections(int listenFd, const std::function<bool(int fd)>& take);

// One connection end, plain or TLS (blocking).
struct Conn {
    Conn(int fd = -1, SSL* ssl = nullptr) : fd(fd), ssl(ssl) {}
    int fd;
    SSL* ssl;

    bool readFull(std::span<uint8_t> buf);
    // readFull for a connection that nothing else reads: a plain socket's receives take what has
    // arrived, up to a buffer kept for the next call, so that a message header and the body behind
    // it come with one receive. TLS keeps its own records and reads as readFull does.
    bool readFullAhead(std::span<uint8_t> buf);
    // 0 at end of stream or failure.
    size_t readSome(std::span<uint8_t> buf);
    bool writeAll(std::span<const uint8_t> data);
    // The pieces back to back, on a plain socket gathered into as few sends as the kernel takes.
    bool writeAll(std::span<const std::span<const uint8_t>> pieces);
    // Close with a reset instead of an orderly end.
    void reset();
    void close();

private:
    Bytes m_ahead;
    size_t m_aheadPos = 0;
    size_t m_aheadEnd = 0;
};

// The server's TLS context: a certificate made at run time (EC P-256, self-signed, CN localhost,
// SAN 127.0.0.1) unless files are given. maxVersion 0: no maximum.
SSL_CTX* makeServerContext(const std::string& certFile, const std::string& keyFile, int maxVersion, std::string& error);

// Writes the certificate made at run time in PEM form (for tests that pin it).
std::string generatedCertificatePem();

}  // namespace vellamar::gateway
