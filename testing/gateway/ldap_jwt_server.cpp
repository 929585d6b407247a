/*
 * Plays the server's side of the LDAP and JWT logons, both of which take two client tokens. The
 * first is answered with the server's key-exchange values; the second brings the client's public
 * key and a credential encrypted for the server, which is decrypted and checked against the user
 * directory or as a signed JWT. stepLdapJwtLogon chooses the mechanism from a session's first
 * token, keeps the logon in session.state and sets the session's wrap and unwrap hooks once it
 * succeeds. Test JWTs are also made here.
 */
#include "testing/gateway/ldap_jwt_server.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "testing/gateway/config_server.hpp"
#include "testing/gateway/der_writer.hpp"

namespace vellamar::gateway {

namespace {

using der::join;
using der::tlv;

Error err(std::string_view text) { return Error::fromText(std::string(text)); }

// Reads four bytes, most significant first: 00 00 01 00 gives 256. The bounds are not checked, so
// callers test the size first.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The parts of the emulator's own key token, in the layout every key-exchange mechanism reads.
struct KeyParts {
    // Copies in the order in which the parts follow each other in the token, so they do not depend
    // on the token's lifetime.
    Bytes p, g, publicKey, qops;
};

// The 80 bytes at the front hold the part lengths, and the parts follow back to back. With lengths
// 256 and 1 for the first two, p is bytes 80 to 335, g is byte 336 and the public key starts at
// 337. Bytes after the fourth part are ignored.
Result<KeyParts> splitKeyToken(std::span<const uint8_t> token) {
    if (token.size() < 80) return fail(err("key token too short"));
    const uint32_t pl = be32(token, 20), gl = be32(token, 24), kl = be32(token, 28), ql = be32(token, 36);
    ByteReader r(token.subspan(80));
    auto p = r.bytes(pl);
    auto g = r.bytes(gl);
    auto k = r.bytes(kl);
    auto q = r.bytes(ql);
    if (!p || !g || !k || !q) return fail(err("key token cut short"));
    return KeyParts{{p->begin(), p->end()}, {g->begin(), g->end()}, {k->begin(), k->end()}, {q->begin(), q->end()}};
}

// The content is a view into the parsed bytes, which must stay alive and unchanged while it is in
// use.
struct Tlv {
    uint8_t id = 0;
    std::span<const uint8_t> content;
};

// One element at the reader's position; nullopt on anything malformed.
std::optional<Tlv> readTlv(ByteReader& r) {
    auto id = r.u8();
    auto l = r.u8();
    // Low five bits all set announce an identifier that continues in further bytes; such
    // identifiers are not supported.
    if (!id || !l || (*id & 0x1F) == 0x1F) return std::nullopt;
    size_t len = *l;
    // With the high bit set, the low seven bits count the length bytes that follow: 82 01 00 means
    // two bytes and a length of 256. A count of zero would be the indefinite form and is refused,
    // and so are more than four bytes.
    if (*l & 0x80) {
        const int n = *l & 0x7F;
        if (n == 0 || n > 4) return std::nullopt;
        len = 0;
        for (int i = 0; i < n; ++i) {
            auto b = r.u8();
            if (!b) return std::nullopt;
            len = (len << 8) | *b;
        }
    }
    auto c = r.bytes(len);
    if (!c) return std::nullopt;
    return Tlv{*id, *c};
}

// Splits one level only; a nested element is split by calling this again on its content. One
// malformed element discards the whole list, while empty content gives an empty list.
std::optional<std::vector<Tlv>> children(std::span<const uint8_t> content) {
    std::vector<Tlv> out;
    ByteReader r(content);
    while (!r.atEnd()) {
        auto t = readTlv(r);
        if (!t) return std::nullopt;
        out.push_back(*t);
    }
    return out;
}

std::string base64Url(std::span<const uint8_t> in) {
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. Two input bytes need 4
    // + 1 bytes of room, return 4, and leave three characters once the padding is removed.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Accepts only the unpadded URL alphabet, so the standard characters and padding are refused
// before they could be mistaken for translated ones.
std::optional<std::string> fromBase64Url(std::string_view in) {
    std::string s(in);
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/' || c == '=') return std::nullopt;
    }
    // Restores the padding EVP_DecodeBlock needs: 3 characters take one, 2 take two. A remainder
    // of 1 would need three, which no base64 text has.
    const size_t pad = (4 - s.size() % 4) % 4;
    if (pad == 3) return std::nullopt;
    s.append(pad, '=');
    std::string out(s.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes. "YWI" becomes "YWI=", is reported
    // as 3 bytes and is cut to the 2 bytes "ab".
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

Bytes hs256(std::string_view key, std::string_view data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out.data(), &len);
    out.resize(len);
    return out;
}

// The logon string as the client builds it: an optional first token (quoted or up to the first
// blank) holding name[@realm][@@password], the password escaped with backslashes.
struct LogonString {
    std::string name, realm, password;
};

// Only the first token is read and whatever follows it is ignored. For example jo@corp@@a\@b gives
// the name jo, the realm corp and the password a@b.
std::optional<LogonString> readLogonString(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    std::string first;
    if (!s.empty() && s.front() == '"') {
        size_t i = 1;
        // Inside quotes a doubled quote stands for one, so "a""b" yields a"b. Reaching the end
        // without a closing quote makes the string malformed.
        for (;; ++i) {
            if (i >= s.size()) return std::nullopt;
            if (s[i] != '"') {
                first.push_back(s[i]);
            } else if (i + 1 < s.size() && s[i + 1] == '"') {
                first.push_back('"');
                ++i;
            } else {
                break;
            }
        }
    } else {
        first = std::string(s.substr(0, s.find(' ')));
    }
    LogonString out;
    // The double @ is looked for before the single one, so an @ inside the password is not taken
    // for the start of a realm.
    if (auto at = first.find("@@"); at != std::string::npos) {
        std::string_view pw = std::string_view(first).substr(at + 2);
        for (size_t i = 0; i < pw.size(); ++i) {
            // A backslash before n, t or b gives the control character, and before anything else
            // that character itself. A lone backslash at the very end is kept.
            if (pw[i] == '\\' && i + 1 < pw.size()) {
                const char c = pw[++i];
                out.password.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'b' ? '\b' : c);
            } else {
                out.password.push_back(pw[i]);
            }
        }
        // Shortening the string only moves its end, so the password bytes are overwritten before
        // the resize.
        OPENSSL_cleanse(first.data() + at, first.size() - at);
        first.resize(at);
    }
    if (auto at = first.find('@'); at != std::string::npos) {
        out.realm = first.substr(at + 1);
        first.resize(at);
    }
    out.name = std::move(first);
    return out;
}

// A token whose header names an RSA algorithm comes from the identity provider.
bool signedByProvider(std::string_view token) {
    // Nothing is verified at this point: the header only decides which verifier runs, and that
    // verifier checks the signature. An unreadable header counts as not from the provider.
    auto header = fromBase64Url(token.substr(0, token.find('.')));
    if (!header) return false;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the next test.
    auto h = nlohmann::json::parse(*header, nullptr, false);
    if (!h.is_object() || !h.contains("alg") || !h["alg"].is_string()) return false;
    const std::string alg = h["alg"].get<std::string>();
    return alg == "RS256" || alg == "RS384" || alg == "RS512";
}

}  // namespace

// Checks the shape, the algorithm and the signature before it looks at any claim, then issuer,
// audience and expiry. Returns the subject.
Result<std::string> verifyProviderJwt(std::string_view token, const IdentityProviderTrust& trust,
                                      std::chrono::system_clock::time_point now) {
    const size_t d1 = token.find('.');
    // A missing first dot is carried over as npos, so the single test below covers both dots; it
    // also refuses a third one.
    const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return fail(err("JWT is not three parts"));
    auto header = fromBase64Url(token.substr(0, d1));
    auto payload = fromBase64Url(token.substr(d1 + 1, d2 - d1 - 1));
    auto signature = fromBase64Url(token.substr(d2 + 1));
    if (!header || !payload || !signature) return fail(err("JWT part is not base64url"));
    auto h = nlohmann::json::parse(*header, nullptr, false);
    auto p = nlohmann::json::parse(*payload, nullptr, false);
    if (!h.is_object() || !p.is_object() || !h.contains("alg") || !h["alg"].is_string()) return fail(err("JWT header is malformed"));
    const std::string alg = h["alg"].get<std::string>();
    // The digest comes from a fixed list, so an HMAC algorithm or "none" ends here and the public
    // key cannot be used as an HMAC secret.
    const EVP_MD* md = alg == "RS256" ? EVP_sha256() : alg == "RS384" ? EVP_sha384() : alg == "RS512" ? EVP_sha512() : nullptr;
    if (!md) return fail(err("JWT algorithm is not one of RS256, RS384, RS512"));

    BIO* bio = BIO_new_mem_buf(trust.publicKeyPem.data(), static_cast<int>(trust.publicKeyPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) return fail(err("the identity provider's public key does not load"));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The signature covers the first two parts in their encoded form, with the dot between them,
    // so the received text is used and not the decoded JSON.
    const std::string_view signingInput = token.substr(0, d2);
    // Only 1 means a valid signature; zero and negative results both count as failure.
    const bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    // A failed verification leaves entries in the thread's OpenSSL error queue, where a later TLS
    // call on the same thread could take them for its own.
    ERR_clear_error();
    if (!good) return fail(err("JWT signature does not verify with the identity provider's key"));

    if (!p.contains("iss") || !p["iss"].is_string() || p["iss"].get<std::string>() != trust.issuer)
        return fail(err("JWT issuer is not the identity provider"));
    // The audience may be a single string or an array, in which one matching entry is enough and
    // entries that are not strings are passed over.
    bool audienceOk = false;
    if (p.contains("aud") && p["aud"].is_string()) audienceOk = p["aud"].get<std::string>() == trust.audience;
    if (p.contains("aud") && p["aud"].is_array())
        for (const auto& a : p["aud"]) audienceOk = audienceOk || (a.is_string() && a.get<std::string>() == trust.audience);
    if (!audienceOk) return fail(err("JWT audience is not this gateway"));
    if (!p.contains("exp") || !p["exp"].is_number() || !p.contains("sub") || !p["sub"].is_string())
        return fail(err("JWT lacks exp or sub"));
    const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // There is no leeway: an exp of 1000 is already expired when the clock shows 1000. Comparing
    // as double lets a fractional exp through unrounded.
    if (p["exp"].get<double>() <= static_cast<double>(nowSeconds)) return fail(err("JWT has expired"));
    return p["sub"].get<std::string>();
}

// Builds a token that verifyTestJwt accepts with the same key. An expiry in the past is written as
// it is, which gives a correctly signed but expired token.
std::string makeTestJwt(std::string_view subject, std::chrono::system_clock::time_point expires, std::string_view key) {
    const std::string header = nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}}.dump();
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    const std::string payload = nlohmann::json{{"sub", subject}, {"exp", exp}}.dump();
    std::string signingInput = base64Url(asBytes(header)) + "." + base64Url(asBytes(payload));
    return signingInput + "." + base64Url(hs256(key, signingInput));
}

