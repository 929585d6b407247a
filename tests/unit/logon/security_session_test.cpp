// The security session: the gateway's mechanism parcels, the logon settings, the making of the
// context, the dispatch's own decisions, the desired name of direct sign-on and the trace lines.
#include <gtest/gtest.h>

#include "security/core/vellsso_security.hpp"
#include "unit/security/support.hpp"

namespace vellamar::security {
namespace {

using testing::RecordingLogger;

// Drives the session object without a gateway: hand-built mechanism parcels go in, then the
// status, the recorded log lines and the session's own fields are checked. A context can be made
// only for a mechanism that was offered, so the GssInit test appends a parcel, sets the logon
// mechanism and then calls GssInit. The dispatch test goes round that order and plants a scripted
// context in secContext, which lets it choose what each step answers. Failures are checked through
// the major and minor codes, the attached error and the DEBUG text.
const Bytes kVx2Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01, 0x09};
const Bytes kLdapOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x14};

// A property's fixed part takes 12 bytes: id, length, a constant 1 and the value, with extra zero
// bytes after it. The length is written as given, not worked out from extra, so a row can claim
// 400 bytes while supplying 12.
struct Prop {
    uint16_t id;
    uint16_t length;
    uint32_t value;
    size_t extra = 0;
};

// Lays the parcel out as a 12-byte header (flavor 2, length 2, extension 4, OID length 4), then
// the OID, then the properties. With the 13-byte VX2 OID that makes 25 bytes, or 37 with one plain
// property.
Bytes mechParcel(uint16_t flavor, uint32_t extension, const Bytes& oid, const std::vector<Prop>& props = {}) {
    Bytes b;
    ByteWriter w(b);
    w.u16(flavor);
    w.u16(0);
    w.u32(extension);
    w.u32(static_cast<uint32_t>(oid.size()));
    w.bytes(oid);
    for (const Prop& p : props) {
        w.u16(p.id);
        w.u16(p.length);
        w.u32(1);
        w.u32(p.value);
        w.zeros(p.extra);
    }
    // The length counts the whole parcel, header included, so it is known only now; the zero
    // written at offset 2 held its place. Bytes a test adds afterwards are not counted in it.
    w.putU16At(2, static_cast<uint16_t>(b.size()));
    return b;
}

// Members are initialised in the order they are declared, and sec is built from log, so log has to
// stay first. It is also destroyed last.
struct Fixture {
    RecordingLogger log{true, true};
    vellssoSecurity sec{log};
};

