// The message exchange over real loopback sockets against the emulator: framing, protection,
// lost peers, deadlines, cancellation and the Abort of the request in flight.
#include <gtest/gtest.h>

#include <thread>

#include "driver/transport/stream.hpp"
#include "session_support.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace gw = vellamar::gateway;

TEST(MessageExchange, MessagesOfEveryFrameSizeCrossBothWays) {
    for (bool tls : {false, true}) {
        auto b = bind(tls);
        for (size_t n : {125, 126, 65535, 65536, 70000}) {
            Bytes request = requestOf(*b.con, msgkind::Start, n);
            ASSERT_EQ(request.size(), n);
            auto reply = b.con->channel().sendAndReceive(request);
            ASSERT_TRUE(reply) << reply.error().text();
            // The emulator echoes a kind it has no handler for.
            EXPECT_EQ(**reply, request) << "tls=" << tls << " n=" << n;
            EXPECT_EQ(b.con->channel().m_nFrameBytesToRead, -1);
        }
        ASSERT_TRUE(b.gw->waitReceived(5, 2s));
        auto got = b.gw->received();
        EXPECT_EQ(got[2].size(), 65535u);
        EXPECT_EQ(got[4].size(), 70000u);
        EXPECT_TRUE(b.security->wraps.empty());
    }
}

TEST(MessageExchange, ProtectionByKindPolicyAndSocket) {
    struct Case {
        const char* name;
        bool tls;
        bool encryptdata;
        uint8_t required, confidential;
        uint32_t level;
        uint8_t kind;
        bool wrapped;
        int conf;
    };
    const Case cases[] = {
        {"Connect always, confidential, level 0", false, false, 0, 0, 0, msgkind::Connect, true, 1},
        {"Reconnect always", false, false, 0, 0, 0, msgkind::Reconnect, true, 1},
        {"Start in clear without policy", false, false, 0, 0, 0, msgkind::Start, false, 0},
        {"Start under policy, integrity only", false, false, 1, 0, 7, msgkind::Start, true, 0},
        {"Start under policy with confidentiality", false, false, 1, 1, 3, msgkind::Start, true, 1},
        {"Start with encryptdata", false, true, 0, 0, 0, msgkind::Start, true, 1},
        {"Logoff with encryptdata", false, true, 0, 0, 0, msgkind::Logoff, true, 1},
        {"SSO never", false, true, 1, 1, 0, msgkind::SSO, false, 0},
        {"Config never", false, true, 1, 1, 0, msgkind::Config, false, 0},
        {"Assign never", false, true, 1, 1, 0, msgkind::Assign, false, 0},
        {"TLS: Connect not protected", true, true, 1, 1, 0, msgkind::Connect, false, 0},
        {"TLS: Start not protected", true, true, 1, 1, 0, msgkind::Start, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConParams p;
        p.M_bEncryptData = c.encryptdata;
        auto b = bind(c.tls, p);
        b.gw->setHandler(gw::kind::Config, nullptr);  // echo Config requests too
        b.con->m_uSecurityRequired = c.required;
        b.con->m_uConfidentialityRequired = c.confidential;
        b.con->m_uSecurityLevel = c.level;
        Bytes request = requestOf(*b.con, c.kind, 152);
        auto reply = b.con->channel().sendAndReceive(request);
        ASSERT_TRUE(reply) << reply.error().text();
        // The echo comes back protected when it went out protected, and is unprotected on receipt.
        EXPECT_EQ(**reply, request);
        ASSERT_TRUE(b.gw->waitReceived(1, 2s));
        Bytes wire = b.gw->received().front();
        if (c.wrapped) {
            ASSERT_EQ(b.security->wraps.size(), 1u);
            EXPECT_EQ(b.security->wraps[0].conf, c.conf);
            EXPECT_EQ(b.security->wraps[0].qop, c.level);
            EXPECT_EQ(b.security->wraps[0].length, 128u);
            // 52 + 100 bytes with a 150-byte token: 174 bytes, body length 122, class 0x81.
            EXPECT_EQ(wire.size(), 174u);
            EXPECT_EQ(wire[1], 0x81);
            EXPECT_EQ((wire[3] << 24 | wire[4] << 16 | wire[8] << 8 | wire[9]), 122);
            EXPECT_EQ(Bytes(wire.begin() + 10, wire.begin() + 24), Bytes(request.begin() + 10, request.begin() + 24));
            EXPECT_EQ(Bytes(wire.begin() + 24, wire.end()), WrapDouble::protect(std::span(request).subspan(24), 22));
            EXPECT_EQ(b.security->unwraps, 1);
        } else {
            EXPECT_TRUE(b.security->wraps.empty());
            EXPECT_EQ(wire, request);
            EXPECT_EQ(b.security->unwraps, 0);
        }
    }
}

TEST(MessageExchange, ProtectedRepliesAreUnprotectedOnTlsToo) {
    auto b = bind(true);
    b.gw->setHandler(msgkind::Start, [](gw::Session& s, const Bytes& m) {
        gw::Action a;
        Bytes reply = gw::makeReply(msgkind::Start, s.sessionNumber, gw::readHead(m)->request, std::vector<Bytes>{gw::successParcel()});
        Bytes prot(reply.begin(), reply.begin() + 24);
        Bytes token = WrapDouble::protect(std::span(reply).subspan(24), 22);
        prot.insert(prot.end(), token.begin(), token.end());
        prot[1] |= 0x80;
        gw::fixBodyLength(prot);
        a.replies.push_back(prot);
        return a;
    });
    auto reply = b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Start, 60));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(b.security->unwraps, 1);
    EXPECT_EQ((**reply)[1], 2);
    auto parcels = gw::parcelsOf(**reply);
    ASSERT_TRUE(parcels);
    ASSERT_EQ(parcels->size(), 1u);
    EXPECT_EQ(parcels->front().flavor, gw::pcl::Success);
}

