// Reads over a plain socket whose peer sends several messages at once: a small read takes more
// than it was asked for, and what it took belongs to the messages that follow.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
using testing::makeMessage;
using testing::receiveOne;

struct Pair {
    std::unique_ptr<Socket> client;
    int peer = -1;
    Pair() = default;
    Pair(Pair&& o) noexcept : client(std::move(o.client)), peer(std::exchange(o.peer, -1)) {}
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }
};

Pair connectedPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Pair p;
    p.peer = fds[1];
    auto s = Socket::adopt(fds[0]);
    EXPECT_TRUE(s);
    if (s) p.client = std::move(*s);
    // A byte lost or repeated leaves a read waiting for more: it fails at the deadline.
    if (p.client) p.client->setReadDeadline(Socket::Clock::now() + 5s);
    return p;
}

void sendAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Messages of the given body sizes, each numbered by its place, and the bytes of all of them.
Bytes messagesOfSizes(const std::vector<size_t>& sizes, std::vector<Bytes>& sent) {
    Bytes wire;
    for (size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(makeMessage(sizes[i], static_cast<uint8_t>(i + 1)));
        wire.insert(wire.end(), sent.back().begin(), sent.back().end());
    }
    return wire;
}

TEST(SocketRead, MessagesThatArriveTogetherComeOutWholeAndInOrder) {
    // Sizes around the amount one small read takes at most, so that a message ends inside what
    // was read ahead, exactly at its end, or past it.
    const std::vector<std::vector<size_t>> batches = {
        {52, 60, 52},
        {100, 16384 - 100, 70},
        {16383, 53},
        {16385, 52},
        {200, 40000, 52, 9000},
    };
    for (const auto& sizes : batches) {
        Pair p = connectedPair();
        ASSERT_TRUE(p.client);
        std::vector<Bytes> sent;
        const Bytes wire = messagesOfSizes(sizes, sent);
        std::thread writer([&] { sendAll(p.peer, wire); });
        ReceiveState st;
        for (size_t i = 0; i < sent.size(); ++i) {
            auto r = receiveOne(*p.client, st);
            ASSERT_FALSE(r.error) << r.error->displayText();
            EXPECT_EQ(r.message, sent[i]) << "message " << i << " of sizes starting " << sizes[0];
        }
        writer.join();
    }
}

TEST(SocketRead, ABodyReadIntoTheBufferOfTheOneBeforeIsExactlyItsOwn) {
    // Each body goes into the buffer of the message before it, longer or shorter: nothing of the
    // earlier message may show in it, at its end or past it.
    const std::vector<size_t> sizes = {5000, 60, 3000, 3000, 52, 40000, 53, 9000};
    Pair p = connectedPair();
    ASSERT_TRUE(p.client);
    std::vector<Bytes> sent;
    Bytes wire = messagesOfSizes(sizes, sent);
    // The last message is cut short: what arrived of it is all that the buffer keeps.
    const Bytes cut = makeMessage(7000, 9);
    wire.insert(wire.end(), cut.begin(), cut.begin() + 1000);
    std::thread writer([&] {
        sendAll(p.peer, wire);
        ::shutdown(p.peer, SHUT_WR);
    });
    ReceiveState st;
    Bytes buffer;
    for (size_t i = 0; i <= sent.size(); ++i) {
        auto header = receiveMessageHeader(*p.client, st, false);
        ASSERT_TRUE(header);
        BodyRead body = receiveBody(*p.client, *header, testing::bodyLength(*header), std::move(buffer));
        if (i == sent.size()) {
            ASSERT_TRUE(body.error);
            EXPECT_EQ(body.message, Bytes(cut.begin(), cut.begin() + 1000));
            break;
        }
        ASSERT_FALSE(body.error) << body.error->displayText();
        EXPECT_EQ(body.message, sent[i]) << "message " << i;
        buffer = std::move(body.message);
    }
    writer.join();
}