// The fields end at offsets 2, 4, 8, 12 and 25, so keeping 1, 3, 7, 11 or 24 bytes stops one byte
// short of each in turn. Every cut gives the same codes, and the DEBUG text alone tells which
// field was missing.
TEST(MechanismParcel, CutShortAtEachFieldFailsWithTheFieldNamed) {
    const Bytes full = mechParcel(167, 0, kVx2Oid);
    struct Case {
        size_t keep;
        std::string_view debug;
    } cases[] = {
        {0, "The input authentication mechanism parcel is empty."},
        {1, "Unable to retrieve the parcel flavor"},
        {3, "Unable to retrieve the authentication mechanism parcel's length."},
        {7, "Unable to retrieve the mechanism configuration extension"},
        {11, "Unable to retrieve the length of the mechanism OID"},
        {full.size() - 1, "Unable to retrieve the mechanism OID contained"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        Fixture f;
        auto s = f.sec.GssAppendCommonMechsList(std::span(full).first(c.keep));
        EXPECT_EQ(s.Major, 0xD0000u);
        EXPECT_EQ(s.Minor, 1201u);
        ASSERT_TRUE(s.Err);
        EXPECT_TRUE(f.log.contains(std::string("DEBUG GssAppendCommonMechsList failed: ") + std::string(c.debug)));
        EXPECT_TRUE(f.log.contains("DEBUG majorStatus=851968 (0xD0000) [Failure]"));
        EXPECT_TRUE(f.sec.commonMechs.empty());
    }
}

TEST(MechanismParcel, OidsThatDoNotDecodeOrAreUnknown) {
    Fixture f;
    // An OID of length 0 reads without trouble but does not decode. Minor 0 marks that kind of
    // failure, where a short read gives 1201.
    auto empty = f.sec.GssAppendCommonMechsList(mechParcel(167, 1, {}));
    EXPECT_EQ(empty.Major, 0xD0000u);
    EXPECT_EQ(empty.Minor, 0u);
    ASSERT_TRUE(empty.Err);
    EXPECT_TRUE(f.log.contains("Unable to unmarshal the mechanism OID."));
    // In an OID a byte with its high bit set says that more of the same number follows. Here 0x86
    // is the last byte, so the number never ends.
    auto truncated = f.sec.GssAppendCommonMechsList(mechParcel(167, 0, {0x2B, 0x86}));
    EXPECT_EQ(truncated.Major, 0xD0000u);
    EXPECT_EQ(truncated.Minor, 0u);

    // 1.2.3 names no mechanism: accepted, nothing recorded, its properties never read (one is cut).
    auto unknown = f.sec.GssAppendCommonMechsList(mechParcel(167, 1, {0x2A, 0x03}, {{16, 12, 1, 0}}));
    EXPECT_EQ(unknown.Major, 0u);
    Bytes cut = mechParcel(167, 1, {0x2A, 0x03});
    cut.push_back(0);
    EXPECT_EQ(f.sec.GssAppendCommonMechsList(cut).Major, 0u);
    EXPECT_TRUE(f.sec.commonMechs.empty());
    EXPECT_TRUE(f.sec.serverDefaultMechName.empty());
}

TEST(MechanismParcel, OtherFlavorsAndTheLongHeaderAreIgnored) {
    Fixture f;
    EXPECT_EQ(f.sec.GssAppendCommonMechsList(mechParcel(166, 1, kVx2Oid)).Major, 0u);
    // 0x80A7 is 167 (0xA7) with the top bit set for the long header, and it is not taken for
    // flavor 167.
    EXPECT_EQ(f.sec.GssAppendCommonMechsList(mechParcel(0x80A7, 1, kVx2Oid)).Major, 0u);
    // The flavor is judged before the length is read, so two bytes are enough for 166 to be passed
    // over with success. A 167 parcel cut inside its length is an error.
    EXPECT_EQ(f.sec.GssAppendCommonMechsList(Bytes{0x00, 0xA6}).Major, 0u);
    EXPECT_TRUE(f.sec.commonMechs.empty());
}

// Property 16 with a nonzero value sets the default mechanism, and 112 sets the default for
// negotiation. Either one ends the parse, so in the second row the 16 behind 112 has no effect.
// Another id is stepped over by its length: 16 skips the four extra bytes, 12 goes straight on,
// while 4 or 400 ends the parse without an error.
TEST(MechanismParcel, PropertiesChooseTheDefaults) {
    struct Case {
        std::string name;
        std::vector<Prop> props;
        std::string wantDefault;
        std::string wantNego;
    } cases[] = {
        {"other, then 16 ends the parse", {{5, 16, 9, 4}, {16, 12, 1}, {112, 12, 1}}, "VX2", ""},
        {"112 first", {{112, 12, 7}, {16, 12, 1}}, "", "VX2"},
        {"16 with value 0 ends the parse", {{16, 12, 0}, {112, 12, 1}}, "", ""},
        {"length 12 runs straight on", {{5, 12, 0}, {16, 12, 1}}, "VX2", ""},
        {"length below 12 skips the rest", {{5, 4, 0}, {16, 12, 1}}, "", ""},
        {"length past the end is cut", {{5, 400, 0}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto s = f.sec.GssAppendCommonMechsList(mechParcel(167, 1, kVx2Oid, c.props));
        EXPECT_EQ(s.Major, 0u) << formatVxgssStatusErrOnly(s);
        // The mechanism is recorded whatever its properties say, even when neither default is set.
        EXPECT_EQ(f.sec.commonMechs, (std::set<std::string, std::less<>>{"VX2"}));
        EXPECT_EQ(f.sec.serverDefaultMechName, c.wantDefault);
        EXPECT_EQ(f.sec.serverDefaultNegoMechName, c.wantNego);
        EXPECT_TRUE(f.log.contains("DEBUG GssAppendCommonMechsList mechname: VX2"));
    }
}

TEST(MechanismParcel, ExtensionOtherThanOneLeavesPropertiesUnread) {
    Fixture f;
    // The same parcel with extension 1 would make VX2 the default, as the property test after this
    // one shows.
    EXPECT_EQ(f.sec.GssAppendCommonMechsList(mechParcel(167, 2, kVx2Oid, {{16, 12, 1}})).Major, 0u);
    EXPECT_TRUE(f.sec.serverDefaultMechName.empty());
}

TEST(MechanismParcel, PropertyCutShortFailsButKeepsTheName) {
    Fixture f;
    Bytes p = mechParcel(167, 1, kLdapOid, {{5, 12, 0}});
    // Appends the start of a property 16 of length 12, cut two bytes into its next four-byte
    // field. The parcel's own length still says 36 while 42 bytes are present, and the parse reads
    // on into the added ones.
    p.insert(p.end(), {0x00, 0x10, 0x00, 0x0C, 0, 0});
    auto s = f.sec.GssAppendCommonMechsList(p);
    EXPECT_EQ(s.Major, 0xD0000u);
    EXPECT_EQ(s.Minor, 1201u);
    ASSERT_TRUE(s.Err);
    EXPECT_NE(s.Err->text().find("\nCaused by unexpected EOF"), std::string::npos);
    // The name goes into the set before the properties are read, so a failure among them does not
    // take it out again.
    EXPECT_EQ(f.sec.commonMechs.count("LDAP"), 1u);
    // The same parcel again leaves the set as it was; a second mechanism joins it.
    f.sec.GssAppendCommonMechsList(mechParcel(167, 0, kLdapOid));
    f.sec.GssAppendCommonMechsList(mechParcel(167, 1, kVx2Oid, {{16, 12, 1}}));
    // The names come out in the set's sorted order, not in the order of arrival.
    EXPECT_EQ(f.sec.FormatAvailableMechs(), "default=VX2 mechs=[LDAP VX2]");
}

TEST(SessionSettings, MechCharSetCodes) {
    struct Case {
        uint8_t code;
        uint32_t major;
        std::string_view charSet;
    } cases[] = {
        {191, 0, GSS_C_NT_VLAM_MECHDATA_UTF8},
        {5, 1216, GSS_C_NT_VLAM_MECHDATA_UTF8},
        {190, 0, GSS_C_NT_VLAM_MECHDATA_UTF16},
        {0, 0, GSS_C_NT_VLAM_MECHDATA},
        {192, 1216, GSS_C_NT_VLAM_MECHDATA},
    };
    // One session serves all the rows, so their order matters: the refused codes 5 and 192 must
    // leave the character set chosen by the row before them.
    Fixture f;
    EXPECT_EQ(f.sec.desiredCharSet, GSS_C_NT_VLAM_MECHDATA);
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.code});
        auto s = f.sec.GssSetMechCharSet(c.code);
        EXPECT_EQ(s.Major, c.major);
        EXPECT_EQ(s.Minor, 0u);
        EXPECT_EQ(s.Err.has_value(), c.major != 0);
        EXPECT_EQ(f.sec.desiredCharSet, c.charSet);
    }
}

