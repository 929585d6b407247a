/*
 * Runs the connect logic against local gateways and checks which attempts are made, when, and
 * which socket survives. Most tests fill a Nodes, derive TransportParams from it and pass its
 * addresses with a ConnectFailureTable and hooks to connectToHost. Nodes must be filled first,
 * because params copies the port that the first gateway took. Results are read from
 * ConnectOutcome, the error text, the failure table and, for the order and spacing of attempts,
 * the TIMING lines captured from standard output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <re2/re2.h>
#include <sstream>

#include "driver/transport/connect_attempts.hpp"
#include "helpers.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;
using testing::startGateway;

// Gateways on 127.0.0.2, .3, ... sharing one port, as the nodes of one database do.
struct Nodes {
    // Index i listens on 127.0.0.(i + 2) and is named node(i + 2).corp, so a test can find the
    // gateway that belongs to a winning name.
    std::vector<std::unique_ptr<gateway::Gateway>> gws;
    // Stays 0 until the first gateway reports the port it took; later gateways are asked for that
    // same port.
    uint16_t port = 0;

    // Takes the options by value, so one GatewayOptions can be added several times while address
    // and port change only in the copy. The ASSERT needs a void return type.
    void add(gateway::GatewayOptions o) {
        o.address = "127.0.0." + std::to_string(gws.size() + 2);
        o.port = port;
        gws.push_back(startGateway(o));
        ASSERT_TRUE(gws.back());
        port = gws.back()->port();
    }
    std::vector<nameAddress> addresses() const {
        std::vector<nameAddress> out;
        for (const auto& g : gws) out.push_back({"node" + g->address().substr(8) + ".corp", g->address()});
        return out;
    }
};

// Points the port that the level uses at the gateways and the other one at a filler, 1 or 2.
// Callers pass level 1 or 4, for which portsForSSLModeLevel lists a single port, so the filler is
// not dialled.
TransportParams params(const Nodes& n, int level) {
    TransportParams p = testing::paramsFor("sales.corp");
    p.m_nSSLModeLevel = level;
    p.M_uDbsPort = level >= 4 ? 1 : n.port;
    p.M_uHTTPSPort = level >= 4 ? n.port : 2;
    return p;
}

// "Attempting ..." and "... connection attempt to ... took ..." TIMING lines, in order, with the
// milliseconds of their time stamps.
struct Line {
    std::string kind;  // "start" or "end"
    std::string text;
    int64_t ms;
};
std::vector<Line> attemptLines(const std::string& out) {
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string l;
    static const RE2 stamp(R"(^\d{4}-\d\d-\d\d\.(\d\d):(\d\d):(\d\d)\.(\d{3}) )");
    while (std::getline(in, l)) {
        int64_t h, mi, sec, milli;
        if (!RE2::PartialMatch(l, stamp, &h, &mi, &sec, &milli)) continue;
        // Milliseconds since midnight: 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 =
        // 3723004. The date is dropped, so only differences within one day have a meaning.
        int64_t ms = ((h * 60 + mi) * 60 + sec) * 1000 + milli;
        if (l.find("Attempting ") != std::string::npos) lines.push_back({"start", l, ms});
        else if (l.find(" connection attempt to ") != std::string::npos) lines.push_back({"end", l, ms});
    }
    return lines;
}

// Hanging gateways make each attempt last its full 600 ms timeout. Attempts begin at about 0, 100
// and 200 ms; the fourth would be due at 300 ms but waits until the first times out at 600 ms.
TEST(ConnectAttempts, AttemptsStartAtTheIntervalAndTheLimitHoldsTheRest) {
    Nodes n;
    for (int i = 0; i < 4; ++i) {
        gateway::GatewayOptions o;
        o.listen = gateway::ListenMode::HangConnect;
        n.add(o);
    }
    TransportParams p = params(n, 1);
    p.M_uLog = 8;
    p.M_uLCCIntervalMs = 100;
    p.M_uLCCLimit = 3;
    p.M_uConnectTimeoutMs = 600;
    ConnectFailureTable table;
    ConnectHooks hooks;
    hooks.failures = &table;
    ConnectOutcome out;
    ::testing::internal::CaptureStdout();
    Status st = connectToHost(nullptr, p, Context::background(), n.addresses(), out, hooks);
    // Capture ends before the first ASSERT, because a failed ASSERT returns and would leave
    // standard output captured.
    auto lines = attemptLines(::testing::internal::GetCapturedStdout());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("Failed to connect to sales.corp"), std::string::npos);
    EXPECT_NE(st.error().text().find("i/o timeout"), std::string::npos) << st.error().text();
    EXPECT_EQ(out.m_nConnectAttempts, 4);
    EXPECT_EQ(out.m_nConnectFailures, 4);
    ASSERT_EQ(lines.size(), 8u);
    // Three start an interval apart; the fourth only after one has ended.
    EXPECT_EQ(lines[0].kind, "start");
    EXPECT_EQ(lines[1].kind, "start");
    EXPECT_EQ(lines[2].kind, "start");
    EXPECT_EQ(lines[3].kind, "end");
    EXPECT_EQ(lines[4].kind, "start");
    EXPECT_NE(lines[4].text.find("Attempting Vellamar connection 4 to 127.0.0.5:"), std::string::npos) << lines[4].text;
    // Ten milliseconds below the interval, to leave room for stamps cut to whole milliseconds;
    // there is no upper bound, since a busy machine may start late.
    EXPECT_GE(lines[1].ms - lines[0].ms, 90);
    EXPECT_GE(lines[2].ms - lines[1].ms, 90);
    // Every failure is in the table under its address and port.
    for (const auto& g : n.gws) EXPECT_TRUE(table.get(g->address() + ":" + std::to_string(n.port))) << g->address();
}

TEST(ConnectAttempts, LimitOfOneRunsAttemptsOneAfterAnother) {
    Nodes n;
    gateway::GatewayOptions refuse;
    refuse.listen = gateway::ListenMode::Refuse;
    n.add(refuse);
    n.add(refuse);
    n.add({});
    TransportParams p = params(n, 1);
    p.M_uLog = 8;
    p.M_uLCCLimit = 0;  // taken as 1
    // So short that the interval cannot keep the attempts apart; only the limit can.
    p.M_uLCCIntervalMs = 1;
    ConnectFailureTable table;
    ConnectHooks hooks;
    hooks.failures = &table;
    ConnectOutcome out;
    ::testing::internal::CaptureStdout();
    Status st = connectToHost(nullptr, p, Context::background(), n.addresses(), out, hooks);
    auto lines = attemptLines(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(out.m_socket);
    EXPECT_EQ(out.m_nConnectAttempts, 3);
    EXPECT_EQ(out.m_nConnectFailures, 2);
    EXPECT_EQ(out.m_sConnectedHostName, "node4.corp");
    ASSERT_EQ(lines.size(), 6u);
    // With one attempt at a time each start is followed by its own end, which puts starts at even
    // indexes and ends at odd ones.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].kind, i % 2 ? "end" : "start") << lines[i].text;
}

TEST(ConnectAttempts, SecondGoodAttemptIsClosed) {
    Nodes n;
    gateway::GatewayOptions slow;
    slow.tls = true;
    n.add(slow);
    n.add(slow);
    // Both gateways are slow and the starts are only 20 ms apart, so the two attempts overlap
    // instead of the first winning before the second begins.
    for (auto& g : n.gws) g->setFault(testing::fault(gateway::Fault::Delay, 150ms));
    TransportParams p = params(n, 4);
    p.M_uLCCIntervalMs = 20;
    ConnectFailureTable table;
    ConnectHooks hooks;
    hooks.failures = &table;
    int certChecks = 0;
    // Writes the attempt's own address into its status, which later shows that the status and the
    // socket came from the same attempt.
    hooks.checkCert = [&](ConnectThread& t) -> Status {
        ++certChecks;
        t.m_sCertStatus = "status of " + t.m_sockAddr.m_sAddress;
        std::this_thread::sleep_for(100ms);  // the other attempt completes meanwhile
        return {};
    };
    ConnectOutcome out;
    Status connected = connectToHost(nullptr, p, Context::background(), n.addresses(), out, hooks);
    ASSERT_TRUE(connected) << connected.error().text();
    ASSERT_TRUE(out.m_socket);
    EXPECT_EQ(out.m_nConnectAttempts, 2);
    EXPECT_EQ(out.m_nConnectFailures, 0);
    EXPECT_EQ(certChecks, 1);
    // Whichever finished first won; its certificate status and name come with the socket.
    const size_t won = out.m_sConnectedHostName == "node2.corp" ? 0 : 1;
    // Not a repeat of the line above: won becomes 1 for every name other than node2.corp, so this
    // rejects an empty or unknown one.
    EXPECT_EQ(out.m_sConnectedHostName, won ? "node3.corp" : "node2.corp");
    EXPECT_EQ(out.m_sCertStatus, "status of " + n.gws[won]->address());
    // The chosen socket works; the other one was closed.
    ReceiveState st;
    Bytes m = testing::makeMessage(80);
    ASSERT_TRUE(writeMessage(*out.m_socket, m));
    auto r = testing::receiveOne(*out.m_socket, st);
    ASSERT_FALSE(r.error) << r.error->displayText();
    EXPECT_EQ(r.message, m);
    EXPECT_TRUE(n.gws[1 - won]->waitAllClosed(1, 2s));
    EXPECT_EQ(n.gws[won]->closedByPeer(), 0);
    out.m_socket.reset();
    EXPECT_TRUE(n.gws[won]->waitAllClosed(1, 2s));
}

// The table lives across all steps and the clock is faked. The failure stored at 0 s blocks the
// address at 30 s and 59 s, both within the 60 s. At 61 s it is tried again, and the new failure
// time lies ahead of the last step's 50 s.
TEST(ConnectAttempts, FailFastSkipsRecentFailuresUntilTheirTtlEnds) {
    Nodes n;
    gateway::GatewayOptions refuse;
    refuse.listen = gateway::ListenMode::Refuse;
    n.add(refuse);
    TransportParams p = params(n, 1);
    p.M_uConnectFailureTTL = 60;
    ConnectFailureTable table;
    const auto t0 = WallClock::now();
    WallClock::time_point now = t0;
    ConnectHooks hooks;
    hooks.failures = &table;
    hooks.now = [&] { return now; };

    struct Step {
        std::chrono::seconds at;
        int attempts;
        std::string error;
    };
    const Step steps[] = {
        {0s, 1, "connection refused"},
        {30s, 0, "because all IP addresses for this database have had recent connection failures within the Connect Failure "
                 "Time-to-Live of 60 seconds"},
        {59s, 0, "Time-to-Live of 60 seconds"},
        {61s, 1, "connection refused"},
        {50s, 1, "connection refused"},  // a failure time later than now is no reason to skip
    };
    for (const auto& s : steps) {
        now = t0 + s.at;
        ConnectOutcome out;
        Status st = connectToHost(nullptr, p, Context::background(), n.addresses(), out, hooks);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("Failed to connect to sales.corp"), std::string::npos);
        EXPECT_NE(st.error().text().find(s.error), std::string::npos) << s.at.count() << "\n" << st.error().text();
        EXPECT_EQ(out.m_nConnectAttempts, s.attempts) << s.at.count();
    }
}

// Going by the cases, the first offer flag is the plain port and the second the TLS port. Level 2
// prefers plain and level 3 prefers TLS; a socket of the other kind is accepted only when the
// preferred port is not offered.
TEST(ConnectAttempts, UsableSocketTestBySslMode) {
    struct Case {
        int level;
        bool tls;
        PortOffers offers;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {2, false, {true, true}, ""},
        {2, true, {false, true}, ""},
        {2, true, {true, true}, "sslmode=ALLOW cannot use HTTPS port"},
        {3, true, {true, true}, ""},
        {3, false, {true, false}, ""},
        {3, false, {true, true}, "sslmode=PREFER cannot use Vellamar port"},
        {4, true, {true, true}, ""},
    };
    gateway::GatewayOptions tlsOpts;
    tlsOpts.tls = true;
    auto tlsGw = startGateway(tlsOpts);
    auto plainGw = startGateway();
    for (const auto& c : cases) {
        const auto& g = c.tls ? *tlsGw : *plainGw;
        TransportParams p = testing::paramsFor("sales.corp");
        p.m_nSSLModeLevel = c.level;
        p.M_uHTTPSPort = c.tls ? g.port() : 1;
        p.M_uDbsPort = c.tls ? 1 : g.port();
        ConnectHooks hooks;
        int exchanges = 0;
        hooks.configExchange = [&](Socket&, const Context&) -> Result<PortOffers> {
            ++exchanges;
            return c.offers;
        };
        ConnectThread t;
        t.m_sockAddr = makeDatabaseSocketAddress({g.address(), g.address()}, g.port(), "sales.corp", p.M_uHTTPSPort);
        auto s = connectSocket(p, 1000, Context::background(), t.m_sockAddr);
        ASSERT_TRUE(s);
        t.m_socket = std::move(*s);
        bool ok = isUsableSocket(nullptr, p, Context::background(), t, hooks);
        EXPECT_EQ(ok, c.error.empty()) << c.level << " " << c.tls;
        // Levels 2 and 3 may use either port, so only they need the exchange, and just once.
        EXPECT_EQ(exchanges, c.level == 2 || c.level == 3 ? 1 : 0);
        if (!c.error.empty()) {
            ASSERT_TRUE(t.m_err);
            EXPECT_NE(t.m_err->text().find(c.error), std::string::npos) << t.m_err->text();
            EXPECT_NE(t.m_timeFailure, WallClock::time_point{});
        }
    }
}

TEST(ConnectAttempts, PortsBySslModeLevel) {
    TransportParams p;
    p.M_uDbsPort = 1025;
    p.M_uHTTPSPort = 443;
    const std::pair<int, std::vector<uint32_t>> cases[] = {
        {1, {1025}}, {2, {1025, 443}}, {3, {443, 1025}}, {4, {443}}, {5, {443}}, {6, {443}},
    };
    // The order is compared as well, since it is the order of preference: level 2 puts 1025 first,
    // level 3 puts 443 first.
    for (const auto& [level, ports] : cases) {
        p.m_nSSLModeLevel = level;
        EXPECT_EQ(portsForSSLModeLevel(p), ports) << level;
    }
}

TEST(ConnectAttempts, DuplicateCandidatesAreTriedOnce) {
    Nodes n;
    gateway::GatewayOptions refuse;
    refuse.listen = gateway::ListenMode::Refuse;
    n.add(refuse);
    TransportParams p = params(n, 1);
    ConnectFailureTable table;
    ConnectHooks hooks;
    hooks.failures = &table;
    ConnectOutcome out;
    auto addrs = n.addresses();
    // Same address under another name: duplicates are recognised by address, so the new name does
    // not earn a second attempt.
    addrs.push_back({"othercop.corp", addrs[0].m_sAddress});
    Status st = connectToHost(nullptr, p, Context::background(), addrs, out, hooks);
    ASSERT_FALSE(st);
    EXPECT_EQ(out.m_nConnectAttempts, 1);
}

}  // namespace
}  // namespace vellamar::driver
