/*
 * Pins what formatText prints for printf-like placeholders, including missing arguments and text
 * that itself holds braces or percent signs.
 */
#include <gtest/gtest.h>

#include "common/format.hpp"

namespace vellamar {
namespace {

TEST(GoFormat, PlaceholdersAsTheMessagesUseThem) {
    struct Case {
        std::string got, want;
    };
    // The width counts the sign, so %+03d turns 5 into +05. %.f rounds to a whole number: 2.6
    // gives 3. A placeholder left without its argument prints a marker, while a call with no
    // arguments at all skips formatting.
    const Case cases[] = {
        {formatText("%v is not a valid rows handle", uint64_t{42}), "42 is not a valid rows handle"},
        {formatText("[Error %v] %v", 503, "Lost"), "[Error 503] Lost"},
        {formatText("%02d:%04d", 7, 12), "07:0012"},
        {formatText("%+03d", 5), "+05"},
        {formatText("%+03d", -5), "-05"},
        {formatText("%04x", 0xab), "00ab"},
        {formatText("%.f ms", 1.4999), "1 ms"},
        {formatText("%.f ms", 2.6), "3 ms"},
        {formatText("%.f ms", -2.6), "-3 ms"},
        {formatText("%v", 1.5), "1.5"},
        {formatText("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
        {formatText("%s=%v", "a", true), "a=true"},
        {formatText("%T", int32_t{1}), "int32"},
        {formatText("%v %v", 1), "1 %!v(MISSING)"},
        {formatText("100%%"), "100%%"},  // no arguments: used unchanged
        {formatText("%v%%", 100), "100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, OutsideTextIsNeverReadAsFormat) {
    // A server message or URL passed as an argument keeps its braces and percent signs.
    EXPECT_EQ(formatText("%v", "http://x/%41{}%v"), "http://x/%41{}%v");
    // Braces have no meaning in the format; only %d takes the 3.
    EXPECT_EQ(formatText("{} %d {", 3), "{} 3 {");
}

}  // namespace
}  // namespace vellamar