TEST(MessageExchange, ProtectionFailuresAreTheSecurityObjectsErrors) {
    auto b = bind(false);
    b.security->failWrap = true;
    auto reply = b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Connect, 60));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "Invalid or null security context.");
    EXPECT_FALSE(reply.error().isBadConnection());
    // Nothing was written: the next message is the first the gateway sees.
    b.security->failWrap = false;
    ASSERT_TRUE(b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Start, 60)));
    EXPECT_EQ(b.gw->received().size(), 1u);

    // A reply that cannot be unprotected fails with the unwrap's error, and the stream goes on.
    b.gw->setHandler(msgkind::Start, [](gw::Session&, const Bytes& m) {
        gw::Action a;
        Bytes bad = m;
        bad[1] |= 0x80;  // marked protected, but the body is no token
        a.replies.push_back(bad);
        return a;
    });
    auto bad = b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Start, 60));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "not a token of the double");
    EXPECT_TRUE(b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Continue, 60)));
}

TEST(MessageExchange, PeerClosingMidBodyIsALostConnection) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        auto b = bind(tls);
        b.gw->setFault(faultOf(gw::Fault::CloseMidMessage));
        auto reply = b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Start, 400));
        ASSERT_FALSE(reply);
        const std::string& text = reply.error().text();
        EXPECT_NE(text.find("Failure receiving Start Request message body"), std::string::npos) << text;
        EXPECT_NE(text.find("[Error 503] Lost connection to the Vellamar Database"), std::string::npos) << text;
        EXPECT_TRUE(reply.error().isBadConnection());
        EXPECT_EQ(b.con->channel().m_socket, nullptr);

        auto next = b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Start, 60));
        ASSERT_FALSE(next);
        EXPECT_NE(next.error().text().find("Failure sending Start Request message"), std::string::npos);
        EXPECT_NE(next.error().text().find("[Error 570] Connection is closed"), std::string::npos);
        EXPECT_TRUE(next.error().isBadConnection());
    }
}

TEST(MessageExchange, ResetIsThePeerGone) {
    auto b = bind(false);
    b.gw->setFault(faultOf(gw::Fault::Reset));
    auto reply = b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Start, 60));
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().text().find("Failure receiving message header"), std::string::npos) << reply.error().text();
    EXPECT_NE(reply.error().text().find("[Error 503]"), std::string::npos) << reply.error().text();
    EXPECT_TRUE(reply.error().isBadConnection());
    EXPECT_EQ(b.con->channel().m_socket, nullptr);
}