// The counterpart for tokens signed with the shared key. The HMAC is checked before the header and
// payload are parsed as JSON.
Result<std::string> verifyTestJwt(std::string_view token, std::string_view key, std::chrono::system_clock::time_point now) {
    const size_t d1 = token.find('.');
    const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return fail(err("JWT is not three parts"));
    auto header = fromBase64Url(token.substr(0, d1));
    auto payload = fromBase64Url(token.substr(d1 + 1, d2 - d1 - 1));
    auto signature = fromBase64Url(token.substr(d2 + 1));
    if (!header || !payload || !signature) return fail(err("JWT part is not base64url"));
    const Bytes want = hs256(key, token.substr(0, d2));
    // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
    if (signature->size() != want.size() || CRYPTO_memcmp(signature->data(), want.data(), want.size()) != 0)
        return fail(err("JWT signature does not verify"));
    auto h = nlohmann::json::parse(*header, nullptr, false);
    auto p = nlohmann::json::parse(*payload, nullptr, false);
    if (!h.is_object() || h.value("alg", "") != "HS256") return fail(err("JWT algorithm is not HS256"));
    if (!p.is_object() || !p.contains("exp") || !p["exp"].is_number() || !p.contains("sub") || !p["sub"].is_string())
        return fail(err("JWT lacks exp or sub"));
    const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (p["exp"].get<double>() <= static_cast<double>(nowSeconds)) return fail(err("JWT has expired"));
    return p["sub"].get<std::string>();
}

