// Helpers of the mechanism tests: contexts made by the factory, the trailer the dispatch appends,
// and the QOP set the emulator offers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "security/core/mechanism.hpp"
#include "security/mechanisms/jwt.hpp"
#include "security/mechanisms/ldap.hpp"
#include "testing/gateway/security_server.hpp"
#include "unit/security/support.hpp"

namespace vellamar::security::testing {

template <typename Context>
std::unique_ptr<Context> makeContext(VxgssLogger& logger, std::string_view mech) {
    registerLdapMechanism();
    registerJwtMechanism();
    auto made = newSecContext(logger, mech);
    EXPECT_EQ(made.status.Major, 0u) << formatVxgssStatusErrOnly(made.status);
    auto* typed = dynamic_cast<Context*>(made.context.get());
    EXPECT_NE(typed, nullptr);
    made.context.release();
    return std::unique_ptr<Context>(typed);
}

// What the dispatch sends: the mechanism's token followed by its trailer.
inline Bytes withTrailer(const gssp& ctx, Bytes token) {
    NullVxgssLogger quiet;
    auto trailer = ctx.gsspGetMechInfo().buildTrailer(quiet);
    token.insert(token.end(), trailer.out.begin(), trailer.out.end());
    return token;
}

inline std::vector<gateway::SecurityQop> emulatorQops() { return {{6, 256, 5}, {6, 128, 1}}; }

}  // namespace vellamar::security::testing
