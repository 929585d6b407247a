// Message and parcel framing of the database wire protocol, and its constant name tables.
//
// A message is a 52-byte header followed by parcels; a parcel is a 4-byte header (flavor, total
// length) or, with bit 15 of the flavor set, an 8-byte header (flavor, two zero bytes, 32-bit total
// length), followed by its body. Everything is big-endian. These functions keep no state and can
// run on any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

inline constexpr size_t kMessageHeaderSize = 52;
inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr uint8_t kHeaderFlags = 7;
inline constexpr uint8_t kCharsetUTF8 = 191;
inline constexpr uint16_t kLongHeaderBit = 0x8000;

namespace msgclass {
inline constexpr uint8_t Request = 1;
inline constexpr uint8_t Response = 2;
inline constexpr uint8_t ProtectedBit = 0x80;
}  // namespace msgclass

namespace msgkind {
inline constexpr uint8_t Assign = 1;
inline constexpr uint8_t Reassign = 2;
inline constexpr uint8_t Connect = 3;
inline constexpr uint8_t Reconnect = 4;
inline constexpr uint8_t Start = 5;
inline constexpr uint8_t Continue = 6;
inline constexpr uint8_t Abort = 7;
inline constexpr uint8_t Logoff = 8;
inline constexpr uint8_t Test = 9;
inline constexpr uint8_t Config = 10;
inline constexpr uint8_t AuthMethods = 11;
inline constexpr uint8_t SSO = 12;
inline constexpr uint8_t Elicit = 13;
}  // namespace msgkind

// Parcel flavors the session core reads or writes by number.
namespace flavor {
inline constexpr uint16_t PCLDATA = 3;
inline constexpr uint16_t PCLSUCCESS = 8;
inline constexpr uint16_t PCLFAILURE = 9;
inline constexpr uint16_t PCLRECORD = 10;
inline constexpr uint16_t PCLOK = 17;
inline constexpr uint16_t PCLLOGON = 36;
inline constexpr uint16_t PCLCONFIGRESP = 43;
inline constexpr uint16_t PCLERROR = 49;
inline constexpr uint16_t PCLCONNECT = 88;
inline constexpr uint16_t PCLLSN = 89;
inline constexpr uint16_t PCLASSIGN = 100;
inline constexpr uint16_t PCLASSIGNRSP = 101;
inline constexpr uint16_t PCLSESSOPT = 114;
inline constexpr uint16_t PCLSSOREQ = 132;
inline constexpr uint16_t PCLSSORESP = 134;
inline constexpr uint16_t PCLGTWCONFIG = 165;
inline constexpr uint16_t PCLCLIENTCONFIG = 166;
inline constexpr uint16_t PCLAUTHMECH = 167;
inline constexpr uint16_t PCLCLIENTATTRIBUTES = 189;
inline constexpr uint16_t PCLSTMTSTATUS = 205;
inline constexpr uint16_t PCLSECURITYPOLICY = 206;
}  // namespace flavor

// The name tables; an index past the end or an empty entry reads "unknown".
extern const std::span<const std::string_view> FLAVOR;
extern const std::span<const std::string_view> MESSAGE_KIND;
extern const std::span<const std::string_view> MESSAGE_CLASS;
extern const std::span<const std::string_view> CONTENT_TYPE;
extern const std::span<const std::string_view> LAYOUT_TYPE;

std::string_view lookupName(std::span<const std::string_view> table, size_t index);
// The name of a parcel flavor, its long-header bit ignored.
std::string_view flavorName(uint16_t flavor);

std::vector<uint8_t> makeParcelEx(bool forceAPH, uint16_t flavorValue, std::initializer_list<std::span<const uint8_t>> aabyInputs);
std::vector<uint8_t> makeParcelEx(bool forceAPH, uint16_t flavorValue, std::span<const std::vector<uint8_t>> aabyInputs);
// Appends the parcel that makeParcelEx(false, flavorValue, {body}) makes, without one of its own.
void appendParcel(std::vector<uint8_t>& out, uint16_t flavorValue, std::span<const uint8_t> body);
// A parcel's flavor and body, for appendParcels.
struct ParcelPart {
    uint16_t flavor = 0;
    std::span<const uint8_t> body;
};
// Appends the parcels as appendParcel does one by one, with one growth of the buffer.
void appendParcels(std::vector<uint8_t>& out, std::span<const ParcelPart> parcels);

std::vector<uint8_t> makeMessage(uint8_t messageClass, uint8_t messageKind, uint32_t sessionNumber,
                                 uint64_t authenticationNonce, uint32_t requestNumber, uint8_t charsetCode,
                                 std::span<const std::vector<uint8_t>> aabyParcels);
