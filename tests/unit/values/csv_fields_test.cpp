// Splitting a CSV record's line without quotes, checked against splitting it byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/values/csv_fields.hpp"

namespace vellamar::driver {
namespace {

// The fields as the general parser finds them in a line without quotes; none when it has one.
bool splitByteByByte(const std::string& line, char sep, char quote, std::vector<FieldSpan>& fields) {
    if (line.find(quote) != std::string::npos) return false;
    size_t start = 0;
    for (size_t p = 0; p <= line.size(); ++p) {
        if (p < line.size() && line[p] != sep) continue;
        fields.push_back(FieldSpan{p == start, false, start, p - start});
        start = p + 1;
    }
    return true;
}

std::string shown(const std::vector<FieldSpan>& fields) {
    std::string out;
    for (const FieldSpan& f : fields) out += "[" + std::to_string(f.offset) + "+" + std::to_string(f.length) + (f.null ? " null" : "") + "]";
    return out;
}

TEST(CsvFields, UnquotedLinesSplitAsByteByByte) {
    struct Dialect {
        char sep, quote;
    };
    // Lines of every length past two sixteen-byte looks, with separators, quotes, carriage
    // returns and bytes above 0x7F at every place, for the usual and for unusual dialects.
    for (const Dialect d : {Dialect{',', '"'}, Dialect{'\t', '\''}, Dialect{'|', '\xA7'}, Dialect{'\xFE', '"'}}) {
        const char alphabet[] = {'a', d.sep, d.sep, d.quote, '\r', '\x80', '\xFF', ' '};
        uint64_t state = 88172645463325252ull;
        for (int n = 0; n < 4000; ++n) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const size_t length = n % 71;
            // Most lines without a quote, as most records are.
            const size_t letters = (n % 3 == 0) ? sizeof alphabet : 3;
            std::string line;
            uint64_t pick = state;
            for (size_t i = 0; i < length; ++i) {
                line += alphabet[(pick % letters == 2 && letters == 3) ? 4 + (pick >> 8) % 4 : pick % letters];
                pick = pick * 6364136223846793005ull + 1442695040888963407ull;
            }
            // Fields already there (an earlier record's in the same list) stay as they were.
            std::vector<FieldSpan> expected{FieldSpan{false, true, 7, 9}};
            std::vector<FieldSpan> got = expected;
            const bool wanted = splitByteByByte(line, d.sep, d.quote, expected);
            EXPECT_EQ(splitUnquotedLine(line, d.sep, d.quote, got), wanted) << testing::PrintToString(line);
            EXPECT_EQ(shown(got), shown(expected)) << testing::PrintToString(line);
        }
    }
}

TEST(CsvFields, EdgesOfTheSixteenByteLooks) {
    struct Case {
        std::string line;
        bool split;
        std::string fields;
    };
    const Case cases[] = {
        {"", true, "[0+0 null]"},
        {",", true, "[0+0 null][1+0 null]"},
        {"aaaaaaaaaaaaaaa,b", true, "[0+15][16+1]"},
        {"aaaaaaaaaaaaaaaa,b", true, "[0+16][17+1]"},
        {"aaaaaaaaaaaaaaaa,", true, "[0+16][17+0 null]"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,", true, "[0+31][32+0 null]"},
        {",aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, "[0+0 null][1+31]"},
        {"aaaaaaaaaaaaaaa\"", false, ""},
        {"aaaaaaaaaaaaaaaa\"", false, ""},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,\"", false, ""},
        {"a,b\r,c", true, "[0+1][2+2][5+1]"},
    };
    for (const Case& c : cases) {
        std::vector<FieldSpan> got;
        EXPECT_EQ(splitUnquotedLine(c.line, ',', '"', got), c.split) << c.line;
        EXPECT_EQ(shown(got), c.fields) << c.line;
    }
}

}  // namespace
}  // namespace vellamar::driver
