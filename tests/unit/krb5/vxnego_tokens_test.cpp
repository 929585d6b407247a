// VXNEGO token vocabulary: the byte forms the protocol fixes and the gateway tokens it refuses.
#include <gtest/gtest.h>

#include "security/mechanisms/vxnego_tokens.hpp"
#include "unit/security/support.hpp"

namespace vellamar::security {
namespace {

using testing::hex;

// Arcs, not bytes. Encoded content is nine bytes, 2a864886f712010202: the first two arcs fold into
// 1*40+2 = 42 = 2a, 840 becomes 86 48 and 113554 becomes 86 f7 12.
const std::vector<uint64_t> kKrb5 = {1, 2, 840, 113554, 1, 2, 2};

// Gives the tests an element that the encoder will write: a type plus state 1. The type and its
// flag are plain fields and have to be set together by hand, while the state goes through the
// setter, which answers Major 0 when it accepts the value.
negMech available(std::vector<uint64_t> type) {
    negMech m;
    m.m_mechType = std::move(type);
    m.m_bIsMechTypeSet = true;
    EXPECT_EQ(m.setNegMechState(1).Major, 0u);
    return m;
}

// Big-endian with as few bytes as possible, except that a leading 00 is added when the top bit
// would be set, so that the content does not read as a negative integer. 0x7F stays one byte and
// 0x80 becomes 00 80; zero still takes one byte.
TEST(VxnegoTokens, UnsignedContent) {
    EXPECT_EQ(hexText(encodeUnsignedContent(0xD0000)), "0d0000");
    EXPECT_EQ(hexText(encodeUnsignedContent(0xE3000414)), "00e3000414");
    EXPECT_EQ(hexText(encodeUnsignedContent(0)), "00");
    EXPECT_EQ(hexText(encodeUnsignedContent(0x80)), "0080");
    EXPECT_EQ(hexText(encodeUnsignedContent(0x7F)), "7f");
}

// Each optional field has its own flag, and the flag rather than the value decides whether the
// field is written. This is why an empty token and an empty SSO identifier still appear as c600
// and c200.
TEST(VxnegoTokens, MechanismElementForms) {
    negMech m = available(kKrb5);
    // Length 0e is 14: 2+9 bytes for the identifier and 3 for the state.
    EXPECT_EQ(hexText(m.encodeNegMech()), "e00ec0092a864886f712010202c10101");
    m.m_bIsMechToken = true;  // present even when empty
    m.setNegMechReason(2);
    m.m_uMajorStatus = 0xD0000;
    m.m_bIsMajorStatusSet = true;
    m.m_uMinorStatus = 0xE3000414;
    m.m_bIsMinorStatusSet = true;
    m.m_sMinorText = "x";
    m.m_bIsMinorTextSet = true;
    m.m_sSsoAuthID = "";
    m.m_bIsSsoAuthID = true;
    // Length 24 is 36 = 11+3+3+5+7+3+2+2. The empty SSO identifier comes last, after the token,
    // and uses the same tag C2 as the reason near the front, so position matters when reading this
    // string.
    EXPECT_EQ(hexText(m.encodeNegMech()),
              "e024" "c0092a864886f712010202" "c10101" "c20102" "c3030d0000" "c40500e3000414" "c50178" "c600" "c200");

    // Only available elements are written.
    m.setNegMechState(3);
    EXPECT_TRUE(m.encodeNegMech().empty());
    negMechHashTable table;
    table.put(kKrb5, m);
    negTokenInit init;
    init.setNegState(2);
    init.m_negMechHashTable = table;
    // The element in state 3 drops out, but its enclosing list stays as e000. The list must remain
    // even when empty, because the response reader below refuses a token that has none.
    EXPECT_EQ(hexText(init.encodeNegTokenInit()), "e005e000c10102");
    // A table that was never filled writes no elements either.
    negTokenResp resp;
    resp.m_nNegState = 2;
    EXPECT_EQ(hexText(resp.encodeNegTokenResp()), "e105e000c10102");
}

// Optional parts follow the list and state in tag order C2 to C5, whatever order the fields were
// set in. The profile name has its flag set but no text, and so ends the token as c500. Length 22
// is 34 = 18+3+5+3+3+2.
TEST(VxnegoTokens, InitialTokenOptionalParts) {
    negTokenInit init;
    init.setNegState(2);
    init.m_negMechHashTable.put(kKrb5, available(kKrb5));
    init.m_sAuthenticationID = "joe";
    init.m_bIsAuthenticationIDSet = true;
    init.m_bIsProfilenameSet = true;
    init.m_nIsSSO = 1;
    init.m_bIsSSOSet = true;
    init.m_sUserName = "u";
    init.m_bIsUserNameSet = true;
    EXPECT_EQ(hexText(init.encodeNegTokenInit()),
              "e022" "e010e00ec0092a864886f712010202c10101" "c10102" "c2036a6f65" "c30101" "c40175" "c500");
}

TEST(VxnegoTokens, SettersRefuseOutOfRange) {
    negMech m;
    // 0 and 4 lie just outside the states 1 and 3 used in the tests above; -1 covers a negative
    // argument.
    for (int bad : {0, 4, -1}) {
        VxgssStatus s = m.setNegMechState(bad);
        EXPECT_EQ(s.Major, 0xD0000u);
        EXPECT_EQ(s.Minor, 0xE300040Du);
        // Fatal on purpose, since the next line dereferences Err.
        ASSERT_TRUE(s.Err);
        EXPECT_NE(s.Err->text().find("Caused by NegMech state is invalid"), std::string::npos);
    }
    // A refused value must leave the element as it was, so the state still counts as unset after
    // three failed calls.
    EXPECT_FALSE(m.m_bIsMechStateSet);
    VxgssStatus r = m.setNegMechReason(10);
    EXPECT_EQ(r.Minor, 0xE300040Eu);
    EXPECT_NE(r.Err->text().find("NegMechReason is invalid"), std::string::npos);
    negTokenInit init;
    VxgssStatus n = init.setNegState(5);
    // The token's state and an element's state share this minor code, so the text on the next line
    // is what tells the two failures apart.
    EXPECT_EQ(n.Minor, 0xE300040Du);
    EXPECT_NE(n.Err->text().find("Neg state is invalid"), std::string::npos);
}

TEST(VxnegoTokens, ResponseRead) {
    negTokenResp empty;
    VxgssStatus s = empty.decodeNegTokenResp(hex("E1 05 E0 00 C1 01 02"));
    EXPECT_EQ(s.Major, 0u);
    EXPECT_EQ(s.Minor, 0u);
    EXPECT_EQ(empty.m_nNegState, 2);
    EXPECT_EQ(empty.m_negMechHashTable.count(), 0);

    // State first, list last: the minor is that of the list.
    negTokenResp listLast;
    EXPECT_EQ(listLast.decodeNegTokenResp(hex("E1 05 C1 01 01 E0 00")).Minor, 0x230003E8u);

    negTokenResp full;
    // Outer length 33 is 51 = 34+3+11+3: the list with two 16-byte elements, the state, the
    // selected identifier and the policy.
    VxgssStatus f = full.decodeNegTokenResp(
        hex("E1 33 E0 20 E0 0E C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01 E0 0E C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01"
            "C1 01 01 C2 09 2A 86 48 86 F7 12 01 02 02 C3 01 01"));
    ASSERT_EQ(f.Major, 0u) << f.displayText();
    EXPECT_EQ(full.m_nNegState, 1);
    EXPECT_TRUE(full.m_bIsNegMechSelected);
    EXPECT_EQ(full.m_negMechSelected, kKrb5);
    EXPECT_EQ(full.m_nNegPolicyApplied, 1);
    // Two elements for one identifier: one entry, two insertions.
    EXPECT_EQ(full.m_negMechHashTable.entries().size(), 1u);
    EXPECT_EQ(full.m_negMechHashTable.count(), 2);
    // The bytes are the identifier's content alone, without tag or length.
    EXPECT_EQ(hexText(full.getNegMechSelectedAsBytes()), "2a864886f712010202");
}

TEST(VxnegoTokens, ResponseRefused) {
    struct Case {
        const char* name;
        const char* bytes;
        uint32_t minor;
    };
    // A tag's top two bits are its class and 0x20 marks a constructed value, so 02 and 81 fail on
    // class (F8) while C0 for the list and E1 for the state fail on form (F4). FB means a required
    // part is absent. An unknown child gives FC in the token itself but F4 inside an element. An
    // empty state counts as an invalid state, whereas an empty policy is a malformed token.
    const Case cases[] = {
        {"nothing", "", 0xE10000F4},
        {"truncated", "E1 05 E0 00 C1", 0xE10000F4},
        {"initial token", "E0 05 E0 00 C1 01 02", 0xE10000F4},
        {"state 0", "E1 05 E0 00 C1 01 00", 0xE300040F},
        {"state 5", "E1 05 E0 00 C1 01 05", 0xE300040F},
        {"empty state", "E1 04 E0 00 C1 00", 0xE300040F},
        {"universal child", "E1 05 E0 00 02 01 02", 0xE10000F8},
        {"context child", "E1 05 E0 00 81 01 02", 0xE10000F8},
        {"child number 4", "E1 08 E0 00 C1 01 02 C4 01 00", 0xE10000FC},
        {"primitive list", "E1 05 C0 00 C1 01 02", 0xE10000F4},
        {"constructed state", "E1 05 E0 00 E1 01 02", 0xE10000F4},
        {"empty policy", "E1 07 E0 00 C1 01 02 C3 00", 0xE10000F4},
        {"no list", "E1 03 C1 01 02", 0xE10000FB},
        {"no state", "E1 02 E0 00", 0xE10000FB},
        {"element without type", "E1 0A E0 05 E0 03 C1 01 01 C1 01 02", 0xE10000FB},
        {"element without state", "E1 10 E0 0B E0 09 C0 07 2A 86 48 86 F7 12 01 C1 01 02", 0xE10000FB},
        {"element in state 4", "E1 13 E0 0E E0 0C C0 07 2A 86 48 86 F7 12 01 C1 01 04 C1 01 02", 0xE300040D},
        {"element reason 0", "E1 16 E0 11 E0 0F C0 07 2A 86 48 86 F7 12 01 C1 01 01 C2 01 00 C1 01 02", 0xE300040E},
        {"element empty major", "E1 15 E0 10 E0 0E C0 07 2A 86 48 86 F7 12 01 C1 01 01 C3 00 C1 01 02", 0xE30003F6},
        {"element child 8", "E1 16 E0 11 E0 0F C0 07 2A 86 48 86 F7 12 01 C1 01 01 C8 01 00 C1 01 02", 0xE10000F4},
        {"element primitive", "E1 0A E0 05 C0 03 2A 86 48 C1 01 02", 0xE10000F4},
    };
    for (const Case& c : cases) {
        // A fresh object for each row, so that nothing decoded from one input can affect the next.
        negTokenResp r;
        VxgssStatus s = r.decodeNegTokenResp(hex(c.bytes));
        EXPECT_EQ(s.Major, 0xD0000u) << c.name;
        EXPECT_EQ(s.Minor, c.minor) << c.name;
        EXPECT_TRUE(s.Err.has_value()) << c.name;
    }
    negTokenResp noList;
    VxgssStatus s = noList.decodeNegTokenResp(hex("E1 03 C1 01 02"));
    // A missing list, state or element type all give E10000FB; the text is what names the missing
    // part.
    EXPECT_NE(s.Err->text().find("Token Response mechanism list tag not found"), std::string::npos);
}

TEST(VxnegoTokens, ElementNamesAndText) {
    negMech m = available(kKrb5);
    EXPECT_EQ(m.getNegMechOidName(), "KRB5");
    negMech unknown = available({1, 2, 3});
    // An identifier without a known name gives an empty string, not its dotted form.
    EXPECT_EQ(unknown.getNegMechOidName(), "");
    m.m_abyMechToken = {0xAB, 0x01};
    m.m_bIsMechToken = true;
    // Bytes are dumped in lower-case hex, separated by blanks.
    EXPECT_NE(m.String().find("m_abyMechToken: ab 01\n"), std::string::npos);
    EXPECT_NE(m.String().find("m_mechType: 1.2.840.113554.1.2.2\n"), std::string::npos);
    EXPECT_EQ(vxnego::reasonName(7), "Single Sign-On Required");
    // State 4 has a name for the token as a whole, although an element in state 4 is refused
    // above: the two state ranges differ.
    EXPECT_EQ(vxnego::negStateName(4), "Request MIC");
    EXPECT_EQ(vxnego::stateName(9), "Invalid");
}

}  // namespace
}  // namespace vellamar::security
