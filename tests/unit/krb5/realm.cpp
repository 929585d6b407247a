/*
 * Runs one KDC for the whole test program from a global gtest environment. Set-up fills it with
 * the user, two services and a ticket, then points the process's environment variables at the
 * result. The accessors hand out either the running KDC or, when set-up failed, null and the
 * stored reason.
 */
#include "unit/krb5/realm.hpp"

#include <cstdlib>
#include <memory>

namespace vellamar::security::testing {

namespace {

std::unique_ptr<vellamar::testing::TestKdc> gRealm;
std::string gProblem;

class RealmEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("VXGSS_KRB5_KRB5LIB", VELLAMAR_REAL_GSSAPI, 1);
        gRealm = vellamar::testing::TestKdc::start(&gProblem);
        if (!gRealm) return;
        gRealm->exportEnvironment();
        if (!gRealm->addUser(kUser, kUserPassword) || !gRealm->addService(kTarget) ||
            !gRealm->addService("VELLAMAR/localhost") ||
            !gRealm->kinit(kUser, kUserPassword, userCcache())) {
            // Built before the reset, because the text needs the directory of the realm that is
            // about to go.
            gProblem = "cannot set up the test realm's principals (see " + gRealm->dir() + "/commands.log)";
            gRealm.reset();
            return;
        }
        setenv("KRB5CCNAME", userCcache().c_str(), 1);
    }
    void TearDown() override { gRealm.reset(); }
};

// Static initialization registers the environment before any test runs; gtest takes ownership and
// deletes it.
[[maybe_unused]] const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new RealmEnvironment);

}  // namespace

vellamar::testing::TestKdc* realm() { return gRealm.get(); }
const std::string& realmProblem() { return gProblem; }
std::string userCcache() { return gRealm ? gRealm->ccachePath("alice.ccache") : std::string(); }
std::string emptyCcache() { return gRealm ? gRealm->ccachePath("nobody.ccache") : std::string(); }

}  // namespace vellamar::security::testing
