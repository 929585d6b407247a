// The five security mechanisms: their read-only records, the registries by name and by object
// identifier, the context contract `gssp`, the factory and the trailer of a first token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "security/core/logger.hpp"
#include "security/core/protect.hpp"
#include "security/core/status.hpp"
#include "security/core/tlv.hpp"

namespace vellamar::security {

// Context-flag bits of the generic security service API.
namespace ctxflag {
inline constexpr uint32_t kDeleg = 1;
inline constexpr uint32_t kMutual = 2;
inline constexpr uint32_t kReplay = 4;
inline constexpr uint32_t kSequence = 8;
inline constexpr uint32_t kConf = 16;
inline constexpr uint32_t kInteg = 32;
inline constexpr uint32_t kAnon = 64;
inline constexpr uint32_t kProtReady = 128;
inline constexpr uint32_t kTrans = 256;
}  // namespace ctxflag

// Name-type object identifiers of the mechanism data the security object sends.
inline constexpr std::string_view GSS_C_NT_VLAM_MECHDATA = "1.3.6.1.4.1.191.1.1012.1.2.2";
inline constexpr std::string_view GSS_C_NT_VLAM_MECHDATA_UTF8 = "1.3.6.1.4.1.191.1.1012.1.2.3";
inline constexpr std::string_view GSS_C_NT_VLAM_MECHDATA_UTF16 = "1.3.6.1.4.1.191.1.1012.1.2.4";

// The properties that the layer reads, and those that describe how a mechanism is used.
struct mechanismProperties {
    bool AuthenticationSupported = false;
    bool AuthorizationSupported = false;
    bool SingleSignOnSupported = false;
    bool NegotiationSupported = false;
    bool MechanismEnabled = false;
    int64_t MechanismRank = 0;
    bool MechanismIgnoresQop = false;
    bool GenerateCredentialFromLogon = false;
    bool DelegateCredentials = false;
    bool MutualAuthentication = false;
    bool ReplayDetection = false;
    bool OutOfSequenceDetection = false;
    bool ConfidentialityDesired = false;
    bool IntegrityDesired = false;
    bool AnonymousAuthentication = false;
    uint32_t DesiredCredentialTime = 0;
    bool CredentialIsUPN = false;
    bool LdapNeedcanon = false;
    uint32_t JWTSkewTime = 0;
    uint32_t JWTKeyCacheRefreshTime = 0;
    bool JWTClientUseTls = false;
    uint32_t JWTRestAPITimeLimit = 0;
    uint32_t JWTRestAPIMaxTimeAllowed = 0;
    std::string LdapSystemFQDN;
    uint32_t LdapServerPort = 0;
    std::string LdapClientReferrals;
    std::string LdapClientDeref;
    bool LdapClientRebindAuth = false;
    std::string LdapClientRandomDevice;
    std::string LdapClientMechanism;
    bool UseLdapConfig = false;
    std::string VellamarKeyTab;
};

struct qopInfo {
    int64_t mechQop = 0;
    algQOP algQop;
};

struct mechanismInfo {
    std::string mechName;
    std::string libraryName;
    std::string mechPrefix;
    std::string interfaceType;
    std::string mechOidString;
    std::vector<uint64_t> mechOid;
    mechanismProperties mechProperties;
    std::vector<std::string> negotiatedMechs;
    std::vector<const algQOPEx*> defaultQOPs;
    uint8_t legacyQopCount = 0;
    int64_t legacyQopValue = 0;
    std::optional<qopInfo> legacyQopInfo;
    uint32_t desiredServices = 0;

    // The mechanism's OID, the legacy QOP as an OID (identifier 0x46) when it has one, and
    // the six fixed bytes: QOP OID count, trailer length, version 1.
    BytesResult buildTrailer(VxgssLogger& logger) const;
};

inline constexpr std::string_view kMechVX2 = "VX2";
inline constexpr std::string_view kMechLDAP = "LDAP";
inline constexpr std::string_view kMechJWT = "JWT";
inline constexpr std::string_view kMechKRB5 = "KRB5";
inline constexpr std::string_view kMechVXNEGO = "VXNEGO";

// The five records by name, and mechanism names by dotted OID; read-only after start-up.
const std::map<std::string, mechanismInfo, std::less<>>& gMechanisms();
const std::map<std::string, std::string, std::less<>>& gMechOidsToNames();
const mechanismInfo* findMechanism(std::string_view name);

struct AcquireCredResult {
    VxgssStatus status;
    uint32_t lifetime = 0;
};

struct InitSecContextResult {
    VxgssStatus status;
    uint32_t retFlags = 0;
    uint32_t lifetime = 0;
    bool needTrailer = false;
    Bytes output;
};

// What every mechanism context offers the dispatch and the negotiating mechanism.
class gssp {
public:
    virtual ~gssp() = default;
    virtual AcquireCredResult gsspAcquireCred(std::string_view mechName, int64_t credUsage, std::string_view desiredName) = 0;
    virtual VxgssStatus gsspConfigure() = 0;
    virtual VxgssStatus gsspDeleteContext() = 0;
    virtual const mechanismInfo& gsspGetMechInfo() const = 0;
    virtual InitSecContextResult gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> inputToken) = 0;
    virtual bool gsspIsEstablished() const = 0;
    virtual VxgssStatus gsspReleaseCred() = 0;
    virtual UnwrapResult gsspUnwrap(std::span<const uint8_t> message) = 0;
    virtual WrapResult gsspWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> message) = 0;
};

// What the factory has decided for a new context: its record, logger and protection flags.
struct secContextInit {
    const mechanismInfo* mech = nullptr;
    VxgssLogger* logger = nullptr;
    bool conf = false;
    bool integ = false;
    bool replay = false;
    bool sequence = false;
    bool deleg = false;
    bool mutual = false;
};

// The constructor of one mechanism's context type. The mechanism implementations register
// theirs during the security layer's start-up; the factory knows only the records.
using secContextMaker = std::unique_ptr<gssp> (*)(const secContextInit&);
void registerSecContextMaker(std::string_view mechName, secContextMaker maker);

// Offered beside gssp by a negotiating mechanism's context: the context of the mechanism that the
// gateway selected, null until then.
class negotiatingContext {
public:
    virtual ~negotiatingContext() = default;
    virtual const gssp* negotiatedContext() const = 0;
};

struct NewSecContextResult {
    VxgssStatus status;
    std::unique_ptr<gssp> context;
};
NewSecContextResult newSecContext(VxgssLogger& logger, std::string_view mechName);

}  // namespace vellamar::security
