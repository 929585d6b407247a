// Readers of the metadata parcels and the JSON form of column descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "driver/requests/column_metadata.hpp"

namespace vellamar::driver {
namespace {

// Builds metadata parcels field by field, runs them through the DataInfo, PrepInfo and
// StatementInfo parsers, and checks the resulting columns, names and scan types, then the JSON
// text and the debug lines. For StatementInfo the builders nest: fullItemBody makes the fields,
// item puts a layout, content and length in front, and parcel adds the outer header. The three
// lists in ResultMetadata must keep equal lengths, even when a parse fails midway. The truncation
// tests reuse the same builders and cut their output at each byte, so a change to a builder
// changes what those tests cover.
Bytes parcel(uint16_t flavor, const Bytes& body) {
    Bytes out;
    ByteWriter w(out);
    w.u16(flavor);
    // The top bit of the flavor selects the 8-byte header: a zero 16-bit length, then the real
    // length in 32 bits. Both lengths count the header itself, hence + 8 here and + 4 below.
    if (flavor & 0x8000) {
        w.u16(0);
        w.u32(static_cast<uint32_t>(body.size() + 8));
    } else {
        w.u16(static_cast<uint16_t>(body.size() + 4));
    }
    w.bytes(body);
    return out;
}

// Strings carry a 16-bit byte count and no terminator, so an empty string still takes 2 bytes.
void text(ByteWriter& w, std::string_view s) {
    w.u16(static_cast<uint16_t>(s.size()));
    w.text(s);
}

// The defaults make a valid nullable VARCHAR column named c1, so a test sets just the fields it is
// about. The content value goes into the item header and not into the body.
struct FullItem {
    uint16_t content = 2;
    std::string db = "db1", object = "t1", name = "c1";
    uint16_t position = 1;
    std::string as, title = "T", format = "X(10)", def;
    std::string flags1 = "NNYYYY";  // identity, definitely writable, nullable, may be null, searchable, writable
    uint16_t raw = 449;
    uint64_t byteCount = 20;
    uint16_t precision = 0, intervalDigits = 0, scale = 0;
    uint8_t charset = 1;
    uint64_t maxChars = 20;
    std::string flags2 = "YNNNNY";  // case sensitive, signed, key, unique, expression, sortable
    uint8_t direction = 0;
    // False leaves out the optional tail of the item, which is how the truncation test finds where
    // the required fields end.
    bool extras = true;
    uint16_t serverType = 0;
    uint16_t arrayDims = 0;
};

// The parser finds fields by position, so the order of these writes is the format itself. Moving
// or dropping one shifts every field after it.
Bytes fullItemBody(const FullItem& it) {
    Bytes b;
    ByteWriter w(b);
    text(w, it.db);
    text(w, it.object);
    text(w, it.name);
    w.u16(it.position);
    text(w, it.as);
    text(w, it.title);
    text(w, it.format);
    text(w, it.def);
    // The flags are a fixed six characters and carry no length prefix, unlike the strings above.
    w.text(it.flags1);
    w.u16(it.raw);
    w.u16(0);
    text(w, "");
    text(w, "");
    w.u64(it.byteCount);
    w.u16(it.precision);
    w.u16(it.intervalDigits);
    w.u16(it.scale);
    w.u8(it.charset);
    w.u64(it.maxChars);
    w.text(it.flags2);
    w.u8(it.direction);
    if (it.extras) {
        w.u16(0);
        w.u8(0);
        text(w, "attr");
        w.u16(it.serverType);
        w.u16(it.arrayDims);
        // Each array dimension adds two 32-bit numbers, so arrayDims = 2 writes 16 bytes. The
        // parser has to step over them.
        for (int i = 0; i < 2 * it.arrayDims; ++i) w.u32(7);
    }
    return b;
}

// The length counts the body alone, without these 6 header bytes. Parcel lengths differ in that
// they include their header.
void item(ByteWriter& w, uint16_t layout, uint16_t content, const Bytes& body) {
    w.u16(layout);
    w.u16(content);
    w.u16(static_cast<uint16_t>(body.size()));
    w.bytes(body);
}

Bytes statementInfo(const std::vector<FullItem>& items) {
    Bytes body;
    ByteWriter w(body);
    for (const auto& it : items) item(w, 1, it.content, fullItemBody(it));
    return parcel(PCLSTATEMENTINFO, body);
}

MetadataParseOptions withOptions(bool typedValues, bool columnName, uint64_t log = 0) {
    MetadataParseOptions o;
    o.m_bVellamarValues = typedValues;
    o.m_bColumnName = columnName;
    o.log = LogBits{log};
    return o;
}

TEST(DataInfo, DecimalEntryFromTwoByteLengthField) {
    // Written out by hand, header included, so this test does not rest on parcel().
    const Bytes p = {0x00, 0x47, 0x00, 0x0A, 0x00, 0x01, 0x01, 0xE5, 0x0C, 0x02};
    ResultMetadata md;
    ASSERT_TRUE(parseDataInfoParcel(PCLDATAINFO, p, md, {}));
    ASSERT_EQ(md.m_aColumnMetadata.size(), 1u);
    const auto& c = md.m_aColumnMetadata[0];
    EXPECT_EQ(c.M_uRawDataType, 485);
    // The cooked code is the raw code with its low bit cleared: 485 becomes 484.
    EXPECT_EQ(c.M_uCookedDataType, 484);
    EXPECT_EQ(c.M_uPrecision, 12);
    EXPECT_EQ(c.M_uScale, 2);
    EXPECT_EQ(c.M_uByteCount, 8u);
    EXPECT_EQ(c.M_sTypeName, "DECIMAL");
    EXPECT_EQ(c.M_sName, "");
    EXPECT_FALSE(c.M_bNullable);
    // Precision and scale are filled in while the flag stays false. StatementInfo sets the flag
    // for the same type.
    EXPECT_FALSE(c.m_bHasPrecScale);
    EXPECT_EQ(md.m_asColumnNames, std::vector<std::string>{""});
    EXPECT_EQ(md.m_atColumnScanTypes, std::vector<ScanType>{ScanType::String});
}

TEST(DataInfo, PeriodEntryFromEightByteLengthField) {
    // This form has a 32-bit column count and an 8-byte length field. For this type the field
    // splits into two 32-bit halves, 26 for the byte count and 6 for the scale.
    const Bytes body = {0, 0, 0, 1, 0x03, 0x4D, 0, 0, 0, 0x1A, 0, 0, 0, 0x06};
    // The second flavor has the top bit set, so the same body must also parse behind the 8-byte
    // header.
    for (uint16_t flavor : {PCLDATAINFOX, static_cast<uint16_t>(PCLDATAINFOX | 0x8000)}) {
        ResultMetadata md;
        ASSERT_TRUE(parseDataInfoParcel(flavor, parcel(flavor, body), md, {})) << flavor;
        ASSERT_EQ(md.m_aColumnMetadata.size(), 1u);
        const auto& c = md.m_aColumnMetadata[0];
        EXPECT_EQ(c.M_uCookedDataType, 844);
        EXPECT_EQ(c.M_uByteCount, 26u);
        EXPECT_EQ(c.M_uScale, 6);
        EXPECT_EQ(c.M_sTypeName, "PERIOD(TIMESTAMP)");
    }
}

TEST(DataInfo, DecimalWidthFollowsPrecisionInBothForms) {
    // The pairs sit on both sides of each step in width: 2 and 3, 4 and 5, 9 and 10, 18 and 19.
    const std::pair<uint8_t, uint64_t> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {9, 4},
                                                  {10, 8}, {18, 8}, {19, 16}, {38, 16}};
    for (auto [precision, width] : cases) {
        ResultMetadata md;
        ASSERT_TRUE(parseDataInfoParcel(PCLDATAINFO, parcel(PCLDATAINFO, {0, 1, 0x01, 0xE4, precision, 3}), md, {}));
        EXPECT_EQ(md.m_aColumnMetadata[0].M_uByteCount, width) << int(precision);
        ResultMetadata mdx;
        // The 9s fill the upper bytes of each 32-bit half. Precision and scale must come from the
        // lowest byte alone, so a parser that read the whole half would fail here.
        ASSERT_TRUE(parseDataInfoParcel(PCLDATAINFOX,
                                        parcel(PCLDATAINFOX, {0, 0, 0, 1, 0x01, 0xE4, 9, 9, 9, precision, 9, 9, 9, 3}),
                                        mdx, {}));
        EXPECT_EQ(mdx.m_aColumnMetadata[0].M_uByteCount, width) << int(precision);
        EXPECT_EQ(mdx.m_aColumnMetadata[0].M_uPrecision, precision);
        EXPECT_EQ(mdx.m_aColumnMetadata[0].M_uScale, 3);
    }
}

TEST(DataInfo, ScanTypesAndCookedCodes) {
    // INTEGER, nullable VARCHAR(20), 949 (VARCHAR through the 900 rule), FLOAT, BYTEINT, BLOB, DATE.
    const Bytes body = {0, 7, 0x01, 0xF1, 0, 4, 0x01, 0xC1, 0, 20, 0x03, 0xB5, 0, 30,
                        0x01, 0xE0, 0, 8, 0x02, 0xF4, 0, 1, 0x01, 0x91, 0xFF, 0xFF, 0x02, 0xF0, 0, 4};
    ResultMetadata md;
    ASSERT_TRUE(parseDataInfoParcel(PCLDATAINFO, parcel(PCLDATAINFO, body), md, {}));
    ASSERT_EQ(md.m_aColumnMetadata.size(), 7u);
    // 949 is 448 + 501 and is reduced to the plain VARCHAR code, which then also decides the type
    // name and the scan type.
    EXPECT_EQ(md.m_aColumnMetadata[2].M_uCookedDataType, 448);
    EXPECT_EQ(md.m_aColumnMetadata[2].M_sTypeName, "VARCHAR");
    EXPECT_TRUE(md.m_aColumnMetadata[1].m_bHasVarLength);
    // A length of 0xFFFF is kept as unsigned 65535 and does not turn into -1.
    EXPECT_EQ(md.m_aColumnMetadata[5].M_uByteCount, 65535u);
    EXPECT_EQ(md.m_atColumnScanTypes,
              (std::vector<ScanType>{ScanType::Int32, ScanType::String, ScanType::String, ScanType::Float64,
                                     ScanType::Int8, ScanType::ByteSlice, ScanType::String}));

    ResultMetadata typed;
    ASSERT_TRUE(parseDataInfoParcel(PCLDATAINFO, parcel(PCLDATAINFO, body), typed, withOptions(true, false)));
    // The option overrides the type table for each column, whatever its code.
    EXPECT_EQ(typed.m_atColumnScanTypes, std::vector<ScanType>(7, ScanType::VellamarValue));
}

TEST(DataInfo, ScanTypeTable) {
    // The function expects cooked codes, so a raw code such as 497 has to be reduced to 496 first.
    const std::pair<uint16_t, ScanType> cases[] = {
        {400, ScanType::ByteSlice}, {408, ScanType::ByteSlice}, {424, ScanType::ByteSlice}, {688, ScanType::ByteSlice},
        {692, ScanType::ByteSlice}, {696, ScanType::ByteSlice}, {860, ScanType::ByteSlice}, {884, ScanType::ByteSlice},
        {480, ScanType::Float64},   {496, ScanType::Int32},     {500, ScanType::Int16},     {600, ScanType::Int64},
        {756, ScanType::Int8},      {484, ScanType::String},    {416, ScanType::String},    {752, ScanType::String}};
    for (auto [cooked, scan] : cases) EXPECT_EQ(scanTypeOfCookedType(cooked), scan) << cooked;
}

// The wide form differs in two ways: the length grows from 16 to 64 bits, and two more bytes,
// charset and flags, come between it and the name.
Bytes prepInfoBody(bool wide, uint16_t summary, const std::vector<std::pair<uint16_t, std::string>>& entries) {
    Bytes b;
    ByteWriter w(b);
    w.zeros(8);
    w.u16(summary);
    w.u16(static_cast<uint16_t>(entries.size()));
    for (const auto& [raw, name] : entries) {
        w.u16(raw);
        if (wide) w.u64(40);
        else w.u16(40);
        if (wide) {
            w.u8(6);
            // The narrow form has no such byte, and the test below expects case sensitivity to be
            // true in the wide form alone.
            w.u8(0x80);
        }
        text(w, name);
        text(w, "X(40)");
        text(w, "Title " + name);
    }
    return b;
}

TEST(PrepInfo, InParametersAreSkippedAndKeptEntriesNamed) {
    for (bool wide : {false, true}) {
        const uint16_t flavor = wide ? PCLPREPINFOX : PCLPREPINFO;
        ResultMetadata md;
        // 948 marks an IN parameter and is dropped, leaving three of the four entries. The parser
        // must still read that entry's three strings, or the next entry would start in the middle
        // of it.
        const Bytes p = parcel(flavor, prepInfoBody(wide, 0, {{948, "in"}, {949, "a"}, {950, "b"}, {449, "c"}}));
        ASSERT_TRUE(parsePrepInfoParcel(flavor, p, md, {}));
        EXPECT_EQ(md.m_asColumnNames, (std::vector<std::string>{"a", "b", "c"}));
        ASSERT_EQ(md.m_aColumnMetadata.size(), 3u);
        for (const auto& c : md.m_aColumnMetadata) {
            EXPECT_EQ(c.M_uCookedDataType, 448);
            EXPECT_EQ(c.M_sTypeName, "VARCHAR");
            EXPECT_EQ(c.M_uByteCount, 40u);
            EXPECT_EQ(c.M_sFormat, "X(40)");
            // The narrow form carries no charset byte, so the code stays 0.
            EXPECT_EQ(c.M_uServerCharsetCode, wide ? 6 : 0);
            EXPECT_EQ(c.M_bCaseSensitive, wide);
        }
        EXPECT_EQ(md.m_aColumnMetadata[0].M_sTitle, "Title a");
        // The dropped IN parameter is not moved to the parameter list either.
        EXPECT_TRUE(md.m_aParamMetadata.empty());
    }
}

TEST(PrepInfo, SummaryItemsAreRefused) {
    ResultMetadata md;
    auto st = parsePrepInfoParcel(PCLPREPINFO, parcel(PCLPREPINFO, prepInfoBody(false, 1, {{449, "a"}})), md, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("[Vellamar SQL Driver] Summary items are not supported"), std::string::npos);
    // This error comes from the driver and carries no error number, so callers cannot tell it
    // apart by code.
    EXPECT_EQ(st.error().text().find("[Error"), std::string::npos);
    EXPECT_TRUE(md.m_aColumnMetadata.empty());
}

TEST(StatementInfo, FullContentColumn) {
    FullItem it;
    it.as = "alias";
    // Two dimensions put four extra numbers at the end of the item, which the parser has to get
    // past without failing.
    it.arrayDims = 2;
    ResultMetadata md;
    ASSERT_TRUE(parseStatementInfoParcel(statementInfo({it}), md, {}));
    ASSERT_EQ(md.m_aColumnMetadata.size(), 1u);
    const auto& c = md.m_aColumnMetadata[0];
    EXPECT_EQ(c.M_sDatabaseName, "db1");
    EXPECT_EQ(c.M_sObjectName, "t1");
    EXPECT_EQ(c.M_sName, "c1");
    EXPECT_EQ(c.M_uPosition, 1);
    EXPECT_EQ(c.M_sAsClauseName, "alias");
    EXPECT_EQ(c.M_sTitle, "T");
    EXPECT_EQ(c.M_sFormat, "X(10)");
    EXPECT_FALSE(c.M_bIdentityColumn);
    EXPECT_FALSE(c.M_bDefinitelyWritable);
    // These six values follow the letters of flags1, "NNYYYY", in order. The later ones follow
    // flags2, "YNNNNY".
    EXPECT_TRUE(c.M_bNullable);
    EXPECT_TRUE(c.M_bMayBeNull);
    EXPECT_TRUE(c.M_bSearchable);
    EXPECT_TRUE(c.M_bWritable);
    EXPECT_EQ(c.M_uRawDataType, 449);
    EXPECT_EQ(c.M_uCookedDataType, 448);
    EXPECT_EQ(c.M_uByteCount, 20u);
    EXPECT_EQ(c.M_uServerCharsetCode, 1);
    EXPECT_EQ(c.M_uMaxCharacterCount, 20u);
    EXPECT_TRUE(c.M_bCaseSensitive);
    EXPECT_FALSE(c.M_bSigned);
    EXPECT_TRUE(c.M_bSortable);
    EXPECT_EQ(c.M_sTypeName, "VARCHAR");
    EXPECT_TRUE(c.m_bHasVarLength);
    EXPECT_EQ(md.m_asColumnNames, std::vector<std::string>{"alias"});
    EXPECT_EQ(md.m_atColumnScanTypes, std::vector<ScanType>{ScanType::String});
}

TEST(StatementInfo, NumberPrecisionAndScaleOf128) {
    FullItem it;
    it.raw = 605;
    // 128 in both fields is not taken literally for code 604: it becomes precision 40 and scale 0.
    it.precision = 128;
    it.scale = 128;
    ResultMetadata md;
    ASSERT_TRUE(parseStatementInfoParcel(statementInfo({it}), md, {}));
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uCookedDataType, 604);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uPrecision, 40);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uScale, 0);
}

