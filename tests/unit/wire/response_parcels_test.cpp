/*
 * Checks how a connection decodes the parcels that answer a request: success, failure, error,
 * statement status, logon sequence number and security policy. Each test builds its bytes with the
 * fixture helpers, hands them to a fresh connection, and compares the decoded fields and message
 * texts. Single parsers are exercised first, with good and then truncated bodies. The last test
 * goes through processMessageSuccessOrError, which takes a whole message, header included, and
 * judges it by its first parcel.
 */
#include <gtest/gtest.h>

#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"
#include "wire_fixtures.hpp"

namespace vellamar::driver {
namespace {

using namespace testing;

// Session 0 appears because the test using this prefix never sets a session number; the last test
// sets 55 and expects that in its place.
constexpr std::string_view kDbPrefix = "[Version 20.0.13] [Session 0] [Vellamar Database] ";

TEST(SuccessParcel, FieldsAndWarningForms) {
    auto con = newConnection();
    struct Case {
        uint16_t warning;
        std::string_view msg, formatted;
    };
    // A code without text, as in the second case, keeps its number but formats to an empty string,
    // so the formatted text alone can't tell whether a warning came.
    for (auto c : {Case{0, "", ""}, Case{5, "", ""}, Case{7, "careful", "[Vellamar Database] [Warning 7] careful"}}) {
        // The long form sets the top bit of the flavor, so 8 travels as 0x8008, and carries a
        // 32-bit length after an 8-byte header. Both forms must decode alike.
        for (bool longHeader : {false, true}) {
            // The count is the largest 32-bit value, so a signed conversion on the way to the
            // wider field would show up.
            Bytes body = successBody(3, 0xFFFFFFFF, c.warning, 96, c.msg);
            // The warning is read in place: the parcel outlives what is read of it.
            const Bytes whole = longHeader ? longParcel(8, body) : parcel(8, body);
            auto s = con->readSuccessParcel(whole);
            ASSERT_TRUE(s) << s.error().text();
            EXPECT_EQ(s->uStatementNumber, 3u);
            EXPECT_EQ(s->uActivityCount, 0xFFFFFFFFull);
            EXPECT_EQ(s->uActivityType, 96);
            EXPECT_EQ(s->uWarningCode, c.warning);
            EXPECT_EQ(s->rawWarning, c.msg);
            EXPECT_EQ(formatWarning(s->uWarningCode, s->rawWarning), c.formatted);
        }
    }
}

TEST(ErrorParcel, WarningCodesAndDatabaseErrors) {
    auto con = newConnection();
    // The code, not the parcel flavor, decides between warning and error: 3747 in a flavor 9
    // parcel is a warning here, while 3748 in the same flavor is an error below.
    auto warn = con->processErrorParcel(std::nullopt, parcel(9, failureBody(1, 3747, "x")));
    EXPECT_FALSE(warn.err);
    EXPECT_EQ(warn.uWarningCode, 3747);
    EXPECT_EQ(warn.sRawWarningMsg, "x");
    EXPECT_EQ(warn.sWarningMsg, "[Vellamar Database] [Warning 3747] x");

    auto warn2 = con->processErrorParcel(std::nullopt, parcel(49, failureBody(1, 3514, "")));
    EXPECT_FALSE(warn2.err);
    EXPECT_EQ(warn2.uWarningCode, 3514);
    EXPECT_EQ(warn2.sWarningMsg, "");

    // A cause passed in must survive in the text of the new error, after the database's own
    // message.
    Error cause = Error::fromText("earlier");
    auto err = con->processErrorParcel(cause, parcel(9, failureBody(1, 3748, "x")));
    ASSERT_TRUE(err.err);
    // An error leaves all the warning fields empty, so a caller never sees both outcomes for one
    // parcel.
    EXPECT_EQ(err.uWarningCode, 0);
    EXPECT_TRUE(err.sRawWarningMsg.empty() && err.sWarningMsg.empty());
    EXPECT_TRUE(err.err->text().starts_with(std::string(kDbPrefix) + "[Error 3748] x")) << err.err->text();
    EXPECT_NE(err.err->text().find("Caused by earlier"), std::string::npos);

    auto d = con->retrieveErrorParcelDetails(parcel(49, failureBody(4, 2616, "overflow")));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->uStatementNumber, 4);
    EXPECT_EQ(d->uErrorCode, 2616);
    EXPECT_EQ(d->sErrorMsg, "overflow");
}

TEST(StatementStatus, WarningsErrorsAndExtensionRecords) {
    auto con = newConnection();
    // An extension record is a 2-byte tag, a 4-byte length and the data. Tag 2 isn't a warning, so
    // the parser must step over its 6 + 10 bytes to reach the next one.
    Bytes skipped = cat({be16(2), be32(10), Bytes(10, 0xEE)});
    // The count 1 << 33 doesn't fit in 32 bits, which proves that both halves of the 64-bit field
    // are read.
    auto ok = con->processStatementStatusParcel(parcel(
        205, stmtStatusBody(0, 9, 96, 1ull << 33,
                            cat({warningRecord(11, "first"), skipped, warningRecord(12, "second"), warningRecord(13, "")}))));
    ASSERT_FALSE(ok.err) << ok.err->text();
    EXPECT_EQ(ok.uStatementNumber, 9u);
    EXPECT_EQ(ok.uActivityType, 96);
    EXPECT_EQ(ok.uActivityCount, 1ull << 33);
    // The last code and the last text can come from different records: 13 has no text, so it
    // updates the code while the raw text stays "second" and no line is added to the joined
    // message.
    EXPECT_EQ(ok.uLastWarningCode, 13);
    EXPECT_EQ(ok.sRawWarningMsg, "second");
    EXPECT_EQ(ok.sWarningMsg, "[Vellamar Database] [Warning 11] first\n[Vellamar Database] [Warning 12] second");

    // A nonzero status makes the parcel an error and drops its warning records, yet statement
    // number, activity type and count are still filled in.
    auto failed = con->processStatementStatusParcel(parcel(205, stmtStatusBody(7, 3, 5, 6, warningRecord(1, "ignored"))));
    ASSERT_TRUE(failed.err);
    EXPECT_NE(failed.err->text().find(
                  "[Vellamar SQL Driver] [Error 549] The Vellamar Database reported non-successful status code 7 for statement 3"),
              std::string::npos)
        << failed.err->text();
    EXPECT_EQ(failed.uStatementNumber, 3u);
    EXPECT_EQ(failed.uActivityType, 5);
    EXPECT_EQ(failed.uActivityCount, 6u);
    EXPECT_TRUE(failed.sWarningMsg.empty());
}

TEST(ResponseParcels, BodiesTooShortForTheirFieldsFail) {
    auto con = newConnection();
    struct Case {
        const char* name;
        std::function<bool()> fails;
    };
    // Several bodies stop one byte before their fixed fields end: 14 bytes for success, 8 for
    // failure, 28 for statement status, 8 for warning data. The others have a length field that
    // points past the bytes present, such as a parcel claiming 0x40 = 64 bytes in a 6-byte
    // message.
    const Case cases[] = {
        {"success of 13 bytes", [&] { return !con->readSuccessParcel(parcel(8, Bytes(13, 0))); }},
        {"success text past the body", [&] { return !con->readSuccessParcel(parcel(8, cat({Bytes(12, 0), be16(5), text("ab")}))); }},
        {"success claiming past the message", [&] { return !con->readSuccessParcel(hex("00 08 00 40 00 00")); }},
        {"failure of 7 bytes", [&] { return bool(con->processErrorParcel(std::nullopt, parcel(9, Bytes(7, 0))).err); }},
        {"failure text past the body", [&] { return !con->retrieveErrorParcelDetails(parcel(9, cat({Bytes(6, 0), be16(3)}))); }},
        {"status of 27 bytes", [&] { return bool(con->processStatementStatusParcel(parcel(205, Bytes(27, 0))).err); }},
        {"status record past the body",
         [&] { return bool(con->processStatementStatusParcel(parcel(205, stmtStatusBody(0, 1, 1, 1, cat({be16(2), be32(50), hex("00")})))).err); }},
        {"status warning record of 7 bytes",
         [&] { return bool(con->processStatementStatusParcel(parcel(205, stmtStatusBody(0, 1, 1, 1, cat({be16(1), be32(7), Bytes(7, 0)})))).err); }},
        {"status warning text past the record",
         [&] {
             // The record length is correct at 2 + 2 + 4 + 1 = 9; only the inner text length of
             // 100 is wrong, so checking the record against the body isn't enough.
             Bytes data = cat({be16(1), be16(0), be32(100), text("x")});
             return bool(con->processStatementStatusParcel(parcel(205, stmtStatusBody(0, 1, 1, 1, cat({be16(1), be32(uint32_t(data.size())), data})))).err);
         }},
        {"LSN of 3 bytes", [&] { return !con->processLSNParcel(parcel(89, Bytes(3, 0))); }},
        {"security policy of 7 bytes", [&] { return !con->processSecurityPolicyParcel(parcel(206, Bytes(7, 1))); }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.fails()) << c.name;
    EXPECT_EQ(con->m_uLogonSequenceNumber, 0u);
    // The rejected policy body was filled with ones, so a zero here shows that nothing was stored
    // before the length check failed.
    EXPECT_EQ(con->m_uSecurityRequired, 0);
}

TEST(ConnectReply, LsnAndSecurityPolicy) {
    auto con = newConnection();
    // The first byte sets the required flag and the last byte is the low end of the big-endian
    // level, hence 1 and 2.
    EXPECT_TRUE(con->processSecurityPolicyParcel(parcel(206, hex("01 00 00 00 00 00 00 02"))));
    EXPECT_EQ(con->m_uSecurityRequired, 1);
    EXPECT_EQ(con->m_uConfidentialityRequired, 0);
    EXPECT_EQ(con->m_uSecurityLevel, 2u);
    EXPECT_TRUE(con->processLSNParcel(longParcel(89, be32(4242))));
    EXPECT_EQ(con->m_uLogonSequenceNumber, 4242u);
}

TEST(FirstParcelOfReply, RequiredAndOptionalCallers) {
    auto con = newConnection();
    con->m_uSessionNumber = 55;
    struct Case {
        const char* name;
        Bytes message;
        bool required;
        // Matched as a substring, so a case may leave out the version and session prefix.
        std::string_view expect;  // empty: success
    };
    Bytes success = parcel(8, successBody(1, 0, 0, 0, ""));
    // A failure or error parcel, or a message with no readable parcel, fails whether or not
    // success is required. The flag matters for other flavors: an optional caller accepts
    // PCLRECORD and even a failed statement status, while a required one rejects PCLOK and status
    // 4. The message name in the text follows the kind byte, and setting the top bit of the class
    // byte doesn't change it.
    const Case cases[] = {
        {"connect success", reply(2, 3, 55, {success}), true, ""},
        {"logoff failure", reply(2, 8, 55, {parcel(9, failureBody(1, 3747, "x"))}), true,
         "[Version 20.0.13] [Session 55] [Vellamar Database] [Error 3747] x"},
        {"abort error", reply(2, 7, 55, {parcel(49, failureBody(1, 8017, "denied"))}), false,
         "[Vellamar Database] [Error 8017] denied"},
        {"connect with PCLOK", reply(2, 3, 55, {parcel(17, {})}), true,
         "[Vellamar SQL Driver] Connect Response message contains unexpected parcel PCLOK 17"},
        {"continue with PCLRECORD", reply(2, 6, 55, {parcel(10, hex("01"))}), false, ""},
        {"connect with failed statement status", reply(2, 3, 55, {parcel(205, stmtStatusBody(4, 1, 0, 0))}), true,
         "[Error 549] The Vellamar Database reported non-successful status code 4 for statement 1"},
        {"logoff with good statement status", reply(2, 8, 55, {parcel(205, stmtStatusBody(0, 1, 0, 0))}), true, ""},
        {"cancel with failed statement status", reply(2, 6, 55, {parcel(205, stmtStatusBody(4, 1, 0, 0))}), false, ""},
        {"reply without parcels", reply(2, 3, 55, {}), true, "Connect Response message holds no readable parcel"},
        {"reply without parcels, optional", reply(2, 6, 55, {}), false, "Continue Response message holds no readable parcel"},
        {"reply shorter than its header", Bytes(10, 0), true, "holds no readable parcel"},
        {"failure parcel cut short", reply(2, 3, 55, {parcel(9, hex("00 01 00"))}), true, "malformed PCLFAILURE parcel 9"},
        {"protected response", [] { Bytes m = reply(2, 5, 55, {parcel(17, {})}); m[1] = 0x82; return m; }(), true,
         "Start Response message contains unexpected parcel PCLOK 17"},
    };
    for (const auto& c : cases) {
        Status st = con->processMessageSuccessOrError(c.message, c.required);
        if (c.expect.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().text();
        } else {
            // Must stop the test here, since the next lines read the error that only a failed
            // status holds.
            ASSERT_FALSE(st) << c.name;
            EXPECT_NE(st.error().text().find(c.expect), std::string::npos) << c.name << ": " << st.error().text();
            // Even malformed or truncated replies aren't reported as a bad connection.
            EXPECT_FALSE(st.error().isBadConnection()) << c.name;
        }
    }
}

}  // namespace
}  // namespace vellamar::driver
