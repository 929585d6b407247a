// The mechanism parcel a gateway offers for VX2, built by hand so that a test does not depend on
// the emulator's own encoder.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"

namespace vellamar::testing {

inline const Bytes kVx2Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01, 0x09};

inline Bytes vx2Parcel() {
    Bytes b;
    ByteWriter w(b);
    w.u16(167);
    w.u16(static_cast<uint16_t>(12 + kVx2Oid.size()));
    w.u32(0);
    w.u32(static_cast<uint32_t>(kVx2Oid.size()));
    w.bytes(kVx2Oid);
    return b;
}

}  // namespace vellamar::testing