LdapServer::LdapServer(uint32_t capabilities, std::vector<SecurityQop> qops, std::map<std::string, LdapDirectoryUser> users)
    : m_security(capabilities, std::move(qops)), m_capabilities(capabilities), m_users(std::move(users)) {}

// First step of the LDAP logon. The size check also covers the read at offset 8. The answer is the
// key token of m_security, the same object that later decrypts the logon.
Result<Bytes> LdapServer::acceptInit(std::span<const uint8_t> clientInit) {
    if (clientInit.size() < 80) return fail(err("LDAP init token too short"));
    if (clientInit[0] != 1 || clientInit[1] != 1 || clientInit[2] != 1) return fail(err("LDAP init token header is wrong"));
    if (be32(clientInit, 8) != 0x1D) return fail(err("LDAP init token does not announce the client's capabilities 0x1D"));
    return m_security.keyExchangeToken();
}

// Second step: the client's public key and the encrypted logon string follow an 80-byte front
// part. The result is the property token that tells the client its user name.
Result<Bytes> LdapServer::acceptLogon(std::span<const uint8_t> token) {
    if (token.size() < 80) return fail(err("LDAP logon token too short"));
    // The lowest capability bit selects the header expected from the client: 3, 5, 2 when it is
    // set and 1, 2, 2 when it is not.
    const bool v3 = (m_capabilities & 0x01) != 0;
    if (token[0] != (v3 ? 3 : 1) || token[1] != (v3 ? 5 : 2) || token[2] != 2)
        return fail(err("LDAP logon token header is wrong"));
    // The announced length leaves out the first 16 bytes, so a token of 400 bytes must say 384.
    if (be32(token, 4) != token.size() - 16) return fail(err("LDAP logon token length is wrong"));
    const uint32_t keyLength = be32(token, 16 + 12), logonLength = be32(token, 16 + 24);
    ByteReader r(token.subspan(80));
    auto key = r.bytes(keyLength);
    auto wrapped = r.bytes(logonLength);
    // The parts must fill the token exactly: a 256-byte key and a 64-byte logon make 80 + 256 + 64
    // = 400 bytes.
    if (!key || !wrapped || !r.atEnd()) return fail(err("LDAP logon token parts do not add up"));
    // The client's key has to be taken before unwrap, because the logon string is encrypted with
    // the key both sides agree on.
    if (auto s = m_security.acceptClientPublicKey(*key); !s) return fail(s.error());
    auto logon = m_security.unwrap(*wrapped);
    if (!logon) return fail(logon.error());
    auto parsed = readLogonString(asText(*logon));
    // The parsed fields are copies, so the decrypted text can be wiped at once, whether or not
    // parsing worked.
    OPENSSL_cleanse(logon->data(), logon->size());
    if (!parsed) return fail(err("LDAP logon string is malformed"));
    auto it = m_users.find(parsed->name);
    // The order matters: the user must exist before the entry is read, and the lengths must match
    // before the bytes are compared. A directory entry without a realm accepts any realm. All
    // three mismatches end in the same error.
    const bool good = it != m_users.end() && it->second.password.size() == parsed->password.size() &&
                      CRYPTO_memcmp(it->second.password.data(), parsed->password.data(), parsed->password.size()) == 0 &&
                      (it->second.realm.empty() || it->second.realm == parsed->realm);
    OPENSSL_cleanse(parsed->password.data(), parsed->password.size());
    if (!good) return fail(err("LDAP directory refused the logon of user " + parsed->name));
    m_user = parsed->name;

    // One property: the user's name, padded to a multiple of four as the directory does.
    Bytes frames;
    ByteWriter f(frames);
    // The six bytes are the three 16-bit fields, which the frame length includes. For "alice", 6 +
    // 5 = 11 is rounded up to 12 and one zero byte is added.
    const size_t used = 6 + m_user.size();
    const size_t frameLength = (used + 3) / 4 * 4;
    f.u16(1);
    f.u16(static_cast<uint16_t>(frameLength));
    f.u16(static_cast<uint16_t>(m_user.size()));
    f.text(m_user);
    f.zeros(frameLength - used);
    Bytes out;
    ByteWriter w(out);
    // A 16-byte header, 4 + 4 + 8, whose length counts only the property frame behind it.
    w.u8(3);
    w.u8(6);
    w.u8(0);
    w.u8(0);
    w.u32(static_cast<uint32_t>(frames.size()));
    w.u64(0);
    w.bytes(frames);
    return out;
}