// The parcels one after another behind room for a message header, which writeMessageHeader fills.
std::vector<uint8_t> parcelsBehindHeaderRoom(std::span<const std::vector<uint8_t>> aabyParcels);
// Writes the header of a message into its first kMessageHeaderSize bytes, for a body of
// `bodyLength` bytes that follows it; the bytes the header does not use become zeros.
void writeMessageHeader(std::span<uint8_t, kMessageHeaderSize> header, uint8_t messageClass, uint8_t messageKind,
                        uint32_t sessionNumber, uint64_t authenticationNonce, uint32_t requestNumber, uint8_t charsetCode,
                        uint32_t bodyLength);

// The body length that a message header announces (high half at offset 3, low half at offset 8);
// 0 for a range shorter than the header.
uint32_t messageBodyLength(std::span<const uint8_t> header);

// Header facts of the parcel at the start of a view.
struct ParcelHeader {
    uint16_t flavor = 0;        // as on the wire, long-header bit included
    uint16_t cookedFlavor = 0;  // flavor & 0x7FFF
    size_t headerSize = 0;      // 4 or 8
    uint32_t totalLength = 0;   // header included
};

// The header of the parcel at the start of `view`, or none when the header is cut short or
// announces a length smaller than itself. Builds no text, so the row path can afford it per
// parcel; whether the length fits the view is the caller's question.
inline std::optional<ParcelHeader> peekParcelHeader(std::span<const uint8_t> view) noexcept {
    if (view.size() < 4) return std::nullopt;
    ParcelHeader h;
    h.flavor = static_cast<uint16_t>(view[0] << 8 | view[1]);
    h.cookedFlavor = static_cast<uint16_t>(h.flavor & 0x7FFF);
    if (h.flavor & kLongHeaderBit) {
        if (view.size() < 8) return std::nullopt;
        h.headerSize = 8;
        h.totalLength = uint32_t{view[4]} << 24 | uint32_t{view[5]} << 16 | uint32_t{view[6]} << 8 | view[7];
    } else {
        h.headerSize = 4;
        h.totalLength = uint32_t{view[2]} << 8 | view[3];
    }
    if (h.totalLength < h.headerSize) return std::nullopt;
    return h;
}
// The same header, or a failure that says what is wrong with it.
Result<ParcelHeader> readParcelHeader(std::span<const uint8_t> view);
// The cooked flavor of the parcel at the start of `view`, or 0 when its header cannot be read.
inline uint16_t parcelCookedFlavor(std::span<const uint8_t> view) noexcept {
    auto h = peekParcelHeader(view);
    return h ? h->cookedFlavor : 0;
}
// The body of the parcel at the start of `view`, bounded by its own length; fails when the parcel
// claims more bytes than the view holds.
Result<std::span<const uint8_t>> parcelBody(std::span<const uint8_t> view);
// The parcel at the start of `view`, header included, bounded by its own length.
Result<std::span<const uint8_t>> wholeParcel(std::span<const uint8_t> view);

// One view per parcel, each running from its parcel's first byte to the end of `aby`. A last parcel
// that claims more bytes than remain is still listed (reading its body then fails). An empty range,
// a header cut short or a length smaller than its header fail: the walk never loops or over-reads.
Result<std::vector<std::span<const uint8_t>>> getParcelHeadersFromCurrent(std::span<const uint8_t> aby);
// The parcels of a response body as getParcelHeadersFromCurrent lists them, when they follow one
// another exactly to its last byte. A parcel that claims more bytes than remain, or bytes after an
// EndRequest parcel, are a protocol error: a walk that does not end where the message ends has
// lost its step, and what it reads as parcels is the middle of others. The list takes the storage
// of `room`, whatever views it held, so that a caller that keeps one list allocates it once.
Result<std::vector<std::span<const uint8_t>>> getResponseParcels(std::span<const uint8_t> body,
                                                                 std::vector<std::span<const uint8_t>> room = {});
// The parcels of a received message (header included), from offset 52.
Result<std::vector<std::span<const uint8_t>>> getMessageParcels(std::span<const uint8_t> message);

// The cooked flavor of the parcel after the one at the start of the view; 0 when none follows or
// when what follows is too short to hold a flavor.
uint16_t peekNextCookedParcelFlavor(std::span<const uint8_t> parcelHeader);

std::string MessageTitle(std::span<const uint8_t> messageValue);

std::string composeCredString(bool generatedCredentials, std::string_view userName, std::string_view password,
                              std::string_view account);

struct DataTypeInfo {
    int prefixByteCount = 0;
    bool variableLength = false;
    bool hasPrecisionScale = false;
    bool bindable = false;
    std::string_view typeName = "unknown";
};
DataTypeInfo dataTypeInfo(uint16_t cookedDataTypeValue);

bool messagesResultSet(uint16_t uActivityType);

}  // namespace vellamar::driver