TEST(StatementInfo, PrecisionAndScaleKeepTheirLowBytes) {
    FullItem it;
    it.raw = 485;
    it.byteCount = 8;
    // 0x010A is 266 and its low byte is 10; 0x0102 is 258 and its low byte is 2. The high bytes
    // are dropped without an error.
    it.precision = 0x010A;
    it.scale = 0x0102;
    ResultMetadata md;
    ASSERT_TRUE(parseStatementInfoParcel(statementInfo({it}), md, {}));
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uPrecision, 10);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uScale, 2);
    EXPECT_TRUE(md.m_aColumnMetadata[0].m_bHasPrecScale);
}

TEST(StatementInfo, ServerDataTypeNamesTheType) {
    FullItem it;
    it.raw = 449;
    it.serverType = 880;  // the server calls it JSON
    ResultMetadata md;
    ASSERT_TRUE(parseStatementInfoParcel(statementInfo({it}), md, {}));
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uServerDataType, 880);
    // The server's type changes the name alone. The cooked code and the scan type still follow the
    // raw code 449.
    EXPECT_EQ(md.m_aColumnMetadata[0].M_sTypeName, "JSON");
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uCookedDataType, 448);
    EXPECT_EQ(md.m_atColumnScanTypes[0], ScanType::String);
}

