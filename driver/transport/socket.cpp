/*
 * Carries bytes over a non-blocking TCP connection, plain or under TLS, with the waiting done in
 * one poll loop that another thread can interrupt through an eventfd. A socket is dialed or
 * adopted, gets its options and eventfd, and may then switch to TLS, where OpenSSL reaches the
 * same fd through a custom BIO. Reads are served from the read-ahead buffer first, then from the
 * TLS stream or the fd, and small plain reads refill that buffer. The read deadline and the waiter
 * count are atomic; the buffer positions, TLS state and descriptors have no lock, so callers must
 * keep operations on them from overlapping. A fatal TLS failure is stored and returned by later
 * TLS reads and writes.
 */
#include "driver/transport/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <stop_token>
#include <utility>

#include "driver/transport/socket_address.hpp"

namespace vellamar::driver {

namespace {

// Stands for "no deadline" inside the atomic, so that a deadline and its absence can be swapped in
// one store.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
// Both the size of the read-ahead buffer and the threshold for using it: a plain read of at least
// this many bytes goes straight into the caller's memory.
constexpr size_t kReadAheadBytes = 16 * 1024;

// Lowers the first letter so the text reads well after a prefix: "Connection refused" becomes
// "connection refused". A text that starts with two capitals is taken for an acronym and kept.
std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Ports are stored in network byte order, hence ntohs. Families other than IPv4 and IPv6 give "?".
std::string sockaddrText(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return joinHostPort(buf, ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return joinHostPort(buf, ntohs(a->sin6_port));
    }
    return "?";
}

// The TLS library's queued errors as one text; the queue is left empty.
std::string sslErrorText() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// Counts from the steady clock's own epoch, so the number means something only within this
// process; readDeadline turns it back into a time point.
int64_t toNs(Socket::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Eof and PeerGone share one kind, which lets socketErrorEOF recognise both with a single test.
ErrorKind errorKindOf(IoErrc code) {
    switch (code) {
        case IoErrc::Eof:
        case IoErrc::PeerGone: return ErrorKind::PeerGone;
        case IoErrc::Canceled: return ErrorKind::Canceled;
        case IoErrc::Timeout: return ErrorKind::DeadlineExceeded;
        case IoErrc::Other: break;
    }
    return ErrorKind::Other;
}

bool socketErrorEOF(const IoError& e) {
    return e.error.is(ErrorKind::PeerGone);
}

// The BIO that lets OpenSSL use our non-blocking fd: sends without SIGPIPE, and reports "try
// again" instead of blocking, so every wait stays in Socket::waitFd.
struct SocketBio {
    // The pointer is set in startTls. It stays valid because a Socket can be neither copied nor
    // moved, and close frees the BIO together with the SSL object.
    static Socket* owner(BIO* b) { return static_cast<Socket*>(BIO_get_data(b)); }

    // Returning 0 with the retry flag set makes SSL_get_error answer SSL_ERROR_WANT_WRITE, and the
    // caller then waits. Returning 0 without it is fatal, so errno is saved in m_bioErrno for
    // tlsError before later calls can overwrite it.
    static int write(BIO* b, const char* data, size_t len, size_t* written) {
        Socket* s = owner(b);
        BIO_clear_retry_flags(b);
        ssize_t n = ::send(s->m_fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return 1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            BIO_set_retry_write(b);
        } else {
            s->m_bioErrno = errno;
        }
        return 0;
    }

    static int read(BIO* b, char* data, size_t len, size_t* got) {
        Socket* s = owner(b);
        BIO_clear_retry_flags(b);
        // Bytes received before TLS started are the beginning of the TLS stream and must reach
        // OpenSSL before anything newer from the fd. With 100 bytes pending and a request for 5,
        // this hands out 5 and leaves the position at 5; the fd is not touched until all 100 are
        // gone.
        if (s->m_rawPendingPos < s->m_rawPending.size()) {
            size_t n = std::min(len, s->m_rawPending.size() - s->m_rawPendingPos);
            std::memcpy(data, s->m_rawPending.data() + s->m_rawPendingPos, n);
            s->m_rawPendingPos += n;
            *got = n;
            return 1;
        }
        ssize_t n = ::recv(s->m_fd, data, len, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return 1;
        }
        // End of stream sets no retry flag, so OpenSSL stops instead of asking for another wait;
        // the flag stored here lets tlsError report it as Eof.
        if (n == 0) {
            s->m_bioEof = true;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            BIO_set_retry_read(b);
        } else {
            s->m_bioErrno = errno;
        }
        return 0;
    }

    static long ctrl(BIO* b, int cmd, long, void*) {
        switch (cmd) {
            // OpenSSL flushes its BIO during the handshake and takes a result of 0 as a failure.
            // Nothing is buffered in this BIO, so there is nothing to do but report success.
            case BIO_CTRL_FLUSH: return 1;
            case BIO_CTRL_EOF: return owner(b)->m_bioEof ? 1 : 0;
            default: return 0;
        }
    }

    static int create(BIO* b) {
        // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        // Built once, on first use; the initialisation of a local static is thread-safe. The table
        // is shared by the BIOs of all sockets and is not freed.
        static BIO_METHOD* m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellamar socket");
            BIO_meth_set_write_ex(bm, &SocketBio::write);
            BIO_meth_set_read_ex(bm, &SocketBio::read);
            BIO_meth_set_ctrl(bm, &SocketBio::ctrl);
            BIO_meth_set_create(bm, &SocketBio::create);
            return bm;
        }();
        return m;
    }
};

Socket::Socket(int fd, int efd) : m_fd(fd), m_efd(efd), m_readDeadlineNs(kNoDeadline) {}

// A destructor cannot report a failed close; callers that care call close() themselves first,
// which makes this call a no-op.
Socket::~Socket() { (void)close(); }

// The texts are kept because error messages need them even when the peer is gone or the fd is
// closed. A failed lookup leaves its text as it was. The length is both input and output, so it is
// set again before the second call.
void Socket::noteAddresses() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) m_local = sockaddrText(ss);
    len = sizeof ss;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) m_remote = sockaddrText(ss);
}

