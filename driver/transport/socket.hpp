// A TCP connection, optionally wrapped in TLS, whose every wait can be ended from another thread.
//
// The fd is non-blocking; every wait is a poll() on the fd and an eventfd. Moving the read
// deadline (`setReadDeadline`, safe from any thread) writes the eventfd, so a read that is
// waiting re-reads the deadline at once: this is how a cancellation watcher ends a pending read.
// Sends use MSG_NOSIGNAL, so a peer that has gone never raises SIGPIPE in the host process.
// TLS runs OpenSSL over a BIO of our own on this fd, so deadlines and cancellation apply inside
// the handshake as well.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

// TCP keep-alive of every socket the driver opens: first probe after this much silence, then
// probes at the interval; the connection is given up after that many unanswered probes.
inline constexpr int kKeepAliveIdleSeconds = 60;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 6;

enum class IoErrc {
    Timeout,   // the read deadline passed (text contains "i/o timeout")
    Eof,       // the peer ended the stream
    PeerGone,  // connection reset, broken pipe, TLS stream cut
    Canceled,  // the context of a connect or handshake was cancelled
    Other,
};

struct IoError {
    IoErrc code = IoErrc::Other;
    Error error;

    bool timeout() const { return code == IoErrc::Timeout; }
    std::string displayText() const { return error.text(); }
};

template <typename T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// The kind an i/o failure's error carries: the peer gone for an end of stream or a reset.
ErrorKind errorKindOf(IoErrc code);

// The peer has gone: end of stream, reset, broken pipe, or a TLS stream cut without close_notify.
bool socketErrorEOF(const IoError& e);

struct TlsOptions {
    uint16_t minVersion = 0x0303;         // TLS protocol version number
    std::vector<uint16_t> cipherSuites;   // IANA numbers; empty = the library's defaults
};

class Socket {
public:
    using Clock = std::chrono::steady_clock;

    // TCP connect to host:port (an IP address, or a name the platform resolves, for proxies).
    // timeoutMs 0 means no limit of our own; cancelling ctx, or its deadline, ends the dial.
    static IoResult<std::unique_ptr<Socket>> dial(const std::string& host, uint32_t port, uint32_t timeoutMs,
                                                  const Context& ctx);
    // Adopts a connected fd (servers and tests).
    // Takes a connected TCP socket: non-blocking, no Nagle delay, and TCP keep-alive probes after
    // kKeepAliveIdleSeconds of silence.
    static IoResult<std::unique_ptr<Socket>> adopt(int fd);

    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Runs the TLS client handshake over this connection: no certificate or host-name checks
    // (the caller checks the certificate), no server name indication.
    IoStatus startTls(const TlsOptions& options, const Context& ctx);
    bool isTls() const { return m_ssl != nullptr; }
    SSL* ssl() const { return m_ssl; }

    // Fills buf[filled..] completely, advancing `filled` as bytes arrive; after a failure
    // `filled` tells how much was read, so a caller can resume after a time-out without losing
    // bytes. Waits are bounded by the read deadline.
    IoStatus readFull(std::span<uint8_t> buf, size_t& filled);
    IoStatus readFull(std::span<uint8_t> buf) {
        size_t filled = 0;
        return readFull(buf, filled);
    }
    // At least one byte, at most buf.size().
    IoResult<size_t> readSome(std::span<uint8_t> buf);
    // Fills `buf` from the bytes already read ahead when they hold all of it, as readFull would
    // without a wait; false, with nothing taken, when they do not (or the socket is closed).
    bool readAhead(std::span<uint8_t> buf) noexcept {
        if (m_fd < 0 || m_bufferedEnd - m_bufferedPos < buf.size()) return false;
        if (!buf.empty()) std::memcpy(buf.data(), m_buffered.get() + m_bufferedPos, buf.size());
        m_bufferedPos += buf.size();
        return true;
    }
    // Writes everything (no deadline: a send waits as long as the peer takes).
    IoStatus writeAll(std::span<const uint8_t> data);

    // Bytes read ahead by a caller that belong to what follows; the next reads return them first.
    void unread(std::span<const uint8_t> bytes);

    // Safe from any thread; a waiting read wakes and re-reads the deadline (the wake-up is written
    // only while a read waits). None = no deadline.
    void setReadDeadline(std::optional<Clock::time_point> deadline);
    std::optional<Clock::time_point> readDeadline() const;

    // Closes the connection; reports the close's own failure. Later operations fail.
    std::expected<void, Error> close();
    bool isClosed() const { return m_fd < 0; }

    int fd() const { return m_fd; }
    const std::string& localAddress() const { return m_local; }
    const std::string& remoteAddress() const { return m_remote; }

    // Wakes any wait of this socket (used by cancellation callbacks).
    void wake();

private:
    explicit Socket(int fd, int efd);
    enum class WaitOutcome { Ready, Timeout, Canceled, Failed };
    WaitOutcome waitFd(short events, std::optional<Clock::time_point> deadline, const Context* ctx,
                       bool useReadDeadline);
    IoError ioError(IoErrc code, std::string_view op, std::string_view detail) const;
    IoError errnoError(std::string_view op, int err) const;
    IoResult<size_t> plainReadSome(std::span<uint8_t> buf);
    size_t takeBuffered(std::span<uint8_t> buf);
    IoResult<size_t> tlsReadSome(std::span<uint8_t> buf);
    IoError tlsError(std::string_view op, int sslErr);
    void noteAddresses();
    // The socket options of adopt(), without noting the addresses: a socket about to connect has none.
    static IoResult<std::unique_ptr<Socket>> configure(int fd);

    friend struct SocketBio;

    int m_fd = -1;
    int m_efd = -1;
    SSL* m_ssl = nullptr;
    // The first fatal TLS failure; every later operation repeats it (a reset stays a reset).
    std::optional<IoError> m_tlsFailure;
    std::atomic<int64_t> m_readDeadlineNs;
    std::atomic<int> m_readWaiters{0};  // waits that a moved read deadline must wake
    // Application bytes that the next reads return first, [m_bufferedPos, m_bufferedEnd): what a
    // small read on a plain socket took beyond its request (it takes what has arrived, so a
    // message header and the body behind it come with one receive), with any bytes given back by
    // `unread` in front.
    std::unique_ptr<uint8_t[]> m_buffered;
    size_t m_bufferedCap = 0;
    size_t m_bufferedPos = 0;
    size_t m_bufferedEnd = 0;
    // A request has just gone out: its reply is awaited, so the next read waits before it tries.
    bool m_replyAwaited = false;
    std::vector<uint8_t> m_rawPending;  // bytes read ahead before TLS started
    size_t m_rawPendingPos = 0;
    int m_bioErrno = 0;
    bool m_bioEof = false;
    std::string m_local;
    std::string m_remote;
};

// Standard Base64 (with padding).
std::string base64Encode(std::span<const uint8_t> bytes);

}  // namespace vellamar::driver
