// The emulator's tables: CREATE TABLE with the database's type names, INSERTs whose values come
// from data parcels, and SELECTs answered in the wire form of the declared types.
#include <gtest/gtest.h>

#include "unit/gwsql/gw_fixtures.hpp"

namespace vellamar::gwtest {
namespace {

TEST(GatewayTables, PlainTypesRoundTrip) {
    EngineClient c;
    auto created = c.sql("CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20), amount DECIMAL(10,2), d DATE)");
    ASSERT_EQ(created.failureCode(), 0) << created.failureText();

    Start insert{"INSERT INTO t (id, name, amount, d) VALUES (?, ?, ?, ?)",
                 dataInfo({{497, be(4, 2)}, {449, be(20, 2)}, {485, "0a02"_hex}, {753, be(4, 2)}}),
                 {"00 00000007 0003 616263 00000000000004d2 0012ecf1"_hex, "70 00000008 0000 0000000000000000 00000000"_hex}};
    auto inserted = c.ask(insert);
    ASSERT_EQ(inserted.failureCode(), 0) << inserted.failureText();
    EXPECT_EQ(inserted.activityCount(), 2u);

    auto selected = c.sql("SELECT id, name, amount, d FROM t ORDER BY id");
    ASSERT_EQ(selected.failureCode(), 0) << selected.failureText();
    // PrepInfo: the declared types (nullable codes), DECIMAL's precision and scale in its length.
    const Parcel* info = selected.find(86);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Bytes(info->body.begin() + 8, info->body.begin() + 16), "0000 0004 01f1 0004"_hex);
    auto records = selected.records();
    ASSERT_EQ(records.size(), 2u);
    // A DECIMAL(10,2) travels in 8 bytes, whatever width it came in.
    EXPECT_EQ(records[0], "00 00000007 0003 616263 00000000000004d2 0012ecf1"_hex);
    EXPECT_EQ(records[1], "70 00000008 0000 0000000000000000 00000000"_hex);
}

}  // namespace
}  // namespace vellamar::gwtest
