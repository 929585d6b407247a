// The emulator's own message and parcel forms: headers, parcels and the standard reply parcels,
// written from the protocol's layout alone (the emulator shares no code with the driver).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace vellamar::gateway {

inline constexpr size_t kMessageHeader = 52;

namespace kind {
inline constexpr uint8_t Assign = 1;
inline constexpr uint8_t Connect = 3;
inline constexpr uint8_t Start = 5;
inline constexpr uint8_t Continue = 6;
inline constexpr uint8_t Abort = 7;
inline constexpr uint8_t Logoff = 8;
inline constexpr uint8_t Config = 10;
inline constexpr uint8_t SSO = 12;
}  // namespace kind

namespace pcl {
inline constexpr uint16_t Data = 3;
inline constexpr uint16_t Abort = 6;
inline constexpr uint16_t Success = 8;
inline constexpr uint16_t Failure = 9;
inline constexpr uint16_t Logoff = 37;
inline constexpr uint16_t UCAbort = 40;
inline constexpr uint16_t ConfigResp = 43;
inline constexpr uint16_t Error = 49;
inline constexpr uint16_t GtwConfig = 165;
inline constexpr uint16_t ClientConfig = 166;
inline constexpr uint16_t AuthMech = 167;
}  // namespace pcl

// Header fields of a received message.
struct MessageHead {
    uint8_t version = 0;
    uint8_t cls = 0;  // protection bit included
    uint8_t kind = 0;
    uint64_t bodyLength = 0;
    uint32_t session = 0;
    uint64_t nonce = 0;
    uint32_t request = 0;
    bool isProtected() const { return (cls & 0x80) != 0; }
};
std::optional<MessageHead> readHead(std::span<const uint8_t> message);

// A parcel: the 4-byte header form up to 65535 bytes in all, else (or when `forceLong`) the
// 8-byte form with the flavor's high bit set.
Bytes makeParcel(uint16_t flavor, std::span<const uint8_t> body, bool forceLong = false);

// A message of class 2 (Response) unless told otherwise; flags byte 7 (in a transaction: bit 0).
Bytes makeReply(uint8_t kind, uint32_t session, uint32_t request, std::span<const Bytes> parcels, uint8_t cls = 2,
                uint8_t flags = 6);

struct ParcelView {
    uint16_t flavor = 0;  // high bit cleared
    Bytes body;
};
// The parcels of a whole message; nothing when a parcel runs past the message or is shorter than
// its header.
std::optional<std::vector<ParcelView>> parcelsOf(std::span<const uint8_t> message);

Bytes successParcel(uint16_t statement = 1, uint32_t activityCount = 0, uint16_t activityType = 0);
// Failure (9) or Error (49) with the database's error code and text.
Bytes failureParcel(uint16_t code, std::string_view text, uint16_t flavor = pcl::Failure);

// Sets the two body-length fields from the message's size.
void fixBodyLength(Bytes& message);

}  // namespace vellamar::gateway
