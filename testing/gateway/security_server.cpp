/*
 * Plays the server's side of a token-based security exchange: it parses the client's tokens,
 * agrees on a secret by Diffie-Hellman and then protects messages with keys cut from that secret.
 * keyExchangeToken() must come first, since acceptClientPublicKey() needs its private key, and
 * wrap() and unwrap() need the keys that call derives. The two token readers keep no state.
 * Capability bit 0x10 chooses between a layout of tagged elements and an older one with the header
 * at the end. Both number their messages, with one counter for each direction that advances when a
 * token succeeds.
 */
#include "testing/gateway/security_server.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "testing/gateway/der_writer.hpp"

namespace vellamar::gateway {

namespace {

using der::join;
using der::tlv;

// The 2048-bit MODP group of RFC 3526 with generator 2.
constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
// 2048 bits. The private key's candidates, the padded public key and the keying bytes all have
// this length.
constexpr size_t kPrimeBytes = 256;
// The size of what headerV3() writes: four single bytes, a 4-byte length and an 8-byte sequence
// number.
constexpr size_t kHeader = 16;

// Overwrites the number before freeing it, because the private key and the shared secret are held
// in this type too.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Error err(std::string_view text) { return Error::fromText("security server: " + std::string(text)); }

// BN_hex2bn allocates the number because the pointer passed in is null; the caller owns the
// result.
Bn prime() {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, kPrimeHex);
    return Bn(p);
}

// Gives the shortest big-endian form, without leading zeros. A caller that needs a fixed length
// has to fill it up itself.
Bytes bnBytes(const BIGNUM* n) {
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

// Gives null for any other code. The hashing helpers pass the result on without a test, so a QOP's
// digest must be one of these three.
const EVP_MD* mdOf(uint8_t digest) {
    return digest == 4 ? EVP_sha1() : digest == 6 ? EVP_sha256() : digest == 7 ? EVP_sha512() : nullptr;
}

// Null stands for an unknown key size as well as an unknown mode; encrypt() and decrypt() turn it
// into an error.
const EVP_CIPHER* cipherOf(uint8_t mode, uint16_t bits) {
    int i = bits == 128 ? 0 : bits == 192 ? 1 : bits == 256 ? 2 : -1;
    if (i < 0) return nullptr;
    const EVP_CIPHER* cbc[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    const EVP_CIPHER* ecb[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
    const EVP_CIPHER* ofb[] = {EVP_aes_128_ofb(), EVP_aes_192_ofb(), EVP_aes_256_ofb()};
    const EVP_CIPHER* ctr[] = {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()};
    const EVP_CIPHER* gcm[] = {EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm()};
    switch (mode) {
    case 1: return cbc[i];
    case 3: return ecb[i];
    case 4: return ofb[i];
    case 7: return ctr[i];
    // These three share the cipher and differ elsewhere: mode 9 takes a shorter nonce, and mode 5
    // carries an HMAC besides the GCM tag.
    case 5:
    case 8:
    case 9: return gcm[i];
    default: return nullptr;
    }
}

bool isGcm(uint8_t mode) { return mode == 5 || mode == 8 || mode == 9; }
// The modes whose plaintext is filled to whole blocks. A full block is added when nothing is
// missing, so 20 bytes become 32 and 32 become 48; the other modes keep the length.
bool padded(uint8_t mode) { return mode == 1 || mode == 3 || mode == 4; }

// The length a message of n bytes takes once encrypted (GCM tags travel apart).
size_t sealedLength(uint8_t mode, size_t n) { return padded(mode) ? (n / 16 + 1) * 16 : n; }

// A signed integer in its shortest two's-complement form.
Bytes shortestSigned(int64_t v) {
    // Writes all eight bytes, then drops a leading byte while the next one still shows the same
    // sign. 127 becomes 7F, but 128 stays 00 80, as 80 alone would read as negative. Zero keeps
    // one byte.
    Bytes b;
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> s));
    while (b.size() > 1 && ((b[0] == 0 && b[1] < 0x80) || (b[0] == 0xFF && b[1] >= 0x80))) b.erase(b.begin());
    return b;
}

// The content is a view into the bytes that were parsed, so those must outlive the element.
struct Element {
    uint8_t id = 0;
    std::span<const uint8_t> content;
};

// Splits a run of elements; false on anything malformed.
bool splitElements(std::span<const uint8_t> in, std::vector<Element>& out) {
    ByteReader r(in);
    while (!r.atEnd()) {
        Element e;
        auto id = r.u8();
        auto l = r.u8();
        // Five set low bits announce an identifier of more than one byte, which is not supported
        // here.
        if (!id || !l || (*id & 0x1F) == 0x1F) return false;
        size_t len = *l;
        // In the long form the low seven bits count the length bytes that follow: 82 01 00 means
        // 256. A count of zero, the indefinite form, is refused, and four bytes are the most that
        // is accepted.
        if (*l & 0x80) {
            int n = *l & 0x7F;
            if (n == 0 || n > 4) return false;
            len = 0;
            for (int i = 0; i < n; ++i) {
                auto b = r.u8();
                if (!b) return false;
                len = (len << 8) | *b;
            }
        }
        auto c = r.bytes(len);
        if (!c) return false;
        e.id = *id;
        e.content = *c;
        // Elements found before a malformed one stay in the vector, so a caller must not use it
        // after a false result.
        out.push_back(e);
    }
    return true;
}

}  // namespace

// Reads a 16-byte header, a fixed part of 64 bytes, the cipher suites and a trailer, in that
// order. The fields kept are copied, so the result does not depend on the token's memory.
Result<ClientHello> readClientHello(std::span<const uint8_t> token) {
    ByteReader r(token);
    auto version = r.u8();
    auto type = r.u8();
    auto variant = r.u8();
    auto side = r.u8();
    auto length = r.u32();
    auto caps = r.u32();
    if (!version || !type || !variant || !side || !length || !caps || !r.skip(4)) return fail(err("short client header"));
    if (*version != 1 || *type != 1 || *variant != 1 || *side != 0) return fail(err("not a client init header"));
    ClientHello hello;
    hello.capabilities = *caps;
    auto major = r.u8();
    if (!major || !r.skip(3)) return fail(err("short init message"));
    hello.majorVersion = *major;
    // Six lengths in the order of the parts that may follow the fixed part; index 4 belongs to the
    // cipher suites.
    uint32_t lengths[6] = {};
    for (uint32_t& l : lengths) {
        auto v = r.u32();
        if (!v) return fail(err("short init message"));
        l = *v;
    }
    // A client's first token carries no keys and no logon data, only its cipher suites.
    if (lengths[0] || lengths[1] || lengths[2] || lengths[5]) return fail(err("unexpected keys in the init message"));
    if (!r.skip(36)) return fail(err("short init message"));
    // 64 is the fixed part: 4 bytes with the version, 24 of lengths and the 36 skipped. The
    // trailer is not counted in this length.
    if (*length != 64 + lengths[4]) return fail(err("message length disagrees with the cipher suites"));
    auto suites = r.bytes(lengths[4]);
    if (!suites) return fail(err("short cipher suites"));
    hello.cipherSuites.assign(suites->begin(), suites->end());
    // The trailer: mechanism OID element, optional legacy QOP element, then count, length, version.
    auto trailer = r.rest();
    // Six bytes of fixed fields and at least two for the smallest element, an identifier and a
    // length. The test also keeps last(6) within the data.
    if (trailer.size() < 6 + 2) return fail(err("no trailer"));
    const auto fixed = trailer.last(6);
    // This length covers the whole trailer, its own six fixed bytes included.
    const uint32_t total = (uint32_t{fixed[1]} << 24) | (uint32_t{fixed[2]} << 16) | (uint32_t{fixed[3]} << 8) | fixed[4];
    if (total != trailer.size() || fixed[5] != 1) return fail(err("trailer length or version wrong"));
    std::vector<Element> elements;
    if (!splitElements(trailer.first(trailer.size() - 6), elements) || elements.empty() || elements[0].id != 0x06)
        return fail(err("trailer without mechanism OID"));
    // Keeps the OID's content without its identifier and length bytes.
    hello.mechanismOid.assign(elements[0].content.begin(), elements[0].content.end());
    return hello;
}

// Checks the framing alone: a 16-byte header, then a key that fills the rest of the token exactly.
// Whether the number is acceptable is decided in acceptClientPublicKey().
Result<Bytes> readClientKeyToken(std::span<const uint8_t> token) {
    ByteReader r(token);
    auto version = r.u8();
    auto type = r.u8();
    auto variant = r.u8();
    if (!version || !type || !variant || !r.skip(1)) return fail(err("short key token"));
    auto length = r.u32();
    if (!length || !r.skip(8)) return fail(err("short key token"));
    if ((*version != 1 && *version != 3) || *type != 1 || *variant != 2) return fail(err("not a client key token"));
    auto key = r.bytes(*length);
    if (!key || !r.atEnd()) return fail(err("key length disagrees with the token"));
    return Bytes(key->begin(), key->end());
}

// One entry for each QOP, at the same index as in m_qops. The key is wiped when its entry is
// destroyed, which includes clearing m_keys.
struct SecurityServer::Keys {
    Bytes key;      // AES and HMAC key
    // Stays empty without capability bit 0x01.
    Bytes hashKey;  // digest of the key, for the old scheme
    ~Keys() { OPENSSL_cleanse(key.data(), key.size()); }
    Keys() = default;
    // The destructor suppresses the implicit move, and the vector needs one to grow. Declaring it
    // also rules out copies, so key bytes are not duplicated.
    Keys(Keys&&) = default;
};

SecurityServer::SecurityServer(uint32_t capabilities, std::vector<SecurityQop> qops, Random random)
    : m_capabilities(capabilities), m_qops(std::move(qops)), m_random(std::move(random)) {
    // A source given by the caller must fill the whole span and return true; without one,
    // OpenSSL's generator is used.
    if (!m_random) m_random = [](std::span<uint8_t> b) { return RAND_bytes(b.data(), static_cast<int>(b.size())) == 1; };
}

// The session keys are wiped by their own destructor.
SecurityServer::~SecurityServer() { OPENSSL_cleanse(m_privateKey.data(), m_privateKey.size()); }

// Makes a new key pair and returns the token that carries the prime, the generator, the public key
// and, if enabled, the list of QOPs. Calling it again replaces the pair, while session keys
// already derived stay until the next client key is accepted.
Result<Bytes> SecurityServer::keyExchangeToken() {
    Bn p = prime();
    Bn g(BN_new());
    BN_set_word(g.get(), 2);
    Bn x;
    // Draws until a value lies between 2 and p - 2. The prime begins with 64 set bits, so almost
    // any draw fits and the limit of 64 only bounds the loop. A failing random source ends the
    // call at once.
    for (int tries = 0; tries < 64 && !x; ++tries) {
        Bytes buf(kPrimeBytes);
        if (!m_random(buf)) return fail(err("random source failed"));
        Bn c(BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr));
        OPENSSL_cleanse(buf.data(), buf.size());
        Bn limit(BN_dup(p.get()));
        BN_sub_word(limit.get(), 2);
        if (BN_cmp(c.get(), BN_value_one()) > 0 && BN_cmp(c.get(), limit.get()) <= 0) x = std::move(c);
    }
    if (!x) return fail(err("no private key"));
    Bn y(BN_new());
    BN_CTX* bc = BN_CTX_new();
    BN_mod_exp(y.get(), g.get(), x.get(), p.get(), bc);
    BN_CTX_free(bc);
    m_privateKey = bnBytes(x.get());
    // Zeros in front bring the public key to the prime's length without changing its value; a
    // 255-byte result gets one zero.
    m_publicKey = Bytes(kPrimeBytes - static_cast<size_t>(BN_num_bytes(y.get())), 0);
    Bytes yb = bnBytes(y.get());
    m_publicKey.insert(m_publicKey.end(), yb.begin(), yb.end());