TEST(SessionSettings, LogonDataLimit) {
    Fixture f;
    const std::string max(65535, 'x');
    EXPECT_EQ(f.sec.GssSetUserMechInfo("LDAP", max).Major, 0u);
    // One byte over the limit of 65535. The name is stored before the data is checked, so after
    // this failure the session holds the new name "jwt" beside the old LDAP data.
    auto s = f.sec.GssSetUserMechInfo("jwt", std::string(65536, 'y'));
    EXPECT_EQ(s.Major, 1201u);
    EXPECT_EQ(s.Minor, 0u);
    EXPECT_TRUE(s.Err);
    EXPECT_EQ(f.sec.userLgnMechName, "jwt");
    EXPECT_EQ(f.sec.userLgnData, max);
    EXPECT_TRUE(f.log.contains("DEBUG GssSetUserMechInfo: userLgnMechName = LDAP"));
    // The logon data may hold credentials, so the log shows the mechanism name but not the data.
    EXPECT_FALSE(f.log.contains("xxxx"));
    EXPECT_EQ(f.sec.GssSetGtwNegomechLevel(7).Major, 0u);
    EXPECT_EQ(f.sec.gtwNegomechLevel, 7u);
}

TEST(SessionInit, MechanismMustBeOfferedAndKnown) {
    Fixture f;
    f.sec.GssAppendCommonMechsList(mechParcel(167, 0, kVx2Oid));
    // The gateway offered VX2 alone, so LDAP is refused with 1215 and no context is made, although
    // it is a mechanism the library knows.
    f.sec.GssSetUserMechInfo("ldap", "");
    auto notOffered = f.sec.GssInit("db1", "\"u\"", "\"p\"");
    EXPECT_EQ(notOffered.status.Major, 1215u);
    EXPECT_EQ(notOffered.status.Minor, 0u);
    EXPECT_TRUE(notOffered.status.Err);
    EXPECT_EQ(f.sec.secContext, nullptr);

    // Blanks and letter case do not matter when the name is looked up, yet the session keeps it as
    // typed, which is what GssGetActualMechName returns below.
    f.sec.GssSetUserMechInfo("  vx2 ", "");
    auto ok = f.sec.GssInit("db1", "\"u\"", "\"p\"");
    EXPECT_EQ(ok.status.Major, 0u) << formatVxgssStatusErrOnly(ok.status);
    EXPECT_NE(f.sec.secContext, nullptr);
    EXPECT_TRUE(f.sec.targetName.empty());
    EXPECT_EQ(f.sec.actualCredTime, 0u);
    EXPECT_TRUE(f.log.contains("DEBUG GssInit: direct sign-on spn"));
    EXPECT_TRUE(f.log.contains("DEBUG GssInit: sec.commonMechs = [VX2]"));
    // The desired name holds the password: no line carries it.
    EXPECT_FALSE(f.log.contains("@@"));
    EXPECT_EQ(f.sec.GssGetActualMechName().mechName, "  vx2 ");
}

