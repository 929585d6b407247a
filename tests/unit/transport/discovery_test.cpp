/*
 * Runs discoverCops against in-memory name tables, so no real lookup takes part, and checks the
 * name and address pairs it returns, their order and, in several tests, the exact lookups made. A
 * test fills the names of a FakeDns, wraps it with hooks() together with a fixed starting index,
 * and flattens the result with addresses() for comparison. The rotation position outlives a call
 * and is kept per host text, so tests share that state through the host names they use. A test
 * that expects a certain order therefore depends on which calls for the same host text succeeded
 * before it.
 */
#include <gtest/gtest.h>

#include <map>

#include "driver/transport/discovery.hpp"

namespace vellamar::driver {
namespace {

// A name service of the test's own: unknown names fail, every query is recorded.
struct FakeDns {
    std::map<std::string, std::vector<std::string>> names;
    std::vector<std::string> queries;
    Resolver resolver() {
        // The lambda captures this, so the FakeDns must stay alive and in place for as long as the
        // resolver may be called.
        return [this](const std::string& n) -> Result<std::vector<std::string>> {
            // Recorded before the search, so failed lookups show up in queries too; the tests rely
            // on this to see where numbering stopped.
            queries.push_back(n);
            auto it = names.find(n);
            if (it == names.end()) return fail(Error::fromText("lookup " + n + ": no such host"));
            return it->second;
        };
    }
};

TransportParams params(const std::string& host, bool cop = true, bool coplast = false) {
    TransportParams p;
    p.M_sHostName = host;
    p.M_bCop = cop;
    p.M_bCopLast = coplast;
    return p;
}

DiscoveryHooks hooks(FakeDns& dns, int64_t firstIndex = 0) {
    // The drawn index ignores its argument and is constant, which makes the start of the rotation
    // predictable.
    return DiscoveryHooks{dns.resolver(), [firstIndex](int64_t) { return firstIndex; }};
}

std::vector<std::string> addresses(const std::vector<nameAddress>& list) {
    std::vector<std::string> out;
    for (const auto& na : list) out.push_back(na.m_sHostName + "/" + na.m_sAddress);
    return out;
}

TEST(Discovery, LiteralAddressesNeverQueryTheResolver) {
    for (std::string host : {"10.1.2.3", "fd00::5"}) {
        FakeDns dns;
        // Coplast is on as well, yet a literal must bypass both the numbered names and the coplast
        // lookup; the literal then serves as name and address alike.
        auto r = discoverCops(nullptr, params(host, true, true), hooks(dns));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(addresses(*r), std::vector<std::string>{host + "/" + host});
        EXPECT_TRUE(dns.queries.empty());
    }
}

TEST(Discovery, CopNamesAreNumberedUntilOneFails) {
    FakeDns dns;
    // The plain host resolves too, but once a numbered name has been found it is neither queried
    // nor added to the result.
    dns.names = {{"salescop1.corp", {"10.0.0.1"}}, {"salescop2.corp", {"10.0.0.2"}}, {"sales.corp", {"10.9.9.9"}}};
    auto r = discoverCops(nullptr, params("sales.corp"), hooks(dns));
    ASSERT_TRUE(r);
    EXPECT_EQ(addresses(*r), (std::vector<std::string>{"salescop1.corp/10.0.0.1", "salescop2.corp/10.0.0.2"}));
    EXPECT_EQ(dns.queries, (std::vector<std::string>{"salescop1.corp", "salescop2.corp", "salescop3.corp"}));
}

TEST(Discovery, NameWithoutDotHasEmptyDomainPart) {
    FakeDns dns;
    // The number goes before the first dot; with no dot, "sales" becomes "salescop1" with nothing
    // after it.
    dns.names = {{"salescop1", {"10.0.0.1"}}};
    auto r = discoverCops(nullptr, params("sales"), hooks(dns));
    ASSERT_TRUE(r);
    EXPECT_EQ(addresses(*r), std::vector<std::string>{"salescop1/10.0.0.1"});
}

TEST(Discovery, FallsBackToTheHost) {
    struct Case {
        bool cop;
        std::vector<std::string> queries;
    };
    const Case cases[] = {
        {true, {"salescop1.corp", "sales.corp"}},
        {false, {"sales.corp"}},
    };
    for (const auto& c : cases) {
        FakeDns dns;
        dns.names = {{"sales.corp", {"10.9.9.9", "10.9.9.8"}}};
        // A starting index of 1 would swap the two addresses if the fallback list were rotated.
        auto r = discoverCops(nullptr, params("sales.corp", c.cop), hooks(dns, 1));
        ASSERT_TRUE(r);
        // Several addresses of one name keep the resolver's order: no rotation.
        EXPECT_EQ(addresses(*r), (std::vector<std::string>{"sales.corp/10.9.9.9", "sales.corp/10.9.9.8"}));
        EXPECT_EQ(dns.queries, c.queries);
    }
}

TEST(Discovery, HostLookupFailure) {
    FakeDns dns;
    auto r = discoverCops(nullptr, params("nowhere.corp"), hooks(dns));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("Hostname lookup failed for nowhere.corp"), std::string::npos);
    // The cause is the failed lookup of the host itself, not the earlier miss on its first
    // numbered name, which only triggers the fallback.
    EXPECT_NE(r.error().text().find("Caused by lookup nowhere.corp: no such host"), std::string::npos);
    EXPECT_FALSE(r.error().isBadConnection());
}

TEST(Discovery, CoplastMustResolveAndEndsTheLoop) {
    {
        FakeDns dns;
        dns.names = {{"salescop1.corp", {"10.0.0.1"}}, {"sales.corp", {"10.9.9.9"}}};
        auto r = discoverCops(nullptr, params("sales.corp", true, true), hooks(dns));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("Hostname lookup failed for salescoplast.corp"), std::string::npos);
        // The coplast name is looked up first, and its failure ends discovery: salescop1 and the
        // plain host would both resolve but are never tried.
        EXPECT_EQ(dns.queries, std::vector<std::string>{"salescoplast.corp"});
    }
    {
        FakeDns dns;
        dns.names = {{"salescoplast.corp", {"10.0.0.3"}},
                     {"salescop1.corp", {"10.0.0.1"}},
                     {"salescop2.corp", {"10.0.0.2"}},
                     {"salescop3.corp", {"10.0.0.3"}},
                     {"salescop4.corp", {"10.0.0.4"}}};
        auto r2 = discoverCops(nullptr, params("sales.corp", true, true), hooks(dns));
        ASSERT_TRUE(r2);
        EXPECT_EQ(r2->size(), 3u);
        EXPECT_EQ(dns.queries.back(), "salescop3.corp");
        EXPECT_EQ(r2->size(), 3u);
    }
}

