// The texts of a load: the INSERT form it accepts, quoted names, BEGIN LOADING, USING types with
// the row-size estimate, and the USING INSERT text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/bulk/rushfill_texts.hpp"

namespace vellamar::driver {
namespace {

// Type, precision and scale are free here because the texts depend on them. The defaults suit
// types whose text needs only a code and a name, and database and table are fixed as "db" and "t".
columnMetadata column(uint16_t type, std::string typeName, uint64_t byteCount = 0, uint8_t precision = 0,
                      uint8_t scale = 0, std::string name = "c") {
    columnMetadata c;
    c.M_uCookedDataType = type;
    c.M_sTypeName = std::move(typeName);
    c.M_uByteCount = byteCount;
    c.M_uPrecision = precision;
    c.M_uScale = scale;
    c.M_sName = std::move(name);
    c.M_sDatabaseName = "db";
    c.M_sObjectName = "t";
    return c;
}

// The accepted form is INSERT INTO, a table name, an optional column list, an optional VALUES and
// a non-empty list of bare question marks, with an optional semicolon. Case and line breaks don't
// matter, but the two keywords need space between them. Anything beside a marker, even "? + 1",
// refuses the statement.
TEST(RushFillTexts, InsertForm) {
    struct Case {
        std::string sql;
        bool matches;
    } cases[] = {
        {"INSERT INTO t VALUES (?, ?)", true},
        {"insert into t values(?,?);", true},
        {"  Insert\n Into db.t (a, b) Values ( ?,\n? ) ;  ", true},
        {"INSERT INTO \"my db\".\"odd \"\"name\"\"\" (?)", true},
        {"INSERT INTO db.t.x VALUES (?)", true},  // a table name may hold dots
        {"INSERT INTO t (a) (?)", true},          // VALUES is optional
        {"INSERT INTO t VALUES (?, 1)", false},   // a literal among the markers
        {"INSERT INTO t VALUES (?, ? + 1)", false},
        {"INSERT INTO t VALUES ()", false},
        {"INSERT INTO t SELECT * FROM u", false},
        {"INSERTINTO t VALUES (?)", false},
        {"UPDATE t SET a = ?", false},
        {"INSERT INTO \"unclosed VALUES (?)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(matchesRushFillInsert(c.sql), c.matches) << c.sql;
}

TEST(RushFillTexts, NamesAndBeginLoading) {
    columnMetadata first = column(496, "INTEGER");
    first.M_sDatabaseName = "sales";
    // The quote inside the name must be doubled in each quoted name, and the suffix must go in
    // before the closing quote, giving "we""ird_ERR_1".
    first.M_sObjectName = "we\"ird";
    // An empty last argument puts the error tables in the database of the target table.
    auto beside = makeRushFillTableNames(first, "_ERR_1", "_ERR_2", "");
    EXPECT_EQ(beside.table, R"("sales"."we""ird")");
    EXPECT_EQ(beside.errorTable1, R"("sales"."we""ird_ERR_1")");
    EXPECT_EQ(beside.errorTable2, R"("sales"."we""ird_ERR_2")");
    EXPECT_EQ(beside.beginLoading,
              R"(BEGIN LOADING "sales"."we""ird" ERRORFILES "sales"."we""ird_ERR_1", "sales"."we""ird_ERR_2" WITH INTERVAL)");

    // A given database moves only the error tables; the target stays in "sales".
    auto elsewhere = makeRushFillTableNames(first, "_e1", "_e2", "scratch");
    EXPECT_EQ(elsewhere.table, R"("sales"."we""ird")");
    EXPECT_EQ(elsewhere.errorTable1, R"("scratch"."we""ird_e1")");
    EXPECT_EQ(elsewhere.errorTable2, R"("scratch"."we""ird_e2")");
}

// The length is the digits plus one for a sign, plus one for a decimal point if there is a scale:
// INTEGER with precision 10 gives 11, DECIMAL(18,2) gives 20. FLOAT is a fixed 24, and NUMBER with
// precision 40 gives 131, or 132 with a scale.
TEST(RushFillTexts, PreferredVarCharLength) {
    struct Case {
        uint16_t type;
        uint8_t precision, scale;
        // Zero means that this function has no length to offer, as for VARCHAR and DATE, whose
        // length comes from elsewhere in usingTypeCast.
        uint16_t length;
    } cases[] = {
        {480, 0, 0, 24},    {496, 10, 0, 11},  {500, 5, 0, 6},    {600, 19, 0, 20}, {756, 3, 0, 4},
        {484, 18, 2, 20},   {484, 18, 0, 19},  {604, 40, 0, 131}, {604, 40, 3, 132}, {604, 12, 4, 14},
        {448, 10, 0, 0},    {752, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preferredVarCharLength(c.type, c.precision, c.scale), c.length) << c.type << " " << int{c.precision};
}

// The column and the bound type together decide the field. Text bound to a number takes the
// preferred length, text for a VARCHAR or CHAR column takes the column's size, cut to 32000, and a
// value bound in its own binary type keeps that type.
TEST(RushFillTexts, UsingTypes) {
    struct Case {
        columnMetadata col;
        uint16_t boundType;
        // This size counts for fixed-size fields, such as 8 for a BIGINT. Variable fields pass 0
        // here and still get a length, so theirs comes from the column.
        uint64_t boundBytes;
        std::string text;
        // Variable fields add their length plus two bytes for the length prefix, so VARCHAR(11)
        // adds 13. Fixed fields add just their size. A PERIOD bound as text takes both ends plus 8
        // characters: TIMESTAMP with scale 6 is 26 characters, so 2 * 26 + 8 = 60, and 62 with the
        // prefix.
        uint64_t added;
    } cases[] = {
        {column(448, "VARCHAR", 64000), 448, 0, "VARCHAR(32000)", 32002},
        {column(452, "CHAR", 20), 448, 0, "VARCHAR(20)", 22},
        {column(496, "INTEGER", 4, 10), 448, 0, "VARCHAR(11)", 13},
        {column(496, "INTEGER", 4, 10), 496, 4, "INTEGER", 4},
        {column(496, "INTEGER", 4, 10), 600, 8, "BIGINT", 8},  // the bound type names the field
        {column(484, "DECIMAL", 8, 18, 2), 456, 0, "VARCHAR(20)", 22},
        {column(484, "DECIMAL", 8, 18, 0), 452, 0, "VARCHAR(19)", 21},
        {column(604, "NUMBER", 18, 40, 0), 604, 18, "NUMBER", 18},
        {column(480, "FLOAT", 8), 448, 0, "VARCHAR(24)", 26},
        {column(756, "BYTEINT", 1, 3), 756, 1, "BYTEINT", 1},
        {column(688, "VARBYTE", 100), 448, 0, "VARBYTE(100)", 102},
        {column(692, "BYTE", 16), 688, 0, "VARBYTE(16)", 18},
        {column(752, "DATE", 4), 448, 0, "VARCHAR(10)", 12},
        {column(752, "DATE", 4), 748, 10, "CHAR(10)", 10},
        {column(748, "DATE", 4), 752, 4, "DATE", 4},
        {column(764, "TIMESTAMP", 26, 0, 6), 764, 26, "CHAR(26)", 26},
        {column(764, "TIMESTAMP", 26, 0, 6), 448, 0, "VARCHAR(26)", 28},
        {column(800, "INTERVAL DAY TO SECOND", 14), 800, 14, "CHAR(14)", 14},
        {column(848, "PERIOD(TIMESTAMP WITH TIME ZONE)", 24, 0, 6), 848, 24, "PERIOD(TIMESTAMP WITH TIME ZONE)", 24},
        {column(832, "PERIOD(DATE)", 8), 448, 0, "VARCHAR(28)", 30},
        {column(836, "PERIOD(TIME)", 12, 0, 2), 448, 0, "VARCHAR(30)", 32},
        {column(840, "PERIOD(TIME WITH TIME ZONE)", 16, 0, 0), 448, 0, "VARCHAR(36)", 38},
        {column(844, "PERIOD(TIMESTAMP)", 20, 0, 6), 448, 0, "VARCHAR(60)", 62},
        {column(844, "PERIOD(TIMESTAMP)", 20, 0, 0), 448, 0, "VARCHAR(46)", 48},
        {column(848, "PERIOD(TIMESTAMP WITH TIME ZONE)", 24, 0, 1), 448, 0, "VARCHAR(62)", 64},
    };
    for (const Case& c : cases) {
        // The estimate is passed by reference and added to. Starting at 100 rather than 0 would
        // reveal a function that overwrites the sum of the earlier columns.
        uint64_t estimate = 100;
        auto text = usingTypeCast(3, c.boundType, c.boundBytes, estimate, c.col);
        ASSERT_TRUE(text) << c.col.M_sTypeName << " bound " << c.boundType << ": " << text.error().message;
        EXPECT_EQ(*text, c.text) << c.col.M_sTypeName << " bound " << c.boundType;
        EXPECT_EQ(estimate, 100 + c.added) << c.col.M_sTypeName << " bound " << c.boundType;
    }
}

// Two kinds of refusal are told apart. A supported column with an unsuitable bound type gives 516
// or 527, while an unsupported column gives 510 or 526 whatever is bound, even GRAPHIC bound to
// GRAPHIC.
TEST(RushFillTexts, UsingTypeRefusals) {
    struct Case {
        columnMetadata col;
        uint16_t boundType;
        int64_t requireCode, tryCode;
        std::string message;
    } cases[] = {
        {column(496, "INTEGER", 4, 10), 484, 516, 527,
         "Bound parameter 2 type DECIMAL (484) is not supported with target column type INTEGER (496)"},
        {column(448, "VARCHAR", 10), 452, 516, 527,
         "Bound parameter 2 type CHAR (452) is not supported with target column type VARCHAR (448)"},
        {column(752, "DATE", 4), 496, 516, 527,
         "Bound parameter 2 type INTEGER (496) is not supported with target column type DATE (752)"},
        {column(764, "TIMESTAMP", 26), 760, 516, 527,
         "Bound parameter 2 type TIME (760) is not supported with target column type TIMESTAMP (764)"},
        {column(496, "INTEGER", 4, 10), 9999, 516, 527,
         "Bound parameter 2 type unknown (9999) is not supported with target column type INTEGER (496)"},
        {column(416, "CLOB", 2097152), 448, 510, 526,
         "Cannot RushFill because a data type of CLOB in column 2 of the destination database table is not supported"},
        {column(468, "GRAPHIC", 10), 468, 510, 526,
         "Cannot RushFill because a data type of GRAPHIC in column 2 of the destination database table is not supported"},
    };
    for (const Case& c : cases) {
        uint64_t estimate = 7;
        // The first argument counts from 1 and appears in the messages as "parameter 2" or "column
        // 2".
        auto text = usingTypeCast(2, c.boundType, 4, estimate, c.col);
        ASSERT_FALSE(text) << c.message;
        // One refusal holds both codes, and the mode passed to code() picks which one is reported.
        EXPECT_EQ(text.error().code(RushFillMode::Require), c.requireCode);
        EXPECT_EQ(text.error().code(RushFillMode::Try), c.tryCode);
        EXPECT_EQ(text.error().message, c.message);
        // A refused column must leave the running sum as it was.
        EXPECT_EQ(estimate, 7u);
    }
}

TEST(RushFillTexts, RowSizeLimit) {
    // The start is 4 bytes for the row number plus one bit for each column and one for the row
    // number, rounded up to whole bytes. Seven columns need 8 bits, so 1 + 4 = 5; eight need 9
    // bits, so 2 + 4 = 6.
    EXPECT_EQ(rowSizeEstimateStart(1), 5u);
    EXPECT_EQ(rowSizeEstimateStart(7), 5u);
    EXPECT_EQ(rowSizeEstimateStart(8), 6u);  // the row number's bit starts a second byte
    EXPECT_FALSE(rowSizeRefusal(64000, 64230));
    auto over = rowSizeRefusal(64001, 64230);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->requireCode, 509);
    EXPECT_EQ(over->tryCode, 525);
    EXPECT_EQ(over->message, "Cannot RushFill because the potential row data size of 64001 bytes exceeds 64000 bytes");
    // A value of 0 keeps the limit, like any other value here up to 64230.
    EXPECT_TRUE(rowSizeRefusal(64001, 0));
    EXPECT_FALSE(rowSizeRefusal(64001, 64231));
    // No higher limit takes over in this function: even a million bytes pass.
    EXPECT_FALSE(rowSizeRefusal(1000000, 1048500));
}

TEST(RushFillTexts, ColumnBoundTypesAreAlwaysAccepted) {
    // Before values are bound the job checks every column with the type that stands for it; a
    // supported column must never be refused for a mismatch then.
    for (uint16_t type : {448, 452, 456, 480, 484, 496, 500, 600, 604, 688, 692, 696, 748, 752, 756, 760, 764, 768, 772,
                          776, 800, 824, 832, 836, 840, 844, 848}) {
        uint64_t estimate = 0;
        // Feeds the result of columnBoundType straight into usingTypeCast, so the two have to
        // agree on each listed type. A newly supported type needs an entry in both, and in this
        // list.
        auto text = usingTypeCast(1, columnBoundType(type), 8, estimate, column(type, "T", 8, 10, 2));
        EXPECT_TRUE(text) << type << ": " << (text ? "" : text.error().message);
    }
}

TEST(RushFillTexts, UsingInsert) {
    // The second name holds a quote, so the expected text shows it doubled in the USING field, the
    // INSERT column and the value reference alike.
    std::vector<columnMetadata> cols = {column(496, "INTEGER", 4, 10, 0, "id"),
                                        column(448, "VARCHAR", 40, 0, 0, "na\"me"),
                                        column(752, "DATE", 4, 0, 0, "day")};
    // Columns and bound types are matched by position. The DATE is bound as text on purpose, so
    // its field becomes VARCHAR(10) while the INTEGER keeps its own type.
    const BoundColumnType bound[] = {{496, 4}, {448, 40}, {448, 10}};
    auto u = makeUsingInsert(cols, bound);
    ASSERT_TRUE(u) << u.error().message;
    // "RowNumber" is declared in USING, because each row sent carries it, but is absent from the
    // INSERT's columns and values, so it is never stored in the target table. The F_ prefix is put
    // inside the quotes.
    EXPECT_EQ(u->text,
              R"(USING "F_id" (INTEGER), "F_na""me" (VARCHAR(40)), "F_day" (VARCHAR(10)), "RowNumber" (INTEGER))"
              R"( INSERT INTO "db"."t" ( "id", "na""me", "day" ) VALUES ( :"F_id", :"F_na""me", :"F_day" ))");
    // 5 to start, 4 for the INTEGER, 40 + 2 for the VARCHAR and 10 + 2 for the date as text make
    // 63. The 4 bytes of "RowNumber" are already in the 5.
    EXPECT_EQ(u->rowSizeEstimate, 5u + 4 + 42 + 12);

    // The first column that cannot take its bound type stops the building.
    const BoundColumnType wrong[] = {{496, 4}, {484, 8}, {9999, 1}};
    auto refused = makeUsingInsert(cols, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().requireCode, 516);
    EXPECT_NE(refused.error().message.find("Bound parameter 2 type DECIMAL (484)"), std::string::npos);

    // A column without a bound type is refused, never read past the bound types.
    auto shortList = makeUsingInsert(cols, std::span(bound).first(2));
    ASSERT_FALSE(shortList);
    EXPECT_NE(shortList.error().message.find("Bound parameter 3 type"), std::string::npos);
}

}  // namespace
}  // namespace vellamar::driver