IoResult<std::unique_ptr<Socket>> Socket::adopt(int fd) {
    auto s = configure(fd);
    if (s) (*s)->noteAddresses();
    return s;
}

// Takes ownership of fd from the start: on failure it is closed here, and on success it belongs to
// the returned Socket. Callers must not close it themselves in either case.
IoResult<std::unique_ptr<Socket>> Socket::configure(int fd) {
    int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) {
        // Saved first, because closing the fd may change errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(IoError{IoErrc::Other, Error::fromText("eventfd: " + errnoText(err))});
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that vanished without a word (its host gone, the path cut) is noticed after about two
    // minutes of silence, rather than never by a wait without a deadline.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    // The constructor is private, so std::make_unique cannot be used.
    return std::unique_ptr<Socket>(new Socket(fd, efd));
}

// Tries the resolved addresses in order and returns the first that connects. The attempts share
// one deadline, so a slow address uses up the time of those after it. A refused address moves on
// to the next; cancellation or a time-out ends the whole dial.
IoResult<std::unique_ptr<Socket>> Socket::dial(const std::string& host, uint32_t port, uint32_t timeoutMs,
                                               const Context& ctx) {
    const std::string target = joinHostPort(host, port);
    auto fail = [&](IoErrc code, const std::string& detail) {
        return std::unexpected(IoError{code, Error::ofKind(errorKindOf(code), "dial tcp " + target + ": " + detail)});
    };
    if (port > 65535) return fail(IoErrc::Other, "invalid port");

    // The earlier of the two limits wins: with 10 s left in the context and a timeoutMs of 3000,
    // the dial ends after 3 s. With neither, the deadline stays empty and the wait is unbounded.
    std::optional<Clock::time_point> deadline = ctx.deadline();
    if (timeoutMs > 0) {
        auto t = Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!deadline || t < *deadline) deadline = t;
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // An address literal is only parsed, with no name lookup.
    hints.ai_flags = isIPAddressText(host) ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return fail(IoErrc::Other, std::string("lookup ") + host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(list, &::freeaddrinfo);

    // This text is returned only if the loop finds no address to try; otherwise the error of the
    // last failed attempt replaces it.
    IoError last{IoErrc::Other, Error::fromText("dial tcp " + target + ": no address")};
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = IoError{IoErrc::Other, Error::fromText("dial tcp " + target + ": socket: " + errnoText(errno))};
            continue;
        }
        // Its addresses are noted once it has connected.
        auto adopted = configure(fd);
        if (!adopted) return std::unexpected(adopted.error());
        // From here the Socket owns the fd, so each `continue` or return below closes it.
        std::unique_ptr<Socket> s = std::move(*adopted);
        // A non-blocking connect normally answers EINPROGRESS, and its result is collected after
        // the wait. Any other error is final for this address.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0 && errno != EINPROGRESS) {
            int err = errno;
            last = IoError{IoErrc::Other, Error::fromText("dial tcp " + target + ": connect: " + errnoText(err))};
            continue;
        }
        // Runs at once if cancellation was already requested. It is declared after `s`, so it is
        // destroyed first, and its destructor waits for a callback running in another thread; the
        // raw pointer therefore cannot outlive the socket.
        std::stop_callback wakeOnCancel(ctx.stopToken(), [raw = s.get()] { raw->wake(); });
        WaitOutcome w = s->waitFd(POLLOUT, deadline, &ctx, false);
        if (w == WaitOutcome::Canceled) return fail(IoErrc::Canceled, "operation was canceled");
        if (w == WaitOutcome::Timeout) return fail(IoErrc::Timeout, "i/o timeout");
        // The fd becomes writable when the connect fails as well as when it succeeds; SO_ERROR
        // tells which.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
            last = IoError{IoErrc::Other, Error::fromText("dial tcp " + target + ": connect: " + errnoText(soErr))};
            continue;
        }
        s->noteAddresses();
        return s;
    }
    return std::unexpected(last);
}