TEST(StatementInfo, ColumnNameRules) {
    // By default the AS name wins, then the column name, then the title. With columnName set, the
    // column name is used as it is: an alias is ignored, and an empty name does not fall back to
    // the title.
    struct Case {
        std::string as, name, title;
        bool columnName;
        std::string expected;
    } cases[] = {
        {"a", "n", "t", false, "a"}, {"", "n", "t", false, "n"}, {"", "", "t", false, "t"},
        {"a", "n", "t", true, "n"},  {"", "", "t", true, ""},
    };
    for (const auto& c : cases) {
        FullItem it;
        it.as = c.as;
        it.name = c.name;
        it.title = c.title;
        ResultMetadata md;
        ASSERT_TRUE(parseStatementInfoParcel(statementInfo({it}), md, withOptions(false, c.columnName)));
        EXPECT_EQ(md.m_asColumnNames, std::vector<std::string>{c.expected}) << c.as << "/" << c.name << "/" << c.title;
    }
}

TEST(StatementInfo, ContentTypesDecideTheList) {
    FullItem param;
    param.content = 1;
    param.raw = 948;  // parameters keep IN markers
    FullItem column;
    FullItem inParam;
    inParam.content = 5;
    inParam.raw = 948;
    FullItem outParam;
    outParam.content = 5;
    outParam.raw = 949;
    FullItem agk;
    agk.content = 4;
    FullItem estimate;
    estimate.content = 7;
    ResultMetadata md;
    // The one parameter comes from content 1. The three columns come from content 2, content 5
    // with code 949, and content 4. Content 5 with code 948 is an IN parameter and is dropped, and
    // content 7 adds nothing.
    ASSERT_TRUE(parseStatementInfoParcel(statementInfo({param, column, inParam, outParam, agk, estimate}), md, {}));
    EXPECT_EQ(md.m_aParamMetadata.size(), 1u);
    EXPECT_EQ(md.m_aColumnMetadata.size(), 3u);
    EXPECT_EQ(md.m_asColumnNames.size(), 3u);
    EXPECT_EQ(md.m_atColumnScanTypes.size(), 3u);
}

