/*
 * Runs an emulated gateway: one thread accepts connections and gives each its own thread, which
 * reads messages, plain or in WebSocket frames over TLS, and answers them in order. An answer
 * comes from the fixed reply function if one is set, else from the handler for the message kind,
 * else it is the message itself; a scripted fault may then delay, alter or withhold it. m_mu
 * guards the scripts, logs, counters and thread lists that these threads share with the caller,
 * and m_cv wakes the waiting calls. Stopping first unblocks the threads, then joins them, and only
 * then frees what they used.
 */
#include "testing/gateway/gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "common/websocket_frame.hpp"
#include "testing/gateway/messages.hpp"
#include "testing/gateway/net.hpp"

namespace vellamar::gateway {

namespace {

// The body length does not include these bytes. It sits in header bytes 3, 4, 8 and 9, highest
// first: 0, 1, 0, 2 means 65538.
constexpr size_t kHeaderLength = 52;
constexpr uint16_t kRecordFlavor = 10;

// Where the body of the first record parcel of the first message in `out` lies: its offset and
// size; none when the message holds no record.
std::optional<std::pair<size_t, size_t>> firstRecordBody(const Bytes& out) {
    if (out.size() < kHeaderLength) return std::nullopt;
    // The scan ends with the first message even if `out` holds more, and never passes the bytes
    // present if the header claims a longer body.
    const size_t end = std::min(out.size(), kHeaderLength + ((size_t{out[3]} << 24) | (size_t{out[4]} << 16) | (size_t{out[8]} << 8) | out[9]));
    for (size_t at = kHeaderLength; at + 4 <= end;) {
        const uint16_t flavor = static_cast<uint16_t>((out[at] << 8) | out[at + 1]);
        size_t header = 4, total = (size_t{out[at + 2]} << 8) | out[at + 3];
        // The high bit of the flavor marks a parcel with an 8-byte header and a 32-bit length, so
        // 0x800A is a record as well.
        if (flavor & 0x8000) {
            if (at + 8 > end) break;
            header = 8;
            total = (size_t{out[at + 4]} << 24) | (size_t{out[at + 5]} << 16) | (size_t{out[at + 6]} << 8) | out[at + 7];
        }
        // A parcel's length includes its header. A smaller value could keep the loop on the same
        // spot, and one past the end cannot be followed, so the search gives up.
        if (total < header || at + total > end) break;
        // Records with an empty body are passed over, so callers get at least one byte to work on.
        if ((flavor & 0x7FFF) == kRecordFlavor && total > header) return std::pair{at + header, total - header};
        at += total;
    }
    return std::nullopt;
}

// `out` with the first `n` bytes of its first record's body sent twice, the first message's body
// length grown by what was added and the record's length left as it was.
Bytes repeatInFirstRecord(const Bytes& out, size_t n) {
    const auto record = firstRecordBody(out);
    if (!record) return out;
    const auto [body, size] = *record;
    // No more than the record's own body is repeated: asking for 100 bytes of a 40-byte body
    // repeats 40.
    const size_t piece = std::min(n, size);
    const auto at = [&](size_t i) { return out.begin() + static_cast<std::ptrdiff_t>(i); };
    // With body ABCDEF and n = 2 the result reads ABABCDEF.
    Bytes damaged(out.begin(), at(body + piece));
    damaged.insert(damaged.end(), at(body), at(body + piece));
    damaged.insert(damaged.end(), at(body + piece), out.end());
    // The header must cover the added bytes, or the reader would lose its place between messages
    // instead of meeting the damage inside this one.
    const size_t length = ((size_t{out[3]} << 24) | (size_t{out[4]} << 16) | (size_t{out[8]} << 8) | out[9]) + piece;
    damaged[3] = static_cast<uint8_t>(length >> 24);
    damaged[4] = static_cast<uint8_t>(length >> 16);
    damaged[8] = static_cast<uint8_t>(length >> 8);
    damaged[9] = static_cast<uint8_t>(length);
    return damaged;
}

// `out` with byte `offset` of its first record's body set to `value`.
Bytes changeInFirstRecord(const Bytes& out, size_t offset, uint8_t value) {
    const auto record = firstRecordBody(out);
    // Without a record, or with an offset past its body, the message goes out unchanged.
    if (!record || offset >= record->second) return out;
    Bytes damaged = out;
    damaged[record->first + offset] = value;
    return damaged;
}
// A frame or message longer than this is taken as a broken client, not allocated.
constexpr uint64_t kMaxMessage = 64u << 20;

// Fills the accept queue of a listener that is never served, so that further connects hang.
void fillAcceptQueue(const std::string& address, uint16_t port, std::vector<int>& fillers) {
    for (int i = 0; i < 16; ++i) {
        // A colon marks an IPv6 address. The socket is non-blocking so that connect returns at
        // once and the poll below can judge it.
        int fd = ::socket(address.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_storage ss{};
        socklen_t len;
        if (address.find(':') != std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            len = sizeof *a;
        }
        ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        // Kept even when the connect hangs: the open sockets hold the queue full until stop closes
        // them.
        fillers.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
}

// Computes the Sec-WebSocket-Accept value: the base64 form of the SHA-1 digest of the key and the
// protocol's fixed GUID. The 20-byte digest becomes 28 characters and a terminator, which fit the
// 64-byte buffer.
std::string acceptKey(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Reads the header block of an HTTP request byte by byte: nothing may be read past it.
std::optional<std::string> readRequestHead(Conn& c) {
    std::string head;
    uint8_t b;
    // A client whose header block does not end within 65536 bytes is given up.
    while (head.size() < 65536) {
        if (!c.readFull({&b, 1})) return std::nullopt;
        head.push_back(static_cast<char>(b));
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    }
    return std::nullopt;
}

}  // namespace

// Returns null with `error` filled when the TLS context or the listener cannot be made; the
// half-built gateway is then cleaned up by its destructor.
std::unique_ptr<Gateway> Gateway::start(const GatewayOptions& options, std::string& error) {
    std::unique_ptr<Gateway> g(new Gateway(options));
    // The handler is given a function instead of a copy of the script, so it can reach what a
    // later setConfig stores.
    g->m_handlers[kind::Config] = configHandler([gw = g.get()] { return gw->config(); });
    if (options.tls) {
        g->m_ctx = makeServerContext(options.certFile, options.keyFile, options.tlsMaxVersion, error);
        if (!g->m_ctx) return nullptr;
    }
    // HangConnect asks for the smallest backlog, so that a few connects fill it. Only Normal gets
    // an accept thread below.
    int backlog = options.listen == ListenMode::Refuse ? -1 : options.listen == ListenMode::HangConnect ? 0 : 64;
    g->m_listenFd = openListener(options.address, options.port, backlog, g->m_port);
    if (g->m_listenFd < 0) {
        error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
        return nullptr;
    }
    if (options.listen == ListenMode::HangConnect) {
        fillAcceptQueue(options.address, g->m_port, g->m_fillers);
    } else if (options.listen == ListenMode::Normal) {
        // Started last, because connections can arrive at once and need the TLS context and
        // handlers in place.
        g->m_acceptThread = std::thread([gw = g.get()] { gw->acceptLoop(); });
    }
    return g;
}

Gateway::~Gateway() { stop(); }

void Gateway::stop() {
    // A second call returns here, so the destructor does nothing more after an explicit stop.
    if (m_stopping.exchange(true)) return;
    // Shutdown wakes the accept loop while the descriptor stays reserved. It is closed only after
    // the joins, as its number could otherwise be reused while the thread still holds it.
    if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
    // Once the accept thread has ended, no connection can be added to the lists walked below.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    {
        std::lock_guard lock(m_mu);
        for (int fd : m_connFds) ::shutdown(fd, SHUT_RDWR);
    }
    m_cv.notify_all();
    // Joined without holding m_mu, because each ending thread takes that mutex to remove its
    // descriptor and note its end.
    for (auto& t : m_connThreads) t.join();
    m_connThreads.clear();
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
    for (int fd : m_fillers) ::close(fd);
    m_fillers.clear();
    // The connection threads create their SSL objects from this context, so it must outlive them.
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

void Gateway::setFault(FaultScript script) {
    std::lock_guard lock(m_mu);
    m_fault = std::move(script);
    // A new script restarts the count of replies to spare; the count is shared by all connections.
    m_faultSkipsLeft = m_fault.skipReplies;
}

FaultScript Gateway::fault() const {
    std::lock_guard lock(m_mu);
    return m_fault;
}

// The fixed reply takes precedence over the handlers for every message kind; an empty function
// brings the handlers back.
void Gateway::setReply(std::function<Bytes(const Bytes&)> reply) {
    std::lock_guard lock(m_mu);
    m_reply = std::move(reply);
}

std::vector<Bytes> Gateway::received() const {
    std::lock_guard lock(m_mu);
    return m_received;
}

// Counts every message read, even when keepReceived is off and received() stays empty.
size_t Gateway::receivedCount() const {
    std::lock_guard lock(m_mu);
    return m_receivedCount;
}

// Messages shorter than a header have no kind and are left out; a WebSocket frame can deliver such
// a message.
std::vector<Bytes> Gateway::received(uint8_t kind) const {
    std::lock_guard lock(m_mu);
    std::vector<Bytes> out;
    for (const auto& m : m_received)
        if (m.size() >= kHeaderLength && m[2] == kind) out.push_back(m);
    return out;
}

// An empty handler removes the entry, after which messages of that kind are echoed. A call already
// under way works on its own copy.
void Gateway::setHandler(uint8_t kind, Handler handler) {
    std::lock_guard lock(m_mu);
    if (handler) m_handlers[kind] = std::move(handler);
    else m_handlers.erase(kind);
}

void Gateway::setConfig(ConfigScript script) {
    std::lock_guard lock(m_mu);
    m_config = std::move(script);
}

ConfigScript Gateway::config() const {
    std::lock_guard lock(m_mu);
    return m_config;
}

std::vector<std::string> Gateway::upgradeRequests() const {
    std::lock_guard lock(m_mu);
    return m_upgrades;
}

int Gateway::accepted() const {
    std::lock_guard lock(m_mu);
    return m_accepted;
}

int Gateway::closedByPeer() const {
    std::lock_guard lock(m_mu);
    return m_closed;
}

bool Gateway::waitAllClosed(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mu);
    // Waits for at least n accepted connections and for the end of all accepted so far: with n =
    // 2, three accepted and two closed still wait. Returns false on timeout.
    return m_cv.wait_for(lock, timeout, [&] { return m_accepted >= n && m_closed >= m_accepted; });
}

bool Gateway::waitReceived(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mu);
    // Looks at the kept messages, so with keepReceived off any n above zero runs into the timeout.
    return m_cv.wait_for(lock, timeout, [&] { return m_received.size() >= n; });
}

void Gateway::noteClosed() {
    {
        std::lock_guard lock(m_mu);
        ++m_closed;
    }
    m_cv.notify_all();
}

void Gateway::acceptLoop() {
    acceptConnections(m_listenFd, [this](int fd) {
        // The mutex is held until the connection is entered everywhere. The new thread needs it to
        // report its close, so a close cannot be counted before the accept, nor the descriptor
        // removed before it was added.
        std::lock_guard lock(m_mu);
        if (m_stopping) return false;
        // A long-lived emulator serves connection after connection: the threads of those that
        // ended are joined here, or each would keep its stack until the emulator stops, and
        // threads could no longer be started at all.
        joinEndedLocked();
        try {
            // Connection numbers start at 1. The index is taken while the lambda is built, before
            // m_accepted grows.
            m_connThreads.emplace_back([this, fd, index = m_accepted + 1] {
                serve(fd, index);
                std::lock_guard ended(m_mu);
                m_endedThreads.push_back(std::this_thread::get_id());
            });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vellamar-gateway: cannot serve a connection: %s\n", e.what());
            ::close(fd);
            // The connection is dropped but accepting goes on; it was not counted, so
            // waitAllClosed does not wait for it.
            return true;
        }
        ++m_accepted;
        m_connFds.push_back(fd);
        m_cv.notify_all();
        return true;
    });
}

// The caller must hold m_mu. A thread enters its id under that mutex, so once the id is visible
// here the thread needs no further lock, and joining it cannot deadlock.
void Gateway::joinEndedLocked() {
    for (auto id : m_endedThreads) {
        auto it = std::find_if(m_connThreads.begin(), m_connThreads.end(), [&](const std::thread& t) { return t.get_id() == id; });
        if (it == m_connThreads.end()) continue;
        // Its last step was to note its end; what is left of it is the return.
        it->join();
        m_connThreads.erase(it);
    }
    m_endedThreads.clear();
}

bool Gateway::serveUpgrade(Conn& c) {
    auto head = readRequestHead(c);
    if (!head) return false;
    {
        std::lock_guard lock(m_mu);
        m_upgrades.push_back(*head);
    }
    FaultScript f = fault();
    // A scripted reply is sent without a look at the request, and if it could be written the
    // connection goes on to the message loop.
    if (f.upgradeReply) return c.writeAll(asBytes(*f.upgradeReply));
    std::string key;
    size_t at = head->find("Sec-WebSocket-Key: ");
    if (at != std::string::npos) {
        // The head ends with a blank line, so a line end is found after the key. The 19 skipped
        // characters are the header name, colon and space.
        size_t end = head->find("\r\n", at);
        key = head->substr(at + 19, end - at - 19);
    }
    // The space after the path makes the match exact: "/gateway2" gets the 404, after which the
    // connection ends.
    if (head->rfind("GET /gateway ", 0) != 0) {
        c.writeAll(asBytes(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")));
        return false;
    }
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                        acceptKey(key) + "\r\n\r\n";
    return c.writeAll(asBytes(reply));
}

void Gateway::reply(Conn& c, Session& session, const Bytes& msg, const FaultScript& f) {
    std::function<Bytes(const Bytes&)> fixed;
    Handler handler;
    {
        // Reply function and handler are copied under the lock and called outside it. A slow
        // handler then holds up no other connection, and one that calls back into the gateway, as
        // the Config handler does through config(), does not deadlock.
        std::lock_guard lock(m_mu);
        fixed = m_reply;
        if (msg.size() >= kHeaderLength)
            if (auto it = m_handlers.find(msg[2]); it != m_handlers.end()) handler = it->second;
    }
    Action action;
    if (fixed) {
        // The fixed reply sees the message as it arrived, still protected if it was.
        action.replies.push_back(fixed(msg));
    } else if (handler) {
        // Handlers see the plain message; one that cannot be unprotected ends the connection.
        // Only a protected message is copied to be unprotected.
        Bytes plain;
        const bool wrapped = msg.size() >= kHeaderLength && (msg[1] & 0x80) && session.unwrap;
        if (wrapped) {
            // The first 24 header bytes are sent in the clear; the other 28 and the body are
            // protected together.
            plain.assign(msg.begin(), msg.begin() + 24);
            auto unwrapped = session.unwrap(std::span<const uint8_t>(msg).subspan(24));
            if (!unwrapped) {
                c.close();
                return;
            }
            plain.insert(plain.end(), unwrapped->begin(), unwrapped->end());
            // With the protection flag cleared and the length fixed for the unwrapped content, the
            // handler needs no case for protected messages.
            plain[1] &= 0x7F;
            fixBodyLength(plain);
        }
        action = handler(session, wrapped ? plain : msg);
    } else {
        action.replies.push_back(msg);
    }
    // A reset wins over replies, delay and fault: nothing is written first.
    if (action.reset) {
        c.reset();
        return;
    }
    if (action.delay.count() > 0) std::this_thread::sleep_for(action.delay);
    FaultScript applied = f;
    // A non-empty list limits the fault to those message kinds; a message too short to have a kind
    // is never hit.
    if (!f.kinds.empty() && (msg.size() < kHeaderLength || std::find(f.kinds.begin(), f.kinds.end(), msg[2]) == f.kinds.end()))
        applied.fault = Fault::None;
    if (applied.fault != Fault::None) {
        std::lock_guard lock(m_mu);
        // Only replies the fault would have hit use up the count: with skipReplies 2 and one kind
        // listed, the first two replies to that kind pass.
        if (m_faultSkipsLeft > 0) {
            --m_faultSkipsLeft;
            applied.fault = Fault::None;
        }
    }
    if (applied.fault == Fault::None && !m_options.tls) {
        // Sent from where the pieces lie: the blocks of a bulk export are not copied per reply.
        std::vector<std::span<const uint8_t>> pieces;
        for (const auto& answer : action.replies)
            for (const auto& p : answer.pieces) pieces.emplace_back(*p);
        // An action without replies writes nothing and leaves the connection open.
        if (!pieces.empty()) c.writeAll(pieces);
    } else {
        Bytes out;
        for (const auto& answer : action.replies) {
            const Bytes whole = answer.joined();
            if (m_options.tls) {
                // Each reply gets its own frame, so replies joined in one buffer still arrive as
                // separate messages.
                Bytes h = webSocketFrameHeader(whole.size());
                out.insert(out.end(), h.begin(), h.end());
            }
            out.insert(out.end(), whole.begin(), whole.end());
        }
        // Without replies there is nothing for a fault to work on, except a reset, which needs no
        // bytes.
        if (!action.replies.empty() || applied.fault == Fault::Reset) send(c, out, applied);
    }
    if (action.close && c.fd >= 0) c.close();
}

void Gateway::send(Conn& c, const Bytes& out, const FaultScript& f) {
    switch (f.fault) {
        case Fault::Delay:
            std::this_thread::sleep_for(f.delay);
            c.writeAll(out);
            break;
        case Fault::SplitWrites:
            // splitChunk must be above zero or the loop never advances. Ten bytes in chunks of
            // four go out as 4, 4 and 2, with the delay after each.
            for (size_t i = 0; i < out.size(); i += f.splitChunk) {
                c.writeAll(std::span<const uint8_t>(out).subspan(i, std::min(f.splitChunk, out.size() - i)));
                std::this_thread::sleep_for(f.delay);
            }
            break;
        case Fault::CloseMidMessage:
            c.writeAll(std::span<const uint8_t>(out).first(out.size() / 2));
            c.close();
            break;
        case Fault::Reset: c.reset(); break;
        // The connection stays open and the serving loop goes on to the next message.
        case Fault::NoReply: break;
        case Fault::StallMidMessage:
            // A stallAfter of zero means half the output; a larger value is capped at its size.
            // The connection stays open.
            c.writeAll(std::span<const uint8_t>(out).first(std::min(out.size(), f.stallAfter ? f.stallAfter : out.size() / 2)));
            break;
        case Fault::LongerLength: {
            Bytes longer = out;
            if (longer.size() >= kHeaderLength) {
                uint32_t body = (uint32_t{longer[3]} << 24) | (uint32_t{longer[4]} << 16) | (uint32_t{longer[8]} << 8) | longer[9];
                // On a plain connection the header now promises more bytes than are sent, so a
                // reader that trusts it waits for the rest.
                body += f.lengthIncrease;
                longer[3] = static_cast<uint8_t>(body >> 24);
                longer[4] = static_cast<uint8_t>(body >> 16);
                longer[8] = static_cast<uint8_t>(body >> 8);
                longer[9] = static_cast<uint8_t>(body);
            }
            c.writeAll(longer);
            break;
        }
        case Fault::DuplicateReply:
            c.writeAll(out);
            c.writeAll(out);
            break;
        // lengthIncrease serves here as the number of record bytes to repeat.
        case Fault::RepeatInRecord: c.writeAll(repeatInFirstRecord(out, f.lengthIncrease)); break;
        // For this fault stallAfter is the offset within the record, and the low byte of
        // lengthIncrease is the new value.
        case Fault::ChangeInRecord: c.writeAll(changeInFirstRecord(out, f.stallAfter, static_cast<uint8_t>(f.lengthIncrease))); break;
        default: c.writeAll(out); break;
    }
}

void Gateway::serve(int fd, int index) {
    // Writing to a peer that has gone raises SIGPIPE, which by default ends the whole process.
    blockSigpipeOnThisThread();
    Conn c{fd, nullptr};
    Session session;
    session.tls = m_ctx != nullptr;
    session.connection = index;
    // Every connection that ends while the gateway runs counts as closed; the tests that count
    // closes keep the gateway from ending connections itself.
    auto finish = [&](bool) {
        // What handlers hold for the connection (a bulk job's session among them) ends before the
        // close is counted, so whoever saw the close also sees that end.
        session.state.clear();
        if (!m_stopping) noteClosed();
        std::lock_guard lock(m_mu);
        // The descriptor leaves the list before it is closed, under the lock stop holds while it
        // walks the list; otherwise stop could shut down a number that had been reused.
        m_connFds.erase(std::remove(m_connFds.begin(), m_connFds.end(), fd), m_connFds.end());
        if (c.ssl) SSL_free(c.ssl);
        c.ssl = nullptr;
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    };
    // Waits for the client to end the connection without reading anything it sends.
    auto drainUntilClosed = [&] {
        uint8_t buf[4096];
        for (;;) {
            // Reads the raw socket, bypassing TLS, since only the end of the stream matters. An
            // interrupted call is repeated; any other error counts as the end.
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0 && errno != EINTR) return !m_stopping;
        }
    };

    // A failure inside the handling of one connection (an allocation, a handler's own fault) ends
    // that connection, never the emulator and the other connections it serves.
    try {
        // Every return in serveMessages goes through finish, so an exception is the one way out
        // that must call it here.
        serveMessages(c, session, finish, drainUntilClosed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellamar-gateway: connection %d ended by a failure: %s\n", index, e.what());
        finish(false);
    }
}

template <class Finish, class Drain>
void Gateway::serveMessages(Conn& c, Session& session, Finish& finish, Drain& drainUntilClosed) {
    const int fd = c.fd;
    // Silence is decided once, as the connection starts; setting it later does not silence a
    // connection already being served.
    if (fault().fault == Fault::Silence) return finish(drainUntilClosed());

    if (m_ctx) {
        // The Delay fault holds back the TLS handshake as well as the replies.
        if (FaultScript f = fault(); f.fault == Fault::Delay) std::this_thread::sleep_for(f.delay);
        c.ssl = SSL_new(m_ctx);
        SSL_set_fd(c.ssl, fd);
        // After a failed handshake the socket stays open until the client closes it, unless the
        // gateway is stopping.
        if (SSL_accept(c.ssl) != 1) return finish(!m_stopping && drainUntilClosed());
        if (!serveUpgrade(c)) return finish(!m_stopping);
    }
    for (;;) {
        Bytes msg;
        if (m_ctx) {
            uint8_t h[2];
            if (!c.readFull(h)) return finish(!m_stopping);
            uint64_t len = h[1] & 0x7F;
            // The two special values announce a longer length field: 126 followed by bytes 1 and 0
            // means 256 bytes, and 127 is followed by eight bytes.
            if (len == 126 || len == 127) {
                uint8_t ext[8];
                size_t n = len == 126 ? 2 : 8;
                if (!c.readFull({ext, n})) return finish(!m_stopping);
                len = 0;
                for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
            }
            uint8_t mask[4] = {0, 0, 0, 0};
            bool masked = h[1] & 0x80;
            if (masked && !c.readFull(mask)) return finish(!m_stopping);
            // Checked before the resize, since the length comes from the client and can be any
            // 64-bit value.
            if (len > kMaxMessage) return finish(false);
            msg.resize(len);
            if (!c.readFull(msg)) return finish(!m_stopping);
            // The four mask bytes repeat over the payload, so byte 5 is combined with mask byte 1.
            if (masked)
                for (size_t i = 0; i < msg.size(); ++i) msg[i] ^= mask[i % 4];
        } else {
            // Without TLS there are no frames: the fixed header is read first, and its length
            // field tells how much body follows.
            msg.resize(kHeaderLength);
            if (!c.readFullAhead(msg)) return finish(!m_stopping);
            uint64_t body = (uint64_t{msg[3]} << 24) | (uint64_t{msg[4]} << 16) | (uint64_t{msg[8]} << 8) | msg[9];
            if (body > kMaxMessage) return finish(false);
            msg.resize(kHeaderLength + body);
            if (!c.readFullAhead(std::span<uint8_t>(msg).subspan(kHeaderLength))) return finish(!m_stopping);
        }
        // The fault is taken before the message shows as received: a test that changes the fault
        // once it sees a message arrive changes it for the messages after that one.
        FaultScript f = fault();
        {
            std::lock_guard lock(m_mu);
            ++m_receivedCount;
            if (m_options.keepReceived) m_received.push_back(msg);
        }
        // waitReceived looks only at the kept messages, so there is nothing to wake it for when
        // none are kept.
        if (m_options.keepReceived) m_cv.notify_all();
        // Noted before the reply, so a handler finds the current request's number at the end of
        // the list.
        if (auto head = readHead(msg)) session.requestNumbers.push_back(head->request);
        reply(c, session, msg, f);
        // A handler or fault may have ended the connection during the reply; no further message
        // can be read from it.
        if (c.fd < 0) return finish(false);
    }
}

}  // namespace vellamar::gateway