JwtServer::JwtServer(uint32_t capabilities, std::vector<SecurityQop> qops, std::string key, bool bigEndianCapabilities,
                     std::optional<IdentityProviderTrust> identityProvider)
    : m_security(capabilities, std::move(qops)), m_capabilities(capabilities), m_key(std::move(key)),
      m_bigEndianCapabilities(bigEndianCapabilities), m_identityProvider(std::move(identityProvider)) {}

// First step of the JWT logon: checks the client's information element and answers with the
// server's header, key-exchange values and protection list as nested elements.
Result<Bytes> JwtServer::acceptClientInfo(std::span<const uint8_t> clientInfo) {
    ByteReader r(clientInfo);
    auto top = readTlv(r);  // the mechanism trailer follows; it is not a TLV of ours
    if (!top || top->id != 0xE0) return fail(err("JWT client information token is not E0"));
    auto parts = children(top->content);
    if (!parts || parts->size() != 2 || (*parts)[0].id != 0xE0 || (*parts)[1].id != 0xC1)
        return fail(err("JWT client information token has the wrong parts"));
    auto header = children((*parts)[0].content);
    if (!header || header->size() != 5 || (*header)[0].content.size() != 1 || (*header)[0].content[0] != 1)
        return fail(err("JWT client header is wrong"));

    // The key token comes in the flat layout, so it is taken apart and its values are placed in
    // this mechanism's own elements.
    auto keyToken = m_security.keyExchangeToken();
    if (!keyToken) return fail(keyToken.error());
    auto keyParts = splitKeyToken(*keyToken);
    if (!keyParts) return fail(keyParts.error());

    Bytes caps;
    ByteWriter c(caps);
    // The two forms differ in size as well as order: a zero byte and a 32-bit field, or four bytes
    // with the lowest first, so 0x01020304 goes out as 04 03 02 01.
    if (m_bigEndianCapabilities) {
        c.u8(0);
        c.u32(m_capabilities);
    } else {
        for (int s = 0; s < 32; s += 8) c.u8(static_cast<uint8_t>(m_capabilities >> s));
    }
    const uint8_t one = 1, two = 2, zero = 0;
    Bytes hdr = tlv(0xE0, join({tlv(0xC0, {&one, 1}), tlv(0xC1, {&two, 1}), tlv(0xC2, {&one, 1}), tlv(0xC3, caps),
                                tlv(0xC4, {&zero, 1})}));
    Bytes dh = tlv(0xE1, join({tlv(0xC0, keyParts->p), tlv(0xC1, keyParts->g), tlv(0xC2, keyParts->publicKey)}));
    Bytes kex = tlv(0xE1, join({tlv(0xC0, {&zero, 1}), dh}));
    // An identifier has meaning only within its parent: E1 is the whole answer, the key exchange
    // inside it, and the group of key values inside that.
    return tlv(0xE1, join({hdr, kex, tlv(0xC2, keyParts->qops)}));
}