    Bytes qopParcel;
    // Without this capability the parcel stays empty and its length field says 0.
    if (m_capabilities & 0x04) {
        Bytes list;
        // The order matters: a QOP is later named by its position in this list, in wrap() and in
        // the header of each protected message.
        for (const SecurityQop& q : m_qops) {
            const uint8_t ks[] = {static_cast<uint8_t>(q.keySize >> 8), static_cast<uint8_t>(q.keySize)};
            const uint8_t pk[] = {0x08, 0x00};
            Bytes attrs = join({tlv(0xD0, Bytes{2}), tlv(0xD1, Bytes{q.digest}), tlv(0xD2, Bytes{5}), tlv(0xD3, Bytes{q.mode}),
                                tlv(0xD4, Bytes{4}), tlv(0xD5, ks), tlv(0xD6, pk)});
            Bytes e = tlv(0xE4, attrs);
            list.insert(list.end(), e.begin(), e.end());
        }
        qopParcel = tlv(0xE3, list);
    }
    // The lengths go ahead of the contents, so the parts must be complete before the body is
    // written. The contents then follow in the order of their lengths.
    Bytes pb = bnBytes(p.get());
    Bytes body;
    ByteWriter w(body);
    w.u8(20);
    w.zeros(3);
    w.u32(static_cast<uint32_t>(pb.size()));
    // The length of the generator, which is the single byte 2 written after the prime.
    w.u32(1);
    w.u32(static_cast<uint32_t>(m_publicKey.size()));
    w.u32(m_verifyKey ? 1 : 0);
    w.u32(static_cast<uint32_t>(qopParcel.size()));
    w.u32(0);
    // Ends a fixed part of 64 bytes, the same size as in the client's first message.
    w.zeros(36);
    w.bytes(pb);
    w.u8(2);
    w.bytes(m_publicKey);
    w.bytes(qopParcel);
    Bytes token;
    ByteWriter h(token);
    h.u8(1);
    h.u8(2);
    h.u8(1);
    h.u8(0);
    // Counts the body without this 16-byte header.
    h.u32(static_cast<uint32_t>(body.size()));
    h.u32(m_capabilities);
    h.u8(0);
    h.zeros(3);
    h.bytes(body);
    return token;
}

