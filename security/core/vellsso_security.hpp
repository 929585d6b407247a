// The security session that a connection owns: it records what the gateway offers, makes the
// mechanism context the user asked for, drives it through the logon token exchange and has it
// protect messages. It reaches the context only through its six dispatch operations.
//
// Threading: a session belongs to one connection and is used by one thread at a time; it takes
// no lock. The config handshake calls GssAppendCommonMechsList under the connection's
// process-wide mechanism lock.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "security/core/logger.hpp"
#include "security/core/mechanism.hpp"
#include "security/core/status.hpp"
#include "security/core/vellsso.hpp"

namespace vellamar::security {

// Status codes of the session's own failures.
namespace sessionstatus {
inline constexpr uint32_t kBadParcelMinor = 1201;   // mechanism parcel cut short
inline constexpr uint32_t kLogonDataTooLong = 1201;  // major of GssSetUserMechInfo
inline constexpr uint32_t kMechNotOffered = 1215;    // major of GssInit
inline constexpr uint32_t kBadCharSet = 1216;        // major of GssSetMechCharSet
}  // namespace sessionstatus

inline constexpr size_t kMaxLogonDataLength = 65535;

struct InitStepResult {
    VxgssStatus status;
    Bytes out;
};

class vellssoSecurity final : public Vellsso {
public:
    explicit vellssoSecurity(VxgssLogger& logger);

    std::string FormatAvailableMechs() const override;
    VxgssStatus GssAppendCommonMechsList(std::span<const uint8_t> authMechParcel) override;
    GssCallResult GssCall(std::span<const uint8_t> in) override;
    bool GssGenCredFromLogon() const override;
    GssMechNameResult GssGetActualMechName() const override;
    GssInitResult GssInit(std::string_view VXPid, std::string_view userName, std::string_view password) override;
    VxgssStatus GssSetGtwNegomechLevel(uint32_t level) override;
    VxgssStatus GssSetMechCharSet(uint8_t mechCharSetCode) override;
    VxgssStatus GssSetUserMechInfo(std::string_view userLgnMechName, std::string_view userLgnData) override;
    VxgssStatus GssTerm() override;
    GssUnwrapResult GssUnwrap(std::span<const uint8_t> in) override;
    GssWrapResult GssWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> in) override;
    std::string String() const override;

    // The dispatch to the current mechanism context.
    VxgssStatus vxgssConfigure(uint32_t clientServer);
    InitStepResult vxgssInitSecContext(std::span<const uint8_t> in);
    WrapResult vxgssWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> in);
    UnwrapResult vxgssUnwrap(std::span<const uint8_t> in);
    VxgssStatus vxgssAcquireCred(std::string_view desiredName);
    VxgssStatus vxgssRelease();

    // Fields, in the record's order. Several are only written; they stay for the record's shape.
    VxgssLogger& logger;
    std::unique_ptr<gssp> secContext;
    Bytes credHdl;
    std::string targetName;
    std::set<std::string, std::less<>> commonMechs;
    std::string serverDefaultMechName;
    std::string serverDefaultNegoMechName;
    std::string_view desiredCharSet = GSS_C_NT_VLAM_MECHDATA;
    uint32_t desiredServicesMask = 0xFFFFFFFF;
    uint32_t actualServices = 0;
    uint32_t actualCtxTime = 0;
    uint32_t actualCredTime = 0;
    uint32_t minStat = 0;
    uint32_t ioBuffersLocal = 0;
    uint32_t usingCache = 0;
    uint32_t gtwNegomechLevel = 0;
    uint32_t maxTokenSize = 0;
    std::string userLgnMechName;
    std::string userLgnData;
    Bytes vellssoStatus;
    bool libraryInitialized = false;

private:
    std::string traceText(std::string_view op) const;
    void debugMajor(uint32_t major) const;
    VxgssStatus appendFailed(std::string_view text, uint32_t minor, const ErrorCause& cause = std::nullopt);
};

// The desired name of direct sign-on: user, "@@", the escaped password (quoted as a whole when
// either input was quoted), then a blank and the logon data when there is some. Empty when the
// user name or the password is empty.
std::string getSPN(std::string_view userName, std::string_view password, std::string_view logdata);

// Makes the layer's read-only tables (status texts, QOPs, mechanism records and registries). Safe
// to call from any thread any number of times; the security object calls it itself. The context
// makers of the mechanisms are registered by the layer's start-up, startSecurityLayer.
void initSecurityTables();

}  // namespace vellamar::security