// Second step: takes the client's public key, decrypts the element that holds the JWT and verifies
// it. The user is recorded only on success.
Result<std::string> JwtServer::acceptEncryptedJwt(std::span<const uint8_t> encryptedJwt) {
    ByteReader r(encryptedJwt);
    auto top = readTlv(r);
    // Unlike the client information token, this one must end with its element, with no bytes
    // behind it.
    if (!top || top->id != 0xE2 || !r.atEnd()) return fail(err("JWT token is not one E2 element"));
    auto parts = children(top->content);
    if (!parts || parts->size() != 3 || (*parts)[0].id != 0xE0 || (*parts)[1].id != 0xE1 || (*parts)[2].id != 0xC2)
        return fail(err("JWT token has the wrong parts"));
    auto kex = children((*parts)[1].content);
    if (!kex || kex->size() != 2 || (*kex)[0].id != 0xC0 || (*kex)[1].id != 0xE1) return fail(err("JWT key exchange is wrong"));
    auto dh = children((*kex)[1].content);
    // The client's reply has the nesting of the server's key exchange but only the C2 element,
    // since p and g came from the server.
    if (!dh || dh->size() != 1 || (*dh)[0].id != 0xC2) return fail(err("JWT client key is missing"));
    if (auto s = m_security.acceptClientPublicKey((*dh)[0].content); !s) return fail(s.error());
    auto element = m_security.unwrap((*parts)[2].content);
    if (!element) return fail(element.error());
    ByteReader er(*element);
    auto outer = readTlv(er);
    std::optional<std::vector<Tlv>> inner = outer && outer->id == 0xE0 ? children(outer->content) : std::nullopt;
    if (!inner || inner->size() != 1 || (*inner)[0].id != 0xC0) return fail(err("JWT element is wrong"));
    // This is a view into the decrypted element, so the element is wiped only after verification,
    // which returns the subject as its own string.
    const std::string_view token = asText((*inner)[0].content);
    // Without a configured identity provider, every token is checked with the shared key, whatever
    // algorithm its header names.
    auto subject = m_identityProvider && signedByProvider(token) ? verifyProviderJwt(token, *m_identityProvider)
                                                                : verifyTestJwt(token, m_key);
    OPENSSL_cleanse(element->data(), element->size());
    if (!subject) return fail(subject.error());
    m_user = *subject;
    return subject;
}

