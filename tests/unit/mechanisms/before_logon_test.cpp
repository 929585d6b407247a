// What the JWT and LDAP contexts do alike before a logon has set their keys: each refuses with
// its own minor codes and names itself in its own log lines.
#include <gtest/gtest.h>

#include "support.hpp"

namespace vellamar::security {
namespace {

using testing::RecordingLogger;

struct Mechanism {
    std::string_view name;  // as the factory is asked for it
    std::unique_ptr<gssp> (*make)(VxgssLogger&);
    std::string (*text)(const gssp&);  // the context's text form
    std::string_view textStart;
    std::string_view credentialName;   // any name: the usage is what is refused
    uint32_t badUsageMinor;
    uint32_t wrapNotReadyMinor;        // not ready, through the mechanism's map
    std::string_view wrapDebugLine;
    std::string_view wrapTraceLine;
};

const Mechanism kMechanisms[] = {
    {"JWT", [](VxgssLogger& log) -> std::unique_ptr<gssp> { return testing::makeContext<jwtSecContext>(log, "JWT"); },
     [](const gssp& c) { return static_cast<const jwtSecContext&>(c).String(); }, "jwtSecContext:0x", "token=x",
     0xE300045B, 0xE300045A, "DEBUG JWT gsspWrap failed", "TRACE > enter gsspWrap JWT jwtSecContext:0x"},
    {"LDAP", [](VxgssLogger& log) -> std::unique_ptr<gssp> { return testing::makeContext<ldapSecContext>(log, "LDAP"); },
     [](const gssp& c) { return static_cast<const ldapSecContext&>(c).String(); }, "ldapSecContext: 0x", "x",
     0xE3000227, 0xE3000225, "DEBUG ldap gsspWrap failed", "TRACE > enter gsspWrap LDAP ldapSecContext: 0x"},
};

TEST(MechanismsBeforeLogon, ACredentialOfAnUnknownUsageIsRefused) {
    for (const Mechanism& m : kMechanisms) {
        RecordingLogger log;
        auto ctx = m.make(log);
        auto bad = ctx->gsspAcquireCred(m.name, 3, m.credentialName);
        EXPECT_EQ(bad.status.Major, 0xD0000u) << m.name;
        EXPECT_EQ(bad.status.Minor, m.badUsageMinor) << m.name;
        EXPECT_EQ(bad.lifetime, 0u) << m.name;
    }
}

TEST(MechanismsBeforeLogon, AWrapFailsWithTheMechanismsMinor) {
    for (const Mechanism& m : kMechanisms) {
        RecordingLogger log;
        auto ctx = m.make(log);
        auto r = ctx->gsspWrap(1, 0, asBytes("x"));
        EXPECT_NE(r.status.Major, 0u) << m.name;
        EXPECT_EQ(r.status.Minor, m.wrapNotReadyMinor) << m.name;
        EXPECT_TRUE(log.contains(m.wrapDebugLine)) << m.name << "\n" << log.all();
        EXPECT_TRUE(log.contains(m.wrapTraceLine)) << m.name << "\n" << log.all();
    }
}

TEST(MechanismsBeforeLogon, TheContextNamesItselfAndItsMechanism) {
    for (const Mechanism& m : kMechanisms) {
        RecordingLogger log;
        auto ctx = m.make(log);
        EXPECT_TRUE(m.text(*ctx).starts_with(m.textStart)) << m.text(*ctx);
        EXPECT_EQ(&ctx->gsspGetMechInfo(), findMechanism(m.name)) << m.name;
    }
}

}  // namespace
}  // namespace vellamar::security
