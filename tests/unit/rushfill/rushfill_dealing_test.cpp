// Rows dealt round robin with their row numbers, a misfit row in the middle of a batch, and what
// a pass sends of each session's rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/bulk/rushfill_dealing.hpp"

namespace vellamar::driver {
namespace {

// Each session's rows as "position:number" lists, for readable comparisons.
std::vector<std::vector<std::pair<size_t, int32_t>>> lists(const Deal& d) {
    std::vector<std::vector<std::pair<size_t, int32_t>>> out;
    for (const auto& s : d.perSession) {
        out.emplace_back();
        for (const auto& r : s) out.back().emplace_back(r.position, r.rowNumber);
    }
    return out;
}

using L = std::vector<std::vector<std::pair<size_t, int32_t>>>;

TEST(RushFillDealing, RoundRobinWithRowNumbers) {
    const std::vector<size_t> seven(7, 3);
    auto d = dealRows(seven, 3, 3, 0, 0);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(lists(*d), (L{{{0, 1}, {3, 4}, {6, 7}}, {{1, 2}, {4, 5}}, {{2, 3}, {5, 6}}}));
    EXPECT_EQ(d->nextSessionIndex, 1);
    EXPECT_EQ(d->lastRowNumber, 7);
    EXPECT_FALSE(d->misfit);

    // The next execution goes on where this one stopped: second session, row number 8.
    const std::vector<size_t> two(2, 3);
    auto next = dealRows(two, 3, 3, d->nextSessionIndex, d->lastRowNumber);
    ASSERT_TRUE(next);
    EXPECT_EQ(lists(*next), (L{{}, {{0, 8}}, {{1, 9}}}));
    EXPECT_EQ(next->nextSessionIndex, 0);

    // Single rows, one session: numbers 1, 2, 3.
    int64_t index = 0;
    int32_t last = 0;
    for (int32_t want = 1; want <= 3; ++want) {
        const size_t one[] = {2};
        auto r = dealRows(one, 2, 1, index, last);
        ASSERT_TRUE(r);
        EXPECT_EQ(lists(*r), (L{{{0, want}}}));
        index = r->nextSessionIndex;
        last = r->lastRowNumber;
    }
}

TEST(RushFillDealing, MisfitRowStopsTheDealAfterUsingUpEarlierTurns) {
    const std::vector<size_t> widths = {3, 3, 2, 3};
    auto d = dealRows(widths, 3, 2, 1, 10);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->misfit);
    EXPECT_EQ(d->misfit->position, 3u);
    EXPECT_EQ(d->misfit->actual, 2u);
    EXPECT_EQ(lists(*d), (L{{{1, 12}}, {{0, 11}}}));
    EXPECT_EQ(d->nextSessionIndex, 1);
    EXPECT_EQ(d->lastRowNumber, 12);
}

TEST(RushFillDealing, Refusals) {
    const std::vector<size_t> three(3, 1);
    auto none = dealRows(three, 1, 0, 0, 0);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text().find("no session"), std::string::npos);

    // The row number cannot wrap: a load numbers at most 2147483647 rows.
    auto full = dealRows(three, 1, 2, 0, kMaxRushFillRowNumber - 2);
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().text().find("exceeds the 2147483647 rows"), std::string::npos) << full.error().text();
    auto last = dealRows(std::span(three).first(2), 1, 2, 0, kMaxRushFillRowNumber - 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->lastRowNumber, kMaxRushFillRowNumber);

    // An index beyond the sessions starts again at the first.
    auto wrapped = dealRows(three, 1, 2, 5, 0);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(lists(*wrapped), (L{{{0, 1}, {2, 3}}, {{1, 2}}}));
}

TEST(RushFillDealing, WhatAPassSends) {
    const std::vector<uint64_t> sizes = {40, 40, 40, 40};
    struct Case {
        uint64_t room;
        size_t fit;
    } cases[] = {{160, 4}, {159, 3}, {80, 2}, {40, 1}, {1000, 4}};
    for (const Case& c : cases) {
        auto n = rowsThatFit(sizes, c.room, 1);
        ASSERT_TRUE(n) << c.room;
        EXPECT_EQ(*n, c.fit) << c.room;
    }
    auto empty = rowsThatFit({}, 10, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);

    // A head row too large for any message fails, naming its row number; it is never "all fitted".
    const std::vector<uint64_t> huge = {70000, 10};
    auto head = rowsThatFit(huge, 64000, 17);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().text(),
              "RushFill row 17 of 70000 bytes does not fit into one message, which holds at most 64000 bytes of rows");

    EXPECT_EQ(*rowsLeftAfterSend(5, 0), 0u);
    EXPECT_EQ(*rowsLeftAfterSend(5, 3), 2u);
    EXPECT_EQ(*rowsLeftAfterSend(5, 5), 0u);
    EXPECT_FALSE(rowsLeftAfterSend(5, 6));
}

}  // namespace
}  // namespace vellamar::driver
