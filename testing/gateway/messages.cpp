/*
 * Reads message headers and parcels, and builds replies from them. Incoming bytes go through
 * readHead for the fixed header and parcelsOf for what follows it; outgoing bodies are wrapped by
 * makeParcel and joined behind a new header by makeReply. The body length is split into two
 * separate 16-bit halves, so the code that reads it and the code that writes it must agree on the
 * offsets.
 */
#include "testing/gateway/messages.hpp"

namespace vellamar::gateway {

// The size check covers every read below, which together end at byte 36 of 52, so the results are
// dereferenced without a test.
std::optional<MessageHead> readHead(std::span<const uint8_t> message) {
    if (message.size() < kMessageHeader) return std::nullopt;
    ByteReader r(message);
    MessageHead h;
    h.version = *r.u8();
    h.cls = *r.u8();
    h.kind = *r.u8();
    uint64_t high = *r.u16();
    (void)r.skip(3);
    uint64_t low = *r.u16();
    h.bodyLength = (high << 16) | low;
    (void)r.skip(10);
    h.session = *r.u32();
    h.nonce = *r.u64();
    h.request = *r.u32();
    return h;
}

// Needs at least kMessageHeader bytes and must run after the last parcel is appended. A body of
// 70000 bytes (0x11170) puts 0 and 1 in bytes 3 and 4, 0x11 and 0x70 in bytes 8 and 9.
void fixBodyLength(Bytes& m) {
    uint64_t body = m.size() - kMessageHeader;
    m[3] = static_cast<uint8_t>(body >> 24);
    m[4] = static_cast<uint8_t>(body >> 16);
    m[8] = static_cast<uint8_t>(body >> 8);
    m[9] = static_cast<uint8_t>(body);
}

Bytes makeParcel(uint16_t flavor, std::span<const uint8_t> body, bool forceLong) {
    Bytes p;
    p.reserve(body.size() + 8);
    ByteWriter w(p);
    // The length counts the header too: a 65531-byte body still fits the short form as 65535,
    // while 65532 goes long and is written as 65540.
    if (forceLong || body.size() + 4 > 0xFFFF) {
        w.u16(static_cast<uint16_t>(flavor | 0x8000));
        w.u16(0);
        w.u32(static_cast<uint32_t>(body.size() + 8));
    } else {
        w.u16(flavor);
        w.u16(static_cast<uint16_t>(body.size() + 4));
    }
    w.bytes(body);
    return p;
}

Bytes makeReply(uint8_t kind, uint32_t session, uint32_t request, std::span<const Bytes> parcels, uint8_t cls, uint8_t flags) {
    Bytes m(kMessageHeader, 0);
    m[0] = 3;
    m[1] = cls;
    m[2] = kind;
    m[5] = flags;
    m[20] = static_cast<uint8_t>(session >> 24);
    m[21] = static_cast<uint8_t>(session >> 16);
    m[22] = static_cast<uint8_t>(session >> 8);
    m[23] = static_cast<uint8_t>(session);
    m[32] = static_cast<uint8_t>(request >> 24);
    m[33] = static_cast<uint8_t>(request >> 16);
    m[34] = static_cast<uint8_t>(request >> 8);
    m[35] = static_cast<uint8_t>(request);
    m[37] = 191;
    for (const auto& p : parcels) m.insert(m.end(), p.begin(), p.end());
    fixBodyLength(m);
    return m;
}

std::optional<std::vector<ParcelView>> parcelsOf(std::span<const uint8_t> message) {
    if (message.size() < kMessageHeader) return std::nullopt;
    std::vector<ParcelView> out;
    ByteReader r(message.subspan(kMessageHeader));
    while (r.remaining() > 0) {
        auto flavor = r.u16();
        auto len16 = r.u16();
        if (!flavor || !len16) return std::nullopt;
        size_t header = 4;
        uint64_t total = *len16;
        if (*flavor & 0x8000) {
            auto len32 = r.u32();
            if (!len32) return std::nullopt;
            header = 8;
            total = *len32;
        }
        // Testing total against header first keeps the unsigned subtraction from wrapping.
        if (total < header || total - header > r.remaining()) return std::nullopt;
        auto body = r.bytes(total - header);
        if (!body) return std::nullopt;
        // The body is copied, so the result may outlive the message.
        out.push_back({static_cast<uint16_t>(*flavor & 0x7FFF), Bytes(body->begin(), body->end())});
    }
    return out;
}

Bytes successParcel(uint16_t statement, uint32_t activityCount, uint16_t activityType) {
    Bytes b;
    ByteWriter w(b);
    w.u16(statement);
    w.u32(activityCount);
    w.u16(0);  // warning code
    w.u16(0);  // field count
    w.u16(activityType);
    w.u16(0);  // warning text length
    return makeParcel(pcl::Success, b);
}

Bytes failureParcel(uint16_t code, std::string_view text, uint16_t flavor) {
    Bytes b;
    ByteWriter w(b);
    w.u16(1);
    w.u16(0);
    w.u16(code);
    w.u16(static_cast<uint16_t>(text.size()));
    w.bytes(asBytes(text));
    return makeParcel(flavor, b);
}

}  // namespace vellamar::gateway
