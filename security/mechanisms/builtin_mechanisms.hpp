// The security layer's start-up: its read-only tables, then the context makers of the five
// built-in mechanisms, which the core finds by name through its registry.
#pragma once

namespace vellamar::security {

// Registers the context makers of VX2, LDAP, JWT, KRB5 and VXNEGO, replacing any registered
// under those names.
void registerBuiltinMechanisms();

// The layer's whole start-up, run as the first step of the library's: initSecurityTables, then
// registerBuiltinMechanisms. Safe to call again; a second call registers the same makers again.
void startSecurityLayer();

}  // namespace vellamar::security