// The answer comes from the mechanism's record, found regardless of blanks and case, and needs
// neither an offer from the gateway nor a context. An unknown name gives false, just as VX2 does.
TEST(SessionInit, GenCredFromLogonFollowsTheRecord) {
    struct Case {
        std::string_view mech;
        bool want;
    } cases[] = {{"VX2", false}, {" ldap ", true}, {"jwt", true}, {"KRB5", true}, {"VXNEGO", true}, {"NOPE", false}};
    for (const Case& c : cases) {
        Fixture f;
        f.sec.GssSetUserMechInfo(c.mech, "");
        EXPECT_EQ(f.sec.GssGenCredFromLogon(), c.want) << c.mech;
    }
}

TEST(Dispatch, EveryOperationWithoutContextFailsAlike) {
    Fixture f;
    const Bytes msg{1, 2, 3};
    VxgssStatus got[] = {f.sec.GssCall({}).status, f.sec.GssWrap(1, 0, msg).status, f.sec.GssUnwrap(msg).status,
                         f.sec.GssTerm()};
    for (const auto& s : got) {
        EXPECT_EQ(s.Major, 0xD0000u);
        EXPECT_EQ(s.Minor, 0xE100010Bu);
        EXPECT_TRUE(s.Err);
    }
}

// A context whose answers the test chooses.
struct ScriptedContext final : gssp {
    // Returned again on every step until the test changes it, so output set for one call is still
    // there for the next.
    InitSecContextResult step;
    VxgssStatus deleteStatus, releaseStatus;
    // Borrows the real LDAP record so that a trailer can be built from it. The lookup result is
    // dereferenced unchecked, so LDAP must stay registered.
    const mechanismInfo& mech = *findMechanism("LDAP");
    AcquireCredResult gsspAcquireCred(std::string_view, int64_t, std::string_view) override { return {{}, 77}; }
    VxgssStatus gsspConfigure() override { return {}; }
    VxgssStatus gsspDeleteContext() override { return deleteStatus; }
    const mechanismInfo& gsspGetMechInfo() const override { return mech; }
    InitSecContextResult gsspInitSecContext(std::string_view, std::span<const uint8_t>) override { return step; }
    bool gsspIsEstablished() const override { return false; }
    VxgssStatus gsspReleaseCred() override { return releaseStatus; }
    UnwrapResult gsspUnwrap(std::span<const uint8_t>) override { return {}; }
    WrapResult gsspWrap(int, uint32_t, std::span<const uint8_t>) override { return {}; }
};