TEST(StatementInfo, LimitedContentAndOtherLayouts) {
    Bytes body;
    ByteWriter w(body);
    Bytes limited;
    ByteWriter lw(limited);
    lw.u16(485);
    lw.u64(4);
    lw.u16(7);
    lw.u16(0);
    lw.u16(2);
    // The known fields take 16 bytes and this text adds 7. The parser must move on by the item's
    // own length of 23, or the next item would be read from the middle of the text.
    lw.text("ignored");
    item(w, 2, 2, limited);
    // Its three bytes are skipped by length, without being interpreted.
    item(w, 3, 2, {1, 2, 3});      // statistic: nothing for this reader
    item(w, 4, 0, {});             // end of list
    ResultMetadata md;
    ASSERT_TRUE(parseStatementInfoParcel(parcel(PCLSTATEMENTINFO, body), md, {}));
    ASSERT_EQ(md.m_aColumnMetadata.size(), 1u);
    const auto& c = md.m_aColumnMetadata[0];
    EXPECT_EQ(c.M_uCookedDataType, 484);
    EXPECT_EQ(c.M_uByteCount, 4u);
    EXPECT_EQ(c.M_uPrecision, 7);
    EXPECT_EQ(c.M_uScale, 2);
    EXPECT_TRUE(c.m_bHasPrecScale);
    // Limited content carries no names, so the column gets an empty one and the lists stay equally
    // long.
    EXPECT_EQ(md.m_asColumnNames, std::vector<std::string>{""});
}

