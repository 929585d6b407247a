// Splitting of logon data into user principal name, realm, password and the caller's properties.
#include <gtest/gtest.h>

#include "security/core/logon_data.hpp"
#include "unit/security/support.hpp"

namespace vellamar::security {
namespace {

using testing::RecordingLogger;

// Names the parser may take as properties, given without their "=". The refusals below depend on
// "other" and the capitalised "Profile" being absent, so adding either one here would turn a
// failing case into a successful parse.
const std::vector<std::string_view> kKeys = {"user", "profile"};

struct Case {
    const char* name;
    std::string input;
    std::string user;
    std::string realm;
    std::string password;
    std::map<std::string, std::string> extra;
};

class LogonDataSplits : public ::testing::TestWithParam<Case> {};

TEST_P(LogonDataSplits, IntoItsParts) {
    const Case& c = GetParam();
    RecordingLogger log;
    auto r = vlamParseLogData(log, c.input, kKeys);
    ASSERT_EQ(r.status.Major, 0u) << formatVxgssStatusErrOnly(r.status);
    EXPECT_EQ(r.status.Minor, 0u);
    EXPECT_FALSE(r.status.Err.has_value());
    EXPECT_EQ(r.userName, c.user);
    EXPECT_EQ(r.domain, c.realm);
    EXPECT_EQ(r.password, c.password);
    EXPECT_EQ(r.mapExtra, c.extra);
}

// The first "@@" ends the name and realm and the rest is password, so "alice@@p@ss@@word" keeps
// "p@ss@@word" whole. The text before it splits at its first "@": "alice@corp@example" gives
// "alice" and "corp@example". Backslash escapes are resolved in the password but not in the name
// or realm: the text x\@y\/z\q becomes x@y/zq, while a lone backslash at the end stays. Inside
// quotes blanks are kept and two quotes give one. An unlisted key such as "other=1" is simply a
// name when it is the first token.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogonDataSplits,
    ::testing::Values(
        Case{"Empty", "", "", "", "", {}},
        Case{"AllBlank", " \t\r\n \xC2\xA0\xE3\x80\x80 ", "", "", "", {}},
        Case{"NameAlone", "alice", "alice", "", "", {}},
        Case{"NameWithUnicodeBlanksAround", "\xE2\x80\x83 alice\xC2\x85", "alice", "", "", {}},
        Case{"Realm", "alice@CORP", "alice", "CORP", "", {}},
        Case{"SecondAtStaysInRealm", "alice@corp@example", "alice", "corp@example", "", {}},
        Case{"Password", "alice@@secret", "alice", "", "secret", {}},
        Case{"RealmAndPassword", "alice@CORP@@secret", "alice", "CORP", "secret", {}},
        Case{"PasswordHoldsAtSigns", "alice@@p@ss@@word", "alice", "", "p@ss@@word", {}},
        Case{"RealmOnlyBeforePassword", "alice@@x@y", "alice", "", "x@y", {}},
        Case{"TrailingBackslashKept", "a@@pw\\", "a", "", "pw\\", {}},
        Case{"DoubleBackslashGivesOne", "a@@p\\\\w", "a", "", "p\\w", {}},
        Case{"EscapedControls", "a@@\\b\\n\\t", "a", "", "\b\n\t", {}},
        Case{"EscapedAtAndSlash", "a@@x\\@y\\/z\\q", "a", "", "x@y/zq", {}},
        Case{"NameAndRealmNotUnescaped", "a\\n@R\\t", "a\\n", "R\\t", "", {}},
        Case{"QuotedWithBlankAndQuote", "\"al ice\"\"x@@p w\"", "al ice\"x", "", "p w", {}},
        Case{"QuotedEmpty", "\"\" profile=c", "", "", "", {{"profile", "c"}}},
        Case{"PropertyAlone", "profile=c", "", "", "", {{"profile", "c"}}},
        Case{"QuotedPropertyThenPlain", "name user=\"a b\" profile=c", "name", "", "", {{"user", "a b"}, {"profile", "c"}}},
        Case{"NoBlankAfterQuotedValue", "name user=\"a b\"profile=c", "name", "", "", {{"user", "a b"}, {"profile", "c"}}},
        Case{"DoubledQuoteInValue", "name user=\"a\"\"b\"", "name", "", "", {{"user", "a\"b"}}},
        Case{"LaterValueWins", "name profile=c profile=d", "name", "", "", {{"profile", "d"}}},
        Case{"UnknownKeyAsFirstToken", "other=1", "other=1", "", "", {}},
        Case{"PlainValueMayHoldQuote", "n user=a\"b", "n", "", "", {{"user", "a\"b"}}},
        Case{"EmptyPlainValue", "n user= profile=p", "n", "", "", {{"user", ""}, {"profile", "p"}}},
        Case{"BlanksBetweenProperties", "n   user=u    profile=p  ", "n", "", "", {{"user", "u"}, {"profile", "p"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LogonData, PropertyOnlyAfterUserKeyFailsWhenNotListed) {
    // The user key is only a property when the caller asks for it.
    RecordingLogger log;
    // The first token "name" is taken as the user, and what follows has to start with a listed
    // key. Only "profile" is listed here, so "user=x" is refused although the other tests accept
    // such a property.
    auto r = vlamParseLogData(log, "name user=x", {"profile"});
    EXPECT_EQ(r.status.Major, 0xD0000u);
    EXPECT_EQ(r.status.Minor, logdata::kMinorUnexpectedProperty);
}

struct FailCase {
    const char* name;
    std::string input;
    uint32_t minor;
    std::string debugLine;
};

class LogonDataRefuses : public ::testing::TestWithParam<FailCase> {};

TEST_P(LogonDataRefuses, WithItsMinorAndNoPartsOrSecrets) {
    const FailCase& c = GetParam();
    RecordingLogger log;
    auto r = vlamParseLogData(log, c.input, kKeys);
    EXPECT_EQ(r.status.Major, 0xD0000u);
    EXPECT_EQ(r.status.Minor, c.minor);
    ASSERT_TRUE(r.status.Err.has_value());
    // These minors have no message of their own in the status text, which falls back to this
    // phrase. The debug line checked below is what tells the causes apart.
    EXPECT_NE(r.status.Err->text().find("UNKNOWN MINORSTATUS CODE"), std::string::npos) << r.status.Err->text();
    // In cases such as UnknownKey the name and password stand before the offending text; a refusal
    // must still hand none of them back.
    EXPECT_TRUE(r.userName.empty() && r.domain.empty() && r.password.empty() && r.mapExtra.empty());
    EXPECT_TRUE(log.contains(c.debugLine)) << log.all();
    // Each input carries this word, in StrayWordAfterProperty also as the unexpected token itself,
    // so a debug line that quoted the offending text would fail here.
    EXPECT_FALSE(log.contains("s3cret")) << log.all();
    EXPECT_EQ(log.lines.front(), "TRACE > enter vlamParseLogData");
    EXPECT_EQ(log.lines.back(), "TRACE < leave vlamParseLogData");
}

// An unclosed quote gives 27 and a debug line saying where it began; a token that starts with no
// listed key gives 16. In profile="x"" the last two quotes count as one quote within the value,
// which leaves nothing to close it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogonDataRefuses,
    ::testing::Values(
        FailCase{"UnclosedFirstToken", "\"al@@s3cret user=x", 27,
                 "DEBUG Initial token containing User Principal Name (UPN) and password was started but not terminated by a "
                 "double-quote character"},
        FailCase{"UnclosedValue", "al@@s3cret user=\"a b", 27,
                 "DEBUG Property user value was started but not terminated by a double-quote character"},
        FailCase{"UnclosedValueEndingInDoubledQuote", "al@@s3cret profile=\"x\"\"", 27,
                 "DEBUG Property profile value was started but not terminated by a double-quote character"},
        FailCase{"UnknownKey", "al@@s3cret other=1", 16, "DEBUG Unexpected property"},
        FailCase{"KeysAreCaseSensitive", "al@@s3cret Profile=1", 16, "DEBUG Unexpected property"},
        FailCase{"StrayWordAfterProperty", "al@@s3cret user=u s3cret", 16, "DEBUG Unexpected property"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(LogonData, SuccessLogsNothingOfTheText) {
    RecordingLogger log;
    auto r = vlamParseLogData(log, "bob@R@@s3cret user=\"s3cret\"", kKeys);
    ASSERT_EQ(r.status.Major, 0u);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"TRACE > enter vlamParseLogData", "TRACE < leave vlamParseLogData"}));
}

// The start is the index just past the opening quote, and the result is the index of the closing
// one or -1. From 1 in "a""b" the pair at 2 and 3 is stepped over and 5 is returned. In a"""b from
// 0 the first two quotes pair up and the third, at 3, closes. A start past the end gives -1 too.
TEST(FindCloseQuote, StepsOverDoubledQuotes) {
    struct {
        std::string text;
        size_t start;
        int64_t want;
    } cases[] = {
        {"\"abc\"", 1, 4},       {"\"a\"\"b\"", 1, 5},  {"\"a\"\"", 1, -1},  {"\"abc", 1, -1},
        {"\"\"", 1, 1},          {"x\"", 0, 1},          {"", 0, -1},         {"abc", 7, -1},
        {"a\"\"\"b", 0, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(findCloseQuote(c.text, c.start), c.want) << c.text << " from " << c.start;
}

}  // namespace
}  // namespace vellamar::security
