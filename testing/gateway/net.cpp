/*
 * Opens listening sockets, accepts connections and moves bytes over them, in the clear or through
 * OpenSSL. An accepted descriptor goes to the callback of acceptConnections, and a Conn then reads
 * and writes it, choosing the TLS path whenever its ssl pointer is set. Conn has no destructor, so
 * its holder must end it with close or reset. For the TLS side, makeServerContext loads
 * certificate files or falls back on one generated identity shared by the whole process.
 */
#include "testing/gateway/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace vellamar::gateway {

// Takes numeric addresses only, and a colon selects IPv6; a host name such as localhost fails in
// inet_pton and gives -1. boundPort is written only on success.
int openListener(const std::string& address, uint16_t port, int backlog, uint16_t& boundPort) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return -1;
        family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return -1;
        len = sizeof(sockaddr_in);
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || (backlog >= 0 && ::listen(fd, backlog) < 0)) {
        ::close(fd);
        return -1;
    }
    // With port 0 the kernel picks the port at bind, so the real number has to be asked for
    // afterwards.
    sockaddr_storage got{};
    socklen_t glen = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &glen);
    boundPort = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    return fd;
}

// Plain sends pass MSG_NOSIGNAL, but OpenSSL writes to the socket without it, so TLS writes depend
// on this mask. Threads started from this one inherit it.
void blockSigpipeOnThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void acceptConnections(int listenFd, const std::function<bool(int fd)>& take) {
    blockSigpipeOnThisThread();
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up while queued says nothing about the
            // listener, so the loop goes on; any other error ends it.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Returning true hands the descriptor over to `take`; after false it is still owned here.
        if (!take(fd)) {
            ::close(fd);
            return;
        }
    }
}

// Loops because one read may deliver less than asked. False means the stream ended or failed
// first, and buf may then be partly filled; an empty buf succeeds at once.
bool Conn::readFull(std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        size_t n = readSome(buf.subspan(got));
        if (n == 0) return false;
        got += n;
    }
    return true;
}

// Bytes between m_aheadPos and m_aheadEnd have been received but not handed out, so a readFull or
// readSome in between would miss them. If a 52-byte header and a 1000-byte body have both arrived,
// the first call receives 1052 bytes and copies 52, and the second copies the other 1000 without a
// receive.
bool Conn::readFullAhead(std::span<uint8_t> buf) {
    if (ssl) return readFull(buf);
    if (m_ahead.empty()) m_ahead.resize(16 * 1024);
    size_t got = 0;
    while (got < buf.size()) {
        if (m_aheadPos == m_aheadEnd) {
            // What the buffer could not hold whole goes straight to where it belongs.
            if (buf.size() - got >= m_ahead.size()) {
                const size_t n = readSome(buf.subspan(got));
                if (n == 0) return false;
                got += n;
                continue;
            }
            m_aheadPos = 0;
            m_aheadEnd = readSome(m_ahead);
            if (m_aheadEnd == 0) return false;
        }
        const size_t n = std::min(buf.size() - got, m_aheadEnd - m_aheadPos);
        std::memcpy(buf.data() + got, m_ahead.data() + m_aheadPos, n);
        m_aheadPos += n;
        got += n;
    }
    return true;
}

size_t Conn::readSome(std::span<uint8_t> buf) {
    if (fd < 0 || buf.empty()) return 0;
    if (ssl) {
        size_t n = 0;
        return SSL_read_ex(ssl, buf.data(), buf.size(), &n) == 1 ? n : 0;
    }
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // A signal during the wait is not the end of the stream, so the receive is repeated.
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

bool Conn::writeAll(std::span<const uint8_t> data) {
    if (fd < 0) return false;
    if (ssl) {
        size_t done = 0;
        while (done < data.size()) {
            size_t n = 0;
            if (SSL_write_ex(ssl, data.data() + done, data.size() - done, &n) != 1) return false;
            done += n;
        }
        return true;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The list is sent from a local iovec array that is advanced after each send; the caller's spans
// are not changed. Under TLS each piece is written on its own.
bool Conn::writeAll(std::span<const std::span<const uint8_t>> pieces) {
    if (fd < 0) return false;
    if (ssl) {
        for (auto piece : pieces)
            if (!writeAll(piece)) return false;
        return true;
    }
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto piece : pieces)
        if (!piece.empty()) iov.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
    size_t at = 0;
    while (at < iov.size()) {
        msghdr m{};
        m.msg_iov = iov.data() + at;
        // The kernel refuses more than IOV_MAX entries in one call, so a longer list takes several
        // rounds.
        m.msg_iovlen = std::min<size_t>(iov.size() - at, IOV_MAX);
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A short send leaves the rest of a piece for the next round.
        for (auto done = static_cast<size_t>(n); done > 0 && at < iov.size();) {
            // With pieces of 52 and 100 bytes and a send of 80, the first is passed over and the
            // second moves on by 28, leaving 72.
            if (done >= iov[at].iov_len) {
                done -= iov[at++].iov_len;
            } else {
                iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + done;
                iov[at].iov_len -= done;
                done = 0;
            }
        }
    }
    return true;
}

void Conn::reset() {
    if (fd < 0) return;
    // Lingering for zero seconds makes the close drop unsent data and send a reset, so it must be
    // set before the descriptor is closed.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    ::close(fd);
    fd = -1;
}

// Both fields are cleared, so a second call does nothing. No TLS shutdown alert is sent before
// SSL_free.
void Conn::close() {
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
}

namespace {

struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// Built once, even when several threads ask together, and kept until the process ends. The pinned
// PEM text and each context therefore carry the same certificate.
const Identity& generatedIdentity() {
    static std::once_flag once;
    static Identity id;
    std::call_once(once, [] {
        id.key = EVP_EC_gen("P-256");
        id.cert = X509_new();
        // The field counts from zero: 2 means X.509 version 3, which extensions require.
        X509_set_version(id.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
        // Starting an hour in the past lets a peer whose clock runs slightly behind accept it.
        X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(id.cert), 3600L * 24 * 365);
        X509_set_pubkey(id.cert, id.key);
        X509_NAME* name = X509_get_subject_name(id.cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(id.cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, id.cert, id.cert, nullptr, nullptr, 0);
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
            X509_add_ext(id.cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers all the fields set above.
        X509_sign(id.cert, id.key, EVP_sha256());
    });
    return id;
}

}  // namespace

std::string generatedCertificatePem() {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, generatedIdentity().cert);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The memory belongs to the BIO, so it is copied before BIO_free.
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// The caller owns the returned context. On failure the result is null and error holds the reason;
// on success error is left alone. keyFile is looked at only when certFile is given.
SSL_CTX* makeServerContext(const std::string& certFile, const std::string& keyFile, int maxVersion, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "cannot create TLS context";
        return nullptr;
    }
    bool ok;
    if (!certFile.empty()) {
        ok = SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    } else {
        const Identity& id = generatedIdentity();
        // The context takes its own references, so freeing it leaves the shared identity intact.
        // Setting the key after the certificate makes OpenSSL check that they match.
        ok = SSL_CTX_use_certificate(ctx, id.cert) == 1 && SSL_CTX_use_PrivateKey(ctx, id.key) == 1;
    }
    if (ok && maxVersion > 0) ok = SSL_CTX_set_max_proto_version(ctx, maxVersion) == 1;
    if (!ok) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        error = buf;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace vellamar::gateway
