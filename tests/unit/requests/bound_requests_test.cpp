// Requests with bound values: the description and data parcels of the Start message, forced
// types from the request text, and what a rejected row leaves behind.
#include <gtest/gtest.h>

#include "driver/requests/escape_parameter.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/opaque_value.hpp"
#include "support/capture_stdout.hpp"
#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver::testing {
namespace {

using sqlaccess::Value;

// Wraps a driver value for what the tests cannot give as a native kind, such as a NULL with a
// type, a NUMBER or a DATE.
Value typed(VellamarValue v) { return makeTypedResultValue(std::move(v)); }

// The body of the first parcel of that flavor in the message, or nothing.
std::optional<Bytes> parcelOf(const Bytes& message, uint16_t flavor) {
    auto parcels = getMessageParcels(message);
    // Bytes that do not split into parcels count as holding none, whereas flavors() below
    // dereferences the same result and so needs a well-formed message.
    if (!parcels) return std::nullopt;
    for (auto p : *parcels)
        if (parcelCookedFlavor(p) == flavor) {
            auto body = parcelBody(p);
            return Bytes(body->begin(), body->end());
        }
    return std::nullopt;
}

std::vector<uint16_t> flavors(const Bytes& message) {
    std::vector<uint16_t> out;
    auto parcels = getMessageParcels(message);
    for (auto p : *parcels) out.push_back(parcelCookedFlavor(p));
    return out;
}

std::string message(const Error& e) {
    std::string_view t = e.text();
    constexpr std::string_view kPrefix = "[Vellamar SQL Driver] ";
    // Whatever precedes the driver's prefix goes too, and of the rest only the first line stays.
    // Without the prefix the text is kept from its start; without a line break npos makes substr
    // take it all.
    if (size_t at = t.find(kPrefix); at != std::string_view::npos) t.remove_prefix(at + kPrefix.size());
    return std::string(t.substr(0, t.find('\n')));
}

Bytes inserted() { return response(1, {success(1, 1, 3), endRequest()}); }

TEST(BoundRequest, OneIntegerWithoutLobSupport) {
    RequestRig rig;
    rig.channel.reply(inserted());
    std::vector<Value> row{int32_t{7}};
    auto out = rig.bound("INSERT INTO t VALUES (?)", row);
    ASSERT_FALSE(out.err) << out.err->text();
    ASSERT_EQ(rig.channel.sent.size(), 1u);
    const Bytes& m = rig.channel.sent[0];
    EXPECT_EQ(flavors(m), (std::vector<uint16_t>{85, 69, 71, 68, 153}));
    // One value: the count 1, the nullable INTEGER code 0x01F1 (497) and a width of 4.
    EXPECT_EQ(parcelOf(m, 71), hex("00 01 01 F1 00 04"));
    EXPECT_EQ(parcelOf(m, 68), hex("00 00 00 00 07"));

    RequestRig nullRig;
    nullRig.channel.reply(inserted());
    std::vector<Value> nullRow{typed(newVellamarBoundNull(TYPE_INTEGER, 0, 0, 0, 0))};
    ASSERT_FALSE(nullRig.bound("INSERT INTO t VALUES (?)", nullRow).err);
    // The first bit of the bitmap marks the NULL, and its four bytes are still sent, as zeros,
    // since the width is fixed by the description.
    EXPECT_EQ(parcelOf(nullRig.channel.sent[0], 68), hex("80 00 00 00 00"));
}

TEST(BoundRequest, NullBitmapAndNullVarchar) {
    RequestRig rig;
    rig.channel.reply(inserted());
    // Eight values fill the first bitmap byte, so nine is the smallest count that needs a second.
    std::vector<Value> row(8, Value(int8_t{1}));
    row.push_back(sqlaccess::Null{});
    ASSERT_FALSE(rig.bound("INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?)", row).err);
    Bytes body = *parcelOf(rig.channel.sent[0], 68);
    // Two bitmap bytes, the ninth value's bit first in the second; eight BYTEINTs; the NULL
    // VARCHAR's empty length.
    EXPECT_EQ(body, hex("00 80 01 01 01 01 01 01 01 01 00 00"));
}

// Each kind of value in its place in the data parcel: length prefixes by type, fixed widths
// without, a deferred LOB as its token.
TEST(BoundRequest, DataParcelOfEachType) {
    struct Case {
        const char* name;
        std::string sql;
        Value value;
        // One more than the code the forced type test below gives for the same type: 485 here for
        // DECIMAL, 484 there.
        uint16_t nullableType;
        const char* data;  // after the one bitmap byte
    };
    // DECIMAL(10,2) scales -1.5 to -150, which ends in 6A as eight bytes of two's complement.
    // NUMBER gives a length of 3, the scale 1 and then -15. The integer date 2000-01-02 is
    // (2000-1900)*10000 + 1*100 + 2 = 1000102, hex 0F42A6. A short CHAR is padded with blanks
    // (20), a short BYTE with zeros. VARCHAR and VARBYTE have a two-byte length, JSON an
    // eight-byte one. The text of 32001 characters goes as a deferred LOB, so its data is only the
    // token 1.
    const Case cases[] = {
        {"varchar", "?", std::string("hi"), 449, "00 02 68 69"},
        {"byteint", "?", int8_t{-2}, 757, "FE"},
        {"smallint", "?", int16_t{258}, 501, "01 02"},
        {"integer", "?", int32_t{-1}, 497, "FF FF FF FF"},
        {"bigint", "?", int64_t{1} << 40, 601, "00 00 01 00 00 00 00 00"},
        {"float", "?", -2.0, 481, "C0 00 00 00 00 00 00 00"},
        {"varbyte", "?", Bytes{0xAB, 0xCD}, 689, "00 02 AB CD"},
        {"number", "?", typed(ParseVellamarValueNumber("-1.5")), 605, "03 00 01 F1"},
        {"decimal", "{fn VELLAMAR_PARAMETER(1, DECIMAL(10,2))}?", std::string("-1.5"), 485, "FF FF FF FF FF FF FF 6A"},
        {"char", "{fn VELLAMAR_PARAMETER(1, CHAR(3))}?", std::string("a"), 453, "61 20 20"},
        {"byte", "{fn VELLAMAR_PARAMETER(1, BYTE(3))}?", Bytes{9}, 693, "09 00 00"},
        {"date", "?", typed(NewVellamarValueDateANSI("2024-02-29")), 749, "32 30 32 34 2D 30 32 2D 32 39"},
        {"integer date", "{fn VELLAMAR_PARAMETER(1, DATE INTEGER)}?", std::string("2000-01-02"), 753, "00 0F 42 A6"},
        {"time", "?", typed(NewVellamarValueTime("01:02:03")), 761, "30 31 3A 30 32 3A 30 33"},
        {"json", "{fn VELLAMAR_PARAMETER(1, JSON)}?", std::string("[]"), 881, "00 00 00 00 00 00 00 02 5B 5D"},
        {"clob", "?", std::string(32001, 'c'), 421, "00 00 00 01"},
        {"period", "{fn VELLAMAR_PARAMETER(1, PERIOD(DATE))}?", std::string("2000-01-01,2000-01-02"), 833,
         "00 0F 42 A5 00 0F 42 A6"},
    };
    for (const auto& c : cases) {
        // A new rig for each case makes its message the first one sent and its LOB token 1.
        RequestRig rig;
        // With both of these set, the values are described in parcel 169 instead of the plain 71
        // seen above.
        rig.con->m_config.M_uSIPRequestSupport = 1;
        rig.con->m_params.M_bSIPSupport = true;
        rig.channel.reply(inserted());
        std::vector<Value> row{c.value};
        auto out = rig.bound("INSERT INTO t VALUES (" + c.sql + ")", row);
        ASSERT_FALSE(out.err) << c.name << ": " << out.err->text();
        const Bytes& m = rig.channel.sent.at(0);
        EXPECT_EQ(parcelOf(m, 68), cat({hex("00"), hex(c.data)})) << c.name;
        Bytes sip = *parcelOf(m, 169);
        // One item of 22 bytes, whose type code sits at offset 6 after three two-byte header
        // fields, and a closing item of 6.
        ASSERT_EQ(sip.size(), 22u + 6u) << c.name;
        EXPECT_EQ(Bytes(sip.begin() + 6, sip.begin() + 8), be16(c.nullableType)) << c.name;
    }
}

TEST(BoundRequest, DescriptionsWithLobSupport) {
    RequestRig rig;
    rig.con->m_config.M_uMultipartParcelAndLOBSupport = 1;
    rig.channel.reply(inserted());
    std::vector<Value> row{std::string("1.50")};
    // The escape stands ahead of the request here and directly before the question mark elsewhere;
    // it is the number 1, not its place, that ties it to the value.
    auto out = rig.bound("{fn VELLAMAR_PARAMETER(1, DECIMAL(18,2))}INSERT INTO t VALUES (?)", row);
    ASSERT_FALSE(out.err) << out.err->text();
    const Bytes& m = rig.channel.sent[0];
    EXPECT_EQ(flavors(m), (std::vector<uint16_t>{85, 69, 146, 142, 143, 153}));
    // A four-byte count of 1, the type 0x01E5 (485), then the precision 18 and the scale 2 in four
    // bytes each.
    EXPECT_EQ(parcelOf(m, 146), hex("00 00 00 01 01 E5 00 00 00 12 00 00 00 02"));
}

TEST(BoundRequest, StatementInfoItemsWithAndWithoutServerType) {
    RequestRig rig;
    rig.con->m_config.M_uSIPRequestSupport = 1;
    rig.con->m_params.M_bSIPSupport = true;
    // Two replies are queued because the value forced to CSV goes as a deferred LOB, so the
    // request takes a second exchange before the insert is confirmed.
    rig.channel.reply(response(1, {parcel(150, be32(1))}));
    rig.channel.reply(inserted());
    rig.con->m_config.M_uMaxUsingDataSizeInBytes = 1000;
    std::vector<Value> row{int32_t{1}, std::string("x,y")};
    auto out = rig.bound("{fn VELLAMAR_PARAMETER(2, DATASET STORAGE FORMAT CSV)}INSERT INTO t VALUES (?, ?)", row);
    ASSERT_FALSE(out.err) << out.err->text();
    const Bytes& m = rig.channel.sent[0];
    EXPECT_EQ(flavors(m), (std::vector<uint16_t>{85, 69, 169, 170, 68, 153}));
    // Each item gives its length in its third two-byte field: 0x10 (16) bytes for the INTEGER,
    // 0x18 (24) for the value forced to CSV, whose item runs eight bytes longer, and 0 for the
    // closing one.
    EXPECT_EQ(*parcelOf(m, 169), cat({hex("00 02 00 08 00 10 01 F1 00 00 00 00 00 00 00 04 00 00 00 00 00 00"),
                                      hex("00 05 00 08 00 18 01 A5 00 00 00 00 7C FF 06 00 00 00 00 00 00 00 00 00 00 00 00 00 02 05"),
                                      hex("00 04 00 08 00 00")}));
}

TEST(BoundRequest, RejectedRowSendsNothingAndLeavesNoLob) {
    RequestRig rig;
    rig.con->m_bAutoCommit = false;  // a begin-transaction would otherwise go first
    // The long text comes first so that it has been taken as a deferred LOB by the time the bool
    // is refused; in the other order the empty map checked below would prove nothing.
    std::vector<Value> row{std::string(40000, 'x'), true};
    auto out = rig.bound("INSERT INTO t VALUES (?, ?)", row);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(message(*out.err), "Parameter 2 is unexpected native data type bool");
    EXPECT_TRUE(rig.channel.sent.empty());
    EXPECT_TRUE(rig.con->m_mapDeferredLobs.empty());
}

TEST(BoundRequest, LobsTheDatabaseNeverFetchedAreDroppedWithTheRequest) {
    RequestRig rig;
    // The database fails the request without asking for the LOB, so no fetch would take the
    // pending value out of the map.
    rig.channel.reply(response(1, {failure(1, 3807, "Object 't' does not exist."), endRequest()}));
    std::vector<Value> row{std::string(40000, 'x')};
    auto out = rig.bound("INSERT INTO t VALUES (?)", row);
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("[Error 3807]"), std::string::npos);
    EXPECT_TRUE(rig.con->m_mapDeferredLobs.empty());
}