// Computes the shared secret from the client's public key and cuts one key for each QOP from it.
// It also restarts both sequence counters, so the client has to begin at 1 again too.
Status SecurityServer::acceptClientPublicKey(std::span<const uint8_t> clientPublicKey) {
    if (m_privateKey.empty()) return fail(err("no key exchange yet"));
    Bn p = prime();
    Bn peer(BN_bin2bn(clientPublicKey.data(), static_cast<int>(clientPublicKey.size()), nullptr));
    Bn x(BN_bin2bn(m_privateKey.data(), static_cast<int>(m_privateKey.size()), nullptr));
    Bn limit(BN_dup(p.get()));
    BN_sub_word(limit.get(), 2);
    // Accepts 2 to p - 2. With 0, 1 or p - 1 the secret could take no value but 0, 1 or p - 1,
    // whatever the private key.
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) > 0) return fail(err("client key out of range"));
    Bn s(BN_new());
    BN_CTX* bc = BN_CTX_new();
    BN_mod_exp(s.get(), peer.get(), x.get(), p.get(), bc);
    BN_CTX_free(bc);
    // The keying bytes: the secret's significant bytes first, zero-filled to the prime's length.
    Bytes secret = bnBytes(s.get());
    // The zeros go at the end here, unlike those of the public key. This moves no key bytes, but a
    // fill at the front would shift them all and the two sides would disagree.
    secret.resize(kPrimeBytes, 0);
    m_keys.clear();
    size_t offset = 0;
    for (const SecurityQop& q : m_qops) {
        // The keys are consecutive slices: QOPs of 256 and 128 bits take bytes 0 to 31 and 32 to
        // 47. The 256 bytes are enough for eight 256-bit keys.
        const size_t n = q.keySize / 8u;
        if (offset + n > secret.size()) return fail(err("secret too short for the QOPs"));
        Keys k;
        k.key.assign(secret.begin() + static_cast<ptrdiff_t>(offset), secret.begin() + static_cast<ptrdiff_t>(offset + n));
        if (m_capabilities & 0x01) {
            // The buffer is made as large as any digest and cut to the real length afterwards.
            k.hashKey.resize(EVP_MAX_MD_SIZE);
            unsigned int len = 0;
            EVP_Digest(k.key.data(), k.key.size(), k.hashKey.data(), &len, mdOf(q.digest), nullptr);
            k.hashKey.resize(len);
        }
        m_keys.push_back(std::move(k));
        offset += n;
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    // Both directions start at 1, each with its own counter.
    m_sendSeq = m_recvSeq = 1;
    return {};
}

