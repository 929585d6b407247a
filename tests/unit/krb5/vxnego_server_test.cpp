// The emulator's half of a VXNEGO negotiation: its response tokens byte for byte, and how it tells
// a client's first negotiation token (initial token plus mechanism trailer) from anything else.
#include <gtest/gtest.h>

#include "testing/gateway/vxnego_server.hpp"

namespace vellamar::gateway::nego {
namespace {

// A client's initial token offering KRB5 with a token, then a trailer of `trailerSize` bytes whose
// last five are the announced trailer length and the version.
Bytes firstToken(uint32_t announced, size_t trailerSize) {
    Bytes offer = tlv(0xC0, kKrb5Oid);
    const uint8_t state = 1;
    add(offer, tlv(0xC1, std::span(&state, 1)));
    add(offer, tlv(0xC6, Bytes{0x02, 0x01, 0x01}));
    Bytes body = tlv(0xE0, tlv(0xE0, offer));
    const uint8_t negState = 2;
    add(body, tlv(0xC1, std::span(&negState, 1)));
    Bytes out = tlv(0xE0, body);
    Bytes trailer(trailerSize - 5, 0xAA);
    for (int shift : {24, 16, 8, 0}) trailer.push_back(static_cast<uint8_t>(announced >> shift));
    trailer.push_back(1);
    add(out, trailer);
    return out;
}

TEST(VxnegoServer, ResponseTokensAsTheClientReadsThem) {
    // An empty list in state 2: E1 05 E0 00 C1 01 02.
    EXPECT_EQ(response(2, {}), (Bytes{0xE1, 0x05, 0xE0, 0x00, 0xC1, 0x01, 0x02}));
    // A selection carries the element, the state, the selected identifier and the policy.
    const Bytes selected = response(1, {{kKrb5Oid, 2, Bytes{0x09}}}, kKrb5Oid, 1);
    const Bytes element = {0xE0, 0x11, 0xC0, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02,
                           0xC1, 0x01, 0x02, 0xC6, 0x01, 0x09};
    Bytes expected = {0xE1, 0x26, 0xE0, 0x13};
    add(expected, element);
    add(expected, Bytes{0xC1, 0x01, 0x01, 0xC2, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0xC3, 0x01, 0x01});
    EXPECT_EQ(selected, expected);
}

TEST(VxnegoServer, FirstTokenIsRecognisedByItsTrailer) {
    auto parsed = parseFirstToken(firstToken(12, 12));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->initial);
    EXPECT_EQ(parsed->negState, 2);
    ASSERT_NE(parsed->find(kKrb5Oid), nullptr);
    EXPECT_EQ(parsed->find(kKrb5Oid)->token, (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(parsed->find(kVx2Oid), nullptr);

    struct Case {
        const char* name;
        Bytes token;
    };
    const Case refused[] = {
        {"trailer longer than the token", firstToken(4000, 12)},
        {"trailer shorter than its own fields", firstToken(4, 12)},
        {"trailer cuts into the initial token", firstToken(14, 12)},
        {"a KRB5 context token", Bytes{0x02, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a response token", [] { Bytes t = response(2, {}); add(t, Bytes{0, 0, 0, 5, 1}); return t; }()},
        {"too short", Bytes{0xE0, 0x00}},
        {"empty", Bytes{}},
    };
    for (const auto& c : refused) EXPECT_FALSE(parseFirstToken(c.token)) << c.name;
}

TEST(VxnegoServer, NestingIsBounded) {
    auto nested = [](int levels) {
        Bytes t;
        for (int i = 0; i < levels; ++i) t = tlv(0xE0, t);
        return t;
    };
    EXPECT_TRUE(readAll(nested(4)));
    EXPECT_FALSE(readAll(nested(5000)));
}

}  // namespace
}  // namespace vellamar::gateway::nego