TEST(BoundRequest, ForcedTypeErrorsFromTheRequestText) {
    struct Case {
        std::string sql;
        std::vector<Value> row;
        const char* text;
    };
    // Type names are matched by case, which is why the lower-case varchar is refused. The message
    // quotes the type with its parenthesised number removed, so CHAR(10) CHARACTER SET UNICODE is
    // reported as CHAR CHARACTER SET UNICODE. The NUMBER case passes the escape and fails only
    // when "abc" is converted.
    const Case cases[] = {
        {"{fn VELLAMAR_PARAMETER(0, INTEGER)}?", {int64_t{1}},
         "Parameter number 0 specified in the vellamar_parameter escape function must be 1 or more"},
        {"{fn VELLAMAR_PARAMETER(2, INTEGER)}?", {int64_t{1}},
         "Parameter number 2 specified in the vellamar_parameter escape function exceeds the parameter count 1"},
        {"{fn VELLAMAR_PARAMETER(x, INTEGER)}?", {int64_t{1}}, "Invalid parameter index x for escape function VELLAMAR_PARAMETER"},
        {"{fn VELLAMAR_PARAMETER(1, varchar(10))}?", {int64_t{1}},
         "Invalid data type 'varchar' (parameter index 1) for escape function VELLAMAR_PARAMETER"},
        {"{fn VELLAMAR_PARAMETER(1, CHAR(10) CHARACTER SET UNICODE)}?", {int64_t{1}},
         "Invalid data type 'CHAR CHARACTER SET UNICODE' (parameter index 1) for escape function VELLAMAR_PARAMETER"},
        {"{fn VELLAMAR_PARAMETER(1, NUMBER)}?", {std::string("abc")}, "Parameter 1 is an invalid value"},
    };
    for (const auto& c : cases) {
        RequestRig rig;
        // No reply is queued, as each request has to fail before it reaches the channel.
        auto out = rig.bound(c.sql, c.row);
        ASSERT_TRUE(out.err) << c.sql;
        EXPECT_EQ(message(*out.err), c.text) << c.sql;
        EXPECT_TRUE(rig.channel.sent.empty()) << c.sql;
    }
}