TEST(StatementInfo, SummaryItemFailsAndKeepsEarlierEntries) {
    Bytes body;
    ByteWriter w(body);
    item(w, 1, 2, fullItemBody(FullItem{}));
    // Content 3 is a summary item. The failure does not roll back the column before it, so a
    // caller cannot take an error to mean that md is empty.
    item(w, 1, 3, fullItemBody(FullItem{}));
    ResultMetadata md;
    auto st = parseStatementInfoParcel(parcel(PCLSTATEMENTINFO, body), md, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("Summary items are not supported"), std::string::npos);
    EXPECT_EQ(md.m_aColumnMetadata.size(), 1u);
}

TEST(StatementInfo, BytesAfterTheKnownFieldsAreIgnored) {
    FullItem it;
    Bytes body = fullItemBody(it);
    // The five bytes fall inside the item length but after the last known field, so the parser has
    // to skip them and not treat them as another item.
    body.insert(body.end(), {9, 9, 9, 9, 9});
    Bytes p;
    ByteWriter w(p);
    item(w, 1, 2, body);
    ResultMetadata md;
    ASSERT_TRUE(parseStatementInfoParcel(parcel(PCLSTATEMENTINFO, p), md, {}));
    EXPECT_EQ(md.m_aColumnMetadata.size(), 1u);
}

