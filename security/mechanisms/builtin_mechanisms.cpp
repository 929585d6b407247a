/*
 * Joins the core to its mechanisms at start-up: the core's tables and registries are made first,
 * then one call for each mechanism lets it register its own context maker.
 */
#include "security/mechanisms/builtin_mechanisms.hpp"

#include "security/core/vellsso_security.hpp"
#include "security/mechanisms/jwt.hpp"
#include "security/mechanisms/krb5.hpp"
#include "security/mechanisms/ldap.hpp"
#include "security/mechanisms/vx2.hpp"
#include "security/mechanisms/vxnego.hpp"

namespace vellamar::security {

void registerBuiltinMechanisms() {
    registerVx2Mechanism();
    registerLdapMechanism();
    registerJwtMechanism();
    registerKrb5Mechanism();
    registerVxnegoMechanism();
}

void startSecurityLayer() {
    initSecurityTables();
    registerBuiltinMechanisms();
}

}  // namespace vellamar::security
