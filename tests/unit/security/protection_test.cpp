// Diffie-Hellman byte forms, key set-up slicing and the protection steps' exact shapes.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "security/core/dh.hpp"
#include "security/core/protect.hpp"
#include "security/core/token.hpp"
#include "support.hpp"

namespace vellamar::security {
namespace {

using testing::hex;
using testing::RecordingLogger;

// A source that hands out the given value right-aligned in the requested width.
RandomSource fixedSource(Bytes value) {
    // The value must not be longer than the requested width, or the copy would start before the
    // buffer. Bytes{8} in a 256-byte request reads as the big-endian number 8.
    return [value](std::span<uint8_t> out) {
        std::fill(out.begin(), out.end(), 0);
        std::copy(value.begin(), value.end(), out.end() - static_cast<ptrdiff_t>(value.size()));
        return true;
    };
}

// P = 2^2047 + 1235 (256 bytes, top byte 0x80), G = 2: small powers of 2 give short keys.
Bytes bigP() {
    // Big-endian: 0x80 in the first byte is 2^2047, and 0x04D3 in the last two is 4 x 256 + 211 =
    // 1235.
    Bytes p(256, 0);
    p[0] = 0x80;
    p[254] = 0x04;
    p[255] = 0xD3;
    return p;
}

// With private key 8 both results are powers of two with a single non-zero byte, so the position
// of that byte shows on which side the padding went.
TEST(DiffieHellman, PublicKeyIsLeftPaddedAndSecretIsFrontAligned) {
    RecordingLogger log;
    algDHCtx dh;
    dh.setRandomSource(fixedSource(Bytes{8}));
    ASSERT_EQ(dh.storeKeys(log, bigP(), Bytes{2}).Major, major::kAlgSuccess);
    ASSERT_EQ(dh.generateKeys(log).Major, major::kAlgSuccess);
    auto pub = dh.getPublicKey(log);  // 2^8 = 0x0100
    ASSERT_EQ(pub.out.size(), 256u);
    EXPECT_EQ(hexText(std::span(pub.out).last(2)), "0100");
    // Just the 0x01 at index 254 is non-zero; every byte before it is padding.
    EXPECT_EQ(std::count(pub.out.begin(), pub.out.end(), 0), 255);
    ASSERT_EQ(dh.generateSecret(log, Bytes{4}).Major, major::kAlgSuccess);  // 4^8 = 0x010000
    auto secret = dh.getSecretKey(log);
    ASSERT_EQ(secret.out.size(), 256u);
    EXPECT_EQ(hexText(std::span(secret.out).first(3)), "010000");
    // The value 01 00 00 comes first and 253 zero bytes follow it. Keys are cut from the front of
    // this buffer, so padding on the left would change every one of them.
    EXPECT_EQ(std::count(secret.out.begin(), secret.out.end(), 0), 255);
    // Nothing of the secret reaches the log.
    EXPECT_TRUE(log.contains("getSecretKey before len=3"));
    EXPECT_TRUE(log.contains("getSecretKey len=256"));
}

// Both widths follow the byte length of P as it was given, not its numeric value: the extra zero
// leaves the number unchanged but makes both results 257 bytes.
TEST(DiffieHellman, LeadingZeroInPGrowsBothForms) {
    RecordingLogger log(false, false);
    Bytes p = bigP();
    p.insert(p.begin(), 0);
    algDHCtx dh;
    dh.setRandomSource(fixedSource(Bytes{8}));
    dh.storeKeys(log, p, Bytes{2});
    dh.generateKeys(log);
    dh.generateSecret(log, Bytes{4});
    EXPECT_EQ(dh.getPublicKey(log).out.size(), 257u);
    auto s = dh.getSecretKey(log).out;
    EXPECT_EQ(s.size(), 257u);
    // The additional zero lands at the end of the secret, so its leading bytes are the same as
    // with the 256-byte P.
    EXPECT_EQ(hexText(std::span(s).first(3)), "010000");
}

TEST(DiffieHellman, PrivateKeyStaysAndOrderIsEnforced) {
    RecordingLogger log(false, true);
    algDHCtx dh;
    // On an empty context each call reports the first thing it lacks: P for the two generate
    // calls, the public key or the secret for the getters.
    EXPECT_EQ(dh.generateSecret(log, Bytes{5}).Minor, minor::kAlgDhNoP);
    EXPECT_EQ(dh.generateKeys(log).Minor, minor::kAlgDhNoP);
    EXPECT_EQ(dh.getPublicKey(log).status.Minor, minor::kAlgDhNoPublic);
    EXPECT_EQ(dh.getSecretKey(log).status.Minor, minor::kAlgDhNoSecret);
    EXPECT_EQ(dh.storeKeys(log, bigP(), {}).Minor, minor::kAlgDhBadParameter);
    // A refused storeKeys leaves no P behind, so the context is still as good as empty.
    EXPECT_FALSE(dh.P);
    ASSERT_EQ(dh.storeKeys(log, bigP(), Bytes{2}).Major, major::kAlgSuccess);
    ASSERT_EQ(dh.generateKeys(log).Major, major::kAlgSuccess);
    Bytes first = dh.getPublicKey(log).out;
    // No fixed source is set here, so a fresh draw would give another public key; an equal one
    // shows that a second call keeps the existing pair.
    ASSERT_EQ(dh.generateKeys(log).Major, major::kAlgSuccess);
    EXPECT_EQ(dh.getPublicKey(log).out, first);
    auto empty = dh.generateSecret(log, {});
    EXPECT_EQ(empty.Major, major::kAlgFailure);
    // An empty peer key is a special case: it fails with Minor 0 and no Err, so callers have to
    // test Major and must not rely on Err being set.
    EXPECT_EQ(empty.Minor, 0u);
    EXPECT_FALSE(empty.Err);
}

TEST(DiffieHellman, PeerKeysOutsideTheSafeRangeAreRefused) {
    RecordingLogger log(false, false);
    Bytes p = bigP();
    Bytes minus1 = p;
    minus1[255] -= 1;
    // These are 0, 1, P-1, P and a number longer than P. The first three would force the secret to
    // 0, to 1, or to one of 1 and P-1, whatever the private key is.
    for (const Bytes& peer : {Bytes{0}, Bytes{1}, minus1, p, Bytes(257, 0xFF)}) {
        algDHCtx dh;
        dh.storeKeys(log, p, Bytes{2});
        dh.generateKeys(log);
        auto s = dh.generateSecret(log, peer);
        EXPECT_EQ(s.Major, major::kAlgFailure);
        EXPECT_EQ(s.Minor, minor::kAlgDhBadParameter);
        EXPECT_TRUE(s.Err);
        // A refused peer key leaves no secret from which keys could be set up.
        EXPECT_FALSE(dh.secretKey);
    }
}

TEST(DiffieHellman, PrivateKeyIsDrawnFromTwoToPMinusTwo) {
    RecordingLogger log(false, false);
    // A source that only ever yields 0, 1 or P-1 never produces a key.
    for (Bytes v : {Bytes{0}, Bytes{1}}) {
        algDHCtx dh;
        dh.setRandomSource(fixedSource(v));
        dh.storeKeys(log, bigP(), Bytes{2});
        // The source repeats one unusable value for ever, so this also shows that generateKeys
        // gives up with an error and does not loop without end.
        EXPECT_EQ(dh.generateKeys(log).Minor, minor::kAlgDhCompute);
    }
    algDHCtx failing;
    failing.setRandomSource([](std::span<uint8_t>) { return false; });
    failing.storeKeys(log, bigP(), Bytes{2});
    auto s = failing.generateKeys(log);
    EXPECT_EQ(s.Minor, minor::kAlgDhCompute);
    // The failure of the source is wrapped as a cause inside the reported error.
    EXPECT_NE(s.Err->text().find("Caused by "), std::string::npos);
}

// A confInteg keyed directly from a chosen secret, with the chosen QOPs.
struct Keyed {
    // Trace and debug are both on, because several tests search this log for lines that must or
    // must not appear.
    RecordingLogger log{true, true};
    confInteg ci;
    uint32_t caps;

