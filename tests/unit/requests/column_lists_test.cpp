// The column lists of a request are handed on to later requests when its rows object ends: a
// later request, on this connection or another one running beside it, sees its own columns
// alone, however the earlier one ended.
#include <gtest/gtest.h>

#include <thread>

#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver::testing {
namespace {

// One record of `n` INTEGER NOT NULL columns (n at most 8): a null-indicator byte, then each value.
Bytes intsRecord(uint16_t n, int32_t first) {
    Bytes body{0};
    for (uint16_t i = 0; i < n; ++i) body = cat({body, be32(uint32_t(first + i))});
    return parcel(10, body);
}

// Reads the one row of `n` columns and checks that the result has those columns only.
void expectOneRowOf(VellamarRows& rows, uint16_t n, int32_t first) {
    ASSERT_EQ(rows.columns().size(), n);
    ASSERT_EQ(rows.m_metadata.m_aColumnMetadata.size(), n);
    ASSERT_EQ(rows.m_metadata.m_atColumnScanTypes.size(), n);
    std::vector<sqlaccess::Value> slot(n);
    auto r = rows.readRow(slot);
    ASSERT_TRUE(r && *r) << (r ? "no row" : r.error().text());
    for (uint16_t i = 0; i < n; ++i) EXPECT_EQ(std::get<int32_t>(slot[i]), first + i) << i;
    r = rows.readRow(slot);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(ColumnLists, EachRequestSeesOnlyItsOwnColumnsAfterAnEarlierOne) {
    struct Case {
        const char* name;
        Bytes earlier;       // the reply to the request before
        bool earlierFails;   // whether that request fails
        bool earlierStays;   // whether its rows object still lives while the next request runs
    };
    // A DataInfo parcel that announces five columns and carries three: the reader fails with
    // three entries in the lists.
    const Bytes cutShort = parcel(71, cat({be16(5), be16(496), be16(4), be16(496), be16(4), be16(496), be16(4)}));
    const Bytes wider = response(1, {success(1, 1, 1), intColumns(7), intsRecord(7, 100), endStatement(), endRequest()});
    const Case cases[] = {
        {"wider result ended", wider, false, false},
        {"wider result still open", wider, false, true},
        {"metadata cut short", response(1, {success(1, 1, 1), cutShort, endStatement(), endRequest()}), true, false},
        {"failure without columns", response(1, {failure(1, 3807, "no such table"), endRequest()}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestRig rig;
        rig.channel.reply(c.earlier);
        rig.channel.reply(response(2, {success(1, 1, 1), intColumns(2), intsRecord(2, 7), endStatement(), endRequest()}));
        NewRowsResult earlier = rig.query("SELECT * FROM wide");
        ASSERT_EQ(bool(earlier.err), c.earlierFails) << (earlier.err ? earlier.err->text() : "no error");
        if (!c.earlierStays) earlier = {};
        auto next = rig.query("SELECT a, b FROM t");
        ASSERT_FALSE(next.err) << next.err->text();
        expectOneRowOf(*next.rows, 2, 7);
        if (c.earlierStays) expectOneRowOf(*earlier.rows, 7, 100);
    }
}

TEST(ColumnLists, RequestsSideBySideOnSeveralConnectionsKeepTheirOwnColumns) {
    constexpr uint16_t kConnections = 4;
    constexpr int kRequests = 200;
    std::vector<std::thread> threads;
    std::vector<int> failures(kConnections, 0);
    for (uint16_t t = 0; t < kConnections; ++t) {
        threads.emplace_back([t, &failures] {
            RequestRig rig;
            const uint16_t n = static_cast<uint16_t>(t + 1);
            for (int i = 0; i < kRequests; ++i) {
                rig.channel.reply(
                    response(1, {success(1, 1, 1), intColumns(n), intsRecord(n, i), endStatement(), endRequest()}));
                auto out = rig.query("SELECT * FROM t");
                if (out.err || out.rows->columns().size() != n || out.rows->m_metadata.m_aColumnMetadata.size() != n) {
                    ++failures[t];
                    continue;
                }
                std::vector<sqlaccess::Value> slot(n);
                auto r = out.rows->readRow(slot);
                if (!r || !*r || std::get<int32_t>(slot[n - 1]) != i + n - 1) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kConnections, 0));
}

}  // namespace
}  // namespace vellamar::driver::testing