namespace {

Result<Bytes> encrypt(uint8_t mode, uint16_t bits, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                      std::span<const uint8_t> plain, Bytes* tag) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = cipherOf(mode, bits);
    if (!cipher) return fail(err("mode not offered"));
    Bytes in(plain.begin(), plain.end());
    // OFB is a stream mode, for which OpenSSL adds no padding, so it is added by hand: 20 bytes
    // get twelve bytes of value 12.
    if (mode == 4) in.insert(in.end(), 16 - in.size() % 16, static_cast<uint8_t>(16 - in.size() % 16));
    EVP_EncryptInit_ex(c.get(), cipher, nullptr, nullptr, nullptr);
    // The nonce length can be set once the cipher is chosen and must be set before the nonce is
    // given, hence the initialization in two steps.
    if (isGcm(mode)) EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    if (EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) != 1)
        return fail(err("cipher init"));
    // CBC and ECB use the cipher's own block padding, which is the same PKCS#5 scheme.
    EVP_CIPHER_CTX_set_padding(c.get(), (mode == 1 || mode == 3) ? 1 : 0);
    // Leaves room for the block that padding may add.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    if (EVP_EncryptUpdate(c.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), out.data() + n, &m) != 1)
        return fail(err("encrypt"));
    out.resize(static_cast<size_t>(n + m));
    if (isGcm(mode)) {
        // For GCM the caller must pass a place for the tag. Other modes leave it untouched, and
        // wrapTlv() takes an empty tag as a sign to send none.
        tag->resize(16);
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag->data());
    }
    return out;
}

