// The layer's start-up: read-only tables first, then the context makers of the built-in
// mechanisms. Each mechanism adds its registration here.
#include <mutex>

#include "security/core/mechanism.hpp"
#include "security/core/status.hpp"
#include "security/core/tlv.hpp"
#include "security/core/vellsso_security.hpp"
#include "security/mechanisms/jwt.hpp"
#include "security/mechanisms/krb5.hpp"
#include "security/mechanisms/ldap.hpp"
#include "security/mechanisms/vx2.hpp"
#include "security/mechanisms/vxnego.hpp"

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
        registerVx2Mechanism();
        registerLdapMechanism();
        registerJwtMechanism();
        registerKrb5Mechanism();
        registerVxnegoMechanism();
    });
}

}  // namespace vellamar::security
