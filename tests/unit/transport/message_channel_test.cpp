// The message channel alone, carried by a session double: this program links no session layer,
// so the channel needs nothing above the transport. A bulk job's utility sessions each own one.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/core/wire.hpp"
#include "driver/transport/connect_socket.hpp"
#include "driver/transport/message_channel.hpp"
#include "driver/transport/socket.hpp"
#include "helpers.hpp"
#include "testing/gateway/messages.hpp"

namespace vellamar::driver {
namespace {

class SessionDouble : public ChannelSession {
public:
    explicit SessionDouble(uint32_t number) : m_number(number) {}
    uint32_t errorSessionNumber() const override { return m_number; }
    LogBits errorLogBits() const override { return {}; }
    std::string debugText() const override { return "double"; }
    bool isLoggedOn() const override { return loggedOn; }
    void noteTransactionFlag(bool inTransaction) override { flags.push_back(inTransaction); }
    MessageProtection protectionFor(uint8_t) const override { return {}; }
    Result<Bytes> wrapMessage(bool, std::span<const uint8_t>) override { return fail(Error::fromText("no protection")); }
    Result<Bytes> unwrapMessage(std::span<const uint8_t>) override { return fail(Error::fromText("no protection")); }
    std::optional<Error> firstParcelError(std::span<const uint8_t>) const override { return std::nullopt; }
    std::chrono::nanoseconds replyWaitBound() const override { return std::chrono::seconds(5); }

    bool loggedOn = false;
    std::vector<bool> flags;

private:
    uint32_t m_number;
};

std::shared_ptr<Socket> dial(const gateway::Gateway& g) {
    nameAddress na{g.address(), g.address()};
    socketAddress dest = makeDatabaseSocketAddress(na, g.port(), "sales.corp", 0);
    auto s = connectSocket(testing::paramsFor("sales.corp"), 2000, Context::background(), dest);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) return nullptr;
    return std::shared_ptr<Socket>(std::move(*s));
}

Bytes startOf(MessageChannel& channel) {
    const std::vector<uint8_t> body(40, 7);
    std::vector<std::vector<uint8_t>> parcels{makeParcelEx(false, 1, {body})};
    return channel.makeMessage(msgclass::Request, msgkind::Start, kNextRequestNumber, parcels);
}

// Two sessions' channels side by side: each numbers its own requests and nonces under its own
// session number and reads its own stream, and only a logged-on session hears of transactions.
TEST(MessageChannel, ChannelsOfTwoSessionsKeepTheirOwnNumberingAndStream) {
    auto gw = testing::startGateway();
    ASSERT_TRUE(gw);
    SessionDouble first(7), second(9);
    second.loggedOn = true;
    MessageChannel a(first), b(second);
    a.setSocket(dial(*gw));
    b.setSocket(dial(*gw));

    struct Step {
        MessageChannel* channel;
        uint32_t session, request, nonce;
    };
    for (const Step& s : {Step{&a, 7, 0, 0}, Step{&a, 7, 1, 1}, Step{&b, 9, 0, 0}, Step{&a, 7, 2, 2}, Step{&b, 9, 1, 1}}) {
        Bytes request = startOf(*s.channel);
        auto head = gateway::readHead(request);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->session, s.session);
        EXPECT_EQ(head->request, s.request);
        EXPECT_EQ(head->nonce, s.nonce);
        ExchangeResult r = s.channel->exchange(request, nullptr, false, false);
        ASSERT_FALSE(r.err) << r.err->text();
        ASSERT_TRUE(r.abyResponseMsg);
        EXPECT_EQ(*r.abyResponseMsg, request) << "the emulator echoes a kind it has no handler for";
    }
    EXPECT_EQ(a.m_uCurrentRequestNumber, 3u);
    EXPECT_EQ(b.m_uCurrentRequestNumber, 2u);
    EXPECT_TRUE(first.flags.empty());
    EXPECT_EQ(second.flags.size(), 2u);

    std::optional<Error> closed;
    a.alwaysCloseSocket(&closed);
    EXPECT_FALSE(closed);
    ExchangeResult afterClose = a.exchange(startOf(a), nullptr, false, false);
    ASSERT_TRUE(afterClose.err);
    EXPECT_NE(afterClose.err->text().find("570"), std::string::npos) << afterClose.err->text();
    EXPECT_FALSE(b.exchange(startOf(b), nullptr, false, false).err) << "the other session's channel goes on";
}

Bytes startWithBody(MessageChannel& channel, size_t size, uint8_t fill) {
    const std::vector<uint8_t> body(size, fill);
    std::vector<std::vector<uint8_t>> parcels{makeParcelEx(false, 1, {body})};
    return channel.makeMessage(msgclass::Request, msgkind::Start, kNextRequestNumber, parcels);
}

