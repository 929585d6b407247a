// Escaping, base64url, the discovery URL and the readers of the provider's documents.
#include <gtest/gtest.h>

#include <string>

#include "common/bytes.hpp"
#include "driver/federated/oauth_text.hpp"

namespace vellamar::driver {
namespace {

// Checks the text helpers and document readers with literal inputs, mostly as tables of input and
// expected result. The helpers are compared by exact text, while the readers are first tested for
// success and only then for content. This separates a document that cannot be read from one that
// reads well but lacks the wanted member.
TEST(QueryEscape, KeepsUnreservedTurnsBlankToPlusAndEscapesTheRest) {
    // Escapes are per byte with upper-case digits. The last row gives its length because a zero
    // byte would otherwise end the literal.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"p&ss=w+rd", "p%26ss%3Dw%2Brd"},
        {"100%:/?#", "100%25%3A%2F%3F%23"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7f", 2), "%00%7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.out) << c.in;
}

TEST(Base64Url, RoundTripsWithoutPadding) {
    // Lengths 0 to 6 cover each remainder modulo three, where the encoder would otherwise pad.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
        const std::string enc = base64UrlEncode(asBytes(s));
        EXPECT_EQ(enc.find('='), std::string::npos);
        auto dec = base64UrlDecode(enc);
        ASSERT_TRUE(dec) << s;
        EXPECT_EQ(std::string(asText(*dec)), s);
    }
    // The bits of FB FF split into 62, 63 and 60, so both characters that differ from standard
    // base64 appear.
    EXPECT_EQ(base64UrlEncode(asBytes("\xfb\xff")), "-_8");
}

TEST(Base64Url, RefusesPaddingStandardAlphabetAndDanglingCharacters) {
    // Five characters leave one over after a group of four, and its six bits cannot make a byte.
    for (const char* bad : {"Zg==", "Zm9v=", "+/8", "ab/c", "abcde", "a b", "Zg\n"}) EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

TEST(DiscoveryURL, TrailingSlashesGoAndTheWellKnownPathIsAddedOnce) {
    // modified says whether the path was appended, not whether the text changed: the third row
    // loses its slash and still expects false.
    struct Case {
        std::string in, out;
        bool modified;
    } cases[] = {
        {"https://idp.example/realm", "https://idp.example/realm/.well-known/openid-configuration", true},
        {"https://idp.example/realm///", "https://idp.example/realm/.well-known/openid-configuration", true},
        {"https://idp.example/.well-known/openid-configuration/", "https://idp.example/.well-known/openid-configuration", false},
        {"https://idp.example/.Well-Known/OpenID-Configuration", "https://idp.example/.Well-Known/OpenID-Configuration", false},
        {"", "/.well-known/openid-configuration", true},
    };
    for (const auto& c : cases) {
        auto d = makeDiscoveryURL(c.in);
        EXPECT_EQ(d.url, c.out) << c.in;
        EXPECT_EQ(d.modified, c.modified) << c.in;
    }
}

TEST(DiscoveryDocument, MembersMatchWithoutRegardToCase) {
    auto d = readDiscoveryDocument(asBytes(
        R"({"Token_Endpoint": "https://idp/token", "device_authorization_endpoint": "https://idp/device", "other": 1})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->M_sTokenURL, "https://idp/token");
    EXPECT_EQ(d->M_sDeviceAuthURL, "https://idp/device");
    EXPECT_EQ(d->M_sBrowserAuthURL, "");
    // Both members match when case is ignored; the exactly spelled one must supply the value.
    auto exact = readDiscoveryDocument(asBytes(R"({"TOKEN_ENDPOINT": "a", "token_endpoint": "b"})"));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->M_sTokenURL, "b");
}

TEST(DiscoveryDocument, ShapesThatAreNotTheMetadataObjectFail) {
    for (const char* bad : {"", "not json", "[1]", R"({"token_endpoint": 5})", R"({"token_endpoint": "a")", "\"text\""})
        EXPECT_FALSE(readDiscoveryDocument(asBytes(bad))) << bad;
    // A JSON null is accepted as a document with no members set, unlike the array and the string
    // above.
    auto none = readDiscoveryDocument(asBytes("null"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->M_sTokenURL, "");
}

TEST(TokenResponse, TheNamedMemberInItsTextForm) {
    // An empty token is not a failed read: null, absent and differently cased members all succeed
    // without one. Numbers switch to exponent form between 123456 and 12345678, and map keys come
    // out sorted.
    struct Case {
        std::string body, name;
        std::optional<std::string> token;
    } cases[] = {
        {R"({"access_token": "abc.def.ghi"})", "access_token", "abc.def.ghi"},
        {R"({"access_token": 12345678})", "access_token", "1.2345678e+07"},
        {R"({"access_token": 123456})", "access_token", "123456"},
        {R"({"access_token": true})", "access_token", "true"},
        {R"({"access_token": [1, "a"]})", "access_token", "[1 a]"},
        {R"({"access_token": {"b": 2, "a": "x"}})", "access_token", "map[a:x b:2]"},
        {R"({"access_token": null})", "access_token", std::nullopt},
        {R"({"token_type": "Bearer"})", "access_token", std::nullopt},
        {R"({"Access_Token": "x"})", "access_token", std::nullopt},
        {R"({"id_token": "idt", "access_token": "at"})", "id_token", "idt"},
        {"null", "access_token", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = readTokenResponse(asBytes(c.body), c.name);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->token, c.token) << c.body;
    }
}

TEST(TokenResponse, BodiesThatAreNotAnObjectFail) {
    // 1e999 is valid JSON grammar but exceeds the range of a double.
    for (const char* bad : {"", "<html>", "[\"a\"]", "42", R"({"access_token": 1e999})"}) EXPECT_FALSE(readTokenResponse(asBytes(bad), "access_token")) << bad;
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_FALSE(readTokenResponse(asBytes(deep), "access_token"));
}

}  // namespace
}  // namespace vellamar::driver
