// The gateway emulator: a real server on loopback that plays the gateway's side of the transport.
//
// A plain listener reads messages by their 52-byte header; a TLS listener runs the handshake,
// answers the WebSocket upgrade at "/gateway" and then reads one frame per message. Each message
// is unprotected when it says so and the session can, then handed to the handler registered for
// its kind (session.hpp), with the connection's session state; a kind without handler is echoed.
// The Config handler is built in and answers from a ConfigScript. Replies go out as one unmasked
// binary frame each on TLS. Faults are scripted per gateway, and everything received is recorded
// for the test to assert on.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "testing/gateway/config_server.hpp"
#include "testing/gateway/session.hpp"

namespace vellamar::gateway {

enum class ListenMode {
    Normal,
    Refuse,       // port reserved but not listening: every connect is refused
    HangConnect,  // accept queue full and never served: connects hang
};

enum class Fault {
    None,
    Silence,          // accepts, then never answers anything (no TLS handshake, no upgrade, no reply)
    NoReply,          // handshake and upgrade work, messages are never answered
    CloseMidMessage,  // sends the first half of the reply, then closes
    SplitWrites,      // sends the reply in chunks of `splitChunk` bytes with `delay` between them
    Delay,            // waits `delay` before the TLS handshake and before each reply
    Reset,            // answers a message by resetting the connection
    StallMidMessage,  // sends the first `stallAfter` bytes of the reply (half when 0), then nothing more
    LongerLength,     // announces `lengthIncrease` more body bytes than the reply holds (plain listener)
    DuplicateReply,   // sends the reply twice, so that the copy answers the client's next request
    RepeatInRecord,   // repeats the first `lengthIncrease` bytes of the first record parcel's body right
                      // after them; the message's length counts them, the parcel's does not (plain listener)
    ChangeInRecord,   // sets byte `stallAfter` of the first record parcel's body to `lengthIncrease` (its low
                      // byte): a value changed inside an intact record (plain listener)
};

struct GatewayOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    bool tls = false;
    std::string certFile;  // empty: a certificate made at run time
    std::string keyFile;
    int tlsMaxVersion = 0;
    ListenMode listen = ListenMode::Normal;
    // Off: received messages are not kept for received() and waitReceived(), so that a benchmark
    // that sends millions of rows does not pile up a copy of every one.
    bool keepReceived = true;
};

struct FaultScript {
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};
    size_t splitChunk = 1;
    // Replaces the upgrade reply (the whole header block, empty lines included) when set.
    std::optional<std::string> upgradeReply;
    // The reply faults apply only to replies to these message kinds; empty: to every reply.
    std::vector<uint8_t> kinds;
    // The first this many replies the fault would apply to are sent as they are (counted across
    // the gateway's connections from the setFault that set it), so that a test can hit the third
    // piece of a text or the second chunk of an upload.
    size_t skipReplies = 0;
    size_t stallAfter = 0;
    uint32_t lengthIncrease = 1000;
};

class Gateway {
public:
    // Listens before returning; nullptr and `error` set on failure.
    static std::unique_ptr<Gateway> start(const GatewayOptions& options, std::string& error);
    ~Gateway();

    uint16_t port() const { return m_port; }
    const std::string& address() const { return m_options.address; }

    void setFault(FaultScript script);
    // The reply to every received message, bypassing the handlers.
    void setReply(std::function<Bytes(const Bytes&)> reply);
    // The handler of one message kind (replaces the one before; a null handler removes it).
    void setHandler(uint8_t kind, Handler handler);
    // What the built-in Config handler answers.
    void setConfig(ConfigScript script);
    ConfigScript config() const;

    // Messages as they arrived (protected ones in their protected form, without frame headers).
    std::vector<Bytes> received() const;
    // Received messages of one kind.
    std::vector<Bytes> received(uint8_t kind) const;
    // How many messages arrived, kept or not.
    size_t receivedCount() const;
    std::vector<std::string> upgradeRequests() const;
    int accepted() const;
    // Connections that have ended: closed by the client, or ended by a scripted fault.
    int closedByPeer() const;
    // Waits until `n` connections were accepted and every one of them has ended.
    bool waitAllClosed(int n, std::chrono::milliseconds timeout) const;
    bool waitReceived(size_t n, std::chrono::milliseconds timeout) const;

    void stop();

private:
    explicit Gateway(GatewayOptions o) : m_options(std::move(o)) {}
    void acceptLoop();
    // Joins the threads of the connections that have ended; called with m_mu held.
    void joinEndedLocked();
    void serve(int fd, int index);
    template <class Finish, class Drain>
    void serveMessages(struct Conn& c, Session& session, Finish& finish, Drain& drainUntilClosed);
    bool serveUpgrade(struct Conn& c);
    void reply(struct Conn& c, Session& session, const Bytes& msg, const FaultScript& f);
    void send(struct Conn& c, const Bytes& out, const FaultScript& f);
    FaultScript fault() const;
    void noteClosed();

    GatewayOptions m_options;
    uint16_t m_port = 0;
    int m_listenFd = -1;
    std::vector<int> m_fillers;
    SSL_CTX* m_ctx = nullptr;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;

    mutable std::mutex m_mu;
    mutable std::condition_variable m_cv;
    FaultScript m_fault;
    size_t m_faultSkipsLeft = 0;  // of m_fault.skipReplies
    std::function<Bytes(const Bytes&)> m_reply;
    std::map<uint8_t, Handler> m_handlers;
    ConfigScript m_config;
    std::vector<Bytes> m_received;
    size_t m_receivedCount = 0;
    std::vector<std::string> m_upgrades;
    int m_accepted = 0;
    int m_closed = 0;
    std::vector<int> m_connFds;
    std::vector<std::thread> m_connThreads;
    // Connection threads that have run to their end and wait to be joined.
    std::vector<std::thread::id> m_endedThreads;
};

}  // namespace vellamar::gateway