// Replies are read into buffers the channel reuses: a reply still held (one, two or none at a
// time, of every size) keeps its bytes while the replies after it are read.
TEST(MessageChannel, AReplyStillHeldKeepsItsBytesWhileLaterRepliesAreRead) {
    auto gw = testing::startGateway();
    ASSERT_TRUE(gw);
    SessionDouble session(3);
    MessageChannel channel(session);
    channel.setSocket(dial(*gw));
    struct Held {
        Bytes request;
        SharedBytes reply;
    };
    std::vector<Held> held;
    // How many replies are held after each exchange, and the body size of its request.
    struct Step {
        size_t keep, size;
    };
    const Step steps[] = {{1, 9000}, {2, 40}, {2, 20000}, {0, 500}, {1, 500}, {1, 60000},
                          {2, 100}, {2, 100}, {1, 7000}, {0, 30000}, {2, 10}, {2, 12000}};
    uint8_t fill = 1;
    for (const Step& s : steps) {
        Bytes request = startWithBody(channel, s.size, fill++);
        ExchangeResult r = channel.exchange(request, nullptr, false, false);
        ASSERT_FALSE(r.err) << r.err->text();
        ASSERT_TRUE(r.abyResponseMsg);
        EXPECT_EQ(*r.abyResponseMsg, request);
        held.push_back({std::move(request), std::move(r.abyResponseMsg)});
        for (const Held& h : held) EXPECT_EQ(*h.reply, h.request) << "a held reply changed under its holder";
        while (held.size() > s.keep) held.erase(held.begin());
    }
}

// A closed channel's reply buffers serve the channels opened after it: a reply still held when
// its channel closes keeps its bytes, and every later channel's replies, shorter or longer than
// what the room held before, are exactly their own.
TEST(MessageChannel, RepliesOfLaterChannelsAreExactlyTheirOwnInRoomAClosedChannelLeft) {
    auto gw = testing::startGateway();
    ASSERT_TRUE(gw);
    SessionDouble session(5);
    struct Held {
        Bytes request;
        SharedBytes reply;
    };
    std::vector<Held> held;
    // Per channel, the body sizes of its requests and whether each reply is kept past its close.
    struct Exchange {
        size_t size;
        bool keep;
    };
    const std::vector<std::vector<Exchange>> channels = {
        {{300000, false}, {250000, true}, {90000, false}},
        {{70000, false}, {20, false}, {400000, true}},
        {{100, false}, {120000, false}, {65000, false}},
        {{500000, false}, {80000, true}},
    };
    uint8_t fill = 1;
    for (const auto& exchanges : channels) {
        MessageChannel channel(session);
        channel.setSocket(dial(*gw));
        for (const Exchange& e : exchanges) {
            Bytes request = startWithBody(channel, e.size, fill++);
            ExchangeResult r = channel.exchange(request, nullptr, false, false);
            ASSERT_FALSE(r.err) << r.err->text();
            ASSERT_TRUE(r.abyResponseMsg);
            EXPECT_EQ(*r.abyResponseMsg, request) << "a reply of " << e.size << " bytes";
            if (e.keep) held.push_back({std::move(request), std::move(r.abyResponseMsg)});
        }
        std::optional<Error> closed;
        channel.alwaysCloseSocket(&closed);
        EXPECT_FALSE(closed);
    }
    for (const Held& h : held) EXPECT_EQ(*h.reply, h.request) << "a reply held past its channel's close changed";
}

// A message built in place gets its header over the room its writer left in front of the body; a
// span too short to hold a header is refused before anything is written or any number drawn.
TEST(MessageChannel, MessageBuiltInPlaceNeedsRoomForItsHeader) {
    SessionDouble session(5);
    MessageChannel channel(session);
    struct Case {
        size_t size;
        bool fits;
    };
    uint32_t drawn = 0;
    for (const Case& c : {Case{0, false}, Case{kMessageHeaderSize - 1, false}, Case{kMessageHeaderSize, true},
                          Case{kMessageHeaderSize + 40, true}}) {
        SCOPED_TRACE(c.size);
        Bytes message(c.size, 0xAA);
        const Status built = channel.makeMessageInPlace(msgclass::Request, msgkind::Start, kNextRequestNumber, message);
        if (!c.fits) {
            ASSERT_FALSE(built);
            EXPECT_NE(built.error().text().find("shorter than its header"), std::string::npos) << built.error().text();
            EXPECT_EQ(message, Bytes(c.size, 0xAA));
            EXPECT_EQ(channel.m_uCurrentRequestNumber, drawn);
            EXPECT_EQ(channel.m_uCryptoNonce, drawn);
            continue;
        }
        ASSERT_TRUE(built) << built.error().text();
        auto head = gateway::readHead(message);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->session, 5u);
        EXPECT_EQ(head->request, drawn);
        EXPECT_EQ(head->nonce, drawn);
        EXPECT_EQ(head->bodyLength, c.size - kMessageHeaderSize);
        EXPECT_EQ(Bytes(message.begin() + kMessageHeaderSize, message.end()), Bytes(c.size - kMessageHeaderSize, 0xAA));
        ++drawn;
    }
}

}  // namespace
}  // namespace vellamar::driver