    // Each tuple is mode, key bits, digest, whereas the gateway's SecurityQop lists digest first
    // and mode last.
    Keyed(uint32_t capabilities, std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> qops) : caps(capabilities) {
        for (auto [mode, bits, digest] : qops) {
            algQOPEx q;
            q.legacyQOP.version = 1;
            q.legacyQOP.cipher = 2;
            q.legacyQOP.mode = mode;
            q.legacyQOP.keySize = bits;
            q.legacyQOP.digest = digest;
            ci.algQopEx.push_back(q);
        }
        ci.algDH.setRandomSource(fixedSource(Bytes{8}));
        Bytes secretSource(256, 0);
        // The bytes run 1, 2, ... 255, 0, the last one wrapping round. The non-zero first byte
        // keeps the number a full 256 bytes long, so secret byte i really is i + 1, and being
        // below 0x80 it keeps the number smaller than P.
        for (size_t i = 0; i < secretSource.size(); ++i) secretSource[i] = static_cast<uint8_t>(i + 1);
        // P has to be stored even though the secret is planted by hand two lines down: the secret
        // is padded to P's length when it is read out.
        ci.algDH.storeKeys(log, bigP(), Bytes{2});
        ci.algDH.generateKeys(log);
        // Replaces what generateSecret would have computed; secretKey takes ownership of the new
        // number.
        ci.algDH.secretKey.reset(BN_bin2bn(secretSource.data(), 256, nullptr));
        auto s = vlamIntSetAlgCtx(log, &ci.algDH, ci.algQopEx, caps);
        EXPECT_EQ(s.Major, 0u) << formatVxgssStatusErrOnly(s);
        ci.mySeqNum = ci.peerSeqNum = 1;
        ci.replay = ci.sequence = true;
        ci.protReady = true;
    }
};

TEST(KeySetUp, QopsTakeConsecutiveSlicesOfTheSecret) {
    Keyed k(0x15, {{5, 256, 6}, {1, 128, 4}});
    // The secret bytes are 1, 2, 3, ...: the second QOP's key is bytes 32-47, i.e. 33..48.
    Bytes expectKey;
    for (int i = 33; i <= 48; ++i) expectKey.push_back(static_cast<uint8_t>(i));
    // A separate digest context keyed with the expected slice. If the second QOP had been given
    // any other bytes, its context would reject the HMAC made here.
    algSHACtx probe(kDigestSHA1);
    algQOP q;
    q.keySize = 128;
    probe.setKeyInDigestCtx(k.log, q, expectKey);
    Bytes data = {1, 2, 3};
    EXPECT_EQ(k.ci.algQopEx[1].legacyQOP.digestCtx->verifyHMAC(k.log, data, probe.generateHMAC(k.log, data).out).Major,
              major::kAlgSuccess);
    // hashKey is the digest of the key slice, not the slice itself, so its length follows the
    // digest: 32 bytes for the first QOP.
    EXPECT_EQ(hexText(k.ci.algQopEx[1].hashKey), hexText(probe.generateDigest(k.log, expectKey).out));
    EXPECT_EQ(k.ci.algQopEx[0].hashKey.size(), 32u);
    // Key bytes never reach the log.
    EXPECT_FALSE(k.log.contains(hexText(expectKey)));
    EXPECT_TRUE(k.log.contains("vlamIntSetAlgCtx keyLen=16"));
}

TEST(KeySetUp, Refusals) {
    RecordingLogger log(false, true);
    std::vector<algQOPEx> none;
    EXPECT_EQ(vlamIntSetAlgCtx(log, nullptr, none, 0x15).Minor, minor::kIdxAlgContext);
    Keyed base(0x15, {{5, 128, 6}});
    // 0x11 lacks bit 0x04. The QOP list is empty here too, so the capability is judged before the
    // count.
    EXPECT_EQ(vlamIntSetAlgCtx(log, &base.ci.algDH, none, 0x11).Minor, minor::kIdxLegacyQop);
    EXPECT_EQ(vlamIntSetAlgCtx(log, &base.ci.algDH, none, 0x15).Minor, minor::kIdxQopCount);
    // That is 272 bytes of key material; 16 such QOPs would use up the secret exactly.
    std::vector<algQOPEx> many(17, base.ci.algQopEx[0]);  // 17 x 16 bytes > 256
    EXPECT_EQ(vlamIntSetAlgCtx(log, &base.ci.algDH, many, 0x15).Minor, minor::kIdxInternal);
    // Without capability 0x01 the set-up still succeeds, as the constructor checks, but no hashKey
    // is derived.
    Keyed noMic(0x14, {{5, 128, 6}});
    EXPECT_TRUE(noMic.ci.algQopEx[0].hashKey.empty());
}

// Reads the big-endian length in header bytes 4 to 7, so the header must have at least 8 bytes; 00
// 00 00 23 gives 35.
uint32_t lengthField(std::span<const uint8_t> header) {
    return (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) | header[7];
}

TEST(TlvScheme, IntegrityOnlyShape) {
    Keyed k(0x15, {{1, 128, 6}});
    auto w = vlamWrap(k.log, k.ci, k.caps, 0, 0, hex("616263"));
    ASSERT_EQ(w.status.Major, 0u);
    auto d = vlamCryptoASN1Decode(w.token);
    EXPECT_EQ(hexText(d.data), "616263");
    // 3 data bytes plus the 32-byte HMAC; the 16-byte header is not counted.
    EXPECT_EQ(lengthField(d.header), 35u);
    EXPECT_EQ(d.hmac.size(), 32u);
    EXPECT_TRUE(d.tag.empty());
    // Version 3 and type 7 come first, the length 0x23 = 35 stands at offset 4, and the sequence
    // number 1 fills the last eight bytes.
    EXPECT_EQ(hexText(d.header), "03070000000000230000000000000001");
    EXPECT_EQ(w.confState, 0);
    // An empty message cannot be wrapped integrity-only (its data element would be empty).
    auto e = vlamWrap(k.log, k.ci, k.caps, 0, 0, {});
    EXPECT_EQ(e.status.Minor, minor::kLibBadArgument);
    // The first wrap used number 1; the refused one used none.
    EXPECT_EQ(k.ci.mySeqNum, 2u);
}

TEST(TlvScheme, ConfidentialityShapesPerMode) {
    struct Case {
        uint64_t mode;
        size_t message, data, length;
        bool hmac, tag;
    };
    // The encrypted text is the message followed by the 16-byte header. Mode 1 pads it: 16 + 16 =
    // 32 grows by a whole block to 48, and an empty message gives 16, then 32. The other modes add
    // nothing: 3 + 16 = 19. In each row the length field is the data size plus 16, whether the
    // token carries an HMAC, a tag or both.
    for (Case c : {Case{1, 16, 48, 64, true, false}, Case{9, 16, 32, 48, false, true}, Case{5, 3, 19, 35, true, true},
                   Case{8, 3, 19, 35, false, true}, Case{7, 3, 19, 35, true, false}, Case{1, 0, 32, 48, true, false}}) {
        Keyed k(0x15, {{c.mode, 128, 6}});
        Bytes msg(c.message, 0x61);
        auto w = vlamWrap(k.log, k.ci, k.caps, 1, 0, msg);
        ASSERT_EQ(w.status.Major, 0u) << c.mode;
        auto d = vlamCryptoASN1Decode(w.token);
        EXPECT_EQ(d.data.size(), c.data) << c.mode;
        EXPECT_EQ(lengthField(d.header), c.length) << c.mode;
        EXPECT_EQ(!d.hmac.empty(), c.hmac) << c.mode;
        EXPECT_EQ(d.tag.size(), c.tag ? 16u : 0u) << c.mode;
        EXPECT_EQ(w.confState, 1);
        // One context can play both ends because wrapping counts in mySeqNum and unwrapping in
        // peerSeqNum, and both start at 1.
        auto u = vlamUnwrap(k.log, k.ci, k.caps, w.token);  // the peer keyed the same way
        k.ci.peerSeqNum = 1;
        EXPECT_EQ(u.status.Major, 0u) << c.mode;
        EXPECT_EQ(u.message, msg);
    }
}

TEST(TlvScheme, Gcm96NonceIsTheHeaderTail) {
    Keyed k(0x15, {{9, 128, 6}});
    auto w = vlamWrap(k.log, k.ci, k.caps, 1, 0, Bytes{1, 2, 3});
    auto d = vlamCryptoASN1Decode(w.token);
    algQOP q = k.ci.algQopEx[0].legacyQOP;
    // aesDecrypt expects the tag appended to the ciphertext, while the token carries them as
    // separate elements.
    Bytes sealed = d.data;
    sealed.insert(sealed.end(), d.tag.begin(), d.tag.end());
    // Header bytes 4 to 15 are the length and the sequence number, 12 bytes or 96 bits. The
    // sequence number is what makes the nonce differ from token to token under one key.
    auto plain = q.cipherCtx->aesDecrypt(k.log, sealed, std::span(d.header).subspan(4, 12));
    ASSERT_EQ(plain.status.Major, major::kAlgSuccess);
    // The encrypted header copy equals the one sent in clear, length included, so the length must
    // be final before encryption starts.
    EXPECT_EQ(hexText(plain.out), "010203" + hexText(d.header));
}

TEST(TlvScheme, GcmHmacIsCheckedBeforeDecryption) {
    Keyed k(0x15, {{5, 128, 6}});
    auto w = vlamWrap(k.log, k.ci, k.caps, 1, 0, Bytes{1, 2, 3});
    auto d = vlamCryptoASN1Decode(w.token);
    // Only the HMAC is damaged; data and tag still match, so decryption would have succeeded had
    // it been tried first.
    d.hmac[0] ^= 1;
    auto r = vlamGenericNewUnwrap(k.log, d.header, k.ci.algQopEx[0].legacyQOP, d.data, d.hmac, d.tag);
    EXPECT_EQ(r.status.Minor, minor::kShaVerifyFailed);
    // The trace line written on entry to decryption is missing, which shows the order of the two
    // steps. This works only with tracing switched on in Keyed.
    EXPECT_FALSE(k.log.contains("TRACE > enter algAESCtxAesDecrypt"));
}

TEST(TlvScheme, ReceivedHeadersOtherThanV3Type7AreRefused) {
    Keyed k(0x15, {{1, 128, 6}});
    const algQOP& q = k.ci.algQopEx[0].legacyQOP;
    // The first header has version 1, the second type 8. The HMAC passed along is all zeros, so
    // getting kIdxBadToken and not kShaVerifyFailed shows that the header is judged first.
    for (const char* h : {"01030000000000230000000000000001", "03080000000000230000000000000001"}) {
        auto r = vlamGenericNewUnwrap(k.log, hex(h), q, Bytes{1}, Bytes(32, 0), {});
        EXPECT_EQ(r.status.Minor, minor::kIdxBadToken) << h;
    }
    // A tag added to a CBC token would be decrypted as one more block: refused.
    auto w = vlamWrap(k.log, k.ci, k.caps, 1, 0, Bytes(5, 1));
    auto d = vlamCryptoASN1Decode(w.token);
    auto withTag = vlamCryptoASN1Encode(d.data, d.header, d.hmac, Bytes(16, 0));
    EXPECT_NE(vlamUnwrap(k.log, k.ci, k.caps, withTag.out).status.Major, 0u);
}

TEST(Protection, ReadinessQopIndexAndSequenceJudgement) {
    Keyed k(0x15, {{1, 128, 6}});
    confInteg notReady;
    EXPECT_EQ(vlamWrap(k.log, notReady, 0x15, 0, 0, Bytes{1}).status.Minor, minor::kIdxNotReady);
    EXPECT_EQ(vlamUnwrap(k.log, notReady, 0x15, Bytes{1}).status.Minor, minor::kIdxNotReady);
    // Index 1 is out of range because only one QOP was set up; this refusal has its own major
    // code.
    auto bad = vlamWrap(k.log, k.ci, k.caps, 0, 1, Bytes{1});
    EXPECT_EQ(bad.status.Major, major::kBadQop);
    EXPECT_EQ(bad.status.Minor, minor::kIdxBadInput);
    EXPECT_EQ(vlamWrap(k.log, k.ci, 0x11, 0, 0, Bytes{1}).status.Minor, minor::kIdxBadInput);
    EXPECT_EQ(vlamUnwrap(k.log, k.ci, k.caps, {}).status.Minor, minor::kIdxBadInput);
    // None of the refusals above consumed a send number.
    EXPECT_EQ(k.ci.mySeqNum, 1u);

    // Tokens numbered 1..8 made by a twin context; the receiver expects 5.
    Keyed sender(0x15, {{1, 128, 6}});
    std::vector<Bytes> tokens;
    // The token at index i carries number i + 1, hence the received - 1 below.
    for (int i = 0; i < 8; ++i) tokens.push_back(vlamWrap(sender.log, sender.ci, 0x15, 0, 0, Bytes{7}).token);
    struct Case {
        uint64_t received;
        uint32_t bits;
    };
    // Against an expected 5, number 4 is one behind and counts as a duplicate although this
    // receiver never saw it: the verdict comes from the distance alone, with no record of past
    // tokens. Number 2 is further behind and gets two bits at once, 0x08 and 0x04; 7 is ahead and
    // gets 0x10.
    for (Case c : {Case{4, 0x02}, Case{2, 0x0C}, Case{7, 0x10}, Case{5, 0}}) {
        // Reset for each case so that the verdicts do not depend on the order of the list.
        k.ci.peerSeqNum = 5;
        auto u = vlamUnwrap(k.log, k.ci, k.caps, tokens[c.received - 1]);
        if (c.bits == 0) {
            EXPECT_EQ(u.status.Major, 0u);
            EXPECT_EQ(k.ci.peerSeqNum, 6u);
        } else {
            EXPECT_EQ(u.status.Major, major::kFailure | c.bits) << c.received;
            EXPECT_TRUE(u.status.Err);
            EXPECT_TRUE(u.message.empty());
            EXPECT_EQ(k.ci.peerSeqNum, 5u);
        }
    }
    // Without capability 0x01 there is no sequence judgement, V1 headers and no old scheme.
    Keyed v1(0x14, {{1, 128, 6}});
    auto w = vlamWrap(v1.log, v1.ci, 0x04, 1, 0, Bytes{1});
    EXPECT_EQ(w.status.Minor, minor::kIdxBadInput);
    auto hdr = vlamIntBuildTokenHdr(v1.log, 1, 3, 2, 0xFF, 4, 0, 0, 0);
    // A version 1 header is laid out differently: the 0xFF argument leaves no trace in it, and the
    // 4 lands at offset 12.
    EXPECT_EQ(hexText(hdr.header), "01030200000000000000000004000000");
}

TEST(OldScheme, LengthsAndEmptyMessage) {
    Keyed k(0x05, {{1, 256, 6}});
    const algQOPEx& q = k.ci.algQopEx[0];
    Bytes h = vlamIntBuildTokenHdr(k.log, 3, 7, 2, 1, 0, 0, 0, 1).header;
    // The wrap writes the length into the header it is given, which is why h is read afterwards
    // and every wrap here gets a newly built header.
    auto integ = vlamGenericOldWrap(k.log, h, q.legacyQOP, Bytes(10, 1), q.hashKey, 0x05);
    // 10 message bytes, 32 of digest and 16 of header; integrity-only, the length covers the whole
    // token.
    EXPECT_EQ(lengthField(h), 58u);
    EXPECT_EQ(integ.out.size(), 58u);
    Bytes hc = vlamIntBuildTokenHdr(k.log, 3, 7, 2, 1, 4, 0, 0, 1).header;
    auto conf = vlamGenericOldWrap(k.log, hc, q.legacyQOP, Bytes(10, 1), q.hashKey, 0x05);
    // The same 58 bytes are padded to 64 and encrypted, then the header is appended in clear for a
    // total of 80. Here the length counts the ciphertext alone.
    EXPECT_EQ(lengthField(hc), 64u);
    EXPECT_EQ(conf.out.size(), 80u);
    EXPECT_EQ(vlamGenericOldUnwrap(k.log, q.legacyQOP, conf.out, q.hashKey, 0x05).out, Bytes(10, 1));

    Bytes he = vlamIntBuildTokenHdr(k.log, 3, 7, 2, 1, 0, 0, 0, 1).header;
    auto empty = vlamGenericOldWrap(k.log, he, q.legacyQOP, {}, q.hashKey, 0x05);
    // Digest and header remain, so unlike the TLV scheme this one can carry an empty message
    // integrity-only.
    ASSERT_EQ(empty.out.size(), 32u + 16u);
    auto back = vlamGenericOldUnwrap(k.log, q.legacyQOP, empty.out, q.hashKey, 0x05);
    EXPECT_EQ(back.status.Major, 0u);
    EXPECT_TRUE(back.out.empty());
}

TEST(OldScheme, Refusals) {
    Keyed k(0x05, {{1, 128, 6}});
    const algQOPEx& q = k.ci.algQopEx[0];
    Bytes hc = vlamIntBuildTokenHdr(k.log, 3, 7, 2, 1, 4, 0, 0, 1).header;
    auto conf = vlamGenericOldWrap(k.log, hc, q.legacyQOP, Bytes(10, 1), q.hashKey, 0x05).out;
    // The trailing header no longer matches the encrypted copy.
    Bytes changed = conf;
    // The last byte belongs to the clear header at the end, so the ciphertext still decrypts and
    // only the comparison with the inner copy can fail.
    changed[changed.size() - 1] ^= 1;
    auto r = vlamGenericOldUnwrap(k.log, q.legacyQOP, changed, q.hashKey, 0x05);
    EXPECT_EQ(r.status.Major, major::kFailure);
    EXPECT_TRUE(r.out.empty());
    // Version 1 with type 7, then version 3 with type 3. Both state length 0x40 = 64, matching the
    // 64 zero bytes put in front, so version and type are what is left to object to.
    for (const char* h : {"01070400000000400000000000000001", "03030400000000400000000000000001"}) {
        Bytes t = Bytes(64, 0);
        Bytes hb = hex(h);
        t.insert(t.end(), hb.begin(), hb.end());
        EXPECT_EQ(vlamGenericOldUnwrap(k.log, q.legacyQOP, t, q.hashKey, 0x05).status.Minor, minor::kIdxBadInput) << h;
    }
    // The token is intact; the missing capability 0x01 alone causes the refusal.
    EXPECT_EQ(vlamGenericOldUnwrap(k.log, q.legacyQOP, conf, q.hashKey, 0x04).status.Minor, minor::kIdxInternal);
    // One byte too short to hold the 16-byte trailing header.
    EXPECT_EQ(vlamGenericOldUnwrap(k.log, q.legacyQOP, Bytes(15, 0), q.hashKey, 0x05).status.Minor, minor::kIdxBadInput);
    EXPECT_TRUE(k.log.contains("vlamGenericOldUnwrap: wrong version (1) or msg type (7)"));
}

}  // namespace
}  // namespace vellamar::security
