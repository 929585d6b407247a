#include <gtest/gtest.h>

#include "common/format.hpp"

namespace vellamar {
namespace {

TEST(GoFormat, PlaceholdersAsTheMessagesUseThem) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {goFormat("%v is not a valid rows handle", uint64_t{42}), "42 is not a valid rows handle"},
        {goFormat("[Error %v] %v", 503, "Lost"), "[Error 503] Lost"},
        {goFormat("%02d:%04d", 7, 12), "07:0012"},
        {goFormat("%+03d", 5), "+05"},
        {goFormat("%+03d", -5), "-05"},
        {goFormat("%04x", 0xab), "00ab"},
        {goFormat("%.f ms", 1.4999), "1 ms"},
        {goFormat("%.f ms", 2.6), "3 ms"},
        {goFormat("%.f ms", -2.6), "-3 ms"},
        {goFormat("%v", 1.5), "1.5"},
        {goFormat("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
        {goFormat("%s=%v", "a", true), "a=true"},
        {goFormat("%T", int32_t{1}), "int32"},
        {goFormat("%v %v", 1), "1 %!v(MISSING)"},
        {goFormat("100%%"), "100%%"},  // no arguments: used unchanged
        {goFormat("%v%%", 100), "100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, OutsideTextIsNeverReadAsFormat) {
    // A server message or URL passed as an argument keeps its braces and percent signs.
    EXPECT_EQ(goFormat("%v", "http://x/%41{}%v"), "http://x/%41{}%v");
    EXPECT_EQ(goFormat("{} %d {", 3), "{} 3 {");
}

}  // namespace
}  // namespace vellamar
