// Byte forms and texts that the protocol fixes: status texts, TLV elements, the cipher-suites
// and QOP parcels, mechanism trailers, token headers, the TLV token and the old scheme's lengths.
#include <gtest/gtest.h>

#include "security/core/mechanism.hpp"
#include "security/core/protect.hpp"
#include "security/core/token.hpp"
#include "support.hpp"

namespace vellamar::security {
namespace {

using testing::hex;
using testing::RecordingLogger;

// Checks how a major status splits into printed parts. The top byte names a calling error, the
// next byte a routine error, and the low 16 bits are supplementary flags printed one by one. For
// 0x1080000 the 0x01 gives "Inaccessible read" and the 0x08 gives "No context".
TEST(StatusTexts, FormattedStatuses) {
    struct Case {
        uint32_t major, minor;
        const char* text;
    };
    // "[Successful]" appears when the routine byte is zero, even beside a calling error, as
    // 0x1000000 shows. The word before the minor text follows the top two bits for known codes:
    // 0xE1... is ERROR, 0xA1... WARNING, 0x23... SUCCESS. Unlisted minors such as 0 and 5 print
    // ERROR although those bits are clear.
    const Case cases[] = {
        {0xD0000, 0xE100010B,
         "majorStatus=851968 (0xD0000) [Failure]minorStatus=3774873867 (0xE100010B) ERROR: Invalid or null security context."},
        {0x10000, 0xE10000FE,
         "majorStatus=65536 (0x10000) [Bad mechanism]minorStatus=3774873854 (0xE10000FE) ERROR: The mech index was invalid or out of range."},
        {1, 0x230001A4,
         "majorStatus=1 (0x1) [Successful][Continue needed]minorStatus=587202980 (0x230001A4) SUCCESS: Continue needed. Application needs to call this API again with a new input token."},
        {0, 0, "majorStatus=0 (0x0) [Successful]minorStatus=0 (0x0) ERROR: UNKNOWN MINORSTATUS CODE"},
        {0x1080000, 0xA100012B,
         "majorStatus=17301504 (0x1080000) [Inaccessible read][No context]minorStatus=2701132075 (0xA100012B) WARNING: This mechanism has failed to initialize properly and will be disabled."},
        {0x1000000, 5, "majorStatus=16777216 (0x1000000) [Inaccessible read][Successful]minorStatus=5 (0x5) ERROR: UNKNOWN MINORSTATUS CODE"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatVxgssStatusErrOnly(c.major, c.minor), c.text);
    // Unknown calling and routine values get different placeholders. 0x14 in the top byte still
    // leaves the routine byte zero, so "[Successful]" follows; 0x20 in the routine byte suppresses
    // it.
    EXPECT_EQ(formatMajorStatusErrOnly(0x14000000), "majorStatus=335544320 (0x14000000) [UNKNOWN CALLING ERROR][Successful]");
    EXPECT_EQ(formatMajorStatusErrOnly(0x200000), "majorStatus=2097152 (0x200000) [UNKNOWN MAJORSTATUS ERROR]");
    // 1201 is 0x4B1, so bits 0, 4, 5, 7 and 10 are set. They print from lowest to highest, and
    // unnamed bits are shown by number rather than dropped.
    EXPECT_EQ(formatMajorStatusErrOnly(1201),
              "majorStatus=1201 (0x4B1) [Successful][Continue needed][Gap token][UNUSED SUPPLEMENTAL BIT 5]"
              "[UNUSED SUPPLEMENTAL BIT 7][UNUSED SUPPLEMENTAL BIT 10]");
}

TEST(StatusTexts, TablesAndMinorMaps) {
    // The sizes are pinned so that an entry lost or added by accident fails here. A deliberate
    // change to a table must update its count.
    EXPECT_EQ(gMajorStatusCodes().size(), 39u);
    EXPECT_EQ(gMinorStatusCodes().size(), 746u);
    EXPECT_EQ(gSeverityCodes().size(), 4u);
    for (const auto& [code, text] : gMinorStatusCodes()) {
        // Each minor code in the table has bit 29 set and bit 28 clear, whatever its severity
        // bits: 0xE, 0xA and 0x2 as top digits all pass this mask.
        EXPECT_EQ(code & 0x30000000, 0x20000000u) << std::hex << code;
        EXPECT_FALSE(text.empty());
    }
    EXPECT_EQ(gMinorStatusCodes().at(0x230002BC), "Successful.");
    EXPECT_EQ(gMinorStatusCodes().at(0x23000463), "Continue needed. Application needs to call this API again with a new input token.");
    // Small mechanism codes are mapped per mechanism: LDAP 1 becomes 0x230001F4 and VX2 8 becomes
    // 0xE30001AE. JWT 5 and VX2 0xE10000CD come back unchanged, so a code already in the wide form
    // can go through translation.
    EXPECT_EQ(translateMinor(jwtMinorStatusMap(), 5), 5u);
    EXPECT_EQ(translateMinor(ldapMinorStatusMap(), 1), 0x230001F4u);
    EXPECT_EQ(translateMinor(vx2MinorStatusMap(), 8), 0xE30001AEu);
    EXPECT_EQ(translateMinor(vx2MinorStatusMap(), 0xE10000CD), 0xE10000CDu);
}

// Builds a three-level chain and reads it from the outside in. The outer level has no message of
// its own, so its text is the formatted status, followed by its stack and then by each cause with
// a stack of its own.
TEST(StatusTexts, ErrorValuesChainCausesWithTheirOwnStacks) {
    Error inner = vxgssError(std::nullopt, "inner");
    Error middle = vxgssError(inner, "middle");
    VxgssStatus outer = vxgssFail(major::kFailure, 0xE100010B, middle);
    const std::string& t = outer.Err->text();
    EXPECT_TRUE(t.starts_with(formatVxgssStatusErrOnly(0xD0000, 0xE100010B) + "\n at "));
    // The stack must name the calling source file, so this check depends on frames carrying file
    // names and on this file keeping its name.
    EXPECT_NE(t.find("forms_test.cpp"), std::string::npos);
    auto first = t.find("\nCaused by middle\n at ");
    ASSERT_NE(first, std::string::npos);
    // The search starts at the position of "middle", which proves that the inner cause comes after
    // it and not merely that both texts occur somewhere.
    EXPECT_NE(t.find("\nCaused by inner\n at ", first), std::string::npos);
    // A message with a percent sign is never read as a format.
    EXPECT_TRUE(vxgssError(std::nullopt, "100% {}").text().starts_with("100% {}\n"));
    // A default status is success: both codes are zero and print in decimal, and the absent error
    // prints as <nil>.
    EXPECT_EQ(VxgssStatus{}.displayText(), "{0 0 <nil>}");
}

// Checks the shortest-form length rule at its boundaries. Up to 127 the length is one byte; from
// 128 on, a first byte of 0x80 plus a count precedes the big-endian length, so 128 is 81 80 and
// 65536 is 83 01 00 00.
TEST(Tlv, LengthForms) {
    struct Case {
        size_t n;
        const char* head;
    };
    for (Case c : {Case{0, "c000"}, Case{127, "c07f"}, Case{128, "c08180"}, Case{256, "c0820100"}, Case{65536, "c083010000"}}) {
        Bytes e = makeASN1Value(0xC0, Bytes(c.n, 0));
        // Two hex digits make one byte, so half the text length is the size of tag plus length.
        // The same figure is added to the content size in the next check.
        EXPECT_EQ(hexText(std::span(e).first(std::string(c.head).size() / 2)), c.head);
        EXPECT_EQ(e.size(), c.n + std::string(c.head).size() / 2);
    }
}

TEST(Tlv, ReaderAcceptsDerAndRefusesTheRest) {
    // 0xE3 is binary 11 1 00011: class 3, constructed, tag number 3. The zero length makes it a
    // complete element without children.
    auto one = readASN1Values(hex("e300"));
    ASSERT_TRUE(one.err);
    ASSERT_EQ(one.values.size(), 1u);
    EXPECT_TRUE(one.values[0].parent.constructed);
    EXPECT_EQ(one.values[0].parent.tag, 3u);
    EXPECT_EQ(one.values[0].parent.cls, 3);
    EXPECT_EQ(readASN1Values(hex("e300d00102")).values.size(), 2u);
    // Empty input yields no elements, whereas a non-empty buffer may hold several top-level
    // elements in a row.
    EXPECT_EQ(readASN1Values(hex("")).values.size(), 0u);
    struct Bad {
        const char* what;
        const char* bytes;
        size_t completed;
    };
    // Each row breaks one rule. 81 05 uses the long form for a length that fits in one byte, 82 00
    // 05 pads the length with a zero, and DF announces a tag number in following bytes that are
    // absent. In the broken child, C0 05 claims five bytes where one remains.
    for (Bad b : {Bad{"runs past", "e305d001", 0}, Bad{"long form below 128", "c08105aabbccddee", 0}, Bad{"indefinite", "e080", 0},
                  Bad{"leading zero length", "c0820005", 0}, Bad{"second element broken", "c000c105", 1},
                  Bad{"child broken", "e103c00500", 0}, Bad{"short high tag", "df", 0}}) {
        auto r = readASN1Values(hex(b.bytes));
        EXPECT_FALSE(r.err) << b.what;
        // Elements finished before the error stay in the result, so c000c105 leaves one. A parent
        // whose child is broken does not count as finished.
        EXPECT_EQ(r.values.size(), b.completed) << b.what;
    }
    Bytes deep;
    // Wraps the value 200 times with correct lengths at each level, so the refusal comes from
    // nesting depth alone. Removing the reader's depth limit would make this input parse.
    for (int i = 0; i < 200; ++i) deep = makeASN1Value(0xE0, deep);
    EXPECT_FALSE(readASN1Values(deep).err);
}

TEST(Tlv, NumberAndOidReaders) {
    // Five bytes are given and the fifth is ignored: the reader takes the first four in big-endian
    // order. Shorter non-empty input is accepted too, but empty input fails.
    EXPECT_EQ(readASN1Uint32(hex("0102030405")).value, 0x01020304u);
    EXPECT_EQ(readASN1Uint32(hex("01")).value, 1u);
    EXPECT_EQ(readASN1Uint32({}).status.Major, major::kFailure);
    // This reader treats the payload as a non-negative integer. 7F FF is 32767, while a lone 80
    // has its sign bit set and is refused, as are nine bytes beginning with 01, which exceed 64
    // bits.
    EXPECT_EQ(readASN1Uint64Payload(hex("7fff")).value, 32767u);
    EXPECT_EQ(readASN1Uint64Payload(hex("80")).status.Major, major::kFailure);
    EXPECT_EQ(readASN1Uint64Payload(hex("010203040506070809")).status.Major, major::kFailure);
    EXPECT_TRUE(readASN1Uint64Payload(hex("80")).status.Err);
    // The first byte packs two arcs: 0x2A is 42, or 1 * 40 + 2. Later arcs use seven bits per
    // byte, so 86 48 is 6 * 128 + 72 = 840 and 86 F7 12 is 113554.
    auto oid = readASN1ObjectIdentifier(hex("2a864886f712010202"));
    EXPECT_EQ(oidToString(oid.arcs), "1.2.840.113554.1.2.2");
    EXPECT_EQ(readASN1ObjectIdentifier({}).status.Major, major::kFailure);
    // 2A 86 ends while the continuation bit still promises another byte. The next input, 2A 80 01,
    // starts an arc with 0x80, a padding byte that adds nothing and is refused.
    EXPECT_EQ(readASN1ObjectIdentifier(hex("2a86")).status.Major, major::kFailure);
    EXPECT_EQ(readASN1ObjectIdentifier(hex("2a8001")).status.Major, major::kFailure);
}

// The parcel is compared byte for byte, so the order of its elements matters too. E1 44 announces
// 68 content bytes: one E2 group of 44 bytes, three of 5 and one of 9. With the two leading bytes
// that makes 70.
TEST(Parcels, CipherSuitesParcelIsTheFixedSeventyBytes) {
    const char* expected =
        "e144e22ad00102d30101d30103d30104d30102d30105d30107d30108d30109d40104d5020080d50200c0d5020100"
        "e203d10104e203d10106e203d10107e207d20105d6020800";
    EXPECT_EQ(hexText(composeCipherSuites()), expected);
    EXPECT_EQ(composeCipherSuites().size(), 70u);
}

// Decodes one QOP. Inside E4, attribute D0 gives cipher 2, D3 gives mode 5 and D5 gives key size
// 0x0100 = 256. Digest and padding have no attribute here and stay 0, while version comes out as 1
// without being sent.
TEST(Parcels, QopParcelDecoding) {
    auto r = gsspGetSelectedQops(hex("e30ce40ad00102d30105d5020100"));
    ASSERT_EQ(r.status.Major, 0u);
    EXPECT_EQ(r.status.Minor, minor::kLibSuccess);
    ASSERT_EQ(r.qops.size(), 1u);
    const algQOPEx& q = r.qops[0];
    EXPECT_EQ(q.legacyQOP.cipher, 2u);
    EXPECT_EQ(q.legacyQOP.mode, 5u);
    EXPECT_EQ(q.legacyQOP.keySize, 256u);
    EXPECT_EQ(q.legacyQOP.digest, 0u);
    EXPECT_EQ(q.legacyQOP.padding, 0u);
    EXPECT_EQ(q.legacyQOP.version, 1u);
    EXPECT_EQ(q.mechQOP, 0u);
    // The tag of the inner element selects mechQOP: E4 gave 0 above, and E6 gives 2 with the same
    // attributes.
    EXPECT_EQ(gsspGetSelectedQops(hex("e30ce60ad00102d30105d5020100")).qops.at(0).mechQOP, 2u);
    EXPECT_EQ(gsspGetSelectedQops(hex("e300")).qops.size(), 0u);
    // Trailing elements after the QOP parcel are ignored.
    EXPECT_EQ(gsspGetSelectedQops(hex("e300c000")).status.Major, 0u);
    struct Bad {
        const char* what;
        const char* bytes;
        uint32_t major, minor;
    };
    // Missing input is reported apart from malformed input: an empty buffer is an inaccessible
    // read with a bad argument, and the other rows are failures with the parcel code. A key size
    // needs more than one byte, so D5 01 01 is refused even though its lengths add up.
    for (Bad b : {Bad{"empty", "", major::kInaccessibleRead, minor::kLibBadArgument},
                  Bad{"tag 8 QOP", "e30ce80ad00102d30105d5020100", major::kFailure, minor::kLibQopParcel},
                  Bad{"attribute 0xD7", "e30ce40ad00102d70105d5020100", major::kFailure, minor::kLibQopParcel},
                  Bad{"E1 first", "e100e300", major::kFailure, minor::kLibQopParcel},
                  Bad{"one-byte key size", "e30be409d00102d30105d50101", major::kFailure, minor::kLibQopParcel},
                  Bad{"empty attribute", "e306e404d000d000", major::kFailure, minor::kLibQopParcel},
                  Bad{"unparsable", "e305", major::kFailure, minor::kLibQopParcel}}) {
        auto r2 = gsspGetSelectedQops(hex(b.bytes));
        EXPECT_EQ(r2.status.Major, b.major) << b.what;
        EXPECT_EQ(r2.status.Minor, b.minor) << b.what;
        EXPECT_TRUE(r2.status.Err) << b.what;
        // A failed decode hands back no partial list, so callers cannot pick up a QOP from a
        // rejected parcel.
        EXPECT_TRUE(r2.qops.empty()) << b.what;
    }
}

TEST(Mechanisms, TrailersOfTheFiveMechanisms) {
    RecordingLogger log;
    struct Case {
        const char* name;
        const char* trailer;
    };
    // Each trailer starts with the mechanism's OID element. The last byte is 01, and the four
    // bytes before it hold the size of the whole trailer: KRB5 has 11 OID bytes plus 6, which is
    // 17 or 0x11. VX2 and LDAP carry 10 more bytes in between, giving 0x1F and 0x1E.
    for (Case c : {Case{"VX2", "060d2b0601040181 3f0187740101 09 4608000281000404 0400 010000001f01"},
                   Case{"LDAP", "060c2b0601040181 3f0187740114 4608000181000300 0000 010000001e01"},
                   Case{"JWT", "060d2b06010401 81e01a04822e0104 000000001501"},
                   Case{"KRB5", "06092a864886f712010202 000000001101"},
                   Case{"VXNEGO", "060d2b06010401 81e01a04822e0103 000000001501"}}) {
        const mechanismInfo* m = findMechanism(c.name);
        ASSERT_NE(m, nullptr) << c.name;
        auto t = m->buildTrailer(log);
        EXPECT_EQ(t.status.Minor, minor::kLibSuccess);
        // The expected text goes through hex() and back so that the spaces used for grouping do
        // not take part in the comparison.
        EXPECT_EQ(hexText(t.out), hexText(hex(c.trailer))) << c.name;
    }
}

TEST(Mechanisms, RecordsAndRegistries) {
    EXPECT_EQ(gMechanisms().size(), 5u);
    struct Case {
        const char* name;
        uint32_t services;
        const char* oid;
    };
    // The service masks differ in the two lowest bits: JWT has neither, KRB5 has both, and the
    // others have 0x02 alone. The OID lookup then leads back to the same name, which ties the two
    // registries together.
    for (Case c : {Case{"VX2", 0x3E, "1.3.6.1.4.1.191.1.1012.1.1.9"}, Case{"LDAP", 0x3E, "1.3.6.1.4.1.191.1.1012.1.20"},
                   Case{"JWT", 0x3C, "1.3.6.1.4.1.28698.4.302.1.4"}, Case{"KRB5", 0x3F, "1.2.840.113554.1.2.2"},
                   Case{"VXNEGO", 0x3E, "1.3.6.1.4.1.28698.4.302.1.3"}}) {
        EXPECT_EQ(findMechanism(c.name)->desiredServices, c.services) << c.name;
        EXPECT_EQ(gMechOidsToNames().at(c.oid), c.name);
    }
    // This name belongs to mechanism data and not to a mechanism, so a lookup by OID must not find
    // it.
    EXPECT_FALSE(gMechOidsToNames().contains(GSS_C_NT_VLAM_MECHDATA));
    // The comparison includes order, so rearranging the negotiated list fails here. JWT is not
    // among the mechanisms offered.
    EXPECT_EQ(findMechanism("VXNEGO")->negotiatedMechs, (std::vector<std::string>{"KRB5", "LDAP", "VX2"}));
    EXPECT_EQ(findMechanism("VX2")->defaultQOPs.size(), 9u);
    EXPECT_EQ(findMechanism("LDAP")->defaultQOPs.size(), 12u);
    EXPECT_EQ(findMechanism("JWT")->defaultQOPs.front()->legacyQOP.mode, 9u);
    EXPECT_EQ(gExQops().size(), 12u);
}

class FakeContext final : public gssp {
public:
    explicit FakeContext(const secContextInit& i) : init(i) {}
    AcquireCredResult gsspAcquireCred(std::string_view, int64_t, std::string_view) override { return {}; }
    VxgssStatus gsspConfigure() override { return {}; }
    VxgssStatus gsspDeleteContext() override { return {}; }
    // Dereferences the stored pointer, so the factory must set mech before this is called.
    const mechanismInfo& gsspGetMechInfo() const override { return *init.mech; }
    InitSecContextResult gsspInitSecContext(std::string_view, std::span<const uint8_t>) override { return {}; }
    bool gsspIsEstablished() const override { return false; }
    VxgssStatus gsspReleaseCred() override { return {}; }
    UnwrapResult gsspUnwrap(std::span<const uint8_t>) override { return {}; }
    WrapResult gsspWrap(int, uint32_t, std::span<const uint8_t>) override { return {}; }
    secContextInit init;
};

// Checks that the factory trims outer white space, ignores case and passes each mechanism's flags
// to the registered maker.
TEST(Mechanisms, FactoryNormalisesNamesAndSetsFlags) {
    // Makers must be registered before newSecContext is called. Nothing here removes them again,
    // so later code in the same process would receive the fake contexts for these four names.
    for (auto name : {kMechVX2, kMechLDAP, kMechJWT, kMechKRB5})
        registerSecContextMaker(name, [](const secContextInit& i) -> std::unique_ptr<gssp> { return std::make_unique<FakeContext>(i); });
    RecordingLogger log;
    struct Case {
        const char* given;
        const char* mech;
        bool conf, replay, mutual;
    };
    // VX2 alone runs without confidentiality, and LDAP alone asks for mutual authentication. The
    // columns also stand for two more flags: integrity follows conf and sequence follows replay.
    for (Case c : {Case{" vx2 ", "VX2", false, true, false}, Case{"Ldap", "LDAP", true, true, true}, Case{"jwt\t", "JWT", true, true, false},
                   Case{"krb5", "KRB5", true, true, false}}) {
        auto r = newSecContext(log, c.given);
        ASSERT_EQ(r.status.Major, 0u) << c.given;
        // The context still owns the object; this pointer is borrowed and valid for the current
        // round of the loop. The cast works because the maker registered above built a
        // FakeContext.
        auto* f = dynamic_cast<FakeContext*>(r.context.get());
        EXPECT_EQ(f->init.mech->mechName, c.mech);
        EXPECT_EQ(f->init.conf, c.conf);
        EXPECT_EQ(f->init.integ, c.conf);
        EXPECT_EQ(f->init.replay, c.replay);
        EXPECT_EQ(f->init.sequence, c.replay);
        EXPECT_EQ(f->init.mutual, c.mutual);
    }
    // The log keeps the name as the caller gave it, with its spaces. The text therefore has two
    // spaces before vx2 and one after it.
    EXPECT_TRUE(log.contains("newSecContext() supported mechanism  vx2 "));
    // Trimming touches the ends alone, so "VX 2" keeps its inner space and matches nothing. An
    // empty name is refused in the same way, and neither leaves a context behind.
    for (const char* bad : {"VX 2", ""}) {
        auto r = newSecContext(log, bad);
        EXPECT_EQ(r.status.Major, major::kBadMech);
        EXPECT_EQ(r.status.Minor, minor::kLibMechIndex);
        EXPECT_FALSE(r.context);
        EXPECT_TRUE(r.status.Err);
    }
    EXPECT_TRUE(log.contains("newSecContext() unsupported mechanism VX 2"));
}

TEST(TokenHeaders, BuiltForms) {
    RecordingLogger log;
    struct Case {
        const char* what;
        uint64_t version, msgType;
        uint8_t byteVar;
        uint32_t caps;
        uint8_t flags;
        uint64_t qop;
        uint32_t length;
        uint64_t seq;
        const char* bytes;
    };
    // The header is 16 bytes in both layouts. Version 1 writes capabilities 0x15 when byteVar is 1
    // and leaves them zero when it is 2. Version 3 puts flags in byte 2, the low byte of the QOP
    // in byte 3 (0x103 becomes 03) and the sequence number in the last eight. In the last row
    // capability bit 0 is clear, so flags 4 goes to byte 12 while QOP 3 and sequence 9 are not
    // written.
    for (Case c : {Case{"first leg", 1, 1, 1, 0x15, 0, 0, 64, 0, "01010100000000400000001500000000"},
                   Case{"later leg", 1, 1, 2, 0x15, 0, 0, 64, 0, "01010200000000400000000000000000"},
                   Case{"v3 protected", 3, 7, 2, 0x01, 4, 0x103, 35, 1, "03070403000000230000000000000001"},
                   Case{"no capability 1", 1, 7, 2, 0x14, 4, 3, 0, 9, "01070200000000000000000004000000"}}) {
        auto h = vlamIntBuildTokenHdr(log, c.version, c.msgType, c.byteVar, c.caps, c.flags, c.qop, c.length, c.seq);
        EXPECT_EQ(h.status.Major, 0u) << c.what;
        EXPECT_EQ(hexText(h.header), c.bytes) << c.what;
    }
    // With capability bit 0 set, a type 7 token needs the version 3 layout, so asking for version
    // 1 fails.
    EXPECT_EQ(vlamIntBuildTokenHdr(log, 1, 7, 2, 0x01, 0, 0, 0, 0).status.Major, major::kFailure);
    EXPECT_TRUE(log.contains("vlamIntBuildTokenHdr: wrong version for version 3 header 1"));

    vlamInitMessage init;
    init.PKeyLength = 256;
    init.CipherSuitesLength = 70;
    auto m = vlamIntBuildInitMsg(log, &init);
    EXPECT_EQ(hexText(m.header), "14000000000001000000000000000000000000000000004600000000" + std::string(72, '0'));
    // The builder also writes to the caller's structure: the version 20 that opens the message as
    // 0x14 is stored back in init.
    EXPECT_EQ(init.MajorVersion, 20);

    // The readers choose offsets by the version byte. Version 1 keeps the QOP in the word at byte
    // 8 and flags at byte 12; version 3 keeps them in bytes 3 and 2.
    Bytes v1 = hex("01030200000000000000000504000000"), v3 = hex("03070403000000230000000000000009");
    EXPECT_EQ(vlamIntGetFlags(v1).value, 4u);
    EXPECT_EQ(vlamIntGetQOP(v1).value, 5u);
    EXPECT_EQ(vlamIntGetFlags(v3).value, 4u);
    EXPECT_EQ(vlamIntGetQOP(v3).value, 3u);
    EXPECT_EQ(vlamIntGetSequenceNumber(v3).value, 9u);
    // One byte short of a full header is refused, although the QOP byte itself lies within the 15
    // bytes.
    EXPECT_EQ(vlamIntGetQOP(std::span(v3).first(15)).status.Major, major::kFailure);
    // Overwrites bytes 4 to 7 of the given buffer in place, big-endian.
    EXPECT_EQ(vlamIntSetMsgLength(0x01020304, v3).Major, 0u);
    EXPECT_EQ(hexText(std::span(v3).subspan(4, 4)), "01020304");
}

// Builds a 16-byte token header, a 64-byte init message and a zero-filled body. The length fields
// are written as given and not checked against bodyBytes, which lets a test make them disagree.
Bytes serverToken(uint8_t version, uint8_t type, uint32_t msgLength, uint32_t p, uint32_t g, uint32_t pub, uint32_t parcel,
                  size_t bodyBytes) {
    Bytes t;
    ByteWriter w(t);
    w.u8(version);
    w.u8(type);
    w.u8(1);
    w.u8(0);
    w.u32(msgLength);
    w.u32(0x15);
    w.zeros(4);
    w.u8(20);
    w.zeros(3);
    w.u32(p);
    w.u32(g);
    w.u32(pub);
    w.u32(0);
    w.u32(parcel);
    w.zeros(40);
    w.zeros(bodyBytes);
    return t;
}

TEST(TokenHeaders, ServerTokenReaders) {
    struct Case {
        const char* what;
        Bytes token;
        bool headersOk, keysOk, qopsOk;
    };
    // The body must hold P, G, public key and parcel in turn: 4 + 1 + 4 + 2 = 11. With 8 bytes the
    // keys, needing 9, do not fit; with 10 they fit but the parcel does not. In the last row a
    // 32-bit sum of the key lengths would wrap to 2 and seem to fit, so the readers must add in a
    // wider type or compare step by step.
    const Case cases[] = {
        {"whole", serverToken(1, 2, 64, 4, 1, 4, 2, 11), true, true, true},
        {"version 3", serverToken(3, 2, 64, 4, 1, 4, 2, 11), true, true, true},
        {"version 2", serverToken(2, 2, 64, 4, 1, 4, 2, 11), false, true, true},
        {"type 1", serverToken(1, 1, 64, 4, 1, 4, 2, 11), false, true, true},
        {"length 63", serverToken(1, 2, 63, 4, 1, 4, 2, 11), false, true, true},
        {"keys short", serverToken(1, 2, 64, 4, 1, 4, 2, 8), true, false, false},
        {"parcel short", serverToken(1, 2, 64, 4, 1, 4, 2, 10), true, true, false},
        {"overflowing lengths", serverToken(1, 2, 64, 0xFFFFFFFF, 0xFFFFFFFF, 4, 2, 10), true, false, false},
    };
    for (const Case& c : cases) {
        // All three readers run even when the header is refused. The table expects a wrong
        // version, type or message length to be caught here and not by the two readers that
        // follow.
        auto h = vlamIntRetrieveHeadersV1(c.token);
        EXPECT_EQ(h.status.Major == 0, c.headersOk) << c.what;
        EXPECT_EQ(vlamIntRetrievePGAndPublicKeys(h.init, c.token).status.Major == 0, c.keysOk) << c.what;
        EXPECT_EQ(vlamIntRetrieveQOPs(h.init, c.token).status.Major == 0, c.qopsOk) << c.what;
    }
    // Header and init message take 16 + 64 = 80 bytes, so 79 is the longest input that is too
    // short.
    EXPECT_EQ(vlamIntRetrieveHeadersV1(Bytes(79, 0)).status.Major, major::kFailure);
}

TEST(TlvToken, ExampleBytesAndRoundTrip) {
    Bytes hmac(32, 0xAB);
    // The 16-byte header is split into six numbered fields inside E1, each as a minimal integer:
    // length 0x00000023 shrinks to C4 01 23. The outer length 0x3B is 5 for the data, 20 for the
    // header and 34 for the HMAC. The empty tag produces no element.
    auto t = vlamCryptoASN1Encode(hex("616263"), hex("03070000000000230000000000000001"), hmac, {});
    ASSERT_EQ(t.status.Major, 0u);
    EXPECT_EQ(hexText(t.out), "e03bc003616263e112c00103c10107c20100c30100c40123c50101c220" + hexText(hmac));
    auto d = vlamCryptoASN1Decode(t.out);
    ASSERT_EQ(d.status.Major, 0u);
    EXPECT_EQ(hexText(d.data), "616263");
    // Decoding pads the shortened fields back to their fixed widths, so the original 16 bytes
    // return exactly.
    EXPECT_EQ(hexText(d.header), "03070000000000230000000000000001");
    EXPECT_EQ(d.hmac, hmac);
    EXPECT_TRUE(d.tag.empty());
    EXPECT_EQ(vlamCryptoASN1Encode({}, Bytes(16, 0), {}, {}).status.Minor, minor::kLibBadArgument);
}

TEST(TlvToken, LengthFieldForms) {
    struct Case {
        uint32_t length;
        const char* content;
    };
    // Lengths are encoded as minimal non-negative integers. A value whose top bit is set gets a
    // leading zero byte, so 0x80 becomes 00 80 and 0xFFFFFFFF takes five bytes; 0 still takes one.
    for (Case c : {Case{0x80, "0080"}, Case{0x7F, "7f"}, Case{0, "00"}, Case{0xFFFFFFFF, "00ffffffff"}}) {
        Bytes h = hex("03070000");
        // Both temporary writers append to h, so the length must be written before the sequence
        // number to complete the 16-byte header.
        ByteWriter(h).u32(c.length);
        ByteWriter(h).u64(1);
        auto e = vlamASN1EncodeHdr(h);
        const std::string expect = "c4" + hexText(Bytes{static_cast<uint8_t>(std::string(c.content).size() / 2)}) + c.content;
        EXPECT_NE(hexText(e.out).find(expect), std::string::npos) << c.length;
        auto t = vlamCryptoASN1Encode(Bytes{1}, h, {}, {});
        EXPECT_EQ(vlamCryptoASN1Decode(t.out).header, h) << c.length;
    }
    Bytes big(128, 7);
    auto t = vlamCryptoASN1Encode(big, Bytes(16, 0), {}, {});
    // The content exceeds 127 bytes but stays below 256, so the outer tag and length take three
    // bytes. The data element starts right after them.
    EXPECT_EQ(hexText(std::span(t.out).subspan(3, 3)), "c08180");
}

TEST(TlvToken, DecoderRefusals) {
    struct Case {
        const char* what;
        const char* bytes;
        uint32_t minor;
    };
    const char* hdr = "e112c00103c10107c20100c30100c40123c50101";
    // The minor code tells two kinds of fault apart. Missing parts, too few header fields or a
    // field over eight bytes give the bad argument code; unparsable bytes, a wrong class, a
    // primitive header or an unknown child number give the tag code.
    for (Case c : {Case{"empty", "", minor::kLibBadArgument},
                   Case{"E1 on top", "e100", minor::kLibAsn1Tag},
                   Case{"unparsable", "e005", minor::kLibAsn1Tag},
                   Case{"no data", "e014e112c00103c10107c20100c30100c40123c50101", minor::kLibBadArgument},
                   Case{"no header", "e003c00161", minor::kLibBadArgument},
                   Case{"five header children", "e014c00161e10fc00103c10107c20100c30100c40123", minor::kLibBadArgument},
                   Case{"nine-byte field", "e01fc00161e11ac00103c10107c20100c30100c40123c509010203040506070809", minor::kLibBadArgument},
                   Case{"universal field", "e017c00161e112000103c10107c20100c30100c40123c50101", minor::kLibAsn1Tag},
                   Case{"universal child", "e003000161", minor::kLibAsn1Tag},
                   Case{"primitive header", "e005c00161c100", minor::kLibAsn1Tag},
                   Case{"child number 4", "e003c40161", minor::kLibAsn1Tag}}) {
        auto d = vlamCryptoASN1Decode(hex(c.bytes));
        EXPECT_EQ(d.status.Major, major::kFailure) << c.what;
        EXPECT_EQ(d.status.Minor, c.minor) << c.what;
        EXPECT_TRUE(d.status.Err) << c.what;
    }
    // A sixth child numbered 6 is skipped; its field stays 0.
    auto d = vlamCryptoASN1Decode(hex("e017c00161e112c00103c10107c20100c30100c40123c60101"));
    // Six children satisfy the count that the five-child row fails, so a missing field 5 is
    // tolerated here and leaves the sequence number zero.
    ASSERT_EQ(d.status.Major, 0u);
    EXPECT_EQ(hexText(d.header), "03070000000000230000000000000000");
    (void)hdr;
}

}  // namespace
}  // namespace vellamar::security