TEST(Dispatch, StepStatusesTrailerAndRelease) {
    Fixture f;
    auto owned = std::make_unique<ScriptedContext>();
    // The reference is taken before ownership moves into the session. It stays valid because
    // moving a unique_ptr does not move the object, and GssTerm keeps the context.
    ScriptedContext& ctx = *owned;
    f.sec.secContext = std::move(owned);

    // The dispatch replaces the major 0x90000 with 0xD0000, keeps the minor, and puts the first
    // status into the error text as its cause (0x90000 is 589824). Output, flags and lifetime are
    // taken over even though the step failed.
    ctx.step.status = vxgssFail(0x90000, 0xE3000215);
    ctx.step.retFlags = 0x33;
    ctx.step.lifetime = 9;
    ctx.step.output = {7, 7};
    auto bad = f.sec.GssCall({});
    EXPECT_EQ(bad.status.Major, 0xD0000u);
    EXPECT_EQ(bad.status.Minor, 0xE3000215u);
    ASSERT_TRUE(bad.status.Err);
    EXPECT_NE(bad.status.Err->text().find("\nCaused by majorStatus=589824"), std::string::npos);
    EXPECT_EQ(bad.out, (Bytes{7, 7}));
    EXPECT_EQ(f.sec.actualServices, 0x33u);
    EXPECT_EQ(f.sec.actualCtxTime, 9u);

    // Clearing the step also clears its flags, so actualServices must fall from 0x33 back to 0:
    // each step overwrites the earlier value and does not add to it.
    ctx.step = {};
    ctx.step.status = {1, 0x230001F4, std::nullopt};
    ctx.step.needTrailer = true;
    ctx.step.output = {1, 2, 3};
    auto first = f.sec.GssCall({});
    EXPECT_EQ(first.status.Major, 1u);
    auto trailer = ctx.mech.buildTrailer(f.log);
    Bytes want{1, 2, 3};
    want.insert(want.end(), trailer.out.begin(), trailer.out.end());
    EXPECT_EQ(first.out, want);
    EXPECT_TRUE(f.log.contains("DEBUG Initial token with trailer:"));
    EXPECT_EQ(f.sec.actualServices, 0u);

    ctx.step.needTrailer = false;
    ctx.step.status = {};
    EXPECT_EQ(f.sec.GssCall(Bytes{9}).out, (Bytes{1, 2, 3}));

    // A failed delete is not reported, but a failed release is, with its own major 0xA0000 and not
    // the dispatch's 0xD0000.
    ctx.deleteStatus = vxgssFail(0xD0000, 5);
    EXPECT_EQ(f.sec.GssTerm().Major, 0u);
    ctx.releaseStatus = vxgssFail(0xA0000, 6);
    auto released = f.sec.GssTerm();
    EXPECT_EQ(released.Major, 0xA0000u);
    EXPECT_EQ(released.Minor, 6u);
    EXPECT_NE(f.sec.secContext, nullptr);
}

// Unquoted parts have @ and / escaped with a backslash, so that the @@ between user and password
// stays unambiguous. If either part is quoted, the whole result is quoted once, doubled quotes
// stay doubled, and backslash, backspace, newline and tab become two-character escapes. An empty
// user or password gives an empty name and the logon data is dropped, but a lone quote counts as a
// quoted empty user.
TEST(DirectSignOn, SpnForms) {
    struct Case {
        std::string_view user, password, logdata, want;
    } cases[] = {
        {"u", "a@b/c", "", "u@@a\\@b\\/c"},
        {"u", "a@b/c", "k=v", "u@@a\\@b\\/c k=v"},
        {"\"u\"", "p", "", "\"u@@p\""},
        {"u", "\"p\"", "", "\"u@@p\""},
        {"\"u\"", "\"p\\\b\n\t\"", "", "\"u@@p\\\\\\b\\n\\t\""},
        {"\"a\"\"b\"", "\"x\"", "", "\"a\"\"b@@x\""},
        {"\"", "p", "", "\"@@p\""},
        {"u", "", "data", ""},
        {"", "p", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(getSPN(c.user, c.password, c.logdata), c.want) << c.user << " " << c.password;
}

TEST(SessionTrace, EnterAndLeaveLinesCarryTheDebugText) {
    Fixture f;
    const std::string self = f.sec.String();
    EXPECT_TRUE(self.starts_with("vellssoSecurity:0x")) << self;
    f.sec.GssSetMechCharSet(191);
    // This call fails for want of a context, yet its enter and leave lines must still be written.
    f.sec.GssCall({});
    EXPECT_TRUE(f.log.contains("TRACE > enter GssSetMechCharSet " + self));
    EXPECT_TRUE(f.log.contains("TRACE < leave GssSetMechCharSet " + self));
    EXPECT_TRUE(f.log.contains("TRACE > enter vxgssInitSecContext " + self));
    EXPECT_TRUE(f.log.contains("TRACE < leave GssCall " + self));

    // With both switches off nothing may be recorded, not even for these two calls, which both
    // fail.
    RecordingLogger quiet(false, false);
    vellssoSecurity q(quiet);
    q.GssCall({});
    q.GssAppendCommonMechsList({});
    EXPECT_TRUE(quiet.lines.empty());
}

}  // namespace
}  // namespace vellamar::security
