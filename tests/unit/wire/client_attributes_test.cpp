/*
 * Composes the parcels that describe the client to the server and checks their bytes against fixed
 * values. Most cases feed a made-up environment and made-up socket addresses into the composer, so
 * the result does not depend on the machine; attributes() then cuts the parcel into pairs of id
 * and data, and textOf() picks one text out of them. Some cases change the connection's parameters
 * or server config between two compositions, and the next parcels must follow. The last two cases
 * read the real process instead.
 */
#include <gtest/gtest.h>

#include <thread>

#include "driver/session/client_attributes.hpp"
#include "driver/core/fixed_width.hpp"
#include "driver/core/os_environment.hpp"
#include "driver/session/connection.hpp"
#include "wire_fixtures.hpp"

namespace vellamar::driver {
namespace {

using namespace testing;

// Filled by position, so the values must stay in the member order of ClientEnvironment.
ClientEnvironment env() {
    return {"4242", "alice", "/usr/bin/python3", "python3", "main run", "linux amd64", "g++ 12 linux amd64", "20.0.13"};
}
// The client's end comes first and the server's second: their ports come back as attributes 32
// (50000) and 34 (1025).
SocketEndpoints plainSocket() { return {"10.0.0.5:50000", "10.0.0.9:1025", false}; }

// The attributes of a parcel body, in wire order.
std::vector<std::pair<uint16_t, Bytes>> attributes(const Bytes& parcel) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    // The head is the parcel's number and its whole length, these four bytes included, both high
    // byte first.
    EXPECT_EQ(parcel[0] << 8 | parcel[1], 189);
    EXPECT_EQ(size_t(parcel[2] << 8 | parcel[3]), parcel.size());
    size_t at = 4;
    while (at + 4 <= parcel.size()) {
        uint16_t id = uint16_t(parcel[at] << 8 | parcel[at + 1]);
        // This length counts the data alone: after 00 07 00 04 come four bytes of data, and the
        // next attribute starts eight bytes on.
        size_t len = size_t(parcel[at + 2] << 8 | parcel[at + 3]);
        out.emplace_back(id, Bytes(parcel.begin() + at + 4, parcel.begin() + at + 4 + len));
        at += 4 + len;
    }
    // One to three bytes left over end the loop without making an attribute, and show up here.
    EXPECT_EQ(at, parcel.size());
    return out;
}
std::string textOf(const std::vector<std::pair<uint16_t, Bytes>>& attrs, uint16_t id) {
    for (const auto& [i, v] : attrs)
        if (i == id) {
            // A text carries one lead byte, checked and then dropped; at() throws on an empty
            // value instead of reading past it.
            EXPECT_EQ(v.at(0), 0xBF) << id;
            return std::string(v.begin() + 1, v.end());
        }
    // A marker and not an empty string, so that a missing attribute differs from an empty text.
    return "<absent>";
}

TEST(ClientAttributes, OrderKindsAndGoldenBytes) {
    ConParams p;
    p.M_sHostName = "db1";
    auto con = newConnection(p);
    Bytes parcel = composeClientAttributesParcel(*con, plainSocket(), env());
    auto attrs = attributes(parcel);
    std::vector<uint16_t> ids;
    for (const auto& a : attrs) ids.push_back(a.first);
    // Attribute 45 is not in this list; the next case gets it by connecting to a host name other
    // than the one asked for.
    EXPECT_EQ(ids, (std::vector<uint16_t>{7, 8, 9, 10, 11, 22, 28, 29, 30, 31, 32, 33, 34, 58, 32767}));
    // The length 4 is the lead byte BF plus the three letters of "db1".
    EXPECT_EQ(Bytes(parcel.begin() + 4, parcel.begin() + 12), hex("00 07 00 04 BF 64 62 31"));
    // Position 10 holds id 32: port 50000 is C3 50 as two bytes, without the lead byte of a text.
    EXPECT_EQ(cat({be16(32), be16(2), attrs[10].second}), hex("00 20 00 02 C3 50"));
    EXPECT_EQ(attrs[12].second, be16(1025));
    EXPECT_EQ(Bytes(parcel.end() - 4, parcel.end()), hex("7F FF 00 00"));
    EXPECT_EQ(textOf(attrs, 8), "4242");
    EXPECT_EQ(textOf(attrs, 9), "alice");
    EXPECT_EQ(textOf(attrs, 10), "/usr/bin/python3 main run");
    EXPECT_EQ(textOf(attrs, 11), "linux amd64");
    EXPECT_EQ(textOf(attrs, 22), "g++ 12 linux amd64");
    EXPECT_EQ(textOf(attrs, 28), "G");
    EXPECT_EQ(textOf(attrs, 29), "20.0.13");
    EXPECT_EQ(textOf(attrs, 30),
              "LIB=g++ 12 linux amd64;SCS=UTF8;CCS=UTF8;LOB=N;SIP=N;TM=T;ENC=N;DP=1025;HP=443;SSL=3;SSLM=PREFER;CERT=U;BA=N;LM=VX2;");
    EXPECT_EQ(textOf(attrs, 31), "10.0.0.5");
    EXPECT_EQ(textOf(attrs, 33), "10.0.0.9");
    // Attribute 58 is a bare letter without the lead byte, so textOf() would not fit it.
    EXPECT_EQ(attrs[13].second, text("H"));
}

TEST(ClientAttributes, ParametersAndConnectionStateInTheTexts) {
    ConParams p;
    p.M_sHostName = "db1";
    p.M_sClientExtra = "X=1;";
    p.M_sClientOsName = "plan9";
    p.M_sClientVmName = "vm";
    p.M_sClientKind = "K";
    p.M_sClientStack = "py";
    p.M_sTMode = "ANSI";
    p.M_bEncryptData = true;
    p.m_sOriginalLogMech = "BROWSER";
    auto con = newConnection(p);
    con->m_config.M_uMultipartParcelAndLOBSupport = 1;
    con->m_config.M_uSIPResponseSupport = 1;
    con->m_sCertStatus = "ABC";
    con->m_bBrowserAuth = true;
    con->m_sExtraClientAttributes = "IDPC=1;";
    con->m_sConnectedHostName = "db1cop1";
    // Only the address may remain in attributes 31 and 33: the brackets and the port go, though an
    // IPv6 address has colons of its own.
    auto attrs = attributes(composeClientAttributesParcel(*con, {"[fd00::1]:50001", "[fd00::2]:443", true}, env()));
    // The extra text from the parameters goes before LIB, the connection's own extra text after
    // LM.
    EXPECT_EQ(textOf(attrs, 30),
              "X=1;LIB=g++ 12 linux amd64;SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=A;ENC=Y;DP=1025;HP=443;SSL=3;SSLM=PREFER;CERT=ABC;BA=Y;LM=BROWSER;IDPC=1;");
    EXPECT_EQ(textOf(attrs, 10), "/usr/bin/python3 py main run");
    EXPECT_EQ(textOf(attrs, 11), "plan9");
    EXPECT_EQ(textOf(attrs, 22), "vm");
    EXPECT_EQ(textOf(attrs, 28), "K");
    EXPECT_EQ(textOf(attrs, 31), "fd00::1");
    EXPECT_EQ(textOf(attrs, 45), "db1cop1");
    // Counted from the end, because attribute 45 moves everything after it by one place; the last
    // is the empty 32767.
    EXPECT_EQ(attrs[attrs.size() - 2].first, 58);
    EXPECT_EQ(attrs[attrs.size() - 2].second, text("R"));

    // LOB and SIP need both the parameter and the server's support.
    con->m_params.M_bLOBSupport = false;
    con->m_config.M_uSIPResponseSupport = 0;
    // The same name as the host asked for, so attribute 45 is left out.
    con->m_sConnectedHostName = "db1";
    auto again = attributes(composeClientAttributesParcel(*con, plainSocket(), env()));
    EXPECT_NE(textOf(again, 30).find(";LOB=N;SIP=N;"), std::string::npos);
    EXPECT_EQ(textOf(again, 45), "<absent>");
}

TEST(ClientAttributes, SecurityTypeByte) {
    struct Case {
        int level;
        bool tls, encrypt;
        char want;
    };
    // Where the level is 2 or 3, TLS gives R whether or not encryption is on. Without TLS,
    // encryption gives F at level 4 and E at level 2, and no encryption gives H at level 3 and U
    // at level 1.
    for (auto c : {Case{6, true, false, 'V'}, Case{5, false, true, 'C'}, Case{3, true, true, 'R'}, Case{4, false, true, 'F'},
                   Case{3, false, false, 'H'}, Case{2, false, true, 'E'}, Case{1, false, false, 'U'}, Case{2, true, false, 'R'}}) {
        ConParams p;
        p.m_nSSLModeLevel = c.level;
        p.M_bEncryptData = c.encrypt;
        auto con = newConnection(p);
        auto attrs = attributes(composeClientAttributesParcel(*con, {"1.2.3.4:1", "1.2.3.5:2", c.tls}, env()));
        EXPECT_EQ(attrs[attrs.size() - 2].second, Bytes{uint8_t(c.want)}) << c.level << c.tls << c.encrypt;
    }
}

TEST(ClientAttributes, TextsAreCutAt500CharactersAndTheLegacyTextByBytes) {
    ConParams p;
    p.M_sHostName = std::string(600, 'h');
    auto con = newConnection(p);
    auto attrs = attributes(composeClientAttributesParcel(*con, plainSocket(), env()));
    EXPECT_EQ(textOf(attrs, 7), std::string(500, 'h'));

    std::string euro;
    for (int i = 0; i < 501; ++i) euro += "\xE2\x82\xAC";
    ClientEnvironment e = env();
    e.osUserName = euro;
    auto cut = attributes(composeClientAttributesParcel(*con, plainSocket(), e));
    EXPECT_EQ(cut[2].first, 9);
    // The limit counts characters, not bytes: 500 euro signs of three bytes each plus the lead
    // byte make 1501, and the 501st sign is gone.
    EXPECT_EQ(cut[2].second.size(), 1501u);

    Bytes legacy = composeLegacyClientTextParcel(*con, e);
    std::string legacyText(legacy.begin() + 4, legacy.end());
    // Host cut to 30 bytes, user to 20 bytes of whole characters (six euro signs), program to 32.
    EXPECT_EQ(legacyText, std::string(30, 'h') + " 4242 " + euro.substr(0, 18) + " python3 01 LSS");
    EXPECT_EQ(legacy[0] << 8 | legacy[1], 3);
}

TEST(ClientAttributes, SupportLevelChoosesTheParcels) {
    auto con = newConnection();
    struct Case {
        uint8_t support;
        std::vector<uint16_t> flavors;
    };
    // Level 0 sends the legacy parcel 3 alone, level 1 sends it ahead of 189, and 2 or the higher
    // 9 send 189 alone.
    for (const auto& c : {Case{0, {3}}, Case{1, {3, 189}}, Case{2, {189}}, Case{9, {189}}}) {
        con->m_config.M_uClientAttributesParcelSupport = c.support;
        auto parcels = composeClientIdentityParcels(*con, plainSocket(), env());
        std::vector<uint16_t> flavors;
        for (const auto& p : parcels) flavors.push_back(uint16_t(p[0] << 8 | p[1]));
        EXPECT_EQ(flavors, c.flavors) << int(c.support);
    }
}

TEST(ClientAttributes, WidthLimitKeepsWholeCharacters) {
    struct Case {
        std::string_view text;
        size_t max;
        std::string_view want;
    };
    // The limit is in bytes. The two-byte letter after "a" would be split at 2, so it goes whole,
    // and at 3 it fits. Malformed bytes are kept as they are while they fit.
    for (auto c : {Case{"abc", 2, "ab"}, Case{"a\xC3\xA9", 2, "a"}, Case{"a\xC3\xA9", 3, "a\xC3\xA9"}, Case{"\xFF\xFE", 1, "\xFF"},
                   Case{"\xE2\x82", 2, "\xE2\x82"}, Case{"", 5, ""}})
        EXPECT_EQ(limitWidthUTF8(c.text, c.max), c.want);
}

TEST(ClientAttributes, CurrentEnvironmentNamesThisProcess) {
    auto con = newConnection();
    auto e = currentClientEnvironment(*con);
    EXPECT_EQ(e.processId, std::to_string(getpid()));
    // This is the name of the test's own executable, so renaming that program means changing it
    // here and below.
    EXPECT_EQ(e.programBaseName, "unit_wire");
    EXPECT_TRUE(e.libRuntime.ends_with(" " + e.libPlatform));
    // The escape functions read these alone; they must say what the logon parcels say.
    EXPECT_EQ(currentProgramPath(*con), e.programPath);
    EXPECT_EQ(libRuntimeText(), e.libRuntime);
    // The user and the program are read once per process: later logons, on any thread, still
    // name what the system names.
    EXPECT_EQ(e.osUserName, getOSUserName());
    EXPECT_EQ(e.programPath, getOSProgramName(LogBits{}));
    ClientEnvironment later;
    // Joined before the values are compared, so the other thread has finished writing them.
    std::thread([&] { later = currentClientEnvironment(*con); }).join();
    EXPECT_EQ(later.osUserName, e.osUserName);
    EXPECT_EQ(later.programPath, e.programPath);
    EXPECT_EQ(later.programBaseName, "unit_wire");
}

// The stack's components go only into the attributes parcel: a database that takes none is not
// worth a walk of the stack, one that takes it always gets them.
TEST(ClientAttributes, StackTextOnlyWhereTheAttributesParcelGoes) {
    for (uint8_t support : {0, 1, 2}) {
        auto con = newConnection();
        // Set before the environment is read, since this level decides whether the stack text is
        // gathered at all.
        con->m_config.M_uClientAttributesParcelSupport = support;
        auto e = currentClientEnvironment(*con);
        if (support == 0) {
            EXPECT_EQ(e.stackText, "");
            continue;
        }
        EXPECT_NE(e.stackText.find("driver"), std::string::npos) << e.stackText;
        EXPECT_EQ(textOf(attributes(composeClientAttributesParcel(*con, plainSocket(), e)), 10), e.programPath + " " + e.stackText);
    }
}

}  // namespace
}  // namespace vellamar::driver
