// Stands in for the security session until it lands: it accepts the gateway's mechanism parcels
// and refuses every logon step, so a connection without a logon mechanism can be opened.
#include "security/core/logger.hpp"
#include "security/core/vellsso.hpp"

namespace vellamar::security {
namespace {

VxgssStatus notAvailable() {
    return VxgssStatus{0xD0000, 0, Error::fromText("The security session is not available in this build")};
}

class PlaceholderSession final : public Vellsso {
public:
    std::string FormatAvailableMechs() const override { return "default= mechs=[]"; }
    VxgssStatus GssAppendCommonMechsList(std::span<const uint8_t>) override { return {}; }
    GssCallResult GssCall(std::span<const uint8_t>) override { return {notAvailable(), {}}; }
    bool GssGenCredFromLogon() const override { return false; }
    GssMechNameResult GssGetActualMechName() const override { return {}; }
    GssInitResult GssInit(std::string_view, std::string_view, std::string_view) override { return {notAvailable(), 0}; }
    VxgssStatus GssSetGtwNegomechLevel(uint32_t) override { return {}; }
    VxgssStatus GssSetMechCharSet(uint8_t) override { return {}; }
    VxgssStatus GssSetUserMechInfo(std::string_view, std::string_view) override { return notAvailable(); }
    VxgssStatus GssTerm() override { return notAvailable(); }
    GssUnwrapResult GssUnwrap(std::span<const uint8_t>) override { return {notAvailable(), 0, 0, {}}; }
    GssWrapResult GssWrap(int, uint32_t, std::span<const uint8_t>) override { return {notAvailable(), 0, {}}; }
    std::string String() const override { return "vellssoSecurity:placeholder"; }
};

}  // namespace

std::shared_ptr<Vellsso> newVellssoSecurity(VxgssLogger&) { return std::make_shared<PlaceholderSession>(); }

}  // namespace vellamar::security