TEST(MessageExchange, NoSocketIs570OnEveryPath) {
    ConParams p;
    p.M_sHostName = "sales.corp";
    vellamarConnection con(p);
    auto reply = con.channel().sendAndReceive(requestOf(con, msgkind::Start, 60));
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().text().find("Failure sending Start Request message"), std::string::npos);
    EXPECT_TRUE(reply.error().isBadConnection());
    Status st = con.channel().socketSetReadDeadline(nullptr, std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("[Error 570] Connection is closed"), std::string::npos);
    auto h = con.channel().socketReceiveMessageHeader(nullptr);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().isBadConnection());
    // Closing twice is harmless; the slot records nothing.
    std::optional<Error> slot;
    con.channel().alwaysCloseSocket(&slot);
    EXPECT_FALSE(slot);
}

// The Start handler answers nothing; the Abort handler answers with `abortReply`'s parcel, then
// the late reply of the Start follows when `lateReply` is set.
void scriptAbort(gw::Gateway& g, Bytes abortParcel) {
    g.setHandler(msgkind::Start, [](gw::Session&, const Bytes&) { return gw::Action{}; });
    g.setHandler(msgkind::Abort, [abortParcel](gw::Session& s, const Bytes& m) {
        gw::Action a;
        a.replies.push_back(gw::makeReply(msgkind::Abort, s.sessionNumber, gw::readHead(m)->request, std::vector<Bytes>{abortParcel}));
        return a;
    });
}

TEST(MessageExchange, CancelledWaitSendsOneAbortForTheRequestInFlight) {
    for (bool tls : {false, true}) {
        for (bool failure : {true, false}) {
            SCOPED_TRACE(std::string(tls ? "tls" : "plain") + (failure ? " failure" : " success"));
            auto b = bind(tls);
            scriptAbort(*b.gw, failure ? gw::failureParcel(3110, "The transaction was aborted by the user.") : gw::successParcel());
            b.con->channel().m_uCurrentRequestNumber = 41;
            Bytes start = requestOf(*b.con, msgkind::Start, 80);
            auto [ctx, cancel] = Context::withCancel(Context::background());
            std::thread canceller([&, cancel = cancel] {
                std::this_thread::sleep_for(150ms);
                cancel();
            });
            auto t0 = std::chrono::steady_clock::now();
            ExchangeResult r = b.con->channel().socketSendAndReceiveContext(b.con->channel().m_socket.get(), &ctx, start, true, false);
            canceller.join();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
            EXPECT_TRUE(r.bAbortSent);
            ASSERT_TRUE(r.abyResponseMsg);
            if (failure) {
                ASSERT_TRUE(r.err);
                const std::string& text = r.err->text();
                EXPECT_NE(text.find("[Error 3110] The transaction was aborted by the user."), std::string::npos) << text;
                EXPECT_NE(text.find("\nCaused by "), std::string::npos) << text;
                EXPECT_NE(text.find("[Error 530] The context associated with this SQL request has been canceled by another thread."),
                          std::string::npos)
                    << text;
            } else {
                EXPECT_FALSE(r.err) << r.err->text();
            }
            auto aborts = b.gw->received(msgkind::Abort);
            ASSERT_EQ(aborts.size(), 1u);
            EXPECT_EQ(gw::readHead(aborts[0])->request, 41u);
            auto parcels = gw::parcelsOf(aborts[0]);
            ASSERT_TRUE(parcels);
            ASSERT_EQ(parcels->size(), 1u);
            EXPECT_EQ(parcels->front().flavor, gw::pcl::Abort);
            EXPECT_TRUE(parcels->front().body.empty());
            EXPECT_EQ(b.con->channel().m_uCurrentRequestNumber, 42u);
        }
    }
}

TEST(MessageExchange, AbortDuringAnUploadCarriesTheUploadFlavor) {
    auto b = bind(false);
    scriptAbort(*b.gw, gw::successParcel());
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
    });
    ExchangeResult r = b.con->channel().socketSendAndReceiveContext(b.con->channel().m_socket.get(), &ctx, requestOf(*b.con, msgkind::Start, 60), true, true);
    canceller.join();
    EXPECT_TRUE(r.bAbortSent);
    auto aborts = b.gw->received(msgkind::Abort);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(gw::parcelsOf(aborts[0])->front().flavor, gw::pcl::UCAbort);
}

