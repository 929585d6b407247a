// The library's start-up registers the security mechanisms with the security core before anything
// logs on. A test program that logs on without loading the library adds this environment, which
// runs the security layer's start-up before its first test.
#pragma once

#include <gtest/gtest.h>

#include "security/mechanisms/builtin_mechanisms.hpp"

namespace vellamar::testing {

class SecurityLayerStartup final : public ::testing::Environment {
public:
    void SetUp() override { security::startSecurityLayer(); }
};

}  // namespace vellamar::testing
