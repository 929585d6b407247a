/*
 * Checks the AES, HMAC and SHA contexts against published test vectors and against the refusals
 * they must give. A test fills an algQOP, lets newCipher or newDigest attach the matching context
 * to it, keys that context where a key is needed, and then calls it; keyedQop does these steps for
 * the cipher tests. Results carry a status whose Major tells success from failure and whose Minor
 * names the cause, so refusals are mostly checked by Minor. Tests that read vector files skip
 * themselves when the package is not installed; the others carry their own data.
 */
#include <gtest/gtest.h>

#include "security/core/algorithms.hpp"
#include "support.hpp"

namespace vellamar::security {
namespace {

using testing::hex;
using testing::readVectorFile;
using testing::RecordingLogger;
using testing::vectorDir;

// Returns a QOP whose cipher context is ready for use. newCipher and newDigest must run first,
// since they create the contexts that are keyed afterwards. The checks are EXPECT and not ASSERT
// because ASSERT can only be used in a function returning void; a failure here is recorded and the
// caller goes on.
algQOP keyedQop(uint64_t mode, uint64_t keySize, std::span<const uint8_t> key, uint64_t digest = kDigestSHA256) {
    RecordingLogger log(false, false);
    algQOP q;
    q.version = 1;
    q.cipher = kCipherAES;
    q.digest = digest;
    q.keySize = keySize;
    q.mode = mode;
    q.padding = 4;
    EXPECT_EQ(newCipher(&q).Major, major::kAlgSuccess);
    EXPECT_EQ(newDigest(&q).Major, major::kAlgSuccess);
    EXPECT_EQ(q.cipherCtx->aesInitializeCipher(log, q, key).Major, major::kAlgSuccess);
    // The digest context refuses a key under 16 bytes (see DigestContext.KeyLengthRules), so it is
    // left unkeyed for one.
    if (key.size() >= 16) q.digestCtx->setKeyInDigestCtx(log, q, key);
    return q;
}

// Known answers of the NIST block-mode files. The padded modes append one block of padding,
// so the vector's ciphertext is the prefix of ours, and decrypting ours gives the plaintext.
struct BlockModeCase {
    // Used twice: as the directory below ciphers/AES and as the suffix of the generated test's
    // name, so it may hold only characters that gtest accepts in a name.
    const char* folder;
    // Start of the file names to read; other files in the same directory are passed over.
    const char* prefix;
    uint64_t mode;
};

class NistBlockModes : public ::testing::TestWithParam<BlockModeCase> {};

TEST_P(NistBlockModes, KnownAnswersPassThroughTheCipherContext) {
    auto dir = vectorDir();
    // A missing vector package is a skip, not a failure. Once the directory is there, the counter
    // at the end of the test demands that vectors were really read.
    if (!dir) GTEST_SKIP() << "cryptography vector package not installed";
    const BlockModeCase& c = GetParam();
    RecordingLogger log(false, false);
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*dir / "ciphers/AES" / c.folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(c.prefix) || !name.ends_with(".rsp")) continue;
        for (const auto& rec : readVectorFile(entry.path())) {
            // Records lacking one of these fields are passed over before at() is asked for them.
            if (!rec.contains("KEY") || !rec.contains("PLAINTEXT") || !rec.contains("CIPHERTEXT")) continue;
            // A record without an IV gets an empty one, which ECB accepts and the other modes
            // refuse as a bad parameter.
            Bytes key = hex(rec.at("KEY")), iv = rec.contains("IV") ? hex(rec.at("IV")) : Bytes();
            Bytes pt = hex(rec.at("PLAINTEXT")), ct = hex(rec.at("CIPHERTEXT"));
            algQOP q = keyedQop(c.mode, key.size() * 8, key);
            auto enc = q.cipherCtx->aesEncrypt(log, pt, iv);
            ASSERT_EQ(enc.status.Major, major::kAlgSuccess) << name << " " << rec.at("COUNT");
            // This must stop the test on failure: first() below has undefined behaviour when asked
            // for more bytes than the output holds.
            ASSERT_GE(enc.out.size(), ct.size());
            EXPECT_EQ(hexText(std::span(enc.out).first(ct.size())), hexText(ct)) << name << " " << rec.at("COUNT");
            // Decryption gets the whole output, padding block included, because it strips the
            // padding itself. The vector's bare ciphertext would have its last plaintext byte
            // taken for a padding length.
            auto dec = q.cipherCtx->aesDecrypt(log, enc.out, iv);
            ASSERT_EQ(dec.status.Major, major::kAlgSuccess);
            EXPECT_EQ(hexText(dec.out), hexText(pt));
            ++checked;
        }
    }
    // A wrong path or a filter that matches nothing would otherwise let the test pass without
    // checking one vector.
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, NistBlockModes,
                         ::testing::Values(BlockModeCase{"ECB", "ECB", qopmode::kECB}, BlockModeCase{"CBC", "CBC", qopmode::kCBC},
                                           BlockModeCase{"OFB", "OFB", qopmode::kOFB}),
                         [](const auto& info) { return std::string(info.param.folder); });