// The interrupted request's reply is on its way when the Abort goes out, so both replies come:
// the exchange that follows must still read its own reply, not the Abort's.
TEST(MessageExchange, RequestAfterAnAbortReadsItsOwnReply) {
    struct Case {
        const char* name;
        bool tls;
        bool abortReplies;  // a server may also send nothing for an Abort that came too late
    };
    for (const Case c : {Case{"plain", false, true}, Case{"tls", true, true}, Case{"no Abort reply", false, false}}) {
        SCOPED_TRACE(c.name);
        auto b = bind(c.tls);
        auto starts = std::make_shared<std::atomic<int>>(0);
        b.gw->setHandler(msgkind::Start, [starts](gw::Session& s, const Bytes& m) {
            gw::Action a;
            if (starts->fetch_add(1) == 0) a.delay = 400ms;
            a.replies.push_back(gw::makeReply(msgkind::Start, s.sessionNumber, gw::readHead(m)->request, std::vector<Bytes>{gw::successParcel()}));
            return a;
        });
        b.gw->setHandler(msgkind::Abort, [abortReplies = c.abortReplies](gw::Session& s, const Bytes& m) {
            gw::Action a;
            if (abortReplies)
                a.replies.push_back(gw::makeReply(msgkind::Abort, s.sessionNumber, gw::readHead(m)->request,
                                                  std::vector<Bytes>{gw::failureParcel(3110, "The transaction was aborted by the user.")}));
            return a;
        });
        MessageChannel& channel = b.con->channel();
        auto [ctx, cancel] = Context::withCancel(Context::background());
        std::thread canceller([cancel = cancel] {
            std::this_thread::sleep_for(150ms);
            cancel();
        });
        ExchangeResult interrupted = channel.exchange(requestOf(*b.con, msgkind::Start, 60), &ctx, true, false);
        canceller.join();
        EXPECT_TRUE(interrupted.bAbortSent);
        ASSERT_TRUE(interrupted.abyResponseMsg);
        EXPECT_EQ((*interrupted.abyResponseMsg)[2], msgkind::Start) << "the late reply of the request came before the Abort's";

        for (int i = 0; i < 2; ++i) {
            Bytes next = requestOf(*b.con, msgkind::Start, 60);
            ExchangeResult r = channel.exchange(next, nullptr, true, false);
            ASSERT_FALSE(r.err) << r.err->text();
            ASSERT_TRUE(r.abyResponseMsg);
            EXPECT_EQ((*r.abyResponseMsg)[2], msgkind::Start);
            EXPECT_EQ(gw::readHead(*r.abyResponseMsg)->request, gw::readHead(next)->request) << "request " << i;
        }
        EXPECT_EQ(b.gw->received(msgkind::Abort).size(), 1u);
    }
}

// A reply still held by its reader keeps its bytes while the channel reads the next ones; a
// released reply's buffer is read into again.
TEST(MessageExchange, HeldRepliesStayWholeWhileReleasedBuffersAreReused) {
    auto b = bind(false);
    MessageChannel& channel = b.con->channel();
    Bytes first = requestOf(*b.con, msgkind::Start, 400);
    auto held = channel.sendAndReceive(first);
    ASSERT_TRUE(held) << held.error().text();
    const Bytes copy = **held;
    const uint8_t* heldData = (*held)->data();
    for (size_t n : {300, 200}) {
        auto other = channel.sendAndReceive(requestOf(*b.con, msgkind::Start, n));
        ASSERT_TRUE(other) << other.error().text();
        EXPECT_NE((*other)->data(), heldData);
        EXPECT_EQ((*other)->size(), n);
    }
    EXPECT_EQ(**held, copy) << "the held reply was written over";

    const uint8_t* released = nullptr;
    {
        auto r = channel.sendAndReceive(requestOf(*b.con, msgkind::Start, 400));
        ASSERT_TRUE(r);
        released = (*r)->data();
    }
    auto again = channel.sendAndReceive(requestOf(*b.con, msgkind::Start, 300));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->data(), released) << "a released reply's buffer is read into again";
}

TEST(MessageExchange, ExpiredDeadlineOfAnAbortableRequestIs531WithAbort) {
    auto b = bind(false);
    scriptAbort(*b.gw, gw::failureParcel(2971, "The request was aborted."));
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
    ExchangeResult r = b.con->channel().socketSendAndReceiveContext(b.con->channel().m_socket.get(), &ctx, requestOf(*b.con, msgkind::Start, 60), true, false);
    cancel();
    EXPECT_TRUE(r.bAbortSent);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text().find("[Error 531] The context timeout expired while the SQL request was being executed, so an Abort Request "
                                 "was sent to the Vellamar Database."),
              std::string::npos)
        << r.err->text();
    EXPECT_EQ(b.gw->received(msgkind::Abort).size(), 1u);
}

