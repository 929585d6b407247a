// Loading the Kerberos library is once per process, so every case runs in a child of its own:
// a library without gss_wrap, one without any Kerberos function, a path that does not exist,
// and a second configuration that must not load again. The children share the parent's realm.
#include <gtest/gtest.h>

#include <cstdlib>

#include "security/mechanisms/krb5.hpp"
#include "unit/krb5/exchange.hpp"
#include "unit/krb5/realm.hpp"

namespace vellamar::security {
namespace {

using testing::RecordingLogger;

// The child checks and reports through its exit code, without running the parent's exit
// handlers (which would stop the shared KDC).
#define CHILD_EXPECT(cond, code) \
    do {                         \
        if (!(cond)) _exit(code); \
    } while (0)

class Krb5LoadingDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(Krb5LoadingDeathTest, LibraryWithoutAnyFunction) {
    EXPECT_EXIT(
        {
            setenv("VXGSS_KRB5_KRB5LIB", VELLAMAR_STUB_NONE, 1);
            RecordingLogger log;
            auto ctx = testing::newKrb5(log);
            VxgssStatus c = ctx->gsspConfigure();
            CHILD_EXPECT(c.Major == 0 && c.Minor == 0x230002BC, 2);
            AcquireCredResult cred = ctx->gsspAcquireCred("KRB5", 1, "alice");
            CHILD_EXPECT(cred.status.Major == 0xD0000 && cred.status.Minor == 0xE30002CA, 3);
            CHILD_EXPECT(log.contains("gss_import_name failed. Major = 0x100000 Minor = 0xe1000067"), 4);
            // Every wrapper answers "unavailable" without touching its other arguments.
            OM_uint32 minor = 0;
            CHILD_EXPECT(vxgss_wrap_wrapper(&minor, nullptr, 1, 0, nullptr, nullptr, nullptr) == 0x100000, 5);
            CHILD_EXPECT(minor == 0xE1000067, 6);
            minor = 0;
            CHILD_EXPECT(vxgss_release_buffer_wrapper(&minor, nullptr) == 0x100000 && minor == 0xE1000067, 7);
            // The default principal goes straight to gss_acquire_cred, which is missing too.
            auto other = testing::newKrb5(log);
            AcquireCredResult def = other->gsspAcquireCred("KRB5", 1, "");
            CHILD_EXPECT(def.status.Minor == 0xE30002CA, 8);
            InitSecContextResult step = other->gsspInitSecContext("VELLAMAR/h", {});
            CHILD_EXPECT(step.status.Major == 0xD0000 && step.status.Minor == 0xE1000067, 9);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Krb5LoadingDeathTest, LibraryWithoutWrapStillEstablishes) {
    REQUIRE_REALM();
    EXPECT_EXIT(
        {
            setenv("VXGSS_KRB5_KRB5LIB", VELLAMAR_STUB_WITHOUT_WRAP, 1);
            RecordingLogger log;
            auto ctx = testing::newKrb5(log);
            CHILD_EXPECT(ctx->gsspConfigure().Major == 0, 2);
            CHILD_EXPECT(ctx->gsspAcquireCred("KRB5", 1, "alice").status.Major == 0, 3);
            gateway::Krb5Server server({.askLogonData = false});
            testing::ExchangeOutcome ex = testing::runExchange(*ctx, server, testing::kTarget);
            CHILD_EXPECT(ex.status.Major == 0 && ex.serverError.empty() && ctx->gsspIsEstablished(), 4);
            WrapResult w = ctx->gsspWrap(1, 0, asBytes("msg"));
            CHILD_EXPECT(w.status.Major == 0x100000 && w.status.Minor == 0xE1000067, 5);
            CHILD_EXPECT(log.contains("DEBUG KRB5 gssIntWrap failed"), 6);
            auto reply = server.wrap(true, asBytes("back"));
            CHILD_EXPECT(reply.has_value(), 7);
            UnwrapResult u = ctx->gsspUnwrap(*reply);
            CHILD_EXPECT(u.status.Major == 0 && asText(u.message) == "back", 8);
            // The logon-data leg needs gss_wrap: it fails with the library's status.
            auto second = testing::newKrb5(log);
            CHILD_EXPECT(second->gsspAcquireCred("KRB5", 1, "alice user=u").status.Major == 0, 9);
            gateway::Krb5Server asking;
            testing::ExchangeOutcome leg = testing::runExchange(*second, asking, testing::kTarget);
            CHILD_EXPECT(leg.status.Major == 0x100000 && leg.status.Minor == 0xE1000067, 10);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Krb5LoadingDeathTest, MissingPathFallsBackAndConfiguresOnce) {
    EXPECT_EXIT(
        {
            setenv("VXGSS_KRB5_KRB5LIB", "/nonexistent/libgssapi_krb5.so.2", 1);
            RecordingLogger log;
            auto ctx = testing::newKrb5(log);
            VxgssStatus c = ctx->gsspConfigure();
            CHILD_EXPECT(c.Major == 0 && c.Minor == 0x230002BC, 2);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            // Once a library is loaded, another path is never opened: the functions stay those
            // of the first library, here one without any.
            setenv("VXGSS_KRB5_KRB5LIB", VELLAMAR_STUB_NONE, 1);
            RecordingLogger log;
            auto first = testing::newKrb5(log);
            CHILD_EXPECT(first->gsspConfigure().Major == 0, 2);
            setenv("VXGSS_KRB5_KRB5LIB", VELLAMAR_REAL_GSSAPI, 1);
            auto second = testing::newKrb5(log);
            VxgssStatus c = second->gsspConfigure();
            CHILD_EXPECT(c.Major == 0 && c.Minor == 0x230002BC, 3);
            CHILD_EXPECT(second->gsspAcquireCred("KRB5", 1, "").status.Minor == 0xE30002CA, 4);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vellamar::security
