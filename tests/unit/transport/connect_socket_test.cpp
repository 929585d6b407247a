/*
 * Sends real messages over loopback connections to a scripted gateway and checks connecting, the
 * WebSocket upgrade, framing and failure handling. Typically dbDest makes the address, open
 * connects and upgrades TLS sockets, writeMessage sends, and receiveOne reads the echo. Faults are
 * set on the gateway before the connection or message they should affect. ReceiveState remembers
 * how far a read has got, so one state has to stay with one socket. Many tests run over both plain
 * and TLS, because a TLS stream wraps its messages in WebSocket frames.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "driver/transport/connect_socket.hpp"
#include "driver/transport/http_headers.hpp"
#include "helpers.hpp"
#include "testing/gateway/connect_proxy.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
using testing::makeMessage;
using testing::Received;
using testing::receiveOne;
using testing::startGateway;

// An empty name makes the address its own name. For TLS the same port is passed as the HTTPS port,
// which marks the destination as HTTPS; 0 matches no listening port and leaves it plain.
socketAddress dbDest(const gateway::Gateway& g, bool tls, std::string name = "") {
    nameAddress na{name.empty() ? g.address() : name, g.address()};
    return makeDatabaseSocketAddress(na, g.port(), "sales.corp", tls ? g.port() : 0);
}

// Opens a socket as a connect attempt does, upgrading TLS sockets to WebSocket.
std::unique_ptr<Socket> open(const TransportParams& p, const socketAddress& dest) {
    auto s = connectSocket(p, 2000, Context::background(), dest);
    // ASSERT cannot be used in a function that returns a value, so a failed connect is recorded
    // here and handed on as nullptr, which the caller must check before use.
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) return nullptr;
    if (dest.m_bUseHTTPS) {
        Status st = webSocketUpgrade(nullptr, {}, **s, dest, Context::background(), 2000);
        EXPECT_TRUE(st) << st.error().text();
    }
    return std::move(*s);
}

TEST(ConnectSocket, MessagesOfEveryFrameSizeCrossBothWays) {
    for (bool tls : {false, true}) {
        gateway::GatewayOptions o;
        o.tls = tls;
        auto g = startGateway(o);
        auto s = open(testing::paramsFor("sales.corp"), dbDest(*g, tls));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->isTls(), tls);
        ReceiveState st;
        // Sizes lie on both sides of each change in the frame length encoding: 125 and 126, 65535
        // and 65536. One ReceiveState serves all six messages, so a state left wrong by one shows
        // up in the next.
        for (size_t n : {52, 125, 126, 65535, 65536, 70000}) {
            Bytes m = makeMessage(n);
            ASSERT_TRUE(writeMessage(*s, m));
            auto r = receiveOne(*s, st);
            ASSERT_FALSE(r.error) << r.error->displayText();
            EXPECT_EQ(r.message, m) << n;
            if (tls) {
                EXPECT_EQ(r.frameHeader, webSocketFrameHeader(n));
                EXPECT_EQ(st.framePayloadLength(), n);
            }
            // -1 means that no message is under way; each complete receive has to return to it, on
            // plain sockets too.
            EXPECT_EQ(st.frameBytesToRead(), -1);
        }
        // The gateway records messages on its own side, so the test waits for all six before it
        // reads the list. Entries 3 and 5 are the 65535 and 70000 byte messages; comparing them
        // shows that the request itself arrived intact, not only the echo.
        ASSERT_TRUE(g->waitReceived(6, 2s));
        auto got = g->received();
        EXPECT_EQ(got[3], makeMessage(65535));
        EXPECT_EQ(got[5], makeMessage(70000));
    }
}

TEST(ConnectSocket, FrameHeaders) {
    struct Case {
        uint64_t n;
        Bytes header;
    };
    // 0x82 is the final-frame flag plus opcode 2, binary. A length up to 125 sits in the second
    // byte; 0x7E announces two more length bytes and 0x7F eight, highest byte first. So 70000,
    // which is 0x11170, ends in 00 01 11 70.
    const Case cases[] = {
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {65536, {0x82, 0x7F, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
        {70000, {0x82, 0x7F, 0, 0, 0, 0, 0x00, 0x01, 0x11, 0x70}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webSocketFrameHeader(c.n), c.header) << c.n;
        auto info = parseWebSocketFrameHeader(c.header);
        EXPECT_EQ(info.payloadLength, c.n);
        EXPECT_EQ(info.opcode, 2);
        EXPECT_TRUE(info.fin);
        EXPECT_FALSE(info.masked);
    }
}

// The blocks call connectSocket instead of open, because the upgrade is the step under test; each
// has its own connection, closed at the end of its scope.
TEST(ConnectSocket, UpgradeRequestAndUnexpectedReplies) {
    gateway::GatewayOptions o;
    o.tls = true;
    auto g = startGateway(o);
    socketAddress dest = dbDest(*g, true, "salescop1.corp");
    {
        auto s = connectSocket(testing::paramsFor("sales.corp"), 2000, Context::background(), dest);
        ASSERT_TRUE(s);
        uint8_t fixed[16] = {0};
        // Replaces the source of the key's 16 random bytes, so that the key is predictable and the
        // whole request can be compared. Returning true reports that the span was filled.
        Status st = webSocketUpgrade(nullptr, {}, **s, dest, Context::background(), 2000, [&](std::span<uint8_t> b) {
            std::copy(std::begin(fixed), std::end(fixed), b.begin());
            return true;
        });
        ASSERT_TRUE(st);
        ASSERT_EQ(g->upgradeRequests().size(), 1u);
        // The Host header carries the address and port, not the name salescop1.corp.
        EXPECT_EQ(g->upgradeRequests()[0], "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g->port()) +
                                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                               "AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    }
    // The 101 status alone is not enough: this reply lacks the Upgrade and Sec-WebSocket-Accept
    // headers and must be rejected.
    const std::string bad = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n";
    g->setFault(testing::fault(gateway::Fault::None, 0ms, 1, bad));
    {
        auto s = connectSocket(testing::paramsFor("sales.corp"), 2000, Context::background(), dest);
        ASSERT_TRUE(s);
        Status st = webSocketUpgrade(nullptr, {}, **s, dest, Context::background(), 2000);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("The database returned an unexpected " + std::to_string(bad.size()) +
                                 "-byte length HTTP response HTTP/1.1 101 Switching Protocols\nConnection: Upgrade"),
                  std::string::npos)
            << st.error().text();
    }
    {
        auto s = connectSocket(testing::paramsFor("sales.corp"), 2000, Context::background(), dest);
        ASSERT_TRUE(s);
        Status st = webSocketUpgrade(nullptr, {}, **s, dest, Context::background(), 2000,
                                        [](std::span<uint8_t>) { return false; });
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("Failed to obtain random bytes for WebSocket key"), std::string::npos);
    }
}

TEST(ConnectSocket, GatewaySocketsProbeAVanishedPeer) {
    auto g = startGateway();
    auto s = open(testing::paramsFor("sales.corp"), dbDest(*g, false));
    ASSERT_TRUE(s);
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(s->fd(), level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // A peer that vanishes without closing sends nothing, so only probes reveal it: the first goes
    // out after the idle time, the next ones an interval apart, and the kernel drops the
    // connection when the set number stays unanswered.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdleSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveIntervalSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
}

// A body that stops part-way ends at the read deadline, and keeps what arrived.
TEST(ConnectSocket, BodyThatStallsEndsAtTheDeadline) {
    auto g = startGateway();
    auto script = testing::fault(gateway::Fault::StallMidMessage);
    // The echo of 4000 bytes stops after 300. The message header is within those, so the failure
    // falls in the body, and the 300 bytes kept include the header.
    script.stallAfter = 300;
    g->setFault(script);
    auto s = open(testing::paramsFor("sales.corp"), dbDest(*g, false));
    ASSERT_TRUE(s);
    ReceiveState st;
    ASSERT_TRUE(writeMessage(*s, makeMessage(4000)));
    // A deadline is a point in time, not a duration per read, so it is set after the write and
    // covers the whole receive.
    s->setReadDeadline(Socket::Clock::now() + std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    auto r = receiveOne(*s, st);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.stage, "body");
    EXPECT_TRUE(r.error->timeout()) << r.error->error.text();
    EXPECT_EQ(r.message.size(), 300u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ConnectSocket, PeerClosingMidBodyIsThePeerGone) {
    for (bool tls : {false, true}) {
        gateway::GatewayOptions o;
        o.tls = tls;
        auto g = startGateway(o);
        g->setFault(testing::fault(gateway::Fault::CloseMidMessage));
        auto s = open(testing::paramsFor("sales.corp"), dbDest(*g, tls));
        ASSERT_TRUE(s);
        ReceiveState st;
        ASSERT_TRUE(writeMessage(*s, makeMessage(4000)));
        auto r = receiveOne(*s, st);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.stage, "body");
        // A close in the middle of a message is classed as the peer gone, over TLS as well, and
        // not as a timeout, after which reading could go on.
        EXPECT_TRUE(socketErrorEOF(*r.error)) << r.error->displayText();
    }
}

TEST(ConnectSocket, ResetIsThePeerGone) {
    for (bool tls : {false, true}) {
        gateway::GatewayOptions o;
        o.tls = tls;
        auto g = startGateway(o);
        g->setFault(testing::fault(gateway::Fault::Reset));
        auto s = open(testing::paramsFor("sales.corp"), dbDest(*g, tls));
        ASSERT_TRUE(s);
        ReceiveState st;
        ASSERT_TRUE(writeMessage(*s, makeMessage(100)));
        auto r = receiveOne(*s, st);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(socketErrorEOF(*r.error)) << r.error->displayText();
        if (!tls) {
            EXPECT_NE(r.error->displayText().find("connection reset by peer"), std::string::npos) << r.error->displayText();
        }
        // Writing to the reset connection fails as the peer gone too, without SIGPIPE.
        IoStatus w;
        // A write can succeed by merely filling the kernel's buffer, so the error may come a few
        // writes later. A default IoStatus is success, which lets the loop start, and the first
        // failure ends it.
        for (int i = 0; i < 20 && w; ++i) w = writeMessage(*s, makeMessage(100));
        ASSERT_FALSE(w);
        EXPECT_TRUE(socketErrorEOF(w.error())) << w.error().displayText();
    }
}

TEST(ConnectSocket, SplitRepliesAreReassembled) {
    for (bool tls : {false, true}) {
        gateway::GatewayOptions o;
        o.tls = tls;
        auto g = startGateway(o);
        g->setFault(testing::fault(gateway::Fault::SplitWrites, 1ms, 7));
        auto s = open(testing::paramsFor("sales.corp"), dbDest(*g, tls));
        ASSERT_TRUE(s);
        ReceiveState st;
        Bytes m = makeMessage(300);
        ASSERT_TRUE(writeMessage(*s, m));
        auto r = receiveOne(*s, st);
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.message, m);
    }
}

TEST(ConnectSocket, ExpiredReadDeadlineFailsAndKeepsTheStreamInStep) {
    for (bool tls : {false, true}) {
        gateway::GatewayOptions o;
        o.tls = tls;
        auto g = startGateway(o);
        // The reply arrives in pieces slower than the deadline: every timed-out read keeps what
        // it has, and the message comes out whole.
        g->setFault(testing::fault(gateway::Fault::SplitWrites, 30ms, 20));
        auto s = open(testing::paramsFor("sales.corp"), dbDest(*g, tls));
        ASSERT_TRUE(s);
        ReceiveState st;
        Bytes m = makeMessage(120);
        ASSERT_TRUE(writeMessage(*s, m));
        // Header reads under a short deadline, as a context-bound wait does; the body read has
        // no deadline.
        int timeouts = 0;
        std::optional<Bytes> header;
        for (int i = 0; i < 200 && !header; ++i) {
            s->setReadDeadline(Socket::Clock::now() + 5ms);
            // On TLS every round asks for the frame header again, also after it was read and only
            // the message header timed out. The ReceiveState must then answer from what it holds,
            // or message bytes would be read as a second frame header.
            if (s->isTls()) {
                auto fh = receiveFrameHeader(*s, st);
                if (!fh) {
                    ASSERT_TRUE(fh.error().timeout()) << fh.error().displayText();
                    EXPECT_NE(fh.error().displayText().find("i/o timeout"), std::string::npos);
                    EXPECT_FALSE(socketErrorEOF(fh.error()));
                    ++timeouts;
                    continue;
                }
            }
            auto h = receiveMessageHeader(*s, st, s->isTls());
            if (!h) {
                ASSERT_TRUE(h.error().timeout()) << h.error().displayText();
                // 0, unlike -1, says that the wait for a message header has begun and is
                // unfinished, so the next call goes on from there.
                EXPECT_EQ(st.frameBytesToRead(), 0);
                ++timeouts;
                continue;
            }
            header = *h;
        }
        // The last 5 ms deadline would still apply to the body, whose pieces come more slowly than
        // that.
        s->setReadDeadline(std::nullopt);
        ASSERT_TRUE(header);
        EXPECT_GT(timeouts, 1);
        auto body = receiveBody(*s, *header, testing::bodyLength(*header));
        ASSERT_FALSE(body.error);
        EXPECT_EQ(body.message, m);
    }
}

TEST(ConnectSocket, CancellationWakesAWaitingRead) {
    for (bool tls : {false, true}) {
        gateway::GatewayOptions o;
        o.tls = tls;
        auto g = startGateway(o);
        g->setFault(testing::fault(gateway::Fault::NoReply));
        auto s = open(testing::paramsFor("sales.corp"), dbDest(*g, tls));
        ASSERT_TRUE(s);
        auto [ctx, cancel] = Context::withCancel(Context::background());
        ReceiveState st;
        ASSERT_TRUE(writeMessage(*s, makeMessage(60)));
        std::thread canceller([c = cancel] {
            std::this_thread::sleep_for(50ms);
            c();
        });
        auto start = std::chrono::steady_clock::now();
        Received r;
        {
            // The watcher ties the context to the socket for the length of the read. It is stopped
            // before the deadline is cleared, so that a cancellation does not disturb the socket
            // afterwards.
            CancelWatcher watch(*s, ctx);
            r = receiveOne(*s, st);
            watch.stop();
        }
        s->setReadDeadline(std::nullopt);
        // Joined before the first ASSERT: a failed ASSERT returns, and destroying a thread that is
        // still joinable ends the whole process.
        canceller.join();
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error->timeout());
        // TLS waits for the WebSocket frame header first and has no frame yet, hence -1 below; a
        // plain socket goes straight to the message header, which leaves 0.
        EXPECT_EQ(r.stage, tls ? "frame" : "header");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_EQ(st.frameBytesToRead(), tls ? -1 : 0);
    }
}

TEST(ConnectSocket, CancellingAHangingConnectReturnsAtOnce) {
    gateway::GatewayOptions o;
    o.listen = gateway::ListenMode::HangConnect;
    auto g = startGateway(o);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c();
    });
    auto start = std::chrono::steady_clock::now();
    // A timeout of 0 does not cut the attempt off, so the cancel at 100 ms is what ends it. The
    // error must name the cancellation, not a timeout.
    auto s = connectSocket(testing::paramsFor("sales.corp"), 0, ctx, dbDest(*g, false));
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("operation was canceled"), std::string::npos) << s.error().text();
    EXPECT_LT(took, 1s);
}

TEST(ConnectSocket, ConnectTimeoutAndRefusal) {
    gateway::GatewayOptions hang;
    hang.listen = gateway::ListenMode::HangConnect;
    auto g = startGateway(hang);
    auto s = connectSocket(testing::paramsFor("sales.corp"), 100, Context::background(), dbDest(*g, false));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("i/o timeout"), std::string::npos) << s.error().text();

    gateway::GatewayOptions refuse;
    refuse.listen = gateway::ListenMode::Refuse;
    auto r = startGateway(refuse);
    auto s2 = connectSocket(testing::paramsFor("sales.corp"), 1000, Context::background(), dbDest(*r, false));
    ASSERT_FALSE(s2);
    EXPECT_NE(s2.error().text().find("connection refused"), std::string::npos) << s2.error().text();
}

TEST(ConnectSocket, CancellingATlsHandshakeReturnsAtOnce) {
    gateway::GatewayOptions o;
    o.tls = true;
    auto g = startGateway(o);
    // TCP connects but the TLS handshake gets no answer. connectSocket does the handshake itself,
    // so cancellation must reach that step as well.
    g->setFault(testing::fault(gateway::Fault::Silence));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c();
    });
    auto start = std::chrono::steady_clock::now();
    auto s = connectSocket(testing::paramsFor("sales.corp"), 0, ctx, dbDest(*g, true));
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("operation was canceled"), std::string::npos) << s.error().text();
    EXPECT_LT(took, 1s);
    // The socket was closed: the gateway sees the connection end.
    EXPECT_TRUE(g->waitAllClosed(1, 2s));
}

TEST(ConnectSocket, TlsVersionBelowTheMinimumFails) {
    gateway::GatewayOptions o;
    o.tls = true;
    // The gateway stops at TLS 1.2 while the client first demands 1.3, which leaves no common
    // version. Lowering the client's minimum on the same gateway then succeeds.
    o.tlsMaxVersion = TLS1_2_VERSION;
    auto g = startGateway(o);
    TransportParams p = testing::paramsFor("sales.corp");
    p.m_uTLSVersion = TLS1_3_VERSION;
    auto s = connectSocket(p, 2000, Context::background(), dbDest(*g, true));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("tls"), std::string::npos) << s.error().text();
    EXPECT_TRUE(g->waitAllClosed(1, 2s));

    p.m_uTLSVersion = TLS1_2_VERSION;
    // A list of one suite makes the negotiated name proof that the list is applied. The cap at TLS
    // 1.2 matters here, because TLS 1.3 has its own suites, which this code does not select.
    p.m_auTLSCiphers = {0xC02B};  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    auto ok = connectSocket(p, 2000, Context::background(), dbDest(*g, true));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_STREQ(SSL_get_cipher_name((*ok)->ssl()), "ECDHE-ECDSA-AES128-GCM-SHA256");
}

struct ProxyCase {
    std::string scheme;
    std::string name;  // resolved host name of the destination ("" = literal)
    std::string user, password;
    std::string bypass;
    bool expectProxy;
    std::string expectRequest;  // with PORT for the destination port
};

TEST(ConnectSocket, ProxyChoiceAndConnectRequest) {
    gateway::GatewayOptions o;
    o.tls = true;
    auto g = startGateway(o);
    auto plain = startGateway();
    const std::string port = std::to_string(g->port());
    const ProxyCase cases[] = {
        {"https", "salescop1.corp", "", "", "", true, "CONNECT salescop1.corp:" + port + " HTTP/1.0\r\n\r\n"},
        {"https", "salescop1.corp", "u", "", "", true, "CONNECT salescop1.corp:" + port + " HTTP/1.0\r\n\r\n"},
        {"https", "salescop1.corp", "", "p", "", true, "CONNECT salescop1.corp:" + port + " HTTP/1.0\r\n\r\n"},
        {"https", "salescop1.corp", "user", "pa:ss", "", true,
         "CONNECT salescop1.corp:" + port + " HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"},
        // A literal destination is named by its address; loopback is bypassed only by the list.
        {"https", "", "", "", "other.corp", true, "CONNECT 127.0.0.1:" + port + " HTTP/1.0\r\n\r\n"},
        {"https", "", "", "", "", false, ""},
        {"https", "LOCALHOST", "", "", "", false, ""},
        {"https", "salescop1.corp", "", "", "*.corp", false, ""},
        {"socket", "salescop1.corp", "", "", "", false, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool tls = c.scheme == "https";
        const auto& target = tls ? *g : *plain;
        // The tunnel's far end is fixed here, so salescop1.corp needs no name lookup. A new proxy
        // per case starts with an empty request list.
        auto proxy = gateway::ConnectProxy::start("127.0.0.1", gateway::ProxyAnswer::Tunnel, "127.0.0.1", target.port(), error);
        ASSERT_TRUE(proxy) << error;
        // A header after the status line must be consumed up to the blank line; left in the
        // stream, it would be taken for the start of the TLS handshake.
        proxy->setExtraHeaders("Via: test\r\n");
        TransportParams p = testing::paramsFor("sales.corp");
        p.m_urlHTTPSProxy = ProxyURL{"127.0.0.1", proxy->port()};
        p.m_urlHTTPProxy = ProxyURL{"127.0.0.1", proxy->port()};
        p.M_sHTTPSProxyUser = c.user;
        p.M_sHTTPSProxyPassword = c.password;
        p.M_sProxyBypassHosts = c.bypass;
        nameAddress na{c.name.empty() ? "127.0.0.1" : c.name, "127.0.0.1"};
        socketAddress dest = makeDatabaseSocketAddress(na, target.port(), "sales.corp", tls ? target.port() : 0);
        auto s = open(p, dest);
        ASSERT_TRUE(s);
        Bytes m = makeMessage(200);
        ASSERT_TRUE(writeMessage(*s, m));
        ReceiveState st;
        auto r = receiveOne(*s, st);
        ASSERT_FALSE(r.error) << r.error->displayText();
        EXPECT_EQ(r.message, m);
        auto reqs = proxy->requests();
        if (c.expectProxy) {
            ASSERT_EQ(reqs.size(), 1u) << c.name;
            EXPECT_EQ(reqs[0], c.expectRequest);
        } else {
            EXPECT_TRUE(reqs.empty()) << c.scheme << " " << c.name << " " << c.bypass;
        }
        s.reset();
        proxy->stop();
    }
}

TEST(ConnectSocket, ProxyRefusalsCloseTheConnection) {
    auto g = startGateway();
    struct Case {
        gateway::ProxyAnswer answer;
        std::string expect;
    };
    // Three ways to give no tunnel, each with its own error: a reply other than success, a closed
    // connection, and silence until the 300 ms limit.
    const Case cases[] = {
        {gateway::ProxyAnswer::Auth407, "Unexpected response from proxy socket:127.0.0.1:"},
        {gateway::ProxyAnswer::Close, "EOF"},
        {gateway::ProxyAnswer::Silence, "i/o timeout"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto proxy = gateway::ConnectProxy::start("127.0.0.1", c.answer, "127.0.0.1", g->port(), error);
        ASSERT_TRUE(proxy) << error;
        TransportParams p = testing::paramsFor("sales.corp");
        p.m_urlHTTPSProxy = ProxyURL{"127.0.0.1", proxy->port()};
        socketAddress dest = makeDatabaseSocketAddress({"salescop1.corp", "127.0.0.1"}, 443, "sales.corp", 443);
        auto s = connectSocket(p, 300, Context::background(), dest);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().text().find(c.expect), std::string::npos) << s.error().text();
        if (c.answer == gateway::ProxyAnswer::Auth407) {
            // The error quotes the first 16 characters of the reply between bars.
            EXPECT_NE(s.error().text().find("|HTTP/1.0 407 Pro|"), std::string::npos) << s.error().text();
        }
        proxy->stop();
    }
}

TEST(ConnectSocket, CancellationReachesTheProxyExchange) {
    auto g = startGateway();
    std::string error;
    auto proxy = gateway::ConnectProxy::start("127.0.0.1", gateway::ProxyAnswer::Silence, "127.0.0.1", g->port(), error);
    ASSERT_TRUE(proxy) << error;
    TransportParams p = testing::paramsFor("sales.corp");
    p.m_urlHTTPSProxy = ProxyURL{"127.0.0.1", proxy->port()};
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c();
    });
    auto start = std::chrono::steady_clock::now();
    // With a timeout of 0 and a proxy that does not answer the CONNECT request, the wait for its
    // reply ends only through the cancel at 100 ms.
    auto s = connectSocket(p, 0, ctx, makeDatabaseSocketAddress({"salescop1.corp", "127.0.0.1"}, 443, "sales.corp", 443));
    canceller.join();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("operation was canceled"), std::string::npos) << s.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(HttpHeaders, StatusLines) {
    struct Case {
        std::string line;
        bool matched;
        int code;
        std::string reason;
    };
    // The space after the code is required even when the reason is empty. A version without a
    // minor number is fine, another scheme is not, and a code too large for an int makes the line
    // no match instead of wrapping; code then stays 0.
    const Case cases[] = {
        {"HTTP/1.1 200 ", true, 200, ""},
        {"HTTP/1.1 200", false, 0, ""},
        {"HTTP/1.0 407 Proxy Authentication Required", true, 407, "Proxy Authentication Required"},
        {"HTTP/2 101 Switching Protocols", true, 101, "Switching Protocols"},
        {"HTTPS/1.1 200 OK", false, 0, ""},
        {"HTTP/1.1 99999999999999999999 Big", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto s = parseHttpHeader(c.line);
        EXPECT_EQ(s.matched, c.matched) << c.line;
        EXPECT_EQ(s.code, c.code) << c.line;
        EXPECT_EQ(s.reason, c.reason) << c.line;
    }
}

}  // namespace
}  // namespace vellamar::driver