// Adds one to the eventfd's counter, which stays readable until a wait drains it, so a wake-up
// sent just before poll() is not lost. The write can be ignored when it fails on a full counter,
// since the eventfd is readable then anyway.
void Socket::wake() {
    if (m_efd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(m_efd, &one, sizeof one);
    (void)n;
}

void Socket::setReadDeadline(std::optional<Clock::time_point> deadline) {
    m_readDeadlineNs.store(deadline ? toNs(*deadline) : kNoDeadline);
    // A read that is not waiting reads the deadline when it starts to: only one that waits needs
    // the wake-up. Both sides store first and then load (sequentially consistent), so either the
    // waiting read sees the new deadline or this sees the read waiting.
    if (m_readWaiters.load() > 0) wake();
}

std::optional<Socket::Clock::time_point> Socket::readDeadline() const {
    int64_t ns = m_readDeadlineNs.load();
    if (ns == kNoDeadline) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(ns));
}

// Waits until the fd reports an event, the earlier deadline passes, ctx is cancelled or poll()
// fails. With a null ctx, Canceled cannot come back. useReadDeadline adds the movable read
// deadline, which is loaded again on every pass. On Failed, errno is that of poll().
Socket::WaitOutcome Socket::waitFd(short events, std::optional<Clock::time_point> deadline, const Context* ctx,
                                   bool useReadDeadline) {
    // Counts this wait as a reader for its whole duration. The increment must come before the
    // first load of the deadline in the loop: the other way round, setReadDeadline could see no
    // waiter while this wait sleeps on the old value.
    struct Waiting {
        std::atomic<int>* count;
        explicit Waiting(std::atomic<int>* c) : count(c) {
            if (count) count->fetch_add(1);
        }
        ~Waiting() {
            if (count) count->fetch_sub(1);
        }
    } waiting(useReadDeadline ? &m_readWaiters : nullptr);
    for (;;) {
        if (ctx && ctx->stopToken().stop_requested()) return WaitOutcome::Canceled;
        std::optional<Clock::time_point> limit = deadline;
        if (useReadDeadline) {
            if (auto rd = readDeadline(); rd && (!limit || *rd < *limit)) limit = rd;
        }
        int timeoutMs = -1;
        if (limit) {
            auto now = Clock::now();
            if (*limit <= now) return WaitOutcome::Timeout;
            // Rounded up, since rounding down would turn the last 0.4 ms into a zero timeout and
            // make the loop spin until the deadline. The cap of one hour keeps the value within an
            // int; a later deadline just takes more passes, as a poll() that times out returns to
            // the top, where the clock decides.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
            timeoutMs = static_cast<int>(std::min<int64_t>(ms, 1000 * 60 * 60));
        }
        pollfd fds[2] = {{m_fd, events, 0}, {m_efd, POLLIN, 0}};
        int rc = ::poll(fds, 2, timeoutMs);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return WaitOutcome::Failed;
        }
        // The read resets the counter to zero. Left undrained, the eventfd would make every
        // following poll() return at once.
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            ssize_t n = ::read(m_efd, &v, sizeof v);
            (void)n;
        }
        // Any event counts, including POLLERR and POLLHUP, which poll() reports unasked: the
        // caller's next system call then gets the real error. If only the eventfd fired, the loop
        // checks cancellation and deadline afresh.
        if (fds[0].revents) return WaitOutcome::Ready;
    }
}

