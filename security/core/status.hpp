// Status values of the security layer.
//
// Every operation reports a `VxgssStatus`: a major status laid out as in the generic security
// service API, the layer's own minor code and an error value. The minor code carries its
// severity in bits 30-31, the bit 0x20000000, its component in bits 24-27 (1 library,
// 3 mechanism, 4 algorithm) and a message number below. Within the algorithm contexts the
// convention is inverted: major 1 is success and 0 failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vellamar::security {

struct VxgssStatus {
    uint32_t Major = 0;
    uint32_t Minor = 0;
    std::optional<Error> Err;

    // "{Major Minor error}" as the layer's DEBUG lines print a whole status.
    std::string displayText() const;
};

// Major status values that the layer returns.
namespace major {
inline constexpr uint32_t kComplete = 0;
inline constexpr uint32_t kContinueNeeded = 0x1;
inline constexpr uint32_t kDuplicateToken = 0x2;
inline constexpr uint32_t kOldToken = 0x4;
inline constexpr uint32_t kUnsequencedToken = 0x8;
inline constexpr uint32_t kGapToken = 0x10;
inline constexpr uint32_t kBadMech = 0x10000;
inline constexpr uint32_t kNoCred = 0x70000;
inline constexpr uint32_t kDefectiveToken = 0x90000;
inline constexpr uint32_t kDefectiveCredential = 0xA0000;
inline constexpr uint32_t kFailure = 0xD0000;
inline constexpr uint32_t kBadQop = 0xE0000;
inline constexpr uint32_t kUnavailable = 0x100000;
inline constexpr uint32_t kInaccessibleRead = 0x1000000;
inline constexpr uint32_t kNoContextRead = 0x1080000;
// The algorithm contexts' own convention.
inline constexpr uint32_t kAlgSuccess = 1;
inline constexpr uint32_t kAlgFailure = 0;
}  // namespace major

// Minor codes that the shared code of this layer raises.
namespace minor {
inline constexpr uint32_t kLibSuccess = 0x21000064;
inline constexpr uint32_t kLibUnavailable = 0xE1000067;
inline constexpr uint32_t kLibInitSecContext = 0xE1000089;
inline constexpr uint32_t kLibBadArgument = 0xE10000CD;
inline constexpr uint32_t kLibQopParcel = 0xE10000E1;
inline constexpr uint32_t kLibAsn1Tag = 0xE10000F4;
inline constexpr uint32_t kLibClassTag = 0xE10000F8;
inline constexpr uint32_t kLibAsn1TagNotFound = 0xE10000FB;
inline constexpr uint32_t kLibDecodeTypes = 0xE10000FC;
inline constexpr uint32_t kLibMechIndex = 0xE10000FE;
inline constexpr uint32_t kLibNullContext = 0xE100010B;
inline constexpr uint32_t kLibMechDisabled = 0xA100012B;
inline constexpr uint32_t kVx2TrailerFailed = 0xE30001A7;

inline constexpr uint32_t kAlgSuccess = 0x240000C8;
inline constexpr uint32_t kAlgNotLoaded = 0xE40000CB;
inline constexpr uint32_t kAlgDhNoP = 0xE40000DD;
inline constexpr uint32_t kAlgDhNoG = 0xE40000DE;
inline constexpr uint32_t kAlgDhNoPublic = 0xE40000DF;
inline constexpr uint32_t kAlgDhCompute = 0xE40000E7;
inline constexpr uint32_t kAlgDhNoSecret = 0xE40000ED;
inline constexpr uint32_t kAlgDhBadParameter = 0xE40000EE;
inline constexpr uint32_t kAesBadContext = 0xE4000106;
inline constexpr uint32_t kAesBadQop = 0xE4000108;
inline constexpr uint32_t kAesBadParameter = 0xE4000109;
inline constexpr uint32_t kAesBadKeyLength = 0xE400010B;
inline constexpr uint32_t kAesShortKey = 0xE400010C;
inline constexpr uint32_t kAesKeySetup = 0xE400010D;
inline constexpr uint32_t kAesBadMode = 0xE4000111;
inline constexpr uint32_t kAesBadLength = 0xE4000114;
inline constexpr uint32_t kAesBadPad = 0xE4000116;
inline constexpr uint32_t kShaBadContext = 0xE4000124;
inline constexpr uint32_t kShaBadParameter = 0xE4000126;
inline constexpr uint32_t kShaVerifyFailed = 0xE400012B;
inline constexpr uint32_t kHmacKey = 0xE4000148;
inline constexpr uint32_t kHmacGenerate = 0xE4000149;
inline constexpr uint32_t kDigestKeyTooSmall = 0xE400014B;
inline constexpr uint32_t kDigestBadKeyLength = 0xE400014C;
inline constexpr uint32_t kDigestShortKey = 0xE400014D;

// Generic indexes of the shared token, key set-up and protection code, translated by the
// key-exchange mechanisms into their own codes.
inline constexpr uint32_t kIdxSuccess = 0;
inline constexpr uint32_t kIdxContinue = 1;
inline constexpr uint32_t kIdxInternal = 2;
inline constexpr uint32_t kIdxAlgContext = 3;
inline constexpr uint32_t kIdxQopCount = 4;
inline constexpr uint32_t kIdxLegacyQop = 5;
inline constexpr uint32_t kIdxBadToken = 6;
inline constexpr uint32_t kIdxNotReady = 7;
inline constexpr uint32_t kIdxBadInput = 8;
}  // namespace minor

