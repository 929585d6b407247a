// Byte builders for the wire tests, written from the wire layout rather than with the code under
// test, so that a misreading is not mirrored on both sides.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "driver/session/conparams.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver::testing {

inline Bytes hex(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be64(uint64_t v) { return cat({be32(uint32_t(v >> 32)), be32(uint32_t(v))}); }
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A parcel with the 4-byte header.
inline Bytes parcel(uint16_t flavor, const Bytes& body) {
    return cat({be16(flavor), be16(uint16_t(body.size() + 4)), body});
}
// A parcel with the 8-byte header.
inline Bytes longParcel(uint16_t flavor, const Bytes& body) {
    return cat({be16(uint16_t(flavor | 0x8000)), be16(0), be32(uint32_t(body.size() + 8)), body});
}

// A received message: the 52-byte header with class, kind and session number, then the parcels.
inline Bytes reply(uint8_t cls, uint8_t kind, uint32_t session, std::initializer_list<Bytes> parcels) {
    Bytes body = cat(parcels);
    Bytes h(52, 0);
    h[0] = 3;
    h[1] = cls;
    h[2] = kind;
    h[3] = uint8_t(body.size() >> 24);
    h[4] = uint8_t(body.size() >> 16);
    h[5] = 7;
    h[8] = uint8_t(body.size() >> 8);
    h[9] = uint8_t(body.size());
    auto s = be32(session);
    std::copy(s.begin(), s.end(), h.begin() + 20);
    h[37] = 191;
    return cat({h, body});
}

inline std::unique_ptr<vellamarConnection> newConnection(ConParams p = {}) {
    p.M_sHostName = p.M_sHostName.empty() ? "db1" : p.M_sHostName;
    return std::make_unique<vellamarConnection>(std::move(p));
}

// Bodies of the standard response parcels.
inline Bytes successBody(uint16_t stmt, uint32_t count, uint16_t warning, uint16_t activity, std::string_view msg) {
    return cat({be16(stmt), be32(count), be16(warning), be16(0), be16(activity), be16(uint16_t(msg.size())), text(msg)});
}
inline Bytes failureBody(uint16_t stmt, uint16_t code, std::string_view msg) {
    return cat({be16(stmt), be16(0), be16(code), be16(uint16_t(msg.size())), text(msg)});
}
inline Bytes stmtStatusBody(uint8_t status, uint32_t stmt, uint16_t activity, uint64_t count, const Bytes& ext = {}) {
    return cat({Bytes{status, 0, 0, 0}, be32(stmt), be16(0), be16(activity), be64(count), be32(0), be32(0), ext});
}
inline Bytes warningRecord(uint16_t code, std::string_view msg) {
    Bytes data = cat({be16(code), be16(0), be32(uint32_t(msg.size())), text(msg)});
    return cat({be16(1), be32(uint32_t(data.size())), data});
}

}  // namespace vellamar::driver::testing