// Every cut of a well-formed parcel either parses (a cut on an entry boundary the header agrees
// with) or fails; none reads past the bytes it was given. Run under AddressSanitizer.
TEST(MetadataParcels, TruncatedBodiesFailWithoutOverRead) {
    FullItem it;
    it.arrayDims = 3;
    const std::vector<std::pair<uint16_t, Bytes>> goldens = {
        {PCLDATAINFO, {0, 2, 0x01, 0xE5, 0x0C, 0x02, 0x01, 0xC1, 0, 20}},
        {PCLDATAINFOX, {0, 0, 0, 1, 0x03, 0x4D, 0, 0, 0, 0x1A, 0, 0, 0, 0x06}},
        {PCLPREPINFO, prepInfoBody(false, 0, {{449, "abc"}, {497, "d"}})},
        {PCLPREPINFOX, prepInfoBody(true, 0, {{449, "abc"}})},
        {PCLSTATEMENTINFO, [&] {
             Bytes b;
             ByteWriter w(b);
             item(w, 1, 2, fullItemBody(it));
             return b;
         }()},
    };
    for (const auto& [flavor, body] : goldens) {
        for (size_t cut = 0; cut < body.size(); ++cut) {
            // parcel() writes a length that matches the shortened body, so the outer header stays
            // consistent. The failure has to come from the counts and lengths inside.
            Bytes shortBody(body.begin(), body.begin() + static_cast<ptrdiff_t>(cut));
            ResultMetadata md;
            Status st = flavor == PCLSTATEMENTINFO ? parseStatementInfoParcel(parcel(flavor, shortBody), md, {})
                        : (flavor == PCLDATAINFO || flavor == PCLDATAINFOX)
                            ? parseDataInfoParcel(flavor, parcel(flavor, shortBody), md, {})
                            : parsePrepInfoParcel(flavor, parcel(flavor, shortBody), md, {});
            // StatementInfo has no count of items, so an empty body is a valid empty list. The
            // other bodies lack their leading count or fixed fields at cut 0 and must fail.
            if (flavor == PCLSTATEMENTINFO && cut == 0) {
                EXPECT_TRUE(st);  // no items at all
                continue;
            }
            EXPECT_FALSE(st) << "flavor " << flavor << " cut " << cut;
            if (!st) {
                EXPECT_NE(st.error().text().find("[Vellamar SQL Driver] "), std::string::npos);
            }
            // Only whole columns stay behind a failed read: each with its name and scan type.
            EXPECT_EQ(md.m_asColumnNames.size(), md.m_aColumnMetadata.size()) << "flavor " << flavor << " cut " << cut;
            EXPECT_EQ(md.m_atColumnScanTypes.size(), md.m_aColumnMetadata.size()) << "flavor " << flavor << " cut " << cut;
            // In PrepInfo the listed name is the column's own name. StatementInfo may list an
            // alias or a title and DataInfo carries no names, so the comparison is limited to
            // these two flavors.
            const bool named = flavor == PCLPREPINFO || flavor == PCLPREPINFOX;
            for (size_t i = 0; named && i < md.m_aColumnMetadata.size(); ++i)
                EXPECT_EQ(md.m_asColumnNames[i], md.m_aColumnMetadata[i].M_sName) << "flavor " << flavor << " cut " << cut;
        }
    }
}

