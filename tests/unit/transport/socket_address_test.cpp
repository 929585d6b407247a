/*
 * Checks how a resolved or parsed address is written as text, how a proxy bypass list becomes a
 * regular expression, and whether a host then goes around the proxy. The address tests build one
 * value per case and compare its text with the single fields, since both must agree on literal
 * addresses and on HTTPS. The bypass tests go from the converted pattern to the final answer. The
 * last one asks from four threads at once, because an answer may depend only on the list and host
 * passed with that call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/transport/connect_socket.hpp"
#include "driver/transport/socket_address.hpp"

namespace vellamar::driver {
namespace {

TEST(SocketAddress, TextForms) {
    struct Case {
        nameAddress na;
        uint32_t port;
        std::string text;
        std::string addressAndPort;
        bool literal;
        bool https;
    };
    // A row is literal when name and address are the same text, and uses HTTPS when its port
    // equals the 443 passed as last argument. Row three shows a full text: scheme, resolved name,
    // a slash, then address and port. An IPv6 address stands in brackets so that its colons can't
    // be taken for the one before the port.
    const Case cases[] = {
        {{"10.1.2.3", "10.1.2.3"}, 1025, "socket:10.1.2.3:1025", "10.1.2.3:1025", true, false},
        {{"fd00::5", "fd00::5"}, 443, "https:[fd00::5]:443", "[fd00::5]:443", true, true},
        {{"salescop2.corp", "10.1.2.3"}, 443, "https:salescop2.corp/10.1.2.3:443", "10.1.2.3:443", false, true},
        {{"sales.corp", "fd00::7"}, 1025, "socket:sales.corp/[fd00::7]:1025", "[fd00::7]:1025", false, false},
    };
    for (const auto& c : cases) {
        socketAddress a = makeDatabaseSocketAddress(c.na, c.port, "sales.corp", 443);
        EXPECT_EQ(a.String(), c.text);
        EXPECT_EQ(a.m_sAddressAndPort, c.addressAndPort);
        EXPECT_EQ(a.m_bLiteralIP, c.literal);
        EXPECT_EQ(a.m_bUseHTTPS, c.https);
        // The original name is the one passed to the call and the resolved name comes from the
        // pair: row three has sales.corp and salescop2.corp. A literal address leaves both empty.
        EXPECT_EQ(a.m_sOriginalHostName, c.literal ? "" : "sales.corp");
        EXPECT_EQ(a.m_sResolvedHostName, c.literal ? "" : c.na.m_sHostName);
    }
}

// The name stands on both sides of the slash here, since parsing alone brings no address to put
// after it.
TEST(SocketAddress, ParseGivesHostNamesOnlyForNames) {
    socketAddress byName = parseSocketAddress("http", "idp.corp", 8080);
    EXPECT_FALSE(byName.m_bLiteralIP);
    EXPECT_EQ(byName.m_sOriginalHostName, "idp.corp");
    EXPECT_EQ(byName.m_sResolvedHostName, "idp.corp");
    EXPECT_EQ(byName.String(), "http:idp.corp/idp.corp:8080");
    EXPECT_FALSE(byName.m_bUseHTTPS);

    socketAddress byIp = parseSocketAddress("https", "::1", 443);
    EXPECT_TRUE(byIp.m_bLiteralIP);
    EXPECT_TRUE(byIp.m_bUseHTTPS);
    EXPECT_EQ(byIp.String(), "https:[::1]:443");
}

TEST(ProxyBypass, Conversion) {
    // A dot is escaped, a star becomes ".+" and the bar keeps its meaning as alternation. Because
    // ".+" wants at least one character, "127." and "corp" fail to match in the next test.
    EXPECT_EQ(convertProxyBypassHostsToRegex("localhost|127.*|[::1]"), "localhost|127\\..+|\\[::1\\]");
    EXPECT_EQ(convertProxyBypassHostsToRegex("*.corp"), ".+\\.corp");
}

TEST(ProxyBypass, WholeTextMatchesWithoutCase) {
    struct Case {
        std::string list;
        std::string host;
        bool bypass;
    };
    // An empty list still bypasses localhost and 127.0.0.1. The pattern has to cover the whole
    // host, so a listed name inside a longer one doesn't count. A list with an unclosed
    // parenthesis answers false even for the identical host, instead of failing the call.
    const Case cases[] = {
        {"", "localhost", true},
        {"", "127.0.0.1", true},
        {"localhost|127.*|[::1]", "localhost", true},
        {"localhost|127.*|[::1]", "LOCALHOST", true},
        {"localhost|127.*|[::1]", "127.0.0.1", true},
        {"localhost|127.*|[::1]", "[::1]", true},
        {"localhost|127.*|[::1]", "127.", false},
        {"localhost|127.*|[::1]", "mylocalhost.corp", false},
        {"localhost|127.*|[::1]", "a.127.0.0.1.corp", false},
        {"*.corp", "salescop1.corp", true},
        {"*.corp", "corp", false},
        {"(unclosed", "(unclosed", false},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyBypassed(c.list, c.host), c.bypass) << c.list << " " << c.host;
}

// Connections of different lists ask one after another and side by side: each answer is its own
// list's, never that of the list asked just before on another thread.
TEST(ProxyBypass, EachAnswerFollowsItsOwnListAcrossThreads) {
    struct Case {
        std::string list;
        std::string host;
        bool bypass;
    };
    // Neighbouring rows have different lists, so a pattern kept from the call before would give a
    // wrong answer on many of them.
    const std::vector<Case> cases = {
        {"*.corp", "salescop1.corp", true},   {"localhost", "salescop1.corp", false}, {"", "127.0.0.1", true},
        {"*.corp", "127.0.0.1", false},        {"(unclosed", "localhost", false},      {"", "salescop1.corp", false},
        {"LOCALHOST", "localhost", true},      {"*.corp", "localhost", false},
    };
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t round = 0; round < 200; ++round) {
                // Threads start three cases apart: with eight cases, round 0 asks for cases 0, 3,
                // 6 and 1, and the steps that follow keep different lists in play together.
                const Case& c = cases[(round + t * 3) % cases.size()];
                // Workers only count mismatches; the count is judged once, after the join.
                if (proxyBypassed(c.list, c.host) != c.bypass) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // One more pass on a single thread names the list and host that fail, which the bare count
    // above can't do.
    for (const auto& c : cases) EXPECT_EQ(proxyBypassed(c.list, c.host), c.bypass) << c.list << " " << c.host;
}

}  // namespace
}  // namespace vellamar::driver