// Counter mode adds no padding, so the output is compared whole rather than as a prefix, and the
// vector's own ciphertext can be decrypted directly.
TEST(NistCounterMode, Rfc3686VectorsEncryptAndDecryptExactly) {
    auto dir = vectorDir();
    if (!dir) GTEST_SKIP() << "cryptography vector package not installed";
    RecordingLogger log(false, false);
    int checked = 0;
    for (const char* f : {"aes-128-ctr.txt", "aes-192-ctr.txt", "aes-256-ctr.txt"}) {
        for (const auto& rec : readVectorFile(*dir / "ciphers/AES/CTR" / f)) {
            if (!rec.contains("KEY")) continue;
            Bytes key = hex(rec.at("KEY")), iv = hex(rec.at("IV")), pt = hex(rec.at("PLAINTEXT")), ct = hex(rec.at("CIPHERTEXT"));
            algQOP q = keyedQop(qopmode::kCTR, key.size() * 8, key);
            auto enc = q.cipherCtx->aesEncrypt(log, pt, iv);
            ASSERT_EQ(enc.status.Major, major::kAlgSuccess);
            EXPECT_EQ(hexText(enc.out), hexText(ct)) << f;
            auto dec = q.cipherCtx->aesDecrypt(log, ct, iv);
            EXPECT_EQ(hexText(dec.out), hexText(pt)) << f;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// The legacy CFB mode is refused in both directions, whatever the vector.
TEST(NistCfbMode, EveryVectorIsRefusedAsUnsupportedMode) {
    auto dir = vectorDir();
    if (!dir) GTEST_SKIP() << "cryptography vector package not installed";
    RecordingLogger log(false, true);
    int checked = 0;
    for (const auto& rec : readVectorFile(*dir / "ciphers/AES/CFB/CFB128GFSbox128.rsp")) {
        if (!rec.contains("KEY")) continue;
        Bytes key = hex(rec.at("KEY")), iv = hex(rec.at("IV")), pt = hex(rec.at("PLAINTEXT"));
        // Keying a context for CFB succeeds, and keyedQop checks that it does. The refusal comes
        // only when data is passed to encrypt or decrypt.
        algQOP q = keyedQop(qopmode::kCFB, 128, key);
        EXPECT_EQ(q.cipherCtx->aesEncrypt(log, pt, iv).status.Minor, minor::kAesBadMode);
        EXPECT_EQ(q.cipherCtx->aesDecrypt(log, hex(rec.at("CIPHERTEXT")), iv).status.Minor, minor::kAesBadMode);
        ++checked;
    }
    EXPECT_GT(checked, 0);
    EXPECT_TRUE(log.contains("CFB legacy mode is no longer supported"));
}

// GCM known answers without additional data and with full tags. Mode 5 takes the IV at
// whatever length it comes (the vectors' 1-byte and 128-byte IVs use the same GHASH-derived
// counter as the 16-byte header IV of protected messages); mode 9 only 12-byte IVs.
TEST(NistGcm, EncryptVectorsSealAndOpenThroughTheCipherContext) {
    auto dir = vectorDir();
    if (!dir) GTEST_SKIP() << "cryptography vector package not installed";
    RecordingLogger log(false, false);
    int checked = 0;
    for (const char* f : {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp"}) {
        for (const auto& rec : readVectorFile(*dir / "ciphers/AES/GCM" / f)) {
            // Vectors with additional data or a shorter tag are outside what this call covers.
            // Those with an empty plaintext are left out because aesEncrypt refuses empty input.
            if (!rec.contains("KEY") || rec.at("AADLEN") != "0" || rec.at("TAGLEN") != "128" || rec.at("PT").empty()) continue;
            Bytes key = hex(rec.at("KEY")), iv = hex(rec.at("IV")), pt = hex(rec.at("PT"));
            // A 12-byte IV goes to the mode that takes no other length; any other length goes to
            // the general GCM mode.
            const uint64_t mode = iv.size() == 12 ? qopmode::kGCM96 : qopmode::kGCM;
            // Each vector runs twice, the second time in the AEAD mode, which must give the same
            // ciphertext and tag for the IV lengths of both GCM modes.
            for (uint64_t m : {mode, uint64_t{qopmode::kAEADGCM}}) {
                algQOP q = keyedQop(m, key.size() * 8, key);
                auto enc = q.cipherCtx->aesEncrypt(log, pt, iv);
                ASSERT_EQ(enc.status.Major, major::kAlgSuccess) << f;
                EXPECT_EQ(hexText(enc.out), rec.at("CT")) << f;
                EXPECT_EQ(hexText(enc.tag), rec.at("TAG")) << f;
                Bytes sealed = enc.out;
                // Encryption returns the tag apart from the ciphertext, but decryption expects it
                // as the last 16 bytes of its input, so the caller has to append it.
                sealed.insert(sealed.end(), enc.tag.begin(), enc.tag.end());
                EXPECT_EQ(hexText(q.cipherCtx->aesDecrypt(log, sealed, iv).out), rec.at("PT"));
            }
            ++checked;
        }
    }
    // The bound is well above zero so that a filter that drops nearly all records is noticed too.
    EXPECT_GT(checked, 100);
}

TEST(NistGcm, DecryptVectorsAcceptGoodTagsAndRefuseForgedOnes) {
    auto dir = vectorDir();
    if (!dir) GTEST_SKIP() << "cryptography vector package not installed";
    RecordingLogger log(false, false);
    int good = 0, forged = 0;
    for (const char* f : {"gcmDecrypt128.rsp", "gcmDecrypt192.rsp", "gcmDecrypt256.rsp"}) {
        for (const auto& rec : readVectorFile(*dir / "ciphers/AES/GCM" / f)) {
            // Vectors with an empty plaintext stay in here, unlike in the encrypt test: with the
            // 16-byte tag appended, the input to decrypt is not empty.
            if (!rec.contains("KEY") || rec.at("AADLEN") != "0" || rec.at("TAGLEN") != "128") continue;
            Bytes key = hex(rec.at("KEY")), iv = hex(rec.at("IV"));
            Bytes sealed = hex(rec.at("CT"));
            Bytes tag = hex(rec.at("TAG"));
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            algQOP q = keyedQop(iv.size() == 12 ? qopmode::kGCM96 : qopmode::kGCM, key.size() * 8, key);
            auto dec = q.cipherCtx->aesDecrypt(log, sealed, iv);
            // A FAIL entry marks a vector whose tag does not fit. Such a record has no plaintext
            // to compare, so the test asks for the exact cause and for an empty output: no
            // unverified plaintext may be handed out.
            if (rec.contains("FAIL")) {
                EXPECT_EQ(dec.status.Major, major::kAlgFailure) << f;
                EXPECT_EQ(dec.status.Minor, minor::kShaVerifyFailed);
                EXPECT_TRUE(dec.out.empty());
                ++forged;
            } else {
                ASSERT_EQ(dec.status.Major, major::kAlgSuccess) << f;
                EXPECT_EQ(hexText(dec.out), rec.at("PT"));
                ++good;
            }
        }
    }
    // Both kinds must have occurred; with only one of them, a context that accepts or refuses
    // everything could pass.
    EXPECT_GT(good, 0);
    EXPECT_GT(forged, 0);
}

TEST(Rfc4231Hmac, VectorsMatchWithTheContextsKeyLengthRule) {
    auto dir = vectorDir();
    if (!dir) GTEST_SKIP() << "cryptography vector package not installed";
    RecordingLogger log(false, false);
    int checked = 0;
    // The digest context keys HMAC with exactly the QOP's cipher key length (16, 24 or 32
    // bytes). HMAC pads a short key with zeros to the hash's block size, so a vector key of up
    // to 32 bytes, zero-filled to the next of those lengths, must give the vector's value.
    for (auto [file, digest] : {std::pair{"rfc-4231-sha256.txt", kDigestSHA256}, std::pair{"rfc-4231-sha512.txt", kDigestSHA512},
                                std::pair{"rfc-2202-sha1.txt", kDigestSHA1}}) {
        for (const auto& rec : readVectorFile(*dir / "HMAC" / file)) {
            if (!rec.contains("KEY") || !rec.contains("MD")) continue;
            Bytes key = hex(rec.at("KEY")), msg = hex(rec.at("MSG"));
            // 32 bytes is the longest key the context uses. A longer one would be cut to the QOP's
            // length and give another HMAC value than the vector's.
            if (key.size() > 32) continue;
            // A 20-byte key grows to 24 bytes and so a key size of 192 bits; a 4-byte key grows to
            // 16 bytes and 128 bits.
            key.resize(key.size() <= 16 ? 16 : key.size() <= 24 ? 24 : 32, 0);
            algQOP q;
            q.cipher = kCipherAES;
            q.digest = digest;
            q.keySize = key.size() * 8;
            ASSERT_EQ(newDigest(&q).Major, major::kAlgSuccess);
            ASSERT_EQ(q.digestCtx->setKeyInDigestCtx(log, q, key).status.Major, major::kAlgSuccess);
            auto mac = q.digestCtx->generateHMAC(log, msg);
            ASSERT_EQ(mac.status.Major, major::kAlgSuccess);
            EXPECT_EQ(hexText(mac.out), rec.at("MD")) << file;
            // The vector's own value is verified as well, so generating and verifying are each
            // held to the published answer and not just to one another.
            EXPECT_EQ(q.digestCtx->verifyHMAC(log, msg, hex(rec.at("MD"))).Major, major::kAlgSuccess);
            ++checked;
        }
    }
    EXPECT_GE(checked, 10);
}

TEST(CipherContext, ReturnLengthPerMode) {
    RecordingLogger log(false, true);
    Bytes key(32, 1);
    struct Case {
        uint64_t mode, in, out;
    };
    // Modes 1, 3 and 4 pad, so a length goes up to the next multiple of 16 even when it is one
    // already: 15 gives 16, 16 gives 32 and 33 gives 48. Modes 5, 7, 8 and 9 return the input
    // length, and for GCM that leaves out the tag.
    for (Case c : {Case{1, 0, 16}, Case{1, 15, 16}, Case{1, 16, 32}, Case{1, 33, 48}, Case{3, 16, 32}, Case{4, 1, 16},
                   Case{5, 33, 33}, Case{7, 33, 33}, Case{8, 5, 5}, Case{9, 17, 17}}) {
        algQOP q = keyedQop(c.mode, 256, key);
        auto r = q.cipherCtx->aesReturnLength(log, c.in);
        EXPECT_EQ(r.status.Major, major::kAlgSuccess);
        EXPECT_EQ(r.length, c.out) << "mode " << c.mode << " length " << c.in;
    }
    // These modes can be keyed but have no output length. The log must afterwards hold two
    // different messages, as not all three are refused for the same stated reason.
    for (uint64_t mode : {2, 6, 10}) {
        algQOP q = keyedQop(mode, 256, key);
        EXPECT_EQ(q.cipherCtx->aesReturnLength(log, 5).status.Minor, minor::kAesBadMode);
    }
    EXPECT_TRUE(log.contains("Not currently supported"));
    EXPECT_TRUE(log.contains("Block mode not supported"));
}

TEST(CipherContext, PaddedModesAddAWholeBlockAndStripIt) {
    RecordingLogger log(false, false);
    Bytes key(16, 7), iv(16, 9), msg(16, 0x41);
    // The 16-byte message already fills a block and still grows to 32 bytes. Decryption takes the
    // last byte as the padding length, so there has to be padding even then. OFB is padded here
    // like the block modes.
    for (uint64_t mode : {qopmode::kCBC, qopmode::kECB, qopmode::kOFB}) {
        algQOP q = keyedQop(mode, 128, key);
        auto enc = q.cipherCtx->aesEncrypt(log, msg, iv);
        ASSERT_EQ(enc.out.size(), 32u);
        EXPECT_TRUE(enc.tag.empty());
        auto dec = q.cipherCtx->aesDecrypt(log, enc.out, iv);
        EXPECT_EQ(dec.out, msg) << mode;
    }
}

TEST(CipherContext, GcmTagTravelsSeparatelyAndOneFlippedBitFails) {
    RecordingLogger log(false, true);
    Bytes key(16, 3), iv(16, 5), msg = {1, 2, 3, 4, 5};
    algQOP q = keyedQop(qopmode::kGCM, 128, key);
    auto enc = q.cipherCtx->aesEncrypt(log, msg, iv);
    ASSERT_EQ(enc.out.size(), 5u);
    ASSERT_EQ(enc.tag.size(), 16u);
    // The context also keeps the tag of its last encryption. The QOP holds only the base type, so
    // the cast is needed to reach that field.
    auto* aes = dynamic_cast<algAESCtx*>(q.cipherCtx.get());
    EXPECT_EQ(aes->auth_tag, enc.tag);
    Bytes sealed = enc.out;
    sealed.insert(sealed.end(), enc.tag.begin(), enc.tag.end());
    EXPECT_EQ(q.cipherCtx->aesDecrypt(log, sealed, iv).out, msg);
    // The sealed message is 5 bytes of ciphertext and 16 of tag. Offsets 0 and 4 are the ends of
    // the ciphertext, 5 and 20 the ends of the tag, and a changed bit in either part must fail
    // alike.
    for (size_t at : {size_t{0}, size_t{4}, size_t{5}, size_t{20}}) {
        Bytes bad = sealed;
        bad[at] ^= 0x01;
        auto dec = q.cipherCtx->aesDecrypt(log, bad, iv);
        EXPECT_EQ(dec.status.Minor, minor::kShaVerifyFailed) << at;
        EXPECT_TRUE(dec.out.empty());
        ASSERT_TRUE(dec.status.Err);
        // The error has to carry the underlying cause along with its own text.
        EXPECT_NE(dec.status.Err->text().find("Caused by "), std::string::npos);
    }
    // Shorter than a tag.
    EXPECT_EQ(q.cipherCtx->aesDecrypt(log, Bytes(15, 0), iv).status.Minor, minor::kShaVerifyFailed);
}

TEST(CipherContext, RefusalsByModeLengthAndIv) {
    RecordingLogger log(false, true);
    Bytes key(32, 2), iv16(16, 1), iv12(12, 1);
    struct Case {
        const char* what;
        uint64_t mode;
        bool encrypt;
        Bytes input;
        Bytes iv;
        // 0 stands for a case that must succeed; any other value is the exact Minor expected with
        // a failure.
        uint32_t minor;
    };
    // Each refusal has one thing wrong with it, and two rows show the accepted counterpart: ECB
    // goes without an IV where CBC does not, and GCM takes the 16-byte IV that GCM96 refuses. The
    // 17-byte inputs fail on decryption because they are not whole blocks.
    const Case cases[] = {
        {"empty input", qopmode::kCBC, true, {}, iv16, minor::kAesBadParameter},
        {"empty IV", qopmode::kCBC, true, Bytes(3, 1), {}, minor::kAesBadParameter},
        {"ECB needs no IV", qopmode::kECB, true, Bytes(3, 1), {}, 0},
        {"short CBC IV", qopmode::kCBC, true, Bytes(3, 1), iv12, minor::kAesBadParameter},
        {"short CTR IV", qopmode::kCTR, false, Bytes(3, 1), iv12, minor::kAesBadParameter},
        {"GCM96 with 16-byte IV", qopmode::kGCM96, true, Bytes(3, 1), iv16, minor::kAesBadParameter},
        {"GCM with 16-byte IV", qopmode::kGCM, true, Bytes(3, 1), iv16, 0},
        {"ECB 17 bytes", qopmode::kECB, false, Bytes(17, 1), {}, minor::kAesBadLength},
        {"CBC 17 bytes", qopmode::kCBC, false, Bytes(17, 1), iv16, minor::kAesBadLength},
        {"mode 2 decrypt", qopmode::kCFB, false, Bytes(16, 1), iv16, minor::kAesBadMode},
        {"mode 6 encrypt", qopmode::kMode6, true, Bytes(16, 1), iv16, minor::kAesBadMode},
        {"mode 6 decrypt", qopmode::kMode6, false, Bytes(16, 1), iv16, minor::kAesBadMode},
        {"mode 10 encrypt", 10, true, Bytes(16, 1), iv16, minor::kAesBadMode},
        {"mode 10 decrypt", 10, false, Bytes(16, 1), iv16, minor::kAesBadMode},
    };
    for (const Case& c : cases) {
        algQOP q = keyedQop(c.mode, 256, key);
        VxgssStatus s = c.encrypt ? q.cipherCtx->aesEncrypt(log, c.input, c.iv).status : q.cipherCtx->aesDecrypt(log, c.input, c.iv).status;
        if (c.minor == 0) {
            EXPECT_EQ(s.Major, major::kAlgSuccess) << c.what;
        } else {
            EXPECT_EQ(s.Major, major::kAlgFailure) << c.what;
            EXPECT_EQ(s.Minor, c.minor) << c.what;
            EXPECT_TRUE(s.Err) << c.what;
        }
    }
    // These two messages come from the GCM96 row and the mode 10 decrypt row above, so changing
    // those rows changes what the log holds.
    EXPECT_TRUE(log.contains("aesEncrypt: Length of iv (16) doesn't conform to 96 byte requirement"));
    EXPECT_TRUE(log.contains("aesDecrypt: QOP mode value (10) is out of bounds"));
}

TEST(CipherContext, PaddingLengthByteIsJudgedOnlyByItsSize) {
    RecordingLogger log(false, false);
    Bytes key(16, 4), iv(16, 8);
    // Build ciphertexts of chosen plaintext blocks with CTR-free means: encrypt with ECB, whose
    // padding we then drop, and decrypt the first block alone.
    algQOP ecb = keyedQop(qopmode::kECB, 128, key);
    // Encrypting this block gives 32 bytes. ECB treats blocks independently, so the first 16 can
    // be decrypted alone, and the block's own last byte is then read as the padding length.
    Bytes endsInZero(16, 0x55);
    endsInZero[15] = 0;
    auto enc = ecb.cipherCtx->aesEncrypt(log, endsInZero, iv);
    auto dec = ecb.cipherCtx->aesDecrypt(log, std::span(enc.out).first(16), iv);
    ASSERT_EQ(dec.status.Major, major::kAlgSuccess);
    // A padding length of 0 is accepted and strips nothing, so all 16 bytes come back.
    EXPECT_EQ(dec.out, endsInZero);
    Bytes endsTooLarge(16, 0x55);
    // 17 is the smallest length that exceeds a block. It is refused and no output is returned.
    endsTooLarge[15] = 17;
    enc = ecb.cipherCtx->aesEncrypt(log, endsTooLarge, iv);
    dec = ecb.cipherCtx->aesDecrypt(log, std::span(enc.out).first(16), iv);
    EXPECT_EQ(dec.status.Minor, minor::kAesBadPad);
    EXPECT_TRUE(dec.out.empty());
}

TEST(CipherContext, InitialisationChecks) {
    RecordingLogger log(true, true);
    algQOP q;
    q.cipher = kCipherAES;
    q.keySize = 128;
    q.mode = 1;
    ASSERT_EQ(newCipher(&q).Major, major::kAlgSuccess);
    auto* aes = dynamic_cast<algAESCtx*>(q.cipherCtx.get());
    // The version field marks a context as genuine. Overwriting it must make the context refuse to
    // be keyed, and the log names both the found and the expected value.
    aes->version = 5;
    EXPECT_EQ(q.cipherCtx->aesInitializeCipher(log, q, Bytes(16, 1)).Minor, minor::kAesBadContext);
    EXPECT_TRUE(log.contains("aesInitializeCipher: algAESCtx 5 version does not match expected 2022747085."));
    // The marker is put back before the next checks, which would otherwise meet the same
    // bad-context refusal.
    aes->version = kAesCtxMarker;
    // A changed copy is passed to q's context, so q itself stays valid for the calls that follow.
    algQOP other = q;
    other.cipher = 1;
    EXPECT_EQ(q.cipherCtx->aesInitializeCipher(log, other, Bytes(16, 1)).Minor, minor::kAesBadQop);
    // Starts again from q so that the key size is the only thing wrong this time.
    other = q;
    other.keySize = 100;
    EXPECT_EQ(q.cipherCtx->aesInitializeCipher(log, other, Bytes(16, 1)).Minor, minor::kAesBadKeyLength);
    // A key size of 128 bits needs 16 key bytes, and 15 are one too few.
    EXPECT_EQ(q.cipherCtx->aesInitializeCipher(log, q, Bytes(15, 1)).Minor, minor::kAesShortKey);
    EXPECT_EQ(q.cipherCtx->aesInitializeCipher(log, q, Bytes(16, 1)).Major, major::kAlgSuccess);
    EXPECT_TRUE(log.contains("TRACE > enter algAESCtxAesInitializeCipher"));
    EXPECT_TRUE(log.contains("TRACE < leave algAESCtxAesInitializeCipher"));
    // A context that was never keyed refuses to encrypt.
    algQOP fresh;
    fresh.cipher = kCipherAES;
    ASSERT_EQ(newCipher(&fresh).Major, major::kAlgSuccess);
    EXPECT_EQ(fresh.cipherCtx->aesEncrypt(log, Bytes(3, 1), Bytes(16, 0)).status.Minor, minor::kAesBadContext);
}

TEST(Constructors, CipherAndDigestByIdentifier) {
    algQOP q;
    EXPECT_EQ(newCipher(nullptr).Minor, minor::kAesBadParameter);
    EXPECT_EQ(newDigest(nullptr).Minor, minor::kAesBadParameter);
    q.cipher = 1;
    EXPECT_EQ(newCipher(&q).Minor, minor::kAesBadQop);
    // A refused cipher identifier leaves the QOP without a context.
    EXPECT_FALSE(q.cipherCtx);
    // SHA-256 and SHA-512 share a marker, so it tells the digest family apart but not the length.
    for (auto [digest, marker] : {std::pair{kDigestSHA1, kShaCtxMarkerSha1}, std::pair{kDigestSHA256, kShaCtxMarkerSha2},
                                  std::pair{kDigestSHA512, kShaCtxMarkerSha2}}) {
        q.digest = digest;
        ASSERT_EQ(newDigest(&q).Major, major::kAlgSuccess);
        EXPECT_EQ(dynamic_cast<algSHACtx*>(q.digestCtx.get())->version, marker);
    }
    q.digest = 5;
    EXPECT_EQ(newDigest(&q).Minor, minor::kAesBadQop);
    // The loop above left a SHA-512 context in q, so this shows that a refused identifier also
    // clears the context that was there before.
    EXPECT_FALSE(q.digestCtx);
}

TEST(DigestContext, KeyLengthRules) {
    RecordingLogger log(false, false);
    struct Case {
        size_t keyBytes;
        uint64_t keySize;
        uint32_t minor;
        uint64_t keyLen;
    };
    // 15 bytes are below the least length for any key size, and 20 fall short of the 32 that 256
    // bits ask for. 40 bytes are more than 192 bits need, so just 24 are used. A key size of 100
    // is refused even with enough bytes. A refusal reports length 0.
    for (Case c : {Case{15, 128, minor::kDigestKeyTooSmall, 0}, Case{20, 256, minor::kDigestShortKey, 0},
                   Case{40, 192, minor::kAlgSuccess, 24}, Case{32, 100, minor::kDigestBadKeyLength, 0}}) {
        algQOP q;
        q.digest = kDigestSHA512;
        q.keySize = c.keySize;
        ASSERT_EQ(newDigest(&q).Major, major::kAlgSuccess);
        auto r = q.digestCtx->setKeyInDigestCtx(log, q, Bytes(c.keyBytes, 9));
        EXPECT_EQ(r.status.Minor, c.minor) << c.keyBytes << "/" << c.keySize;
        EXPECT_EQ(r.length, c.keyLen);
    }
}

TEST(DigestContext, HmacAndDigestChecks) {
    RecordingLogger log(false, false);
    algQOP q;
    q.digest = kDigestSHA256;
    q.keySize = 128;
    ASSERT_EQ(newDigest(&q).Major, major::kAlgSuccess);
    Bytes data = {1, 2, 3};
    // These two calls have to come before the key is set: without one, both making and checking an
    // HMAC are refused.
    EXPECT_EQ(q.digestCtx->generateHMAC(log, data).status.Minor, minor::kHmacKey);
    EXPECT_EQ(q.digestCtx->verifyHMAC(log, data, Bytes(32, 0)).Minor, minor::kHmacKey);
    q.digestCtx->setKeyInDigestCtx(log, q, Bytes(16, 1));
    EXPECT_EQ(q.digestCtx->generateHMAC(log, {}).status.Minor, minor::kShaBadParameter);
    auto mac = q.digestCtx->generateHMAC(log, data);
    ASSERT_EQ(mac.out.size(), 32u);
    EXPECT_EQ(q.digestCtx->verifyHMAC(log, data, mac.out).Major, major::kAlgSuccess);
    // A value cut to 31 of its 32 bytes counts as a mismatch, whereas an empty one is a bad
    // parameter.
    EXPECT_EQ(q.digestCtx->verifyHMAC(log, data, std::span(mac.out).first(31)).Minor, minor::kShaVerifyFailed);
    EXPECT_EQ(q.digestCtx->verifyHMAC(log, data, {}).Minor, minor::kShaBadParameter);
    Bytes flipped = mac.out;
    // The change sits in the last byte, so a comparison that stopped early would miss it.
    flipped[31] ^= 0x80;
    EXPECT_EQ(q.digestCtx->verifyHMAC(log, data, flipped).Minor, minor::kShaVerifyFailed);

    // The bytes 61 62 63 are the text "abc", whose SHA-256 value is a published known answer.
    auto digest = q.digestCtx->generateDigest(log, hex("616263"));
    EXPECT_EQ(hexText(digest.out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(q.digestCtx->verifyDigest(log, hex("616263"), digest.out).Major, major::kAlgSuccess);
    EXPECT_EQ(q.digestCtx->verifyDigest(log, hex("616264"), digest.out).Minor, minor::kShaVerifyFailed);
    EXPECT_EQ(q.digestCtx->generateDigest(log, {}).status.Minor, minor::kShaBadParameter);

    auto* sha = dynamic_cast<algSHACtx*>(q.digestCtx.get());
    // This comes last because the marker is not restored: from here on the context is refused
    // although it still has its key.
    sha->version = 1;
    auto bad = q.digestCtx->generateHMAC(log, data);
    EXPECT_EQ(bad.status.Minor, minor::kShaBadContext);
}

TEST(DigestContext, LengthsAndKnownDigests) {
    RecordingLogger log(false, false);
    struct Case {
        uint64_t digest;
        uint64_t length;
        const char* abc;
    };
    for (Case c : {Case{kDigestSHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                   Case{kDigestSHA512, 64,
                        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"}}) {
        // The context is built directly, with no QOP and no key, which is enough for plain
        // digests; only the HMAC calls need a key.
        algSHACtx ctx(c.digest);
        EXPECT_EQ(ctx.getDigestLength(log).length, c.length);
        EXPECT_EQ(hexText(ctx.generateDigest(log, hex("616263")).out), c.abc);
    }
}

}  // namespace
}  // namespace vellamar::security