// The Start messages of a batch's segments, sent with a TRACE log (each data parcel written as
// a value of its own) or without (written from the packed rows).
// A connection's parameters for a batch: segments of `bodySize`, statement information and LOBs as
// asked.
ConParams batchParams(uint32_t bodySize, bool trace, bool sip, bool lobs) {
    ConParams p;
    p.M_uMaxMessageBodySize = bodySize;
    p.M_uLog = trace ? 1 : 0;
    p.M_bSIPSupport = sip;
    p.M_bLOBSupport = lobs;
    return p;
}

// The database of `rig` takes statement information and LOBs, and answers each of `rows` rows.
void answerBatch(RequestRig& rig, size_t rows) {
    rig.con->m_config.M_uSIPRequestSupport = 1;
    rig.con->m_config.M_uSIPResponseSupport = 1;
    rig.con->m_config.M_uMultipartParcelAndLOBSupport = 1;
    // A segment holds at least one row, so one reply for each row is enough however the batch is
    // cut; the surplus is left unused.
    for (size_t k = 0; k < rows; ++k) rig.channel.reply(inserted());
}

std::vector<Bytes> batchMessages(bool trace, bool sip, bool lobs, const std::vector<std::vector<Value>>& rows) {
    RequestRig rig(batchParams(600, trace, sip, lobs));
    answerBatch(rig, rows.size());
    auto batch = std::make_shared<const sqlaccess::Batch>(sqlaccess::Batch{rows, nullptr});
    std::vector<Value> args{batch};
    ::vellamar::testing::CaptureStdout quiet;
    auto out = rig.bound("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", args);
    EXPECT_FALSE(out.err) << out.err->text();
    return rig.channel.sent;
}