TEST(MessageExchange, ExpiredDeadlineOfARequestThatIsNotAbortable) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        auto b = bind(tls);
        // The reply comes late, after the deadline.
        b.gw->setHandler(msgkind::Start, [](gw::Session& s, const Bytes& m) {
            gw::Action a;
            a.delay = 400ms;
            a.replies.push_back(gw::makeReply(msgkind::Start, s.sessionNumber, gw::readHead(m)->request, std::vector<Bytes>{gw::successParcel()}));
            return a;
        });
        auto [ctx, cancel] = Context::withTimeout(Context::background(), 150ms);
        ExchangeResult r = b.con->channel().socketSendAndReceiveContext(b.con->channel().m_socket.get(), &ctx, requestOf(*b.con, msgkind::Start, 60), false, false);
        cancel();
        ASSERT_TRUE(r.err);
        EXPECT_FALSE(r.bAbortSent);
        EXPECT_FALSE(r.err->isBadConnection());
        EXPECT_NE(r.err->text().find(tls ? "Failure receiving WebSocket frame" : "Failure receiving message header"), std::string::npos)
            << r.err->text();
        EXPECT_NE(r.err->text().find("i/o timeout"), std::string::npos) << r.err->text();
        EXPECT_EQ(b.con->channel().m_nFrameBytesToRead, tls ? -1 : 0);
        EXPECT_TRUE(b.gw->received(msgkind::Abort).empty());

        // The late reply is still read whole and in step by the next receive.
        auto late = b.con->channel().socketReceiveMessage(b.con->channel().m_socket.get(), std::nullopt);
        ASSERT_FALSE(late.err) << late.err->text();
        EXPECT_EQ(gw::parcelsOf(*late.abyResponseMsg)->front().flavor, gw::pcl::Success);
    }
}

TEST(MessageExchange, ContextAlreadyEndedSendsNothing) {
    auto b = bind(false);
    auto [cancelled, cancel] = Context::withCancel(Context::background());
    cancel();
    ExchangeResult r = b.con->channel().socketSendAndReceiveContext(b.con->channel().m_socket.get(), &cancelled, requestOf(*b.con, msgkind::Start, 60), true,
                                                          false);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text().find("[Error 530]"), std::string::npos) << r.err->text();
    EXPECT_FALSE(r.bAbortSent);

    auto [expired, cancel2] = Context::withDeadline(Context::background(), std::chrono::steady_clock::now() - 1s);
    r = b.con->channel().socketSendAndReceiveContext(b.con->channel().m_socket.get(), &expired, requestOf(*b.con, msgkind::Start, 60), true, false);
    cancel2();
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text().find("[Error 531] The context timeout expired while the SQL request was being executed."), std::string::npos);
    // Nothing reached the gateway: the next exchange is the first it sees.
    ASSERT_TRUE(b.con->channel().sendAndReceive(requestOf(*b.con, msgkind::Start, 60)));
    EXPECT_EQ(b.gw->received().size(), 1u);
}

TEST(MessageExchange, ReplyWithinTheDeadlineClearsIt) {
    auto b = bind(true);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 2s);
    ExchangeResult r = b.con->channel().socketSendAndReceiveContext(b.con->channel().m_socket.get(), &ctx, requestOf(*b.con, msgkind::Start, 300), false, false);
    cancel();
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_FALSE(b.con->channel().m_socket->readDeadline().has_value());
}

TEST(MessageExchange, CloseSocketOnErrorOnlyWithAnError) {
    auto b = bind(false);
    std::optional<Error> none;
    b.con->channel().closeSocketOnError(&none);
    EXPECT_NE(b.con->channel().m_socket, nullptr);
    std::optional<Error> failed = Error::fromText("logon failed");
    b.con->channel().closeSocketOnError(&failed);
    EXPECT_EQ(b.con->channel().m_socket, nullptr);
    EXPECT_EQ(failed->text(), "logon failed");
    EXPECT_TRUE(b.gw->waitAllClosed(1, 2s));
}