IoError Socket::ioError(IoErrc code, std::string_view op, std::string_view detail) const {
    return IoError{code, Error::ofKind(errorKindOf(code), std::string(op) + " tcp " + m_local + "->" + m_remote + ": " + std::string(detail))};
}

IoError Socket::errnoError(std::string_view op, int err) const {
    IoErrc code = (err == ECONNRESET || err == EPIPE || err == ECONNABORTED) ? IoErrc::PeerGone : IoErrc::Other;
    return ioError(code, op, errnoText(err));
}

IoResult<size_t> Socket::plainReadSome(std::span<uint8_t> buf) {
    // Right after a request the reply is hardly ever there yet: waiting first spares a receive
    // that would only say "try again". A wait that ends by the deadline still tries once, so a
    // reply that has come is read rather than reported late.
    if (std::exchange(m_replyAwaited, false) && waitFd(POLLIN, std::nullopt, nullptr, true) == WaitOutcome::Failed)
        return std::unexpected(errnoError("read", errno));
    // The buffer is empty here: readSome serves it first.
    const bool ahead = buf.size() < kReadAheadBytes;
    // Allocated on the first small read, so a socket that never makes one does not pay for it. A
    // buffer made by unread is at least this large and is reused.
    if (ahead && m_bufferedCap < kReadAheadBytes) {
        m_buffered = std::make_unique_for_overwrite<uint8_t[]>(kReadAheadBytes);
        m_bufferedCap = kReadAheadBytes;
    }
    for (;;) {
        ssize_t n = ahead ? ::recv(m_fd, m_buffered.get(), m_bufferedCap, MSG_DONTWAIT)
                          : ::recv(m_fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            // Example for a small read: 4 bytes are asked for and 200 have arrived. One receive
            // takes all 200, 4 are returned, and the other 196 serve the next reads without a
            // system call.
            if (!ahead) return static_cast<size_t>(n);
            m_bufferedPos = 0;
            m_bufferedEnd = static_cast<size_t>(n);
            return takeBuffered(buf);
        }
        // Zero can only mean end of stream here, because readSome has already answered empty
        // requests.
        if (n == 0) return std::unexpected(IoError{IoErrc::Eof, Error::ofKind(ErrorKind::PeerGone, "EOF")});
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errnoError("read", errno));
        switch (waitFd(POLLIN, std::nullopt, nullptr, true)) {
            // Leaves the switch only; the loop then tries the receive again.
            case WaitOutcome::Ready: break;
            case WaitOutcome::Timeout: return std::unexpected(ioError(IoErrc::Timeout, "read", "i/o timeout"));
            default: return std::unexpected(errnoError("read", errno));
        }
    }
}

// The position is not reset when the buffer runs empty: the room in front of it is what unread
// uses to put bytes back.
size_t Socket::takeBuffered(std::span<uint8_t> buf) {
    const size_t n = std::min(buf.size(), m_bufferedEnd - m_bufferedPos);
    std::memcpy(buf.data(), m_buffered.get() + m_bufferedPos, n);
    m_bufferedPos += n;
    return n;
}