TEST(BoundRequest, BatchSegmentsAreTheSameBytesWrittenFromPackedRows) {
    std::vector<std::vector<Value>> rows;
    for (int k = 0; k < 40; ++k) {
        // Lengths vary with k so that rows differ in size and segments end after different numbers
        // of rows: the text has k*7%90 characters, which is 0 for row 0, 84 for row 12 and 1 for
        // row 13.
        std::vector<Value> row{int32_t{k}, int64_t{k} * 1000003, 0.25 * k, std::string(static_cast<size_t>(k * 7 % 90), 'v'),
                               Bytes(static_cast<size_t>(k % 5), uint8_t(k)), int16_t(k), std::string(k % 3 ? "x" : ""),
                               typed(ParseVellamarValueNumber(std::to_string(k) + ".25")), int8_t(k)};
        // NULLs of every column in turn, untyped in the first row.
        row[static_cast<size_t>(k) % row.size()] = sqlaccess::Null{};
        rows.push_back(std::move(row));
    }
    for (bool sip : {false, true})
        for (bool lobs : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "sip " << sip << " lobs " << lobs);
            const auto traced = batchMessages(true, sip, lobs, rows);
            const auto packed = batchMessages(false, sip, lobs, rows);
            // Without several messages the comparison would say little about where the segments
            // are cut.
            EXPECT_GT(packed.size(), 3u);
            EXPECT_EQ(packed, traced);
        }
}