std::span<const uint8_t> bytesOf(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// A reply whose first four bytes the client has read; the rest waits in the socket's buffer.
constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\n\r\nabc";

Pair afterReadingHead() {
    Pair p = connectedPair();
    if (!p.client) return p;
    sendAll(p.peer, bytesOf(kReply));
    uint8_t head[4];
    EXPECT_TRUE(p.client->readFull(head));
    EXPECT_EQ(std::memcmp(head, "HTTP", 4), 0);
    return p;
}

// What the client reads next, once `more` has been sent behind the reply.
std::string readAfter(Pair& p, std::string_view more, size_t length) {
    sendAll(p.peer, bytesOf(more));
    std::string got(length, '\0');
    EXPECT_TRUE(p.client->readFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    return got;
}

TEST(SocketRead, BytesReadAheadComeAfterUnreadOnesAndBeforeTheStream) {
    Pair p = afterReadingHead();
    ASSERT_TRUE(p.client);
    p.client->unread(bytesOf("HTTP"));
    EXPECT_EQ(readAfter(p, "def", kReply.size() + 3), std::string(kReply) + "def");
}

TEST(SocketRead, BytesGivenBackBeyondWhatWasReadGoFirst) {
    Pair p = afterReadingHead();
    ASSERT_TRUE(p.client);
    // More than the four bytes read, then once more in front of those.
    p.client->unread(bytesOf("xyzHTTP"));
    p.client->unread(bytesOf("<"));
    const std::string expected = "<xyzHTTP" + std::string(kReply.substr(4)) + "def";
    EXPECT_EQ(readAfter(p, "def", expected.size()), expected);
}

// A deadline moved from another thread ends a waiting read, however the move and the start of
// the wait fall in time: the wake-up is written only while a read waits, and never lost.
TEST(SocketRead, ADeadlineMovedFromAnotherThreadEndsTheRead) {
    Pair p = connectedPair();
    ASSERT_TRUE(p.client);
    for (int i = 0; i < 300; ++i) {
        p.client->setReadDeadline(std::nullopt);
        std::atomic<bool> done{false};
        std::thread mover([&] {
            for (int spin = 0; spin < (i % 20) * 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
            p.client->setReadDeadline(Socket::Clock::now());
            // A lost wake-up leaves the read waiting: a byte from the peer ends it instead.
            for (int waited = 0; waited < 2000 && !done; ++waited) std::this_thread::sleep_for(1ms);
            if (!done) sendAll(p.peer, std::span(reinterpret_cast<const uint8_t*>("!"), 1));
        });
        uint8_t b;
        auto r = p.client->readSome(std::span(&b, 1));
        done = true;
        mover.join();
        ASSERT_FALSE(r) << "round " << i;
        ASSERT_TRUE(r.error().timeout()) << "round " << i << ": " << r.error().displayText();
    }
}

TEST(SocketRead, AReplyAlreadyThereIsReadEvenWhenTheDeadlineHasPassed) {
    Pair p = connectedPair();
    ASSERT_TRUE(p.client);
    const Bytes reply = makeMessage(80);
    ASSERT_TRUE(writeMessage(*p.client, makeMessage(60)));
    sendAll(p.peer, reply);
    p.client->setReadDeadline(Socket::Clock::now() - 1ms);
    ReceiveState st;
    auto r = receiveOne(*p.client, st);
    ASSERT_FALSE(r.error) << r.error->displayText();
    EXPECT_EQ(r.message, reply);

    // Nothing more comes: the read ends with a time-out and keeps the stream where it stands.
    ASSERT_TRUE(writeMessage(*p.client, makeMessage(60)));
    p.client->setReadDeadline(Socket::Clock::now() + 20ms);
    auto none = receiveOne(*p.client, st);
    ASSERT_TRUE(none.error);
    EXPECT_TRUE(none.error->timeout());
    EXPECT_EQ(none.stage, "header");
}

TEST(SocketRead, PeerClosingAfterItsLastMessageIsTheEndOfTheStream) {
    Pair p = connectedPair();
    ASSERT_TRUE(p.client);
    const Bytes last = makeMessage(90);
    sendAll(p.peer, last);
    ::close(p.peer);
    p.peer = -1;
    ReceiveState st;
    auto r = receiveOne(*p.client, st);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.message, last);
    auto gone = receiveOne(*p.client, st);
    ASSERT_TRUE(gone.error);
    EXPECT_TRUE(socketErrorEOF(*gone.error));
}

}  // namespace
}  // namespace vellamar::driver
