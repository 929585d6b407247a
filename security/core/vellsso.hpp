// The security object a connection owns for its whole life.
//
// The connection reaches the security layer only through this interface: during the config
// handshake (the gateway's mechanism parcels), the logon (mechanism choice, context
// establishment), the message exchange (wrap and unwrap) and the close (release). The one
// implementation is `vellssoSecurity`; tests of the layers above may put a double in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/status.hpp"

namespace vellamar::security {

struct GssInitResult {
    VxgssStatus status;
    uint32_t maxTokenSize = 0;  // always 0
};

struct GssCallResult {
    VxgssStatus status;
    std::vector<uint8_t> out;
};

struct GssMechNameResult {
    VxgssStatus status;
    std::string mechName;
};

struct GssWrapResult {
    VxgssStatus status;
    int confState = 0;
    std::vector<uint8_t> out;
};

struct GssUnwrapResult {
    VxgssStatus status;
    int confState = 0;
    uint32_t qopState = 0;
    std::vector<uint8_t> out;
};

class Vellsso {
public:
    virtual ~Vellsso() = default;

    virtual std::string FormatAvailableMechs() const = 0;
    virtual VxgssStatus GssAppendCommonMechsList(std::span<const uint8_t> authMechParcel) = 0;
    virtual GssCallResult GssCall(std::span<const uint8_t> in) = 0;
    virtual bool GssGenCredFromLogon() const = 0;
    virtual GssMechNameResult GssGetActualMechName() const = 0;
    virtual GssInitResult GssInit(std::string_view VXPid, std::string_view userName, std::string_view password) = 0;
    virtual VxgssStatus GssSetGtwNegomechLevel(uint32_t level) = 0;
    virtual VxgssStatus GssSetMechCharSet(uint8_t mechCharSetCode) = 0;
    virtual VxgssStatus GssSetUserMechInfo(std::string_view userLgnMechName, std::string_view userLgnData) = 0;
    virtual VxgssStatus GssTerm() = 0;
    virtual GssUnwrapResult GssUnwrap(std::span<const uint8_t> in) = 0;
    virtual GssWrapResult GssWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> in) = 0;

    // "vellssoSecurity:0x..." in the implementation.
    virtual std::string String() const = 0;
};

// Version numbers of the security layer; the Config request carries them in this order.
inline constexpr uint8_t LibVellGSSMajorVersion = 20;
inline constexpr uint8_t LibVellGSSMinorVersion = 0;
inline constexpr uint8_t LibVellGSSMaintVersion = 0;
inline constexpr uint8_t LibVellGSSEfixVersion = 0;

}  // namespace vellamar::security

namespace vellamar::security {

class VxgssLogger;

// Makes a connection's security object: `logger` is the connection (it outlives the object), the
// desired character set GSS_C_NT_VLAM_MECHDATA, every services bit desired, no common mechanisms.
std::shared_ptr<Vellsso> newVellssoSecurity(VxgssLogger& logger);

}  // namespace vellamar::security
