// Cutting a batch into segments: by the rows a request may hold and by the bytes its data parcels
// take on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/requests/batch_request.hpp"

namespace vellamar::driver {
namespace {

std::vector<std::vector<VellamarValue>> textRows(size_t count, size_t length) {
    return std::vector<std::vector<VellamarValue>>(count, {NewVellamarValueVarchar(std::string(length, 'x'))});
}

TEST(BatchSegments, ByRowCountOnAbsoluteRowNumbers) {
    struct Case {
        size_t rows;
        std::vector<int64_t> want;
    } cases[] = {
        {1, {0, 1}},
        {16383, {0, 16383}},
        {16384, {0, 16383, 16384}},
        {40000, {0, 16383, 32766, 40000}},
        {100000, {0, 16383, 32766, 49149, 65532, 81915, 98298, 100000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calculateBatchSegmentSizes(textRows(c.rows, 1), 2097000, false), c.want) << c.rows;
}

TEST(BatchSegments, BySizeCountingHeadersNullBitsAndPrefixes) {
    // A row of one 1000-byte text: 4 header + 1 null bits + 2 prefix + 1000.
    const auto rows = textRows(5, 1000);
    EXPECT_EQ(dataParcelSize(rows[0], false), 1007u);
    EXPECT_EQ(dataParcelSize(rows[0], true), 1011u);
    EXPECT_EQ(calculateBatchSegmentSizes(rows, 2500, false), (std::vector<int64_t>{0, 2, 4, 5}));
    // Exactly two rows' parcels fit; a byte less and each row goes alone.
    EXPECT_EQ(calculateBatchSegmentSizes(rows, 2014, false), (std::vector<int64_t>{0, 2, 4, 5}));
    EXPECT_EQ(calculateBatchSegmentSizes(rows, 2013, false), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    // A first row larger than the room still forms a segment of its own.
    EXPECT_EQ(calculateBatchSegmentSizes(rows, 10, false), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    // A NULL takes its prefix only.
    std::vector<VellamarValue> nulls{newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0), newVellamarBoundNull(TYPE_INTEGER, 0, 0, 0, 0)};
    EXPECT_EQ(dataParcelSize(nulls, false), 4u + 1 + 2 + 4);
}

TEST(BatchSegments, SegmentsAreAsFullAsTheRoomAllows) {
    // Rows of texts of the given lengths (a parcel of 7 bytes more each) against a room: every
    // segment fits, and the row after it would not have; only a row larger than the room goes
    // alone.
    struct Case {
        uint64_t room;
        std::vector<size_t> lengths;
    } cases[] = {
        {2500, std::vector<size_t>(60, 93)},
        {2500, std::vector<size_t>(60, 100)},
        {107, std::vector<size_t>(5, 100)},
        {213, std::vector<size_t>(7, 100)},
        {2500, {3000, 10, 10, 3000, 10}},
        {1000, {400, 400, 300, 100, 500, 499, 1, 2000, 993}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lengths) + " room " + std::to_string(c.room));
        std::vector<std::vector<VellamarValue>> rows;
        for (size_t n : c.lengths) rows.push_back({NewVellamarValueVarchar(std::string(n, 'x'))});
        const auto b = calculateBatchSegmentSizes(rows, c.room, false);
        ASSERT_EQ(b.front(), 0);
        ASSERT_EQ(b.back(), static_cast<int64_t>(rows.size()));
        for (size_t k = 0; k + 1 < b.size(); ++k) {
            uint64_t size = 0;
            for (auto r = b[k]; r < b[k + 1]; ++r) size += c.lengths[static_cast<size_t>(r)] + 7;
            if (size > c.room) {
                EXPECT_EQ(b[k + 1] - b[k], 1) << "segment " << k;
            }
            if (k + 2 < b.size()) {
                EXPECT_GT(size + c.lengths[static_cast<size_t>(b[k + 1])] + 7, c.room) << "segment " << k;
            }
        }
    }
}

TEST(BatchSegments, ASizeBoundaryOnACountRowMovesTheCountBoundary) {
    // Rows 0..16381 are small; row 16382 is large enough to end the segment before it. It then
    // makes no count boundary, so the next segment runs to the next multiple of 16383.
    auto rows = textRows(40000, 1);
    rows[16382] = {NewVellamarValueVarchar(std::string(60000, 'y'))};
    for (size_t k = 16383; k < rows.size(); ++k) rows[k] = {newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0)};
    const auto b = calculateBatchSegmentSizes(rows, 180000, false);
    EXPECT_EQ(b, (std::vector<int64_t>{0, 16382, 32766, 40000}));
}

}  // namespace
}  // namespace vellamar::driver