struct MinorStatusText {
    uint32_t code;
    std::string_view text;
};

// The read-only text tables: 39 major texts, every minor code with its message, 4 severities.
const std::map<uint32_t, std::string_view>& gMajorStatusCodes();
const std::map<uint32_t, std::string_view>& gMinorStatusCodes();
const std::map<uint32_t, std::string_view>& gSeverityCodes();
// The minor table in code order, as compiled in.
const std::span<const MinorStatusText> minorStatusTexts();

// Generic index -> mechanism minor code.
using MinorStatusMap = std::map<uint32_t, uint32_t>;
const MinorStatusMap& vx2MinorStatusMap();
const MinorStatusMap& ldapMinorStatusMap();
const MinorStatusMap& jwtMinorStatusMap();
// The mapped code when the index is a key of the map, else the minor unchanged.
uint32_t translateMinor(const MinorStatusMap& map, uint32_t minor);

std::string formatMajorStatusErrOnly(uint32_t major, uint32_t minor = 0, const ErrorCause& err = std::nullopt);
std::string formatMinorStatusErrOnly(uint32_t major, uint32_t minor, const ErrorCause& err = std::nullopt);
std::string formatVxgssStatusErrOnly(uint32_t major, uint32_t minor, const ErrorCause& err = std::nullopt);
inline std::string formatVxgssStatusErrOnly(const VxgssStatus& s) { return formatVxgssStatusErrOnly(s.Major, s.Minor, s.Err); }
// "<source path>:<line> <status text>" with the caller's position.
std::string formatVxgssStatus(uint32_t major, uint32_t minor, const ErrorCause& err = std::nullopt,
                              const std::source_location& where = std::source_location::current());

// The layer's error value: the message as given (never read as a format), the stack lines of
// the caller, then "\nCaused by " and the cause's text.
Error vxgssError(const ErrorCause& cause, std::string message);

// The failure idiom: the status with an error whose message is the status text.
VxgssStatus vxgssFail(uint32_t major, uint32_t minor, const ErrorCause& cause = std::nullopt);

inline VxgssStatus algSuccess() { return {major::kAlgSuccess, minor::kAlgSuccess, std::nullopt}; }
// An algorithm context's failure: major 0 and the algorithm minor.
VxgssStatus algFail(uint32_t minor, const ErrorCause& cause = std::nullopt);

}  // namespace vellamar::security