// Rows of values packed when the request asks for them, as the exported interface hands a
// host's batch over.
class ValueRowPacker final : public RowPacker {
public:
    explicit ValueRowPacker(std::vector<std::vector<Value>> rows) : m_rows(std::move(rows)) {}
    size_t rowCount() const override { return m_rows.size(); }
    // Rows of the first row's kinds, none NULL: the longest of each text and byte array.
    std::optional<std::vector<uint64_t>> longestValues() const override {
        // The first row sets the column count and the kinds, and at() throws if there is none.
        // Columns other than text and byte arrays stay 0. A NULL, another kind or another column
        // count gives nullopt, because the first row then no longer speaks for the whole batch.
        std::vector<uint64_t> longest(m_rows.at(0).size(), 0);
        for (const auto& row : m_rows) {
            if (row.size() != longest.size()) return std::nullopt;
            for (size_t i = 0; i < row.size(); ++i) {
                if (row[i].index() != m_rows[0][i].index() || sqlaccess::kindOf(row[i]) == sqlaccess::ValueKind::Null)
                    return std::nullopt;
                if (const auto* t = std::get_if<std::string>(&row[i])) longest[i] = std::max<uint64_t>(longest[i], t->size());
                if (const auto* b = std::get_if<Bytes>(&row[i])) longest[i] = std::max<uint64_t>(longest[i], b->size());
            }
        }
        return longest;
    }
    PackedStore newStore(size_t) const override { return PackedStore{}; }
    // Takes the rows first, first+step, first+2*step and so on: first 1, step 3 and count 2 pack
    // rows 1 and 4. The index is not checked, so the caller must keep first+(count-1)*step below
    // rowCount().
    void packRows(size_t first, size_t step, size_t count, PackedStore& into) const override {
        for (size_t k = 0; k < count; ++k) {
            into.beginRow();
            // The result of fromNativeKind is dereferenced unchecked, so apart from NULL the rows
            // may hold only kinds it converts.
            for (const Value& v : m_rows[first + k * step]) {
                if (sqlaccess::kindOf(v) == sqlaccess::ValueKind::Null)
                    into.appendNull();
                else
                    into.append(*fromNativeKind(v));
            }
            into.endRow();
        }
    }

private:
    std::vector<std::vector<Value>> m_rows;
};