// Items whose own length is cut: the required fields must all be there; the optional tail may stop
// anywhere without reading past the item.
TEST(MetadataParcels, TruncatedItemsFailWithoutOverRead) {
    FullItem required;
    required.extras = false;
    // Measured from the builder and not written as a number, so it follows changes to the required
    // fields.
    const size_t requiredSize = fullItemBody(required).size();
    FullItem it;
    it.arrayDims = 2;
    const Bytes full = fullItemBody(it);
    // The upper bound is inclusive, so the complete item is tried as well.
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        Bytes body;
        ByteWriter w(body);
        item(w, 1, 2, Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut)));
        ResultMetadata md;
        Status st = parseStatementInfoParcel(parcel(PCLSTATEMENTINFO, body), md, {});
        if (cut < requiredSize) {
            EXPECT_FALSE(st) << cut;
        }
        // Cuts between these two sizes have no expected status. They run so that a read past the
        // item can be caught.
        if (cut == requiredSize || cut == full.size()) {
            EXPECT_TRUE(st) << cut;
        }
    }
    // The fixed fields of the limited layout take 2 + 8 + 2 + 2 + 2 = 16 bytes, so each shorter
    // item must fail, the empty one included.
    for (size_t cut = 0; cut < 16; ++cut) {
        Bytes body;
        ByteWriter w(body);
        item(w, 2, 2, Bytes(cut, 0));
        ResultMetadata md;
        EXPECT_FALSE(parseStatementInfoParcel(parcel(PCLSTATEMENTINFO, body), md, {})) << cut;
    }
}

TEST(MetadataParcels, HeaderClaimingMoreThanTheBytesFails) {
    // The header claims 0x20, or 32, bytes while 10 are present. The next call cuts the header
    // itself in half.
    Bytes p = {0x00, 0x47, 0x00, 0x20, 0x00, 0x01, 0x01, 0xE5, 0x0C, 0x02};
    ResultMetadata md;
    EXPECT_FALSE(parseDataInfoParcel(PCLDATAINFO, p, md, {}));
    EXPECT_FALSE(parseDataInfoParcel(PCLDATAINFO, Bytes{0x00, 0x47}, md, {}));
    // A column count far beyond the body fails on the first missing entry, without a huge list.
    EXPECT_FALSE(parseDataInfoParcel(PCLDATAINFOX, parcel(PCLDATAINFOX, {0xFF, 0xFF, 0xFF, 0xFF}), md, {}));
    EXPECT_TRUE(md.m_aColumnMetadata.empty());
}

// An empty list gives null and not [], which is also what the fake row delivers when a statement
// has no parameters.
TEST(MetadataJSON, EmptyListIsNull) { EXPECT_EQ(columnMetadataJSON({}), "null"); }

TEST(MetadataJSON, ExactTextInFieldOrder) {
    columnMetadata c;
    c.m_bHasPrecScale = true;  // internal flags are not written
    c.m_bHasVarLength = true;
    c.M_uRawDataType = 497;
    c.M_uCookedDataType = 496;
    c.M_bNullable = true;
    c.M_sTypeName = "INTEGER";
    c.M_sName = "a<b>&c\xe2\x80\xa8\xff\"";
    c.M_uByteCount = 4;
    c.M_uPrecision = 10;
    c.M_uServerDataType = 496;
    // The largest 64-bit value must come out digit for digit, which a detour through a double
    // would not give.
    c.M_uMaxCharacterCount = 18446744073709551615ull;
    // The default entry shows that zero, false and empty fields are written and not left out.
    std::vector<columnMetadata> list = {c, columnMetadata{}};
    EXPECT_EQ(columnMetadataJSON(list),
              "[{\"RawDataType\":497,\"CookedDataType\":496,\"Nullable\":true,\"TypeName\":\"INTEGER\","
              "\"Name\":\"a\\u003cb\\u003e\\u0026c\\u2028\\ufffd\\\"\",\"Title\":\"\",\"Format\":\"\","
              "\"ByteCount\":4,\"Precision\":10,\"Scale\":0,\"ServerCharsetCode\":0,\"CaseSensitive\":false,"
              "\"DatabaseName\":\"\",\"ObjectName\":\"\",\"Position\":0,\"AsClauseName\":\"\",\"DefaultValue\":\"\","
              "\"IdentityColumn\":false,\"DefinitelyWritable\":false,\"MayBeNull\":false,\"Searchable\":false,"
              "\"Writable\":false,\"UDTKind\":0,\"UDTName\":\"\",\"DataTypeMiscInfo\":\"\",\"IntervalDigits\":0,"
              "\"MaxCharacterCount\":18446744073709551615,\"Signed\":false,\"KeyColumn\":false,\"Unique\":false,"
              "\"Expression\":false,\"Sortable\":false,\"SPParameterDirection\":0,\"ServerDataType\":496},"
              "{\"RawDataType\":0,\"CookedDataType\":0,\"Nullable\":false,\"TypeName\":\"\",\"Name\":\"\","
              "\"Title\":\"\",\"Format\":\"\",\"ByteCount\":0,\"Precision\":0,\"Scale\":0,\"ServerCharsetCode\":0,"
              "\"CaseSensitive\":false,\"DatabaseName\":\"\",\"ObjectName\":\"\",\"Position\":0,\"AsClauseName\":\"\","
              "\"DefaultValue\":\"\",\"IdentityColumn\":false,\"DefinitelyWritable\":false,\"MayBeNull\":false,"
              "\"Searchable\":false,\"Writable\":false,\"UDTKind\":0,\"UDTName\":\"\",\"DataTypeMiscInfo\":\"\","
              "\"IntervalDigits\":0,\"MaxCharacterCount\":0,\"Signed\":false,\"KeyColumn\":false,\"Unique\":false,"
              "\"Expression\":false,\"Sortable\":false,\"SPParameterDirection\":0,\"ServerDataType\":0}]");
}