// Mirrors encrypt(), with the same two-step setup. Plaintext is handed out after the final step
// has succeeded.
Result<Bytes> decrypt(uint8_t mode, uint16_t bits, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                      std::span<const uint8_t> data, std::span<const uint8_t> tag) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = cipherOf(mode, bits);
    if (!cipher) return fail(err("mode not offered"));
    EVP_DecryptInit_ex(c.get(), cipher, nullptr, nullptr, nullptr);
    if (isGcm(mode)) EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    if (EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) != 1)
        return fail(err("cipher init"));
    EVP_CIPHER_CTX_set_padding(c.get(), (mode == 1 || mode == 3) ? 1 : 0);
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    if (EVP_DecryptUpdate(c.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
        return fail(err("decrypt"));
    if (isGcm(mode)) {
        if (tag.size() != 16) return fail(err("missing tag"));
        Bytes t(tag.begin(), tag.end());
        // The expected tag has to be set before the final step, because that step compares it.
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, t.data());
    }
    if (EVP_DecryptFinal_ex(c.get(), out.data() + n, &m) != 1) return fail(err("decrypt or tag check failed"));
    out.resize(static_cast<size_t>(n + m));
    if (mode == 4) {
        if (out.empty() || out.back() == 0 || out.back() > out.size()) return fail(err("bad padding"));
        // The last byte gives the number of padding bytes: a value of 12 drops twelve.
        out.resize(out.size() - out.back());
    }
    return out;
}

