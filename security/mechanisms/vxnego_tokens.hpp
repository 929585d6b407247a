// Tokens of the negotiating mechanism VXNEGO: the element that describes one offered mechanism,
// the table of such elements by object identifier, the client's initial token and the response
// token both sides send afterwards. All are trees of private-class TLV elements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "security/core/mechanism.hpp"
#include "security/core/status.hpp"
#include "security/core/tlv.hpp"

namespace vellamar::security {

namespace vxnego {
inline constexpr int kStateAvailable = 1;
inline constexpr int kStateSelected = 2;
inline constexpr int kStateRejected = 3;

inline constexpr int kReasonAvailable = 1;
inline constexpr int kReasonGssapiError = 2;
inline constexpr int kReasonNotAtClient = 3;
inline constexpr int kReasonNotAtServer = 4;
inline constexpr int kReasonPolicy = 5;
inline constexpr int kReasonRank = 6;
inline constexpr int kReasonSsoRequired = 7;
inline constexpr int kReasonNoAuthId = 8;
inline constexpr int kReasonAuthorization = 9;

inline constexpr int kNegCompleted = 1;
inline constexpr int kNegIncomplete = 2;
inline constexpr int kNegReject = 3;
inline constexpr int kNegRequestMic = 4;

inline constexpr uint32_t kMinorSuccess = 0x230003E8;
inline constexpr uint32_t kMinorContinue = 0x230003E9;
inline constexpr uint32_t kMinorBadArgument = 0xE30001B2;
inline constexpr uint32_t kMinorBadInputToken = 0xE300025A;
inline constexpr uint32_t kMinorBadToken = 0xE30002C0;
inline constexpr uint32_t kMinorNullInput = 0xE30003F6;
inline constexpr uint32_t kMinorBadCredUsage = 0xE30003FD;
inline constexpr uint32_t kMinorBadContext = 0xE30003FF;
inline constexpr uint32_t kMinorNoMechanisms = 0xE3000406;
inline constexpr uint32_t kMinorEmptyList = 0xE3000408;
inline constexpr uint32_t kMinorBadState = 0xE300040D;
inline constexpr uint32_t kMinorBadReason = 0xE300040E;
inline constexpr uint32_t kMinorBadNegState = 0xE300040F;
inline constexpr uint32_t kMinorSelectedNotFound = 0xE3000413;
inline constexpr uint32_t kMinorUnavailableMech = 0xE3000414;

std::string_view stateName(int state);
std::string_view reasonName(int reason);
std::string_view negStateName(int negState);
}  // namespace vxnego

// A failure status of the negotiation: the major and minor with an error from their status text.
VxgssStatus vxnegoIntFormatStatus(const ErrorCause& cause, uint32_t major, uint32_t minor);

struct negMech {
    bool m_bIsMechTypeSet = false;
    std::vector<uint64_t> m_mechType;
    bool m_bIsMechStateSet = false;
    int m_nMechState = 0;
    bool m_bIsMechReasonSet = false;
    int m_nMechReason = 0;
    bool m_bIsMajorStatusSet = false;
    uint32_t m_uMajorStatus = 0;
    bool m_bIsMinorStatusSet = false;
    uint32_t m_uMinorStatus = 0;
    bool m_bIsMinorTextSet = false;
    std::string m_sMinorText;
    bool m_bIsMechToken = false;
    Bytes m_abyMechToken;
    bool m_bIsSsoAuthID = false;
    std::string m_sSsoAuthID;
    // The client's context of this mechanism; shared with the negotiation once it is selected.
    std::shared_ptr<gssp> m_mechCtx;
    bool m_bIsContextEstablished = false;

    VxgssStatus setNegMechState(int state);
    VxgssStatus setNegMechReason(int reason);
    std::string getNegMechOidName() const;
    Bytes encodeNegMech() const;
    VxgssStatus decodeNegMech(const asn1Value& element);
    std::string String() const;
};

class negMechHashTable {
public:
    negMech* get(std::span<const uint64_t> oid);
    const negMech* get(std::span<const uint64_t> oid) const;
    void put(std::span<const uint64_t> oid, negMech element);
    Bytes encodeNegMechList() const;
    VxgssStatus decodeNegMechList(const asn1Value& list);

    int count() const { return m_nCount; }
    std::map<std::string, negMech>& entries() { return m_negMechHashTable; }
    const std::map<std::string, negMech>& entries() const { return m_negMechHashTable; }

private:
    std::map<std::string, negMech> m_negMechHashTable;
    int m_nCount = 0;
};

struct negTokenInit {
    int m_nNegState = 0;
    negMechHashTable m_negMechHashTable;
    std::string m_sAuthenticationID;
    bool m_bIsAuthenticationIDSet = false;
    int m_nIsSSO = 0;
    bool m_bIsSSOSet = false;
    std::string m_sUserName;
    bool m_bIsUserNameSet = false;
    std::string m_sProfileName;
    bool m_bIsProfilenameSet = false;

    VxgssStatus setNegState(int negState);
    Bytes encodeNegTokenInit() const;
};

struct negTokenResp {
    int m_nNegState = 0;
    negMechHashTable m_negMechHashTable;
    std::vector<uint64_t> m_negMechSelected;
    bool m_bIsNegMechSelected = false;
    int m_nNegPolicyApplied = 0;
    bool m_bIsNegPolicyApplied = false;

    Bytes getNegMechSelectedAsBytes() const;
    Bytes encodeNegTokenResp() const;
    VxgssStatus decodeNegTokenResp(std::span<const uint8_t> token);
};

// Unsigned integer content: big-endian, leading zero bytes dropped while the next byte keeps
// the value non-negative.
Bytes encodeUnsignedContent(uint32_t value);

}  // namespace vellamar::security