// The order of the tests matters: an orderly close_notify first, then an errno saved by the BIO,
// then a bare end of stream, and last the library's own text. Testing the end of stream before the
// errno could report a reset as an ordinary Eof. The error queue is drained first in every case,
// so nothing is left for the next TLS call.
IoError Socket::tlsError(std::string_view op, int sslErr) {
    std::string queued = sslErrorText();
    if (sslErr == SSL_ERROR_ZERO_RETURN) return IoError{IoErrc::Eof, Error::ofKind(ErrorKind::PeerGone, "EOF")};
    if (m_bioErrno != 0) {
        int err = m_bioErrno;
        m_bioErrno = 0;
        return errnoError(op, err);
    }
    // A stream that ends without close_notify: the peer has gone just the same.
    if (m_bioEof || (sslErr == SSL_ERROR_SYSCALL && queued.empty())) return IoError{IoErrc::Eof, Error::ofKind(ErrorKind::PeerGone, "EOF")};
    return IoError{IoErrc::Other, Error::fromText("tls: " + (queued.empty() ? std::string("error ") + std::to_string(sslErr) : queued))};
}

IoResult<size_t> Socket::tlsReadSome(std::span<uint8_t> buf) {
    if (m_tlsFailure) return std::unexpected(*m_tlsFailure);
    for (;;) {
        size_t got = 0;
        // SSL_get_error also looks at the thread's error queue, so an old entry from unrelated
        // OpenSSL use would make a plain "want read" look fatal.
        ERR_clear_error();
        if (SSL_read_ex(m_ssl, buf.data(), buf.size(), &got) == 1) return got;
        int e = SSL_get_error(m_ssl, 0);
        // Either direction can be needed whatever the operation, since TLS may have to send
        // protocol messages during a read or receive them during a write.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            switch (waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt, nullptr, true)) {
                case WaitOutcome::Ready: continue;
                // Not stored in m_tlsFailure: the TLS stream is still intact after a time-out, and
                // a later read can carry on.
                case WaitOutcome::Timeout: return std::unexpected(ioError(IoErrc::Timeout, "read", "i/o timeout"));
                default: return std::unexpected(errnoError("read", errno));
            }
        }
        m_tlsFailure = tlsError("read", e);
        return std::unexpected(*m_tlsFailure);
    }
}

IoResult<size_t> Socket::readSome(std::span<uint8_t> buf) {
    if (m_fd < 0) return std::unexpected(IoError{IoErrc::Other, Error::fromText("use of closed network connection")});
    if (buf.empty()) return size_t{0};
    // Checked for TLS sockets too, because unread may have put decrypted bytes here that come
    // before anything still in the TLS stream.
    if (m_bufferedPos < m_bufferedEnd) return takeBuffered(buf);
    return m_ssl ? tlsReadSome(buf) : plainReadSome(buf);
}

// `filled` is input as well as output. If 4 of 10 bytes arrive before a time-out, it is left at 4,
// and a second call with the same arguments asks for the remaining 6.
IoStatus Socket::readFull(std::span<uint8_t> buf, size_t& filled) {
    while (filled < buf.size()) {
        auto n = readSome(buf.subspan(filled));
        if (!n) return std::unexpected(n.error());
        filled += *n;
    }
    return {};
}

IoStatus Socket::writeAll(std::span<const uint8_t> data) {
    if (m_fd < 0) return std::unexpected(IoError{IoErrc::Other, Error::fromText("use of closed network connection")});
    size_t done = 0;
    while (done < data.size()) {
        if (m_ssl) {
            if (m_tlsFailure) return std::unexpected(*m_tlsFailure);
            size_t n = 0;
            ERR_clear_error();
            if (SSL_write_ex(m_ssl, data.data() + done, data.size() - done, &n) == 1) {
                done += n;
                continue;
            }
            int e = SSL_get_error(m_ssl, 0);
            // A retry must offer OpenSSL the same data again. `done` has not moved, so the next
            // pass repeats the call with the same pointer and length.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt, nullptr, false) != WaitOutcome::Ready)
                    return std::unexpected(errnoError("write", errno));
                continue;
            }
            m_tlsFailure = tlsError("write", e);
            return std::unexpected(*m_tlsFailure);
        }
        ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errnoError("write", errno));
        // The read deadline is left out of this wait, so moving it to end a pending read does not
        // cut a message off halfway.
        if (waitFd(POLLOUT, std::nullopt, nullptr, false) != WaitOutcome::Ready) return std::unexpected(errnoError("write", errno));
    }
    // Makes the next plain read wait before its first receive. TLS reads do not look at this flag,
    // so it is left alone there.
    if (!m_ssl && !data.empty()) m_replyAwaited = true;
    return {};
}