namespace {

// Turns the two LDAP calls into one step method that knows which token is due.
class LdapLogon final : public MechanismLogon {
public:
    explicit LdapLogon(const LdapJwtSettings& s) : m_server(s.ldapCapabilities, s.qops, s.directory) {}
    Result<Bytes> step(std::span<const uint8_t> token) override {
        if (m_established) return fail(err("LDAP logon already complete"));
        if (!m_keySent) {
            auto key = m_server.acceptInit(token);
            // Advances only on success, so after a refused init token the next one is treated as
            // an init token again.
            m_keySent = key.has_value();
            return key;
        }
        auto props = m_server.acceptLogon(token);
        // A refused logon leaves the object at the second step, not established.
        m_established = props.has_value();
        return props;
    }
    bool established() const override { return m_established; }
    SecurityServer& protection() override { return m_server.protection(); }
    const std::string& user() const override { return m_server.user(); }

private:
    LdapServer m_server;
    bool m_keySent = false;
    bool m_established = false;
};

class JwtLogon final : public MechanismLogon {
public:
    // The false selects the four-byte capabilities form with the lowest byte first.
    explicit JwtLogon(const LdapJwtSettings& s) : m_server(s.jwtCapabilities, s.qops, s.jwtKey, false, s.identityProvider) {}
    Result<Bytes> step(std::span<const uint8_t> token) override {
        if (m_established) return fail(err("JWT logon already complete"));
        if (!m_infoSent) {
            auto info = m_server.acceptClientInfo(token);
            m_infoSent = info.has_value();
            return info;
        }
        auto subject = m_server.acceptEncryptedJwt(token);
        if (!subject) return fail(subject.error());
        m_established = true;
        // The client is owed no token after its JWT, so success is an empty answer and
        // established() shows that the logon is complete.
        return Bytes{};
    }
    bool established() const override { return m_established; }
    SecurityServer& protection() override { return m_server.protection(); }
    const std::string& user() const override { return m_server.user(); }

private:
    JwtServer m_server;
    bool m_infoSent = false;
    bool m_established = false;
};

}  // namespace

