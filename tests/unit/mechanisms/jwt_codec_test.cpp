// The JWT tokens' bytes: the client's two tokens and the gateway's server information token,
// with the quirks of the gateway's header numbers.
#include <gtest/gtest.h>

#include "security/mechanisms/jwt_codec.hpp"
#include "unit/security/support.hpp"

namespace vellamar::security {
namespace {

using testing::hex;

// Pins the bytes the JWT codec writes and the server tokens it accepts or refuses, with no
// security context or logger involved. The encoder tests compare outputs as hex, so a changed tag,
// order or length form shows as a changed golden string. The decoder tests build their tokens from
// small helpers: fields gives the header's content, dhParams a finished key exchange element, and
// serverToken joins them with a QOP element inside an outer E1. The length bytes inside fields and
// dhParams come from the caller, which lets a table row carry an unusual or wrong one.
TEST(JwtCodec, ClientHeaderGolden) {
    auto h = jwtEncodeHdr({1, 1, 0, 0x15, 0x3C});
    EXPECT_EQ(h.status.Major, 0u);
    EXPECT_EQ(hexText(h.out), "e00fc00101c10101c20100c30115c4013c");
    // 0x80 alone would read as a negative integer, so a zero byte goes in front of it: the element
    // grows from c30115 to c3020080 and the header's length from 0f (15) to 10 (16).
    EXPECT_EQ(hexText(jwtEncodeHdr({1, 1, 0, 0x80, 0x3C}).out), "e010c00101c10101c20100c3020080c4013c");
}

TEST(JwtCodec, CapabilitiesTakeTheShortestNonNegativeForm) {
    // A zero byte is added just when the top bit of the first content byte is set: 0xFFFFFFFF
    // needs five bytes, 0x7FFFFFFF fits in four. Zero still takes one byte, since an element with
    // empty content is refused on decoding.
    struct {
        uint32_t caps;
        const char* element;
    } cases[] = {{0, "c30100"}, {0x15, "c30115"}, {0x80, "c3020080"}, {0x115, "c3020115"},
                 {0xFFFFFFFF, "c30500ffffffff"}, {0x7FFFFFFF, "c3047fffffff"}};
    for (const auto& c : cases) {
        std::string all = hexText(jwtEncodeHdr({1, 1, 0, c.caps, 0}).out);
        EXPECT_NE(all.find(c.element), std::string::npos) << all;
    }
}

TEST(JwtCodec, ClientTokensGolden) {
    const Bytes suites = composeCipherSuites();
    // The outer length 0x59 is 89: 17 bytes of header plus 72 for the suites element, which is its
    // tag, the length 0x46 and 70 bytes.
    auto info = jwtEncodeClientInfo({1, 1, 0, 0x15, 0x3C}, suites);
    ASSERT_EQ(info.status.Major, 0u);
    // E0, the 17-byte header, then C1 holding the 70-byte parcel unchanged.
    EXPECT_EQ(hexText(std::span(info.out).first(21)), "e059e00fc00101c10101c20100c30115c4013cc146");
    EXPECT_EQ(Bytes(info.out.begin() + 21, info.out.end()), suites);
    ASSERT_EQ(info.out[0], 0xE0);

    auto jwt = jwtEncodeJWT(asBytes("a.b.c"));
    EXPECT_EQ(hexText(jwt.out), "e007c005612e622e63");

    // The client sends its public key alone under C2. P and G, which the gateway's key exchange
    // carries under C0 and C1, are left out; c00100 in front is the algorithm number 0.
    auto kex = jwtEncodeKeyExchange(hex("0102"));
    EXPECT_EQ(hexText(kex.out), "e109c00100e104c2020102");

    // Three elements sit side by side in the E2: header (17 bytes), key exchange (11) and
    // ciphertext (4), together 0x20. The header keeps the version it is given, here 3.
    auto enc = jwtEncodeEncryptedJWT({3, 1, 0, 0x01, 0x3C}, hex("0102"), hex("aabb"));
    ASSERT_EQ(enc.status.Major, 0u);
    EXPECT_EQ(hexText(enc.out), "e220e00fc00103c10101c20100c30101c4013ce109c00100e104c2020102c202aabb");
}

TEST(JwtCodec, LongContentTakesLongLengthForm) {
    Bytes key(256, 0x42);
    auto kex = jwtEncodeKeyExchange(key);
    // From 128 bytes on, a length needs the 82 form with two more bytes here. The inner element
    // holds 4 + 256 = 0x104 bytes; the outer one holds 3 for the algorithm, 4 for the inner tag
    // and length, and those 0x104, which makes 0x10B.
    EXPECT_EQ(hexText(std::span(kex.out).first(12)), "e182010bc00100e1820104c2");
    EXPECT_EQ(kex.out.size(), 4u + 0x10B);
}

TEST(JwtCodec, EmptyInputsAreRefused) {
    const Bytes some = {1};
    // Each call leaves one required input empty. The encrypted token is tried twice, once without
    // the public key and once without the ciphertext, so neither check can hide behind the other.
    const BytesResult results[] = {jwtEncodeKeyExchange({}), jwtEncodeJWT({}), jwtEncodeEncryptedJWT({}, {}, some),
                                   jwtEncodeEncryptedJWT({}, some, {}), jwtEncodeClientInfo({}, {})};
    for (const auto& r : results) {
        EXPECT_EQ(r.status.Major, 0xD0000u);
        EXPECT_EQ(r.status.Minor, 0xE10000CDu);
        EXPECT_TRUE(r.status.Err.has_value());
        EXPECT_TRUE(r.out.empty());
    }
}

// A server information token around the given header fields, key exchange and QOP element.
Bytes serverToken(const Bytes& headerFields, const Bytes& keyExchange, const Bytes& qop = makeASN1Value(0xC2, hex("e300"))) {
    // Only the header is wrapped here. The key exchange and QOP arguments must already be complete
    // elements, which is what lets a test pass one with a wrong tag.
    Bytes body = makeASN1Value(0xE0, headerFields);
    body.insert(body.end(), keyExchange.begin(), keyExchange.end());
    body.insert(body.end(), qop.begin(), qop.end());
    return makeASN1Value(0xE1, body);
}

Bytes fields(const std::string& capsContent) {
    // capsContent starts with its own length byte: "0415000000" means four bytes, 15 00 00 00. The
    // other fields differ from one another where they can, so that swapped fields would show in
    // the decoded header.
    return hex("c00101c10102c20101c3" + capsContent + "c40100");
}

Bytes dhParams(const std::string& inner) { return makeASN1Value(0xE1, hex(std::string("c00100") + "e1" + inner)); }

// The inner length 0a covers P (c00117), G (c10102) and the public key (c2020a0b): 3 + 3 + 4
// bytes.
const Bytes kGoodKex = dhParams("0ac00117c10102c2020a0b");

TEST(JwtCodec, DecodesServerInfo) {
    auto r = jwtDecodeServerInfo(serverToken(fields("0415000000"), kGoodKex));
    ASSERT_EQ(r.status.Major, 0u) << formatVxgssStatusErrOnly(r.status);
    EXPECT_EQ(r.header, (jwtTokenHeader{1, 2, 1, 0x15, 0}));
    EXPECT_EQ(hexText(r.P), "17");
    EXPECT_EQ(hexText(r.G), "02");
    EXPECT_EQ(hexText(r.publicKey), "0a0b");
    EXPECT_EQ(hexText(r.qops), "e300");
}

TEST(JwtCodec, ServerInfoChildrenInAnyOrderAndTrailingBytesIgnored) {
    // The children go in as QOPs, key exchange, header, the reverse of serverToken's order, so the
    // decoder has to place them by tag number and not by position.
    Bytes body = makeASN1Value(0xC2, hex("e300"));
    Bytes kex = dhParams("0ac2020a0bc10102c00117");  // G, P, public key reordered
    body.insert(body.end(), kex.begin(), kex.end());
    Bytes hdr = makeASN1Value(0xE0, fields("0115"));
    body.insert(body.end(), hdr.begin(), hdr.end());
    Bytes token = makeASN1Value(0xE1, body);
    Bytes trailing = makeASN1Value(0xC5, hex("ff"));
    // The extra element lies after the end given by the outer E1's length, so it is no fourth
    // child and does not trip the child count.
    token.insert(token.end(), trailing.begin(), trailing.end());
    auto r = jwtDecodeServerInfo(token);
    ASSERT_EQ(r.status.Major, 0u) << formatVxgssStatusErrOnly(r.status);
    EXPECT_EQ(r.header.capabilities, 0x15u);
    EXPECT_EQ(hexText(r.P), "17");
    EXPECT_EQ(hexText(r.G), "02");
    EXPECT_EQ(hexText(r.publicKey), "0a0b");
}

TEST(JwtCodec, HeaderNumbers) {
    // The first capability byte decides the byte order: 00 80 starts with zero and reads
    // big-endian as 0x80, while 15 00 00 00 reads little-endian as 0x15. A non-zero start with
    // just two bytes is refused, and so is a little-endian value with its top bit set. The version
    // has no little-endian reading: 00 81 is accepted, 81 00 is not.
    struct {
        const char* name;
        std::string hdrFields;  // hex of the header element's content
        bool ok;
        uint32_t caps;
        uint8_t version;
    } cases[] = {
        {"caps one byte", "c00101c10101c20100c30115c40100", true, 0x15, 1},
        {"caps big-endian with leading zero", "c00101c10101c20100c3020080c40100", true, 0x80, 1},
        {"caps little-endian four bytes", "c00101c10101c20100c30415000000c40100", true, 0x15, 1},
        {"caps big-endian four bytes", "c00101c10101c20100c30400000015c40100", true, 0x15, 1},
        {"caps little-endian one", "c00101c10101c20100c30401000000c40100", true, 1, 1},
        {"caps little-endian extra bytes ignored", "c00101c10101c20100c3061500000099ffc40100", true, 0x15, 1},
        {"caps two bytes non-zero first", "c00101c10101c20100c3020115c40100", false, 0, 0},
        {"caps little-endian top bit", "c00101c10101c20100c30401000080c40100", false, 0, 0},
        {"version 0x81 alone", "c00181c10101c20100c30115c40100", true, 0x15, 0x81},
        {"version 00 81", "c0020081c10101c20100c30115c40100", true, 0x15, 0x81},
        {"version 81 00", "c0028100c10101c20100c30115c40100", false, 0, 0},
        {"version nine bytes", "c009000000000000000001c10101c20100c30115c40100", false, 0, 0},
        {"later field duplicates earlier", "c00101c10101c20100c30115c40100c00107", true, 0x15, 7},
        {"unknown field read and ignored", "c00101c10101c20100c30115c40100c70105", true, 0x15, 1},
    };
    for (const auto& c : cases) {
        auto r = jwtDecodeServerInfo(serverToken(hex(c.hdrFields), kGoodKex));
        // Rows with ok false carry zeros for caps and version, which are not compared.
        if (c.ok) {
            ASSERT_EQ(r.status.Major, 0u) << c.name << ": " << formatVxgssStatusErrOnly(r.status);
            EXPECT_EQ(r.header.capabilities, c.caps) << c.name;
            EXPECT_EQ(r.header.version, c.version) << c.name;
        } else {
            EXPECT_EQ(r.status.Major, 0xD0000u) << c.name;
            EXPECT_EQ(r.status.Minor, 0xE300045Bu) << c.name;
        }
    }
}

TEST(JwtCodec, MalformedServerInfoFailsWithTheStepsMinor) {
    Bytes fiveFields = fields("0115");
    Bytes threeChildren = serverToken(fiveFields, kGoodKex);
    auto withOuter = [&](uint8_t tag, int children) {
        Bytes body;
        for (int i = 0; i < children; ++i) {
            // The children come in the order header, key exchange, QOPs, and from the fourth on
            // the QOPs repeat. Two children therefore lack the QOPs, and four differ from a good
            // token only by the count.
            Bytes one = i == 0 ? makeASN1Value(0xE0, fiveFields) : i == 1 ? kGoodKex : makeASN1Value(0xC2, hex("e300"));
            if (i >= 3) one = makeASN1Value(0xC2, hex("e300"));
            body.insert(body.end(), one.begin(), one.end());
        }
        return makeASN1Value(tag, body);
    };
    struct {
        const char* name;
        Bytes token;
        // The minor tells which step refused: 0xE10000F4 for a bad tag, length or empty element,
        // 0xE3000454 and 0xE3000455 for the child counts of the token and the key exchange,
        // 0xE3000467 for an algorithm other than 0.
        uint32_t minor;
    } cases[] = {
        {"empty", {}, 0xE300044E},
        {"not an element", hex("e1"), 0xE10000F4},
        {"length beyond the end", hex("e105c00101"), 0xE10000F4},
        {"outer E0", withOuter(0xE0, 3), 0xE10000F4},
        {"outer primitive C1", makeASN1Value(0xC1, hex("00")), 0xE10000F4},
        {"two children", withOuter(0xE1, 2), 0xE3000454},
        {"four children", withOuter(0xE1, 4), 0xE3000454},
        {"header of four fields", serverToken(hex("c00101c10101c20100c30115"), kGoodKex), 0xE300044E},
        {"header field empty", serverToken(hex("c00101c10101c20100c300c40100"), kGoodKex), 0xE10000F4},
        {"header field universal class", serverToken(hex("c00101c10101c20100030115c40100"), kGoodKex), 0xE10000F4},
        {"key exchange algorithm 1", serverToken(fiveFields, makeASN1Value(0xE1, hex("c00101e103c00117"))), 0xE3000467},
        {"key exchange algorithm empty", serverToken(fiveFields, makeASN1Value(0xE1, hex("c000e103c00117"))), 0xE300045B},
        {"key exchange three children", serverToken(fiveFields, makeASN1Value(0xE1, hex("c00100e103c00117c00100"))), 0xE3000455},
        {"dh params empty", serverToken(fiveFields, makeASN1Value(0xE1, hex("c00100e100"))), 0xE3000456},
        {"dh params primitive", serverToken(fiveFields, makeASN1Value(0xE1, hex("c00100c10117"))), 0xE10000F4},
        {"dh element number 3", serverToken(fiveFields, dhParams("03c30117")), 0xE10000F4},
        {"dh element empty", serverToken(fiveFields, dhParams("02c000")), 0xE10000F4},
        {"header child primitive", serverToken(fiveFields, kGoodKex, makeASN1Value(0xC2, hex("e300"))).size() ? [&] {
             // C0 is E0 without the constructed bit. Three children are present, so the count
             // passes and the tag alone causes the failure.
             Bytes body = makeASN1Value(0xC0, hex("01"));
             body.insert(body.end(), kGoodKex.begin(), kGoodKex.end());
             Bytes q = makeASN1Value(0xC2, hex("e300"));
             body.insert(body.end(), q.begin(), q.end());
             return makeASN1Value(0xE1, body);
         }() : Bytes{}, 0xE10000F4},
        {"child number 3", [&] {
             Bytes body = makeASN1Value(0xE0, fiveFields);
             body.insert(body.end(), kGoodKex.begin(), kGoodKex.end());
             // C3 takes the place of the QOPs' C2, again with the count kept at three, so the
             // unknown number is what gets refused.
             Bytes q = makeASN1Value(0xC3, hex("e300"));
             body.insert(body.end(), q.begin(), q.end());
             return makeASN1Value(0xE1, body);
         }(), 0xE10000F4},
    };
    (void)threeChildren;
    for (const auto& c : cases) {
        auto r = jwtDecodeServerInfo(c.token);
        EXPECT_EQ(r.status.Major, 0xD0000u) << c.name;
        EXPECT_EQ(r.status.Minor, c.minor) << c.name << " got " << std::hex << r.status.Minor;
        EXPECT_TRUE(r.status.Err.has_value()) << c.name;
    }
}

}  // namespace
}  // namespace vellamar::security
