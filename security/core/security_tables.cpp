// The layer's read-only tables. The mechanisms sit above this folder: their context makers are
// registered by the layer's start-up (security/mechanisms/builtin_mechanisms.hpp).
#include <mutex>

#include "security/core/mechanism.hpp"
#include "security/core/status.hpp"
#include "security/core/tlv.hpp"
#include "security/core/vellsso_security.hpp"

namespace vellamar::security {

void initSecurityTables() {
    static std::once_flag once;
    std::call_once(once, [] {
        gMajorStatusCodes();
        gMinorStatusCodes();
        gSeverityCodes();
        gExQops();
        gMechanisms();
        gMechOidsToNames();
    });
}

}  // namespace vellamar::security