// Recognises the mechanism by its opening bytes and returns nullptr for others, such as a KRB5
// token, which begins with 2. The size is tested before be32 reads at offset 8. The remaining
// header checks are left to the first step.
std::unique_ptr<MechanismLogon> makeMechanismLogon(std::span<const uint8_t> firstToken, const LdapJwtSettings& settings) {
    if (!firstToken.empty() && firstToken[0] == 0xE0) return std::make_unique<JwtLogon>(settings);
    if (firstToken.size() >= 80 && firstToken[0] == 1 && firstToken[1] == 1 && be32(firstToken, 8) == 0x1D)
        return std::make_unique<LdapLogon>(settings);
    return nullptr;
}

namespace {
constexpr const char* kStateKey = "ldapjwt.logon";
// Object identifiers, DER content octets: 1.3.6.1.4.1.191.1.1012.1.20 and 1.3.6.1.4.1.28698.4.302.1.4.
const Bytes kLdapOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x14};
const Bytes kJwtOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xE0, 0x1A, 0x04, 0x82, 0x2E, 0x01, 0x04};
}  // namespace

Bytes ldapMechanismParcel() { return authMechParcel(kLdapOid); }
Bytes jwtMechanismParcel() { return authMechParcel(kJwtOid); }

std::shared_ptr<MechanismLogon> ldapJwtLogonOf(const Session& session) {
    auto it = session.state.find(kStateKey);
    if (it == session.state.end()) return nullptr;
    const auto* logon = std::any_cast<std::shared_ptr<MechanismLogon>>(&it->second);
    return logon ? *logon : nullptr;
}

// Returns nullopt only when the session has no logon yet and the token fits neither mechanism. The
// session is then unchanged and the caller can try another one.
std::optional<Result<Bytes>> stepLdapJwtLogon(Session& session, std::span<const uint8_t> clientToken,
                                              const LdapJwtSettings& settings) {
    // The declared type matters: ldapJwtLogonOf finds the stored value only if it is exactly a
    // shared_ptr to MechanismLogon, not to a derived class.
    std::shared_ptr<MechanismLogon> logon = ldapJwtLogonOf(session);
    if (!logon) {
        logon = makeMechanismLogon(clientToken, settings);
        if (!logon) return std::nullopt;
        session.state[kStateKey] = logon;
    }
    Result<Bytes> reply = logon->step(clientToken);
    // This runs once per logon, because step refuses further tokens after the logon is
    // established.
    if (reply && logon->established()) {
        // protection() refers to an object inside the logon, so each hook holds a shared_ptr that
        // keeps the logon alive.
        session.unwrap = [logon](std::span<const uint8_t> token) { return logon->protection().unwrap(token); };
        session.wrap = [logon](bool confidential, std::span<const uint8_t> plain) {
            return logon->protection().wrap(confidential, 0, plain);
        };
    }
    return reply;
}

}  // namespace vellamar::gateway
