// Column descriptions, the fake result set and its row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "driver/requests/column_descriptions.hpp"

namespace vellamar::driver {
namespace {

using sqlaccess::Value;
using sqlaccess::ValueKind;

// One DECIMAL(10,2) column as the DataInfo parcel describes it.
ResultMetadata decimalFromDataInfo() {
    // Checks what ColumnShape reports about a result's columns and what fillFakeRow writes into
    // the fake result set's row. A shape has three sources: the no-execute flag gives a single
    // NativeSQL column, a fake state of 1 or 2 gives nine fixed columns, and otherwise the parsed
    // metadata decides. The no-execute flag outranks the fake state, which outranks the metadata.
    // The metadata comes from the real parcel parsers, fed by the two builders here, so these
    // tests also depend on those parsers.
    ResultMetadata md;
    // The length word 0x000A counts the 4 header bytes as well as the 6 bytes after them.
    const Bytes p = {0x00, 0x47, 0x00, 0x0A, 0x00, 0x01, 0x01, 0xE5, 0x0A, 0x02};
    EXPECT_TRUE(parseDataInfoParcel(PCLDATAINFO, p, md, {}));
    return md;
}

// One INTEGER column "id" as the StatementInfo parcel describes it (limited content).
ResultMetadata fromStatementInfo(uint16_t raw, uint64_t byteCount, uint16_t precision, uint16_t scale) {
    Bytes body;
    ByteWriter w(body);
    w.u16(2);
    w.u16(2);
    // The item length is the sum of the five fields below: 2 + 8 + 2 + 2 + 2 = 16.
    w.u16(16);
    w.u16(raw);
    w.u64(byteCount);
    w.u16(precision);
    w.u16(0);
    w.u16(scale);
    Bytes p;
    ByteWriter pw(p);
    pw.u16(PCLSTATEMENTINFO);
    // The parcel length includes its own 4-byte header, whereas the item length above counts the
    // item body alone.
    pw.u16(static_cast<uint16_t>(body.size() + 4));
    pw.bytes(body);
    ResultMetadata md;
    EXPECT_TRUE(parseStatementInfoParcel(p, md, {}));
    return md;
}

// The shape keeps the pointer and not a copy, so the metadata must outlive it. A null pointer is
// accepted and is one of the cases tested below.
ColumnShape shapeOf(const ResultMetadata* md, bool noExecute = false, int64_t fakeState = 0) {
    ColumnShape s;
    s.m_bNoExecute = noExecute;
    s.m_nFakeState = fakeState;
    s.metadata = md;
    return s;
}

TEST(ColumnShape, FakeResultSetDescribesNineColumns) {
    ResultMetadata md = decimalFromDataInfo();
    // The metadata describes one real column, yet the fake state takes precedence and nine are
    // reported.
    ColumnShape shape = shapeOf(&md, false, 1);
    EXPECT_EQ(shape.columns(),
              (std::vector<std::string>{"NativeSQL", "RequestNumber", "StatementNumber", "ActivityType", "ActivityCount",
                                        "WarningCode", "WarningMessage", "ColumnMetadata", "ParameterMetadata"}));
    const ValueKind kinds[] = {ValueKind::Text,  ValueKind::Int32, ValueKind::Int32, ValueKind::Int16, ValueKind::Int64,
                               ValueKind::Int32, ValueKind::Text,  ValueKind::Text,  ValueKind::Text};
    const char* types[] = {"VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT", "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR"};
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(shape.columnTypeScanType(i), kinds[i]) << i;
        EXPECT_EQ(shape.columnTypeDatabaseTypeName(i), types[i]) << i;
        auto n = shape.columnTypeNullable(i);
        // Nullability is a known "no", so ok is true. Precision and scale do not apply to these
        // columns, so ok is false and the numbers are 0.
        EXPECT_FALSE(n.nullable);
        EXPECT_TRUE(n.ok);
        auto ps = shape.columnTypePrecisionScale(i);
        EXPECT_EQ(ps.precision, 0);
        EXPECT_EQ(ps.scale, 0);
        EXPECT_FALSE(ps.ok);
    }
    // Index 6 is WarningMessage, a VARCHAR, which reports the largest signed 32-bit length. Index
    // 4 is ActivityCount, a BIGINT, which has no variable length to report.
    auto l7 = shape.columnTypeLength(6);
    EXPECT_EQ(l7.length, 2147483647);
    EXPECT_TRUE(l7.ok);
    auto l5 = shape.columnTypeLength(4);
    EXPECT_EQ(l5.length, 0);
    EXPECT_FALSE(l5.ok);
    // The delivered state (2) is still the fake result set.
    shape.m_nFakeState = 2;
    EXPECT_EQ(shape.columns().size(), 9u);
}

TEST(ColumnShape, NotExecutedHasOnlyNativeSQL) {
    ResultMetadata md = decimalFromDataInfo();
    // Every fake state is tried, because the no-execute flag has to win over each of them.
    for (int64_t fake : {0, 1, 2}) {
        ColumnShape shape = shapeOf(&md, true, fake);
        EXPECT_EQ(shape.columns(), std::vector<std::string>{"NativeSQL"});
        EXPECT_EQ(shape.columnTypeDatabaseTypeName(0), "VARCHAR");
        EXPECT_EQ(shape.columnTypeScanType(0), ValueKind::Text);
    }
}

TEST(ColumnShape, CountIsThatOfTheNamesInEveryState) {
    ResultMetadata md = decimalFromDataInfo();
    ResultMetadata none;
    // The shapes cover real columns, both fake states, not executed with and without a fake state,
    // empty metadata and no metadata.
    const ColumnShape shapes[] = {shapeOf(&md),       shapeOf(&md, false, 1), shapeOf(&md, false, 2), shapeOf(&md, true, 0),
                                  shapeOf(&md, true, 1), shapeOf(&none),         shapeOf(nullptr)};
    for (size_t i = 0; i < std::size(shapes); ++i) EXPECT_EQ(shapes[i].columnCount(), shapes[i].columns().size()) << i;
}

TEST(ColumnShape, RealColumnsFromTheirMetadata) {
    ResultMetadata dataInfo = decimalFromDataInfo();
    ColumnShape a = shapeOf(&dataInfo);
    EXPECT_EQ(a.columns(), std::vector<std::string>{""});
    EXPECT_EQ(a.columnTypeDatabaseTypeName(0), "DECIMAL");
    auto ps = a.columnTypePrecisionScale(0);
    EXPECT_EQ(ps.precision, 10);
    EXPECT_EQ(ps.scale, 2);
    // The numbers 10 and 2 are filled in, but a DataInfo parcel leaves the has-precision flag
    // unset, so ok stays false. The same DECIMAL read from a StatementInfo parcel below gives
    // true.
    EXPECT_FALSE(ps.ok);
    auto n = a.columnTypeNullable(0);
    EXPECT_FALSE(n.nullable);
    EXPECT_TRUE(n.ok);
    // A DECIMAL of precision 10 takes 8 bytes. ok is false because the type has a fixed width.
    EXPECT_EQ(a.columnTypeLength(0).length, 8);
    EXPECT_FALSE(a.columnTypeLength(0).ok);
    EXPECT_EQ(a.columnTypeScanType(0), ValueKind::Text);

    ResultMetadata statementInfo = fromStatementInfo(485, 8, 10, 2);
    ColumnShape b = shapeOf(&statementInfo);
    ps = b.columnTypePrecisionScale(0);
    EXPECT_EQ(ps.precision, 10);
    EXPECT_EQ(ps.scale, 2);
    EXPECT_TRUE(ps.ok);

    ResultMetadata varchar = fromStatementInfo(449, 100, 0, 0);
    ColumnShape c = shapeOf(&varchar);
    EXPECT_EQ(c.columnTypeLength(0).length, 100);
    EXPECT_TRUE(c.columnTypeLength(0).ok);

    ResultMetadata typed;
    ASSERT_TRUE(parseDataInfoParcel(PCLDATAINFO, Bytes{0x00, 0x47, 0x00, 0x0A, 0x00, 0x01, 0x01, 0xF1, 0x00, 0x04},
                                    typed, [] {
                                        MetadataParseOptions o;
                                        o.m_bVellamarValues = true;
                                        return o;
                                    }()));
    // With m_bVellamarValues set, even an INTEGER scans as Opaque instead of Int32.
    EXPECT_EQ(shapeOf(&typed).columnTypeScanType(0), ValueKind::Opaque);
}

TEST(ColumnShape, ByteCountBeyondSignedRangeKeepsItsBits) {
    ResultMetadata md = fromStatementInfo(401, 0xFFFFFFFFFFFFFFFFull, 0, 0);
    // The unsigned 64-bit count is reinterpreted and not clamped, so 2^64 - 1 comes out as -1.
    EXPECT_EQ(shapeOf(&md).columnTypeLength(0).length, -1);
}

TEST(FakeRow, ValuesOfAnExecutedStatement) {
    ResultMetadata md = fromStatementInfo(497, 4, 10, 0);
    FakeRowFields f;
    f.m_sNativeSQL = "select 1";
    f.m_uRequestNumber = 0x80000001u;  // delivered with its bits in a signed 32-bit number
    f.m_uStatementNumber = 1;
    f.m_uActivityType = 1;
    f.m_uActivityCount = 0xFFFFFFFFFFFFFFFFull;
    f.m_uWarningCode = 0xFFFF;
    f.m_sWarningMsg = "careful";
    f.metadata = &md;
    std::vector<Value> row(9);
    fillFakeRow(f, row);
    EXPECT_EQ(row[0], Value(std::string("select 1")));
    // 0x80000001 is 2147483649; less 2^32 that is -2147483647.
    EXPECT_EQ(row[1], Value(int32_t{-2147483647}));
    EXPECT_EQ(row[2], Value(int32_t{1}));
    EXPECT_EQ(row[3], Value(int16_t{1}));
    EXPECT_EQ(row[4], Value(int64_t{-1}));
    // 0xFFFF fits in 32 bits and stays 65535, unlike the activity count above, which wraps to -1.
    EXPECT_EQ(row[5], Value(int32_t{65535}));
    EXPECT_EQ(row[6], Value(std::string("careful")));
    const std::string& columns = std::get<std::string>(row[7]);
    // rfind with position 0 tests for a prefix, so the field order at the start of the JSON
    // matters here.
    EXPECT_EQ(columns.rfind("[{\"RawDataType\":497,\"CookedDataType\":496,", 0), 0u) << columns;
    EXPECT_NE(columns.find("\"TypeName\":\"INTEGER\""), std::string::npos);
    // The metadata holds a column and no parameters, and an empty list is written as null.
    EXPECT_EQ(row[8], Value(std::string("null")));
}

TEST(FakeRow, NotExecutedFillsOnlyTheNativeSQL) {
    FakeRowFields f;
    f.m_bNoExecute = true;
    f.m_sNativeSQL = "SELECT {fn now()}";
    std::vector<Value> row(1);
    fillFakeRow(f, row);
    EXPECT_EQ(row[0], Value(std::string("SELECT {fn now()}")));
    // A destination shorter than the row is filled as far as it goes.
    f.m_bNoExecute = false;
    // Three slots of the nine: the third is StatementNumber, 0 by default. The empty span after it
    // must be accepted with nothing written.
    std::vector<Value> three(3);
    fillFakeRow(f, three);
    EXPECT_EQ(three[2], Value(int32_t{0}));
    fillFakeRow(f, std::span<Value>());
}

}  // namespace
}  // namespace vellamar::driver