// The Start messages of a batch's segments and the request's error, the rows given as values or
// packed when asked for.
std::pair<std::vector<Bytes>, std::string> batchMessages(bool packer, bool sip, bool lobs, uint32_t bodySize,
                                                         const std::vector<std::vector<Value>>& rows) {
    RequestRig rig(batchParams(bodySize, false, sip, lobs));
    answerBatch(rig, rows.size());
    sqlaccess::Batch b;
    if (packer)
        b.packed = std::make_shared<const PackedRows>(std::make_shared<const ValueRowPacker>(rows));
    else
        b.rows = rows;
    std::vector<Value> args{std::make_shared<const sqlaccess::Batch>(std::move(b))};
    auto out = rig.bound("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?)", args);
    return {rig.channel.sent, out.err ? message(*out.err) : std::string()};
}

TEST(BoundRequest, BatchPackedWhenAskedForSendsTheBytesOfTheBatchTypedWhole) {
    // Rows like the first, whose texts and byte arrays grow past the first row's (the
    // description widens), over more rows than are typed at once; then the same rows with one
    // row that is not like the first, at the start, inside and at the end of the batch.
    auto rowAt = [](int k) {
        // The remainder is taken of the product and the 1 added last, so texts have 1 to 90
        // characters and byte arrays 1 to 5 bytes, none of them empty. Row 0 has the shortest of
        // both, so row 1 with its 8 characters already exceeds the first row's width.
        return std::vector<Value>{int32_t{k}, int64_t{k} * 1000003, 0.25 * k, std::string(static_cast<size_t>(1 + k * 7 % 90), 'v'),
                                  Bytes(static_cast<size_t>(1 + k % 5), uint8_t(k)), int16_t(k),
                                  typed(ParseVellamarValueNumber(std::to_string(k) + ".25")), int8_t(k)};
    };
    struct Case {
        std::string name;
        int rows;
        int odd;      // the row that is not like the first, or -1
        Value value;  // its first value
    } cases[] = {
        {"alike", 4500, -1, {}},
        {"null inside", 4200, 4150, sqlaccess::Null{}},
        {"null first", 300, 0, sqlaccess::Null{}},
        {"other type last", 300, 299, int64_t{7}},
        {"long text inside", 300, 150, std::string(70000, 'l')},
    };
    for (const Case& c : cases)
        for (bool sip : {false, true})
            for (bool lobs : {false, true}) {
                SCOPED_TRACE(::testing::Message() << c.name << " sip " << sip << " lobs " << lobs);
                std::vector<std::vector<Value>> rows;
                for (int k = 0; k < c.rows; ++k) rows.push_back(rowAt(k));
                // Overwrites the first column, an int32_t in the other rows, so this row breaks
                // the pattern of kinds. With odd at 0 it is the first row itself that differs from
                // all that follow.
                if (c.odd >= 0) rows[static_cast<size_t>(c.odd)][0] = c.value;
                const auto whole = batchMessages(false, sip, lobs, 64000, rows);
                const auto inParts = batchMessages(true, sip, lobs, 64000, rows);
                // Errors are compared as well, so a batch refused in one form has to be refused in
                // the same words in the other.
                EXPECT_EQ(inParts.second, whole.second);
                EXPECT_EQ(inParts.first.size(), whole.first.size());
                EXPECT_TRUE(inParts.first == whole.first);
            }
}

