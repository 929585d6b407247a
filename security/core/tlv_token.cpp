// The TLV form of a protected message: one element 0xE0 holding data 0xC0, the header 0xE1 as
// six elements, the HMAC 0xC2 and the GCM tag 0xC3.
#include "security/core/protect.hpp"

namespace vellamar::security {

namespace {

// The shortest big-endian bytes that keep the value's sign when read as two's complement.
Bytes minimalSigned(int64_t v) {
    // All eight bytes are laid out most significant first; the loop below then only moves the
    // start of the range that is returned.
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
    // A leading byte is dropped only while the next byte's top bit still shows the same sign, and
    // start stops at 7, so 0 still gives one byte. 127 becomes 7F, 128 becomes 00 80 and -1
    // becomes FF.
    size_t start = 0;
    while (start < 7 && ((b[start] == 0x00 && !(b[start + 1] & 0x80)) || (b[start] == 0xFF && (b[start + 1] & 0x80)))) ++start;
    return Bytes(b.begin() + static_cast<ptrdiff_t>(start), b.end());
}

void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace

// Splits the fixed 16-byte header by offset: bytes 0 to 3 become 0xC0 to 0xC3 unchanged, bytes 4
// to 7 the length in 0xC4, bytes 8 to 15 the sequence number in 0xC5. Anything after byte 15 is
// ignored.
BytesResult vlamASN1EncodeHdr(std::span<const uint8_t> header) {
    if (header.size() < kTokenHeaderLength) return {vxgssFail(major::kFailure, minor::kLibBadArgument), {}};
    uint32_t length = 0;
    uint64_t seq = 0;
    for (int i = 4; i < 8; ++i) length = (length << 8) | header[i];
    for (int i = 8; i < 16; ++i) seq = (seq << 8) | header[i];
    Bytes content;
    for (int i = 0; i < 4; ++i) append(content, makeASN1Value(static_cast<uint8_t>(0xC0 + i), header.subspan(i, 1)));
    // Widening the unsigned length to 64 bits first keeps it positive: 0x80000000 goes out as the
    // five bytes 00 80 00 00 00.
    append(content, makeASN1Value(0xC4, minimalSigned(int64_t{length})));
    append(content, makeASN1Value(0xC5, minimalSigned(static_cast<int64_t>(seq))));
    return {{}, makeASN1Value(0xE1, content)};
}

BytesResult vlamCryptoASN1Encode(std::span<const uint8_t> data, std::span<const uint8_t> header,
                                 std::span<const uint8_t> hmac, std::span<const uint8_t> tag) {
    if (data.empty() || header.size() < kTokenHeaderLength) return {vxgssFail(major::kFailure, minor::kLibBadArgument), {}};
    auto hdr = vlamASN1EncodeHdr(header);
    if (hdr.status.Major != major::kComplete) return hdr;
    Bytes content = makeASN1Value(0xC0, data);
    append(content, hdr.out);
    // An empty HMAC or tag leaves its element out altogether, and the decoder then leaves the
    // matching field empty.
    if (!hmac.empty()) append(content, makeASN1Value(0xC2, hmac));
    if (!tag.empty()) append(content, makeASN1Value(0xC3, tag));
    return {{}, makeASN1Value(0xE0, content)};
}

BytesResult vlamASN1DecodeHdr(const asn1Value& element) {
    if (element.children.size() != 6) return {vxgssFail(major::kFailure, minor::kLibBadArgument), {}};
    uint64_t fields[6] = {};
    for (const asn1Value& child : element.children) {
        const asn1Raw& c = child.parent;
        if (c.cls != kAsn1ClassPrivate || c.content.empty()) return {vxgssFail(major::kFailure, minor::kLibAsn1Tag), {}};
        uint64_t value = c.content[0];
        // One content byte is taken as a plain unsigned value, so a flags byte 0x84 reads as 132
        // and not as a negative number. Longer contents, such as 00 C8 for a length of 200, go
        // through the integer reader.
        if (c.content.size() > 1) {
            auto v = readASN1Uint64Payload(c.content);
            if (v.status.Major != major::kComplete) return {vxgssFail(major::kFailure, minor::kLibBadArgument, v.status.Err), {}};
            value = v.value;
        }
        // The tag number picks the slot, so the six elements may arrive in any order.
        if (c.tag < 6) fields[c.tag] = value;
    }
    // Writes the values back at their fixed offsets, 1+1+1+1+4+8 = 16 bytes, which is the form
    // that the vlamIntGet readers expect.
    Bytes h;
    ByteWriter w(h);
    w.u8(static_cast<uint8_t>(fields[0]));
    w.u8(static_cast<uint8_t>(fields[1]));
    w.u8(static_cast<uint8_t>(fields[2]));
    w.u8(static_cast<uint8_t>(fields[3]));
    w.u32(static_cast<uint32_t>(fields[4]));
    w.u64(fields[5]);
    return {{}, std::move(h)};
}

// Copies the parts out of the token, so the result does not depend on the token's memory. A
// failure inside the loop can leave earlier parts filled in, so status has to be checked first.
DecodedToken vlamCryptoASN1Decode(std::span<const uint8_t> token) {
    DecodedToken r;
    if (token.empty()) {
        r.status = vxgssFail(major::kFailure, minor::kLibBadArgument);
        return r;
    }
    asn1Values parsed = readASN1Values(token);
    if (!parsed.err) {
        r.status = vxgssFail(major::kFailure, minor::kLibAsn1Tag, parsed.err.error());
        return r;
    }
    const asn1Raw& top = parsed.values.front().parent;
    // Private class, constructed form and tag number 0 together are the identifier byte 0xE0.
    if (top.cls != kAsn1ClassPrivate || !top.constructed || top.tag != 0) {
        r.status = vxgssFail(major::kFailure, minor::kLibAsn1Tag);
        return r;
    }
    bool haveData = false, haveHeader = false;
    for (const asn1Value& child : parsed.values.front().children) {
        const asn1Raw& c = child.parent;
        if (c.cls != kAsn1ClassPrivate) {
            r.status = vxgssFail(major::kFailure, minor::kLibAsn1Tag);
            return r;
        }
        switch (c.tag) {
        case 0:
            r.data.assign(c.content.begin(), c.content.end());
            haveData = true;
            break;
        case 1: {
            // 0xC1 has the same tag number as 0xE1, but only the constructed form has child
            // elements for vlamASN1DecodeHdr to read.
            if (!c.constructed) {
                r.status = vxgssFail(major::kFailure, minor::kLibAsn1Tag);
                return r;
            }
            auto h = vlamASN1DecodeHdr(child);
            if (h.status.Major != major::kComplete) {
                r.status = std::move(h.status);
                return r;
            }
            r.header = std::move(h.out);
            haveHeader = true;
            break;
        }
        case 2: r.hmac.assign(c.content.begin(), c.content.end()); break;
        case 3: r.tag.assign(c.content.begin(), c.content.end()); break;
        default: r.status = vxgssFail(major::kFailure, minor::kLibAsn1Tag); return r;
        }
    }
    // Data and header are required, and empty data is refused just as the encoder refuses it. A
    // missing HMAC or tag is not an error here.
    if (!haveData || r.data.empty() || !haveHeader) {
        r.status = vxgssFail(major::kFailure, minor::kLibBadArgument);
        return r;
    }
    return r;
}

}  // namespace vellamar::security
