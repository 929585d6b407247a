// The realm every Kerberos test of this program shares: one KDC started before the first test
// and stopped after the last, a user with a ticket in a private cache, and the emulator's service
// principal in the keytab. The driver loads the system's library through VXGSS_KRB5_KRB5LIB.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_kdc.hpp"

namespace vellamar::security::testing {

inline constexpr const char* kUser = "alice";
inline constexpr const char* kUserPassword = "alice-pw-1";
inline constexpr const char* kServiceHost = "db.vellamar.test";
inline const std::string kTarget = std::string("VELLAMAR/") + kServiceHost;

// Null when the realm could not be made; `realmProblem()` says why.
vellamar::testing::TestKdc* realm();
const std::string& realmProblem();
// The credential cache that holds the user's ticket.
std::string userCcache();
// An existing cache with no ticket in it.
std::string emptyCcache();

#define REQUIRE_REALM()                                                          \
    do {                                                                         \
        if (!::vellamar::security::testing::realm())                             \
            GTEST_SKIP() << ::vellamar::security::testing::realmProblem();       \
    } while (0)

}  // namespace vellamar::security::testing
