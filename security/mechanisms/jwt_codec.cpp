/*
 * Turns the JWT mechanism's values into nested tag-length-value elements and reads the server's
 * answer back. The encoders work from the inside out: contents first, then an enclosing element
 * around the parts in tag order. Decoding runs the other way, from jwtDecodeServerInfo down to
 * jwtDecodeHdr and jwtDecodeKeyExchange, with class, tag and emptiness checked before contents are
 * used. Failures travel in the status of the returned value, and no state is kept between calls.
 */
#include "security/mechanisms/jwt_codec.hpp"

namespace vellamar::security {

namespace {

// The top two bits select the private class and 0x20 marks an element that holds others. The field
// number is added to the low five bits, so kConstructed + 1 is 0xE1; this form holds for numbers
// up to 30.
constexpr uint8_t kPrimitive = 0xC0;
constexpr uint8_t kConstructed = 0xE0;

VxgssStatus ok() { return {major::kComplete, 0, std::nullopt}; }

// Big-endian with leading zero bytes dropped while the value stays non-negative when read back
// as a signed integer: 0x80 goes out as 00 80.
Bytes unsignedContent(uint64_t v) {
    Bytes b;
    // All eight bytes are written first and then trimmed from the front: 0x15 ends as 15 and 0x100
    // as 01 00. Zero keeps one 00 byte, since the trimming stops at size 1.
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    while (b.size() > 1 && b[0] == 0 && b[1] < 0x80) b.erase(b.begin());
    return b;
}

void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

bool isPrivate(const asn1Value& v) { return v.parent.cls == kAsn1ClassPrivate; }

// Default-constructed it means refusal, which is what the empty braces in headerNumber return.
struct HeaderNumber {
    bool ok = false;
    uint64_t value = 0;
};

// A header field's value. The gateway writes its capabilities little-endian in four bytes; every
// other number, and a capabilities value with a leading zero byte, is big-endian.
HeaderNumber headerNumber(uint32_t number, std::span<const uint8_t> content) {
    // A single byte is taken as it is, even from 0x80 up, where a signed reading would be
    // negative. This also settles one-byte capabilities, for which byte order does not matter. The
    // content must not be empty here; jwtDecodeHdr checks that first.
    if (content.size() == 1) return {true, content[0]};
    if (number == 3 && content[0] != 0) {
        // 01 02 00 00 reads as 0x0201. Fewer than four bytes, or a fourth byte with its top bit
        // set, is refused.
        if (content.size() < 4 || content[3] >= 0x80) return {};
        return {true, static_cast<uint64_t>(content[0]) | static_cast<uint64_t>(content[1]) << 8 |
                          static_cast<uint64_t>(content[2]) << 16 | static_cast<uint64_t>(content[3]) << 24};
    }
    // Eight bytes are what the accumulator can hold, and a set top bit would mean a negative
    // number. 00 80 reads as 128, while 80 00 is refused.
    if (content.size() > 8 || content[0] >= 0x80) return {};
    uint64_t v = 0;
    for (uint8_t b : content) v = (v << 8) | b;
    return {true, v};
}

}  // namespace

// The one-byte fields are written straight from the struct; only the capabilities need a variable
// length. No path fails, which is why jwtEncodeClientInfo and jwtEncodeEncryptedJWT use the output
// without testing the status.
BytesResult jwtEncodeHdr(const jwtTokenHeader& header) {
    Bytes body;
    append(body, makeASN1Value(kPrimitive + 0, std::span<const uint8_t>(&header.version, 1)));
    append(body, makeASN1Value(kPrimitive + 1, std::span<const uint8_t>(&header.msgType, 1)));
    append(body, makeASN1Value(kPrimitive + 2, std::span<const uint8_t>(&header.clientOrServer, 1)));
    append(body, makeASN1Value(kPrimitive + 3, unsignedContent(header.capabilities)));
    append(body, makeASN1Value(kPrimitive + 4, std::span<const uint8_t>(&header.requestFlags, 1)));
    return {ok(), makeASN1Value(kConstructed + 0, body)};
}

// Gives E1 { C0: algorithm, E1 { C2: public key } }. The key sits under number 2, the place
// jwtDecodeKeyExchange reads it from; the client sends no P or G, because those come from the
// server.
BytesResult jwtEncodeKeyExchange(std::span<const uint8_t> publicKey) {
    if (publicKey.empty()) return {vxgssFail(major::kFailure, minor::kLibBadArgument), {}};
    const uint8_t dhAlgorithm = 0;
    Bytes body = makeASN1Value(kPrimitive + 0, std::span<const uint8_t>(&dhAlgorithm, 1));
    append(body, makeASN1Value(kConstructed + 1, makeASN1Value(kPrimitive + 2, publicKey)));
    return {ok(), makeASN1Value(kConstructed + 1, body)};
}

// Gives E0 { C0: token }, still in plain form; secondLeg passes it to gsspWrap before anything is
// sent.
BytesResult jwtEncodeJWT(std::span<const uint8_t> token) {
    if (token.empty()) return {vxgssFail(major::kFailure, minor::kLibBadArgument), {}};
    return {ok(), makeASN1Value(kConstructed + 0, makeASN1Value(kPrimitive + 0, token))};
}

BytesResult jwtEncodeEncryptedJWT(const jwtTokenHeader& header, std::span<const uint8_t> publicKey,
                                  std::span<const uint8_t> protectedJwt) {
    // Both parts are required: without the public key the server could not derive the key that
    // opens the sealed part.
    if (publicKey.empty() || protectedJwt.empty()) return {vxgssFail(major::kFailure, minor::kLibBadArgument), {}};
    BytesResult hdr = jwtEncodeHdr(header);
    BytesResult kex = jwtEncodeKeyExchange(publicKey);
    if (kex.status.Major != major::kComplete) return {vxgssFail(major::kFailure, kex.status.Minor, kex.status.Err), {}};
    // The order header, key exchange, payload under numbers 0, 1 and 2 is the same layout that
    // jwtDecodeServerInfo expects from the server.
    Bytes body = std::move(hdr.out);
    append(body, kex.out);
    append(body, makeASN1Value(kPrimitive + 2, protectedJwt));
    return {ok(), makeASN1Value(kConstructed + 2, body)};
}

BytesResult jwtEncodeClientInfo(const jwtTokenHeader& header, std::span<const uint8_t> cipherSuites) {
    if (cipherSuites.empty()) return {vxgssFail(major::kFailure, minor::kLibBadArgument), {}};
    Bytes body = jwtEncodeHdr(header).out;
    append(body, makeASN1Value(kPrimitive + 1, cipherSuites));
    return {ok(), makeASN1Value(kConstructed + 0, body)};
}

// Fields are recognised by tag number, not by position, and more than five are accepted so that a
// longer header can still be read. If a number occurs twice, the later one wins.
JwtHeaderResult jwtDecodeHdr(const asn1Value& element) {
    if (element.children.size() < 5) return {vxgssFail(major::kFailure, jwtminor::kBadArgument), {}};
    jwtTokenHeader h;
    for (const asn1Value& child : element.children) {
        if (!isPrivate(child) || child.parent.content.empty()) return {vxgssFail(major::kFailure, minor::kLibAsn1Tag), {}};
        // Runs for unknown field numbers too, so a sixth field with nine content bytes fails the
        // whole header although its value would not be kept.
        HeaderNumber n = headerNumber(child.parent.tag, child.parent.content);
        if (!n.ok) return {vxgssFail(major::kFailure, jwtminor::kBadInput), {}};
        switch (child.parent.tag) {
            case 0: h.version = static_cast<uint8_t>(n.value); break;
            case 1: h.msgType = static_cast<uint8_t>(n.value); break;
            case 2: h.clientOrServer = static_cast<uint8_t>(n.value); break;
            case 3: h.capabilities = static_cast<uint32_t>(n.value); break;
            case 4: h.requestFlags = static_cast<uint8_t>(n.value); break;
            default: break;  // later fields are validated and then left alone
        }
    }
    return {ok(), h};
}

// Here position counts: the algorithm comes first and the parameter list second, and any other
// number of children is refused.
JwtKeyExchangeResult jwtDecodeKeyExchange(const asn1Value& element) {
    if (element.children.size() != 2) return {vxgssFail(major::kFailure, jwtminor::kEmptyKeyExchange), {}, {}, {}};
    const asn1Value& alg = element.children[0];
    if (!isPrivate(alg) || alg.parent.constructed || alg.parent.tag != 0 || alg.parent.content.empty())
        return {vxgssFail(major::kFailure, jwtminor::kBadInput), {}, {}, {}};
    // 0 is the one algorithm supported, the same value that jwtEncodeKeyExchange writes.
    if (alg.parent.content[0] != 0) return {vxgssFail(major::kFailure, jwtminor::kBadKeyExchangeAlg), {}, {}, {}};
    const asn1Value& params = element.children[1];
    if (!isPrivate(params) || !params.parent.constructed || params.parent.tag != 1)
        return {vxgssFail(major::kFailure, minor::kLibAsn1Tag), {}, {}, {}};
    if (params.children.empty()) return {vxgssFail(major::kFailure, jwtminor::kEmptyDhParams), {}, {}, {}};
    JwtKeyExchangeResult out;
    // The parameters may come in any order, as the tag number picks the destination: 0 for P, 1
    // for G, 2 for the server's public key.
    for (const asn1Value& p : params.children) {
        if (!isPrivate(p) || p.parent.content.empty() || p.parent.tag > 2)
            return {vxgssFail(major::kFailure, minor::kLibAsn1Tag), {}, {}, {}};
        Bytes value(p.parent.content.begin(), p.parent.content.end());
        (p.parent.tag == 0 ? out.P : p.parent.tag == 1 ? out.G : out.publicKey) = std::move(value);
    }
    out.status = ok();
    return out;
}

JwtServerInfo jwtDecodeServerInfo(std::span<const uint8_t> token) {
    // Builds a new result for each failure, so values decoded before the error, such as P and G,
    // do not leak out with a failed status.
    auto failed = [](uint32_t minor, const ErrorCause& cause = std::nullopt) {
        JwtServerInfo f;
        f.status = vxgssFail(major::kFailure, minor, cause);
        return f;
    };
    if (token.empty()) return failed(jwtminor::kBadArgument);
    asn1Values parsed = readASN1Values(token);
    // err tests true on success; only when it tests false may error() be read.
    if (!parsed.err) return failed(minor::kLibAsn1Tag, parsed.err.error());
    if (parsed.values.empty()) return failed(minor::kLibAsn1Tag);
    // Only the first top-level element is used; it must be a constructed private element numbered
    // 1.
    const asn1Value& top = parsed.values.front();
    if (!isPrivate(top) || !top.parent.constructed || top.parent.tag != 1) return failed(minor::kLibAsn1Tag);
    if (top.children.size() != 3) return failed(jwtminor::kEmptyServerInfo);

    JwtServerInfo out;
    for (const asn1Value& child : top.children) {
        if (!isPrivate(child)) return failed(minor::kLibAsn1Tag);
        switch (child.parent.tag) {
            case 0: {
                if (!child.parent.constructed) return failed(minor::kLibAsn1Tag);
                JwtHeaderResult h = jwtDecodeHdr(child);
                if (h.status.Major != major::kComplete) return failed(h.status.Minor, h.status.Err);
                out.header = h.header;
                break;
            }
            case 1: {
                if (!child.parent.constructed) return failed(minor::kLibAsn1Tag);
                JwtKeyExchangeResult k = jwtDecodeKeyExchange(child);
                if (k.status.Major != major::kComplete) return failed(k.status.Minor, k.status.Err);
                out.P = std::move(k.P);
                out.G = std::move(k.G);
                out.publicKey = std::move(k.publicKey);
                break;
            }
            // Kept as raw bytes; choosing from them is left to gsspGetSelectedQops in the second
            // leg.
            case 2: out.qops.assign(child.parent.content.begin(), child.parent.content.end()); break;
            // Stricter than the header: an unknown element at this level fails the token.
            default: return failed(minor::kLibAsn1Tag);
        }
    }
    out.status = ok();
    return out;
}

}  // namespace vellamar::security