TEST(ForcedParameterTypes, TypeTextsGiveCodesAndNumbers) {
    struct Case {
        const char* type;
        uint16_t code;
        uint64_t byteCount;
        uint8_t precision;
        uint8_t scale;
        uint16_t digits;
    };
    // DAY(3) TO SECOND(4) puts 3 in the interval digits and 4 in the scale; left out, they become
    // 2 and 6. TIMESTAMP also defaults to scale 6, yet TIMESTAMP(0) keeps its 0, so a missing
    // number and a zero are told apart. A bare DECIMAL leaves precision and scale at 0. For
    // VARCHAR, CHAR, JSON and DATASET the number goes to the byte count.
    const Case cases[] = {
        {"DECIMAL(18,2)", 484, 0, 18, 2, 0},
        {"DECIMAL", 484, 0, 0, 0, 0},
        {"VARCHAR(100)", 448, 100, 0, 0, 0},
        {"VARCHAR (100)", 448, 100, 0, 0, 0},
        {"TIMESTAMP", 764, 0, 0, 6, 0},
        {"TIMESTAMP(0)", 764, 0, 0, 0, 0},
        {"TIMESTAMP(3) WITH TIME ZONE", 772, 0, 0, 3, 0},
        {"INTERVAL DAY(3) TO SECOND(4)", 800, 0, 0, 4, 3},
        {"INTERVAL DAY TO SECOND", 800, 0, 0, 6, 2},
        {"INTERVAL SECOND(3,2)", 824, 0, 0, 2, 3},
        {"INTERVAL YEAR(4) TO MONTH", 780, 0, 0, 0, 4},
        {"PERIOD (TIMESTAMP(3))", 844, 0, 0, 3, 0},
        {"PERIOD(DATE)", 832, 0, 0, 0, 0},
        {"CHAR(5)", 452, 5, 0, 0, 0},
        {"DATASET STORAGE FORMAT AVRO(64000)", 512, 64000, 0, 0, 0},
        {"JSON(2000)", 880, 2000, 0, 0, 0},
        {"LOCATOR(CLOB)", 424, 0, 0, 0, 0},
        {"XML AS LOCATOR", 860, 0, 0, 0, 0},
        {"INTEGER", 496, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ForcedParameterTypes types;
        // The index comes as text; a plus sign is accepted and dropped, so the type is found under
        // 1.
        ASSERT_TRUE(recordParameterDataType(nullptr, false, types, "+1", c.type)) << c.type;
        const auto& m = types.at(1);
        EXPECT_EQ(m.m_uCookedDataType, c.code) << c.type;
        EXPECT_EQ(m.m_uByteCount, c.byteCount) << c.type;
        EXPECT_EQ(m.m_uPrecision, c.precision) << c.type;
        EXPECT_EQ(m.m_uScale, c.scale) << c.type;
        EXPECT_EQ(m.m_uIntervalDigits, c.digits) << c.type;
    }
    ForcedParameterTypes types;
    ASSERT_TRUE(recordParameterDataType(nullptr, false, types, "1", "INTEGER"));
    // A second type for the same number replaces the first.
    ASSERT_TRUE(recordParameterDataType(nullptr, false, types, "1", "VARCHAR(9)"));
    EXPECT_EQ(types.at(1).m_uCookedDataType, 448);
    // A negative number is recorded as it stands; errors about the number's range come from
    // binding a request, as in the test of forced type errors above. Only text that is not a
    // number is refused here.
    ASSERT_TRUE(recordParameterDataType(nullptr, false, types, "-2", "INTEGER"));
    EXPECT_EQ(types.count(-2), 1u);
    EXPECT_FALSE(recordParameterDataType(nullptr, false, types, "+-1", "INTEGER"));
    EXPECT_FALSE(recordParameterDataType(nullptr, false, types, "", "INTEGER"));
}

}  // namespace
}  // namespace vellamar::driver::testing
