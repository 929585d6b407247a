// The pieces of a bulk export that need no session: the raw bytes of a block request, the number
// of export sessions in use, and the column description bound to a receive on an export session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/bulk/rushoutput_job.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/opaque_value.hpp"

namespace vellamar::driver {
namespace {

using sqlaccess::Value;

// A request is the statement number followed by the block number, four bytes each with the high
// byte first. Statement 0x01020304 with block 0x0A0B0C0D gives 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D.
TEST(BlockRequest, BytesCarryStatementAndBlockBigEndian) {
    struct Case {
        uint32_t statement;
        uint64_t block;
        // Without a spool the block number is left out, so statement 1 becomes the four bytes 0,
        // 0, 0, 1 whatever block is passed.
        bool noSpool;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {1, 2, false, {0, 0, 0, 1, 0, 0, 0, 2}},
        {1, 2, true, {0, 0, 0, 1}},
        {0x01020304, 0x0A0B0C0D, false, {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}},
        {7, 0xFFFFFFFF, false, {0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x80000000, 0, true, {0x80, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.statement << "/" << c.block << " noSpool=" << c.noSpool);
        EXPECT_EQ(blockRequestBytes(c.statement, c.block, c.noSpool), c.want);
    }
}

TEST(BlockRequest, SessionsInUseAreTheFewerOfSessionsAndBlocks) {
    struct Case {
        size_t sessions;
        uint64_t blocks;
        size_t want;
    };
    // The result is the smaller of the two counts, with the block count read as signed and a
    // negative one giving 0. 0x7ffffffffffffffe is still positive, so 4 sessions win, while
    // 0xFFFFFFFFFFFFFFFF reads as -1 and leaves none.
    const Case cases[] = {
        {8, 2, 2},   // six sessions never get a request
        {3, 7, 3},
        {4, 0, 0},   // no block: no request at all
        {4, 0x7ffffffffffffffe, 4},  // without spool the count is unlimited
        {4, 0xFFFFFFFFFFFFFFFF, 0},  // compared as signed numbers, as the count travels
        {0, 5, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sessionsInUse(c.sessions, c.blocks), c.want) << c.sessions << " " << c.blocks;
}

// Builds one bound parameter. The list is handed over as a pointer to its OpaqueValue base, and
// the kind inside it, not its place among the parameters, tells what the numbers mean.
Value list(ExportColumnList::Kind kind, std::vector<uint64_t> values) {
    return std::shared_ptr<const sqlaccess::OpaqueValue>(std::make_shared<const ExportColumnList>(kind, std::move(values)));
}

TEST(ExportColumns, ThreeListsInAnyOrderDescribeTheBlock) {
    vellamarConnection con{ConParams{}};
    using K = ExportColumnList::Kind;
    // Entry i of each list describes column i, so column 1 is raw type 485 with 8 bytes and scale
    // 2. The lists are bound out of their usual order to show that they are matched by kind.
    const std::vector<Value> bound = {list(K::Scale, {0, 2, 0}), list(K::RawDataType, {497, 485, 449}),
                                      list(K::ByteCount, {4, 8, 20})};
    auto md = exportColumnDescriptions(con, bound, false);
    ASSERT_TRUE(md) << md.error().text();
    ASSERT_EQ(md->m_aColumnMetadata.size(), 3u);
    // The cooked type is not the raw one: 497 reads back as 496 and 485 as 484.
    EXPECT_EQ(md->m_aColumnMetadata[0].M_uCookedDataType, 496);
    EXPECT_EQ(md->m_aColumnMetadata[1].M_uCookedDataType, 484);
    EXPECT_EQ(md->m_aColumnMetadata[1].M_uScale, 2);
    EXPECT_EQ(md->m_aColumnMetadata[2].M_uByteCount, 20u);
    EXPECT_EQ(md->m_aColumnMetadata[2].M_sTypeName, "VARCHAR");
    // The three lists carry no names, yet the name list still has one empty entry per column.
    EXPECT_EQ(md->m_asColumnNames, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(md->m_atColumnScanTypes, (std::vector<ScanType>{ScanType::Int32, ScanType::String, ScanType::String}));
    // With the last argument true, the same columns all scan as VellamarValue instead of Int32 or
    // String.
    auto typed = exportColumnDescriptions(con, bound, true);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->m_atColumnScanTypes, std::vector<ScanType>(3, ScanType::VellamarValue));
}

TEST(ExportColumns, OtherShapesAreRefused) {
    vellamarConnection con{ConParams{}};
    using K = ExportColumnList::Kind;
    // A batch among the parameters is refused with an error of its own, 536, rather than as an
    // unexpected parameter, 538.
    auto batch = std::make_shared<const sqlaccess::Batch>();
    struct Case {
        std::vector<Value> bound;
        // The beginning of the expected message or a part of it; parameter numbers in it count
        // from 1, so the string at index 1 is parameter 2.
        std::string want;
    };
    const std::vector<Case> cases = {
        {{batch, list(K::ByteCount, {}), list(K::Scale, {})}, "[Error 536] Cannot RushOutput batched metadata parameters"},
        {{list(K::RawDataType, {1}), list(K::ByteCount, {1})}, "[Error 537] RushOutput expected metadata parameter count 3, got 2"},
        {{list(K::RawDataType, {1}), std::string("x"), list(K::Scale, {1})},
         "[Error 538] RushOutput found unexpected metadata parameter 2 type string value "},
        // A typed value names its database type after its own.
        {{list(K::RawDataType, {1}), list(K::ByteCount, {1}), makeTypedResultValue(NewVellamarValueVarchar("s"))},
         "[Error 538] RushOutput found unexpected metadata parameter 3 type VellamarValue(VARCHAR) value "},
        {{list(K::RawDataType, {1, 2}), list(K::ByteCount, {1, 2}), list(K::Scale, {1})},
         "[Error 539] RushOutput expected equal lengths for metadata parameters, got len(uaScale)=1, len(uaRawDataType)=2, "
         "len(uaByteCount)=2"},
        // One kind twice and another missing: the missing list counts as empty.
        {{list(K::RawDataType, {1}), list(K::RawDataType, {1}), list(K::Scale, {1})},
         "[Error 539] RushOutput expected equal lengths for metadata parameters, got len(uaScale)=1, len(uaRawDataType)=1, "
         "len(uaByteCount)=0"},
    };
    for (const auto& c : cases) {
        auto md = exportColumnDescriptions(con, c.bound, false);
        ASSERT_FALSE(md) << c.want;
        const std::string text = md.error().text();
        // Only the first line of the error is searched, so a match further down in the text does
        // not count.
        EXPECT_NE(text.substr(0, text.find('\n')).find(c.want), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace vellamar::driver