// Every exchange matches its reply to its request: a reply of another request (a Start reply
// sent twice) or of another kind answers someone else, and so would every reply after it. The
// request fails, the socket is closed and the connection carries the bad-connection mark.
TEST(MessageExchange, AReplyOfAnotherRequestOrKindFailsAndAbandonsTheConnection) {
    struct Case {
        const char* name;
        uint8_t kind;           // of the request
        uint8_t replyKind;      // of the reply the handler sends
        int32_t numberShift;    // added to the request's number in the reply
        const char* text;       // empty: the reply fits
    };
    const Case cases[] = {
        {"its own reply", msgkind::Start, msgkind::Start, 0, ""},
        {"the reply to the request before", msgkind::Start, msgkind::Start, -1,
         "Protocol error: the reply to the Start message of request 5 is a Start message of request 4"},
        {"a reply of another kind", msgkind::Start, msgkind::Continue, 0,
         "Protocol error: the reply to the Start message of request 5 is a Continue message of request 5"},
        {"a Continue answered by a Start", msgkind::Continue, msgkind::Start, 0,
         "Protocol error: the reply to the Continue message of request 5 is a Start message of request 5"},
        {"an upload answered by its receipt", msgkind::Elicit, msgkind::Elicit, 0, ""},
        {"an upload answered by the request's own reply", msgkind::Elicit, msgkind::Start, 0, ""},
        {"an upload answered for another request", msgkind::Elicit, msgkind::Elicit, 1,
         "Protocol error: the reply to the Elicit message of request 5 is a Elicit message of request 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = bind(false);
        b.gw->setHandler(c.kind, [&c](gw::Session& s, const Bytes& m) {
            gw::Action a;
            a.replies.push_back(gw::makeReply(c.replyKind, s.sessionNumber, gw::readHead(m)->request + c.numberShift,
                                              std::vector<Bytes>{gw::successParcel()}));
            return a;
        });
        MessageChannel& channel = b.con->channel();
        channel.m_uCurrentRequestNumber = 5;
        ExchangeResult r = channel.exchange(requestOf(*b.con, c.kind, 60), nullptr, true, false);
        if (std::string_view(c.text).empty()) {
            EXPECT_FALSE(r.err) << r.err->text();
            EXPECT_NE(channel.m_socket, nullptr);
            continue;
        }
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(contains(r.err, c.text)) << r.err->text();
        EXPECT_TRUE(r.err->isBadConnection());
        EXPECT_EQ(channel.m_socket, nullptr);
        EXPECT_TRUE(b.gw->waitAllClosed(1, 2s));
    }
}

// A send alone and the receive that reads its reply later (a send-only request, a bulk load's
// rows) are matched the same way; a receive that no send awaits reads nothing.
TEST(MessageExchange, AReceiveReadsOnlyTheReplyOfTheRequestSentBeforeIt) {
    auto b = bind(false);
    MessageChannel& channel = b.con->channel();
    ReceiveResult none = channel.receiveReply();
    ASSERT_TRUE(none.err);
    EXPECT_TRUE(contains(none.err, "No request sent on this session awaits a reply")) << none.err->text();
    EXPECT_FALSE(none.err->isBadConnection());

    auto twice = std::make_shared<std::atomic<bool>>(false);
    b.gw->setHandler(msgkind::Start, [twice](gw::Session& s, const Bytes& m) {
        gw::Action a;
        const Bytes reply = gw::makeReply(msgkind::Start, s.sessionNumber, gw::readHead(m)->request, std::vector<Bytes>{gw::successParcel()});
        a.replies.push_back(reply);
        if (twice->load()) a.replies.push_back(reply);
        return a;
    });
    const Bytes first = requestOf(*b.con, msgkind::Start, 60);
    ASSERT_FALSE(channel.sendRequest(first).err);
    ReceiveResult own = channel.receiveReply();
    ASSERT_FALSE(own.err) << own.err->text();
    EXPECT_EQ(gw::readHead(*own.abyResponseMsg)->request, gw::readHead(first)->request);
    // The reply is read once: a second receive has nothing to wait for.
    EXPECT_TRUE(channel.receiveReply().err);

    twice->store(true);
    ASSERT_FALSE(channel.sendRequest(requestOf(*b.con, msgkind::Start, 60)).err);
    ASSERT_FALSE(channel.receiveReply().err);
    const Bytes next = requestOf(*b.con, msgkind::Start, 60);
    ASSERT_FALSE(channel.sendRequest(next).err);
    ReceiveResult copy = channel.receiveReply();
    ASSERT_TRUE(copy.err);
    EXPECT_TRUE(contains(copy.err, "Protocol error: the reply to the Start message of request")) << copy.err->text();
    EXPECT_TRUE(copy.err->isBadConnection());
    EXPECT_EQ(channel.m_socket, nullptr);
}

}  // namespace
}  // namespace vellamar::driver
