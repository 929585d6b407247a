// What the logon hands to the security object when the password or the logon data names an
// encrypted password: the decrypted text in place of the reference, the parameters unchanged, and
// a failure that ends the logon before any message is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "driver/session/logon_steps.hpp"
#include "security/core/vellsso.hpp"

namespace vellamar::driver {
namespace {

namespace fs = std::filesystem;

// Builds the reference text for one fixture: "cbc" gives
// ENCRYPTED_PASSWORD(file:<dir>/cbc.key.properties,file:<dir>/cbc.password.properties). Without
// VELLAMAR_TEST_DATA the directory is relative, so the test must then run from the directory that
// holds tests/data.
std::string reference(std::string_view fixture) {
    const char* d = std::getenv("VELLAMAR_TEST_DATA");
    const fs::path dir = fs::path(d ? d : "tests/data") / "encrypted_password";
    return "ENCRYPTED_PASSWORD(file:" + (dir / (std::string(fixture) + ".key.properties")).string() +
           ",file:" + (dir / (std::string(fixture) + ".password.properties")).string() + ")";
}

// Records the mechanism settings and the credentials of GssInit.
class RecordingSecurity : public security::Vellsso {
public:
    // Both vectors are assigned, not appended to, so they hold the last call only; empty means the
    // call was never made.
    std::vector<std::string> mechInfo;
    std::vector<std::string> init;
    std::string FormatAvailableMechs() const override { return "default= mechs=[]"; }
    security::VxgssStatus GssAppendCommonMechsList(std::span<const uint8_t>) override { return {}; }
    security::GssCallResult GssCall(std::span<const uint8_t>) override { return {}; }
    bool GssGenCredFromLogon() const override { return false; }
    security::GssMechNameResult GssGetActualMechName() const override { return {}; }
    // Leaves two elements even when user and password are both empty strings, so a non-empty init
    // proves that the logon got as far as this call.
    security::GssInitResult GssInit(std::string_view, std::string_view user, std::string_view password) override {
        init = {std::string(user), std::string(password)};
        return {};
    }
    security::VxgssStatus GssSetGtwNegomechLevel(uint32_t) override { return {}; }
    security::VxgssStatus GssSetMechCharSet(uint8_t) override { return {}; }
    security::VxgssStatus GssSetUserMechInfo(std::string_view mech, std::string_view data) override {
        mechInfo = {std::string(mech), std::string(data)};
        return {};
    }
    security::VxgssStatus GssTerm() override { return {}; }
    security::GssUnwrapResult GssUnwrap(std::span<const uint8_t>) override { return {}; }
    security::GssWrapResult GssWrap(int, uint32_t, std::span<const uint8_t>) override { return {}; }
    std::string String() const override { return "vellssoSecurity:recording"; }
};

struct Outcome {
    std::optional<Error> err;
    // Shared with the connection, because logOn destroys the connection on return and the tests
    // read the recording afterwards.
    std::shared_ptr<RecordingSecurity> security;
    int messages = 0;
    ConParams params;
};

// Runs the logon up to its first message, which the exchange refuses.
Outcome logOn(ConParams p) {
    Outcome out;
    auto con = std::make_unique<vellamarConnection>(std::move(p));
    out.security = std::make_shared<RecordingSecurity>();
    con->m_pSecurity = out.security;
    MessageExchange exchange = [&out](const std::vector<uint8_t>&) -> Result<SharedBytes> {
        // Counted before the refusal. The exchange always fails, so an error alone does not tell
        // an early failure from a logon that reached its first message; this count does.
        ++out.messages;
        return fail(Error::fromText("the test's exchange ends here"));
    };
    if (auto st = logOnWithExchange(*con, Context::background(), exchange,
                                    SocketEndpoints{"127.0.0.1:50000", "127.0.0.1:1025", false});
        !st)
        out.err = st.error();
    // Taken after the logon, so a decrypted text written back into the connection's parameters
    // would show up here.
    out.params = con->m_params;
    return out;
}

// Sets the current and the original mechanism to the same name, as for a logon the caller chose
// directly. A test that needs them to differ changes m_sOriginalLogMech afterwards.
ConParams params(std::string mech, std::string user, std::string password, std::string logdata) {
    ConParams p;
    p.M_sLogMech = mech;
    p.m_sOriginalLogMech = mech;
    p.M_sUserName = std::move(user);
    p.M_sPassword = std::move(password);
    p.M_sLogData = std::move(logdata);
    return p;
}

TEST(LogonDecrypt, PasswordAndLogonDataAreDecryptedForTheLogonOnly) {
    const std::string password = reference("cbc");
    const std::string logdata = "ldapuser@@" + reference("ldap") + " trailing";
    Outcome o = logOn(params("LDAP", "guest", password, logdata));
    ASSERT_EQ(o.messages, 1) << (o.err ? o.err->text() : "");
    // Only the reference inside the logon data is replaced; the text before and after it,
    // including the space, must survive.
    EXPECT_EQ(o.security->mechInfo, (std::vector<std::string>{"LDAP", "ldapuser@@ldap-pa$$word trailing"}));
    // User and password reach GssInit wrapped in double quotes, and the quotes go around the
    // decrypted text, not around the reference.
    EXPECT_EQ(o.security->init, (std::vector<std::string>{"\"guest\"", "\"please\""}));
    EXPECT_EQ(o.params.M_sPassword, password);
    EXPECT_EQ(o.params.M_sLogData, logdata);
}

// The reference itself is not empty, so a check for a missing password made before decryption
// would pass. The expected error shows that the check sees the decrypted value.
TEST(LogonDecrypt, ADecryptedEmptyPasswordCountsAsNoPassword) {
    Outcome o = logOn(params("VX2", "guest", reference("nul_first"), ""));
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err->text().find("[Error 544] VX2 logon mechanism requires username and password"), std::string::npos)
        << o.err->text();
    EXPECT_EQ(o.messages, 0);
}

// The first two cases show the different rules for the two fields: one space before a reference in
// the password is an error, while "x " before one in the logon data is accepted and the logon goes
// on to open the key file, which does not exist.
TEST(LogonDecrypt, FailuresEndTheLogonBeforeAnyMessage) {
    struct Case {
        ConParams p;
        std::string message;
        bool initCalled;
    } cases[] = {
        {params("VX2", "guest", " " + reference("cbc"), ""),
         "The password must consist solely of an encrypted password string, but it contains 1 leading character(s)", false},
        {params("LDAP", "", "", "x ENCRYPTED_PASSWORD(file:/nonexistent/k,file:/nonexistent/p)"),
         "Unable to load properties file /nonexistent/k", false},
        {params("VX2", "guest", reference("bad_padding"), ""), "Unable to decrypt password file ", false},
    };
    for (const Case& c : cases) {
        Outcome o = logOn(c.p);
        ASSERT_TRUE(o.err);
        EXPECT_NE(o.err->text().find(c.message), std::string::npos) << o.err->text();
        EXPECT_EQ(o.messages, 0);
        // All cases expect false: decryption has to fail before GssInit is given any credentials.
        EXPECT_EQ(!o.security->init.empty(), c.initCalled);
    }
}

// Whether logon data is searched for references depends on the original mechanism, not on the
// current one, which is JWT in both halves of this test.
TEST(LogonDecrypt, AnIdentityProviderTokenIsNeverTakenForAReference) {
    ConParams p = params("JWT", "", "", "token=ENCRYPTED_PASSWORD(file:/nonexistent/k,file:/nonexistent/p)");
    p.m_sOriginalLogMech = "CODE";
    Outcome o = logOn(p);
    EXPECT_EQ(o.messages, 1) << (o.err ? o.err->text() : "");
    // Element 1 is the data handed over with the mechanism name; it must equal the input,
    // reference text included.
    EXPECT_EQ(o.security->mechInfo.at(1), p.M_sLogData);

    // The same logon data given by the caller for a JWT logon is a reference like any other.
    p.m_sOriginalLogMech = "JWT";
    o = logOn(p);
    ASSERT_TRUE(o.err);
    // The path does not exist, so an error naming it proves that the reference was followed this
    // time.
    EXPECT_NE(o.err->text().find("Unable to load properties file /nonexistent/k"), std::string::npos);
}

}  // namespace
}  // namespace vellamar::driver