// Puts bytes in front of whatever is still buffered. With position 20 and end 100, giving back 5
// moves the position to 15 and copies nothing else.
void Socket::unread(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    // Bytes just read from the buffer go back into the room they left.
    if (bytes.size() <= m_bufferedPos) {
        m_bufferedPos -= bytes.size();
        std::memmove(m_buffered.get() + m_bufferedPos, bytes.data(), bytes.size());
        return;
    }
    // Too little room in front, so a new buffer is built: with position 2 and end 10, giving back
    // 5 yields 5 + 8 = 13 bytes starting at 0. The old buffer is released only after both copies,
    // so `bytes` may even point into it.
    const size_t held = m_bufferedEnd - m_bufferedPos;
    const size_t cap = std::max(kReadAheadBytes, bytes.size() + held);
    auto merged = std::make_unique_for_overwrite<uint8_t[]>(cap);
    std::memcpy(merged.get(), bytes.data(), bytes.size());
    if (held > 0) std::memcpy(merged.get() + bytes.size(), m_buffered.get() + m_bufferedPos, held);
    m_buffered = std::move(merged);
    m_bufferedCap = cap;
    m_bufferedPos = 0;
    m_bufferedEnd = bytes.size() + held;
}

namespace {

// Contexts are cached per settings: building one loads the default cipher tables, and every
// attempt of every connection would otherwise pay for that.
struct CtxCache {
    // Held during the lookup and while a context is built, so two threads with the same settings
    // cannot both create one.
    std::mutex mu;
    std::vector<std::pair<std::pair<uint16_t, std::vector<uint16_t>>, SSL_CTX*>> entries;
};

// The returned context stays owned by the cache and must not be freed by the caller; SSL_new takes
// its own reference.
IoResult<SSL_CTX*> clientContext(const TlsOptions& o) {
    // Never destroyed: the contexts live as long as the process.
    static CtxCache& cache = *new CtxCache;
    std::lock_guard lock(cache.mu);
    for (auto& [key, ctx] : cache.entries)
        if (key.first == o.minVersion && key.second == o.cipherSuites) return ctx;

    auto failText = [](std::string what) {
        std::string q = sslErrorText();
        return std::unexpected(IoError{IoErrc::Other, Error::fromText("tls: " + what + (q.empty() ? "" : ": " + q))});
    };
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return failText("cannot create context");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_min_proto_version(ctx, o.minVersion) != 1) {
        SSL_CTX_free(ctx);
        return failText("unsupported minimum version");
    }
    if (!o.cipherSuites.empty()) {
        // SSL_CIPHER_find needs a connection object, so one is made just for the lookup. The suite
        // number is passed as two bytes, high byte first: 0x1301 becomes 0x13, 0x01.
        SSL* probe = SSL_new(ctx);
        const unsigned char id[2] = {static_cast<unsigned char>(o.cipherSuites[0] >> 8),
                                     static_cast<unsigned char>(o.cipherSuites[0])};
        const SSL_CIPHER* c = probe ? SSL_CIPHER_find(probe, id) : nullptr;
        bool ok = c != nullptr;
        if (ok) {
            // TLS 1.3 suites have numbers of the form 0x13xx. OpenSSL sets them through a separate
            // call that takes the standard name, while older suites go by OpenSSL's own name.
            if ((o.cipherSuites[0] & 0xFF00) == 0x1300) {
                // One TLS 1.3 suite: nothing older may be offered beside it.
                ok = SSL_CTX_set_ciphersuites(ctx, SSL_CIPHER_standard_name(c)) == 1 &&
                     SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1;
            } else {
                // An older suite works only up to TLS 1.2, so the version is capped there to keep
                // a TLS 1.3 suite from being negotiated instead.
                ok = SSL_CTX_set_ciphersuites(ctx, "") == 1 && SSL_CTX_set_cipher_list(ctx, SSL_CIPHER_get_name(c)) == 1 &&
                     SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1;
            }
        }
        SSL_free(probe);
        if (!ok) {
            SSL_CTX_free(ctx);
            return failText("cipher suite not available");
        }
    }
    // Reached only when every setting was accepted, so a context that failed halfway is never
    // served from the cache.
    cache.entries.push_back({{o.minVersion, o.cipherSuites}, ctx});
    return ctx;
}

}  // namespace