TEST(Discovery, SharedAddressAppearsOnceWithTheFirstName) {
    FakeDns dns;
    // Duplicates are dropped after rotation: the order .5, .2, .1, .5 loses its last entry.
    // Dropping them first would have left .5 under dupcop1.
    dns.names = {{"dupcop1.corp", {"10.0.0.1", "10.0.0.5"}}, {"dupcop2.corp", {"10.0.0.5", "10.0.0.2"}}};
    auto r = discoverCops(nullptr, params("dup.corp"), hooks(dns, 1));
    ASSERT_TRUE(r);
    // Rotated by one: dupcop2 comes first and keeps the shared address.
    EXPECT_EQ(addresses(*r), (std::vector<std::string>{"dupcop2.corp/10.0.0.5", "dupcop2.corp/10.0.0.2", "dupcop1.corp/10.0.0.1"}));
}

TEST(Discovery, RotationAdvancesAcrossCallsPerHostText) {
    FakeDns dns;
    dns.names = {{"rotcop1.corp", {"10.0.1.1"}}, {"rotcop2.corp", {"10.0.1.2"}}, {"rotcop3.corp", {"10.0.1.3"}}};
    std::vector<std::string> firsts;
    for (int i = 0; i < 4; ++i) {
        // Every call offers index 2, but only the first uses it; later calls advance the stored
        // position, giving indexes 2, 0, 1, 2.
        auto r = discoverCops(nullptr, params("rot.corp"), hooks(dns, 2));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 3u);
        firsts.push_back(r->front().m_sAddress);
    }
    // The first starts at the drawn index 2, then round-robin.
    EXPECT_EQ(firsts, (std::vector<std::string>{"10.0.1.3", "10.0.1.1", "10.0.1.2", "10.0.1.3"}));

    // Another letter case is another host text, with its own rotation.
    dns.names["ROTcop1.corp"] = {"10.0.1.1"};
    dns.names["ROTcop2.corp"] = {"10.0.1.2"};
    auto other = discoverCops(nullptr, params("ROT.corp"), hooks(dns, 0));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->front().m_sAddress, "10.0.1.1");
}

TEST(Discovery, WildcardNameServiceIsBounded) {
    // Every name resolves, so no failed lookup can end the numbering; only the cap does, and it
    // yields an error instead of the names gathered so far.
    Resolver everything = [](const std::string&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"10.0.0.1"};
    };
    auto r = discoverCops(nullptr, params("wild.corp"), DiscoveryHooks{everything, nullptr});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("COP discovery for wild.corp stopped after 1024 names"), std::string::npos);
}

}  // namespace
}  // namespace vellamar::driver
