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

// PrepInfo of named INTEGER columns, each given by its raw type and name.
Bytes prepInfoColumns(const std::vector<std::pair<uint16_t, std::string>>& columns) {
    Bytes body(8, 0);
    body = cat({body, be16(0), be16(uint16_t(columns.size()))});
    for (const auto& [raw, name] : columns) {
        body = cat({body, be16(raw), be16(4), be16(uint16_t(name.size())), text(name), be16(0), be16(0)});
    }
    return parcel(86, body);
}

// Columns kept from the request before travel with the PrepInfo parcel they were read from: a
// request reads its own columns whether its parcel is that one byte for byte, or differs from it
// in a byte, in its value mode or in its kind of metadata.
TEST(ColumnLists, ColumnsKeptWithTheirParcelServeOnlyTheSameParcel) {
    struct Case {
        const char* name;
        Bytes earlierColumns;
        Bytes nextColumns;
        bool nextVellamarValues;
        std::vector<std::string> names;  // of the next request's columns
        uint16_t rawType;                // of its first column
        bool earlierStays;
    };
    const Bytes ab = prepInfoColumns({{496, "a"}, {496, "b"}});
    const Case cases[] = {
        {"the same parcel", ab, ab, false, {"a", "b"}, 496, false},
        {"the same parcel while the earlier rows live", ab, ab, false, {"a", "b"}, 496, true},
        {"a name differs", ab, prepInfoColumns({{496, "a"}, {496, "c"}}), false, {"a", "c"}, 496, false},
        {"a type differs", ab, prepInfoColumns({{497, "a"}, {496, "b"}}), false, {"a", "b"}, 497, false},
        {"another value mode", ab, ab, true, {"a", "b"}, 496, false},
        {"DataInfo after PrepInfo", ab, intColumns(2), false, {"", ""}, 496, false},
        {"PrepInfo after DataInfo", intColumns(2), ab, false, {"a", "b"}, 496, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestRig earlierRig;
        earlierRig.channel.reply(
            response(1, {success(1, 1, 1), c.earlierColumns, intsRecord(2, 1), endStatement(), endRequest()}));
        NewRowsResult earlier = earlierRig.query("SELECT a, b FROM t");
        ASSERT_FALSE(earlier.err) << earlier.err->text();
        if (!c.earlierStays) earlier = {};

        ConParams p;
        p.M_bVellamarValues = c.nextVellamarValues;
        RequestRig rig(p);
        rig.channel.reply(response(2, {success(1, 1, 1), c.nextColumns, intsRecord(2, 7), endStatement(), endRequest()}));
        auto next = rig.query("SELECT a, b FROM t");
        ASSERT_FALSE(next.err) << next.err->text();
        const auto& md = next.rows->m_metadata;
        EXPECT_EQ(next.rows->columns(), c.names);
        ASSERT_EQ(md.m_aColumnMetadata.size(), 2u);
        EXPECT_EQ(md.m_aColumnMetadata[0].M_uRawDataType, c.rawType);
        const ScanType scan = c.nextVellamarValues ? ScanType::VellamarValue : ScanType::Int32;
        EXPECT_EQ(md.m_atColumnScanTypes, std::vector<ScanType>(2, scan));
        if (!c.nextVellamarValues) expectOneRowOf(*next.rows, 2, 7);
        if (c.earlierStays) expectOneRowOf(*earlier.rows, 2, 1);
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
