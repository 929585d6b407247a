/*
 * Adds the security layer's start-up to googletest's global environments during static
 * initialisation.
 */
#include "tests/support/security_startup.hpp"

namespace {

[[maybe_unused]] ::testing::Environment* const securityLayerStartup =
    ::testing::AddGlobalTestEnvironment(new vellamar::testing::SecurityLayerStartup);

}  // namespace