TEST(MetadataLog, ParcelHeaderLines) {
    const Bytes a = {0x00, 0x08, 0x00, 0x04};
    // The flavor word is 0x800A. The log must show 10, with the top bit removed, and the name that
    // belongs to 10.
    const Bytes b = {0x80, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
    const Bytes c = {0x01, 0x00, 0x00, 0x04};  // beyond the flavor table
    std::vector<std::span<const uint8_t>> parcels = {a, b, c};
    testing::internal::CaptureStdout();
    debugLogParcelHeaders(LogBits{2}, "fetchNextParcel", parcels);
    // Bit 1 does not turn these lines on; bit 2 does. The last check relies on this call printing
    // nothing.
    debugLogParcelHeaders(LogBits{1}, "quiet", parcels);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DRVSQL-DEBUG"), std::string::npos);
    EXPECT_NE(out.find(" fetchNextParcel: Parcel 1 of 3 PCLSUCCESS 8\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" fetchNextParcel: Parcel 2 of 3 PCLRECORD 10\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" fetchNextParcel: Parcel 3 of 3 unknown 256\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("quiet"), std::string::npos);
}

TEST(MetadataLog, StatementInfoDebugLines) {
    Bytes body;
    ByteWriter w(body);
    item(w, 1, 2, fullItemBody(FullItem{}));
    item(w, 1, 2, fullItemBody(FullItem{}));
    // This item and the next are not columns, so they are logged without a column number or
    // fields. The unknown layout 9 is skipped, and the parse still succeeds.
    item(w, 3, 7, {0, 0});
    item(w, 9, 42, {});
    testing::internal::CaptureStdout();
    ResultMetadata md;
    ASSERT_TRUE(parseStatementInfoParcel(parcel(PCLSTATEMENTINFO, body), md, withOptions(false, false, 2)));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" parseStatementInfoParcel: uItemLayoutType=1-FullContent uItemContentType=2-RSColumn "
                       "nColumn=1 {m_bHasPrecScale:false"),
              std::string::npos)
        << out;
    // The number counts the columns kept so far and restarts with each parse.
    EXPECT_NE(out.find("uItemContentType=2-RSColumn nColumn=2 {"), std::string::npos) << out;
    EXPECT_NE(out.find(" parseStatementInfoParcel: uItemLayoutType=3-Statistic uItemContentType=7-EstProcTime\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" parseStatementInfoParcel: uItemLayoutType=9-unknown uItemContentType=42-unknown\n"),
              std::string::npos)
        << out;
}

TEST(MetadataLog, DataInfoDebugLineNamesTheFields) {
    testing::internal::CaptureStdout();
    ResultMetadata md;
    ASSERT_TRUE(parseDataInfoParcel(PCLDATAINFO, parcel(PCLDATAINFO, {0, 1, 0x01, 0xE5, 0x0C, 0x02}), md,
                                    withOptions(false, false, 2)));
    std::string out = testing::internal::GetCapturedStdout();
    // Checks the start of the line alone. The text stops after "M_sName: " because a DataInfo
    // column has an empty name.
    EXPECT_NE(out.find("parseDataInfoParcel: PCLDATAINFO nColumn=1 {m_bHasPrecScale:false m_bHasVarLength:false "
                       "M_uRawDataType:485 M_uCookedDataType:484 M_bNullable:false M_sTypeName:DECIMAL M_sName: "),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace vellamar::driver