IoStatus Socket::startTls(const TlsOptions& options, const Context& ctx) {
    if (m_fd < 0) return std::unexpected(IoError{IoErrc::Other, Error::fromText("use of closed network connection")});
    auto sslCtx = clientContext(options);
    if (!sslCtx) return std::unexpected(sslCtx.error());
    SSL* ssl = SSL_new(*sslCtx);
    BIO* bio = BIO_new(SocketBio::method());
    if (!ssl || !bio) {
        // Both free functions accept null, so it does not matter which of the two allocations
        // failed.
        SSL_free(ssl);
        BIO_free(bio);
        return std::unexpected(IoError{IoErrc::Other, Error::fromText("tls: cannot create connection")});
    }
    BIO_set_data(bio, this);
    // Hands the BIO over to `ssl` for both directions; from here SSL_free releases it too.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    // Bytes already read ahead belong to the TLS stream.
    m_rawPending.clear();
    // Moved out of the application buffer, since readSome would otherwise return these still
    // encrypted bytes as data.
    if (m_bufferedPos < m_bufferedEnd) m_rawPending.assign(m_buffered.get() + m_bufferedPos, m_buffered.get() + m_bufferedEnd);
    m_bufferedPos = m_bufferedEnd = 0;
    m_rawPendingPos = 0;
    // Set before the handshake, so that after a failure close() still frees the object, and later
    // reads and writes take the TLS path and meet the stored failure.
    m_ssl = ssl;

    std::stop_callback wakeOnCancel(ctx.stopToken(), [this] { wake(); });
    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl);
        if (rc == 1) return {};
        int e = SSL_get_error(ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // The handshake is bounded by the context's deadline, not the read deadline. Time-out
            // and cancellation are stored as fatal here, because a half-done handshake leaves no
            // usable stream.
            switch (waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx.deadline(), &ctx, false)) {
                case WaitOutcome::Ready: continue;
                case WaitOutcome::Timeout: m_tlsFailure = ioError(IoErrc::Timeout, "tls handshake", "i/o timeout"); break;
                case WaitOutcome::Canceled: m_tlsFailure = ioError(IoErrc::Canceled, "tls handshake", "operation was canceled"); break;
                case WaitOutcome::Failed: m_tlsFailure = errnoError("tls handshake", errno); break;
            }
            return std::unexpected(*m_tlsFailure);
        }
        m_tlsFailure = tlsError("tls handshake", e);
        return std::unexpected(*m_tlsFailure);
    }
}

std::expected<void, Error> Socket::close() {
    if (m_fd < 0) return {};
    // The TLS part comes before the fd is closed because close_notify is sent through it. OpenSSL
    // forbids SSL_shutdown after a fatal error, and before the handshake has finished there is no
    // session to end, so both are ruled out first.
    if (m_ssl) {
        // One attempt at close_notify, never waiting: a peer that has gone must not hold us.
        if (!m_tlsFailure && SSL_is_init_finished(m_ssl)) {
            ERR_clear_error();
            (void)SSL_shutdown(m_ssl);
        }
        ERR_clear_error();
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    int rc = ::close(m_fd);
    // Saved before closing the eventfd, which may overwrite it.
    int err = errno;
    // Cleared even if the close failed: Linux releases the descriptor anyway, and a second close
    // could hit an unrelated file that got the same number.
    m_fd = -1;
    if (m_efd >= 0) {
        ::close(m_efd);
        m_efd = -1;
    }
    if (rc < 0) return std::unexpected(Error::fromText("close tcp " + m_local + "->" + m_remote + ": " + errnoText(err)));
    return {};
}

std::string base64Encode(std::span<const uint8_t> bytes) {
    // Four characters for each started group of three bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the
    // resize drops the NUL. Empty input gives an empty string.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace vellamar::driver