Bytes hmac(uint8_t digest, std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(mdOf(digest), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

Bytes digestOf(uint8_t digest, std::span<const uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, mdOf(digest), nullptr);
    out.resize(len);
    return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It compares a single length, so the
// sizes are checked first.
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns a view into the header, which must stay alive during the cipher call. Mode 9 uses the 12
// bytes holding the length and sequence number, and ECB takes no IV. The other modes use all 16
// bytes, where the sequence number changes the value from one sent token to the next.
std::span<const uint8_t> nonceOf(uint8_t mode, std::span<const uint8_t> header) {
    if (mode == 9) return header.subspan(4, 12);
    if (mode == 3) return {};
    return header;
}

// The offsets are fixed, and the unwrapping code reads them back: flags at 2, QOP at 3, length at
// 4 to 7, sequence number at 8 to 15.
Bytes headerV3(uint8_t flags, uint8_t qop, uint32_t length, uint64_t seq) {
    Bytes h;
    ByteWriter w(h);
    w.u8(3);
    w.u8(7);
    w.u8(flags);
    w.u8(qop);
    w.u32(length);
    w.u64(seq);
    return h;
}

}  // namespace

Result<Bytes> SecurityServer::wrap(bool confidential, uint8_t qopIndex, std::span<const uint8_t> message) {
    if (m_keys.empty() || qopIndex >= m_keys.size()) return fail(err("no such QOP"));
    if (!(m_capabilities & 0x01)) return fail(err("protection needs sequence numbers"));
    auto token = (m_capabilities & 0x10) ? wrapTlv(confidential, qopIndex, message) : wrapOld(confidential, qopIndex, message);
    // A failed call uses up no number. This matters because a receiver that checks as
    // checkSequence() does would refuse the token after a gap.
    if (token) ++m_sendSeq;
    return token;
}

Result<Bytes> SecurityServer::wrapTlv(bool confidential, uint8_t qopIndex, std::span<const uint8_t> message) {
    const SecurityQop& q = m_qops[qopIndex];
    const Keys& k = m_keys[qopIndex];
    Bytes data, mac, tag;
    Bytes h;
    if (confidential) {
        // The header is both the source of the nonce and part of the plaintext, so it has to exist
        // before encryption and the sealed length is worked out ahead. A 20-byte message in CBC
        // makes 36 bytes of plaintext, 48 sealed and a length of 64; in GCM the length is 52.
        h = headerV3(0x04, qopIndex, static_cast<uint32_t>(16 + sealedLength(q.mode, message.size() + 16)), m_sendSeq);
        // The copy of the header inside the plaintext lets the receiver check the one that travels
        // outside.
        auto sealed = encrypt(q.mode, q.keySize, k.key, nonceOf(q.mode, h), join({message, h}), &tag);
        if (!sealed) return fail(sealed.error());
        data = std::move(*sealed);
        // Computed over the ciphertext, so the receiver can check it before decrypting. Modes 8
        // and 9 rely on the GCM tag instead.
        if (q.mode != 8 && q.mode != 9) mac = hmac(q.digest, k.key, data);
    } else {
        h = headerV3(0, qopIndex, static_cast<uint32_t>(message.size() + 32), m_sendSeq);
        data.assign(message.begin(), message.end());
        // The HMAC covers the header too, although message and header travel as separate elements.
        mac = hmac(q.digest, k.key, join({message, h}));
    }
    uint32_t len = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
    // The six header fields become elements C0 to C5. The numbers are written as signed integers,
    // so a length of 200 needs the bytes 00 C8.
    Bytes hdr = tlv(0xE1, join({tlv(0xC0, Bytes{h[0]}), tlv(0xC1, Bytes{h[1]}), tlv(0xC2, Bytes{h[2]}), tlv(0xC3, Bytes{h[3]}),
                                tlv(0xC4, shortestSigned(len)), tlv(0xC5, shortestSigned(static_cast<int64_t>(m_sendSeq)))}));
    Bytes content = join({tlv(0xC0, data), hdr});
    if (!mac.empty()) content = join({content, tlv(0xC2, mac)});
    if (!tag.empty()) content = join({content, tlv(0xC3, tag)});
    return tlv(0xE0, content);
}

Result<Bytes> SecurityServer::wrapOld(bool confidential, uint8_t qopIndex, std::span<const uint8_t> message) {
    const SecurityQop& q = m_qops[qopIndex];
    const Keys& k = m_keys[qopIndex];
    // Message, MIC and header. The hash key's size serves as the MIC's, since the same digest
    // makes both. With SHA-256 a 20-byte message gives 68 bytes, or 80 once sealed in CBC.
    const size_t plainLength = message.size() + k.hashKey.size() + 16;
    Bytes h = headerV3(confidential ? 0x04 : 0, qopIndex,
                       static_cast<uint32_t>(confidential ? sealedLength(q.mode, plainLength) : plainLength), m_sendSeq);
    // The hash key goes into the digest but is not sent, so making a matching MIC takes the key.
    Bytes mic = digestOf(q.digest, join({message, k.hashKey, h}));
    if (!confidential) return join({message, mic, h});
    Bytes tag;
    auto sealed = encrypt(q.mode, q.keySize, k.key, h, join({message, mic, h}), &tag);
    if (!sealed) return fail(sealed.error());
    // The header follows unencrypted because the receiver needs its QOP and uses it as the IV.
    return join({*sealed, h});
}

// Takes exactly the next number, so repeated, missing and reordered tokens are refused. The
// counter is not moved here; unwrap() does that once all other checks have passed.
Status SecurityServer::checkSequence(uint64_t received) {
    if (received != m_recvSeq) return fail(err("sequence number out of order"));
    return {};
}

Result<Bytes> SecurityServer::unwrap(std::span<const uint8_t> token) {
    if (m_keys.empty()) return fail(err("no keys yet"));
    auto message = (m_capabilities & 0x10) ? unwrapTlv(token) : unwrapOld(token);
    // A refused token leaves the counter alone, so the right one can still follow.
    if (message) ++m_recvSeq;
    return message;
}

// Rebuilds the sender's 16-byte header from its elements, because the nonce, the HMAC and the copy
// in the plaintext all depend on those exact bytes.
Result<Bytes> SecurityServer::unwrapTlv(std::span<const uint8_t> token) {
    std::vector<Element> top;
    if (!splitElements(token, top) || top.empty() || top[0].id != 0xE0) return fail(err("not a protected token"));
    std::vector<Element> parts;
    if (!splitElements(top[0].content, parts)) return fail(err("malformed token"));
    std::span<const uint8_t> data, mac, tag;
    Bytes h;
    for (const Element& e : parts) {
        if (e.id == 0xC0) data = e.content;
        else if (e.id == 0xC2) mac = e.content;
        else if (e.id == 0xC3) tag = e.content;
        else if (e.id == 0xE1) {
            std::vector<Element> fields;
            if (!splitElements(e.content, fields) || fields.size() != 6) return fail(err("malformed header"));
            uint64_t v[6] = {};
            for (const Element& f : fields) {
                // The low five bits of the identifier choose the field, 0 to 5, and must stay
                // within the array. Eight bytes are the most a field's 64-bit value can hold.
                if ((f.id & 0xC0) != 0xC0 || (f.id & 0x1F) > 5 || f.content.empty() || f.content.size() > 8) return fail(err("bad header field"));
                // A leading sign byte of zero disappears here: 00 C8 gives 200.
                for (uint8_t b : f.content) v[f.id & 0x1F] = (v[f.id & 0x1F] << 8) | b;
            }
            h = headerV3(static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3]), static_cast<uint32_t>(v[4]), v[5]);
            // headerV3() writes 3 and 7 itself, so the received values are put back for the test
            // below to see them.
            h[0] = static_cast<uint8_t>(v[0]);
            h[1] = static_cast<uint8_t>(v[1]);
        } else {
            return fail(err("unknown token part"));
        }
    }
    // The test for an empty header comes first because the others index into it. The QOP index is
    // checked here before it selects from both m_qops and m_keys.
    if (h.empty() || data.empty() || h[0] != 3 || h[1] != 7 || h[3] >= m_keys.size()) return fail(err("bad token header"));
    const SecurityQop& q = m_qops[h[3]];
    const Keys& k = m_keys[h[3]];
    uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = (seq << 8) | h[i];
    if (auto s = checkSequence(seq); !s) return fail(s.error());
    if (h[2] & 0x04) {
        if (q.mode != 8 && q.mode != 9 && !sameBytes(hmac(q.digest, k.key, data), mac)) return fail(err("HMAC mismatch"));
        auto plain = decrypt(q.mode, q.keySize, k.key, nonceOf(q.mode, h), data, tag);
        if (!plain) return fail(plain.error());
        // The size test comes first so that going back 16 bytes from the end stays inside the
        // buffer.
        if (plain->size() < 16 || !std::equal(plain->end() - 16, plain->end(), h.begin())) return fail(err("header copy mismatch"));
        plain->resize(plain->size() - 16);
        return plain;
    }
    if (!sameBytes(hmac(q.digest, k.key, join({data, h})), mac)) return fail(err("HMAC mismatch"));
    return Bytes(data.begin(), data.end());
}

// The header is the last 16 bytes and unencrypted, so the QOP and the sequence number are checked
// before any decryption. Both forms are then reduced to the message followed by its MIC.
Result<Bytes> SecurityServer::unwrapOld(std::span<const uint8_t> token) {
    if (token.size() < kHeader) return fail(err("short token"));
    auto h = token.last(kHeader);
    if (h[0] != 3 || h[1] != 7 || h[3] >= m_keys.size()) return fail(err("bad token header"));
    const SecurityQop& q = m_qops[h[3]];
    const Keys& k = m_keys[h[3]];
    uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = (seq << 8) | h[i];
    if (auto s = checkSequence(seq); !s) return fail(s.error());
    const size_t m = static_cast<size_t>(EVP_MD_get_size(mdOf(q.digest)));
    Bytes content;
    if (h[2] & 0x04) {
        auto plain = decrypt(q.mode, q.keySize, k.key, h, token.first(token.size() - kHeader), {});
        if (!plain) return fail(plain.error());
        if (plain->size() < m + kHeader || !std::equal(plain->end() - 16, plain->end(), h.begin())) return fail(err("header copy mismatch"));
        content.assign(plain->begin(), plain->end() - 16);
    } else {
        // Ensures that the content holds at least a whole MIC, so the subtraction that finds the
        // message's length cannot go below zero.
        if (token.size() < m + kHeader) return fail(err("short token"));
        content.assign(token.begin(), token.end() - 16);
    }
    auto message = std::span<const uint8_t>(content).first(content.size() - m);
    auto mic = std::span<const uint8_t>(content).last(m);
    // Recomputes the digest over the same three parts and in the same order as wrapOld(); another
    // order would give a different MIC.
    if (!sameBytes(digestOf(q.digest, join({message, k.hashKey, h})), mic)) return fail(err("MIC mismatch"));
    return Bytes(message.begin(), message.end());
}

}  // namespace vellamar::gateway
