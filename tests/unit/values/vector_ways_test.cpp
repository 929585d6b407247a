// The scans that look at sixteen bytes at once with SSE2 against their word-by-word ways, which a
// processor without SSE2 (an ARM64 build) runs: on the same awkward texts both give the same
// answers and write the same bytes. On a build without SSE2 both are the word way, and these
// cases check it against the plain readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/bind_batch_internal.hpp"
#include "driver/values/csv_fields.hpp"
#include "driver/values/csv_text.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::driver {
namespace {

// Number texts around the 8- and 16-character looks: every length up to 19 characters past the
// sign, with the point, a second point, or a byte that is no digit at each place (the neighbours
// of the digits, a sign, and bytes that differ from a digit's or a point's only in the highest
// bit); and a few named ones.
std::vector<std::string> awkwardNumbers() {
    std::vector<std::string> texts = {"", "+", "-", ".", "-.", "+.", "..", "0", "-0", "5.", ".5", "1e5", "1.2.3", "12..5",
                                      "1234567890123456", "12345678901234567", "123456789012345", "-1234567890123456",
                                      "+123456789012345.", ".123456789012345", "1234567.90123456", "12345678.12345678",
                                      "0000000000000000", "9999999999999999", "-0.0000000000000", "99999999999999999"};
    const std::string digits = "9876543210123456789";
    for (const std::string sign : {"", "-", "+"})
        for (size_t length = 1; length <= digits.size(); ++length) {
            const std::string body = digits.substr(0, length);
            texts.push_back(sign + body);
            for (size_t at = 0; at <= length; ++at) {
                texts.push_back(sign + body.substr(0, at) + "." + body.substr(at));
                if (at < length) {
                    for (const char odd : {'.', '/', ':', '-', '\xb0', '\xae'})
                        texts.push_back(sign + body.substr(0, at) + odd + body.substr(at + 1));
                }
            }
        }
    return texts;
}

TEST(VectorWays, SmallNumberBytesAgree) {
    for (const std::string& t : awkwardNumbers()) {
        uint8_t alone[kMostSmallNumberBytes] = {};
        const std::optional<size_t> plain = writeSmallNumber(alone, t);
        for (const char fill : {'0', '.', '\xff'})
            for (size_t before : {0, 8, 15, 16}) {
                SCOPED_TRACE(testing::PrintToString(t) + " after " + std::to_string(before) + " of " + testing::PrintToString(fill));
                const std::string held = std::string(before, fill) + t;
                const std::string_view text = std::string_view(held).substr(before);
                uint8_t vector[kMostSmallNumberBytes] = {}, words[kMostSmallNumberBytes] = {};
                const size_t byVector = smallNumberBytes(vector, text, before);
                const size_t byWords = smallNumberBytesPortable(words, text, before);
                ASSERT_EQ(byVector, byWords);
                ASSERT_EQ(byWords == kNotSmallNumber ? std::nullopt : std::optional<size_t>(byWords), plain);
                if (plain) {
                    EXPECT_EQ(Bytes(vector, vector + byVector), Bytes(words, words + byWords));
                    EXPECT_EQ(Bytes(words, words + byWords), Bytes(alone, alone + *plain));
                }
            }
    }
}

// The walk over a batch's rows, which only asks whether a text packs as a small number, with the
// bytes after the text (which it may read) digits, points or anything else.
TEST(VectorWays, BatchWalkNumberCheckAgrees) {
    for (const std::string& t : awkwardNumbers()) {
        uint8_t alone[kMostSmallNumberBytes] = {};
        const bool plain = writeSmallNumber(alone, t).has_value();
        for (const char fill : {'0', '\x80'})
            for (size_t after : {0, 8, 16}) {
                SCOPED_TRACE(testing::PrintToString(t) + " before " + std::to_string(after) + " of " + testing::PrintToString(fill));
                const std::string held = t + std::string(after, fill);
                const auto* text = reinterpret_cast<const uint8_t*>(held.data());
                const bool byVector = capi::walkSmallNumber(text, t.size(), held.size());
                ASSERT_EQ(byVector, capi::walkSmallNumberPortable(text, t.size(), held.size()));
                ASSERT_EQ(byVector, plain);
            }
    }
}

// Texts of every length through two sixteen-byte looks, each with one byte of the dialect's four
// (separator, quote, carriage return, line feed) or a byte above 0x7F at each place, or none.
std::vector<std::string> awkwardFieldTexts(const CsvDialect& d) {
    std::vector<std::string> texts;
    for (size_t length = 0; length <= 40; ++length) {
        std::string plain;
        for (size_t i = 0; i < length; ++i) plain += static_cast<char>('a' + i % 26);
        texts.push_back(plain);
        for (size_t at = 0; at < length; ++at)
            for (const std::string& odd : {d.sep, d.quote, std::string("\r"), std::string("\n"), std::string("\xe9")}) {
                texts.push_back(plain.substr(0, at) + odd + plain.substr(at + 1));
                // The same byte twice, the second 15, 16 or 17 bytes on.
                for (size_t gap : {15, 16, 17})
                    if (at + gap < length) texts.push_back(plain.substr(0, at) + odd + plain.substr(at + 1, gap - 1) + odd + plain.substr(at + gap + 1));
            }
    }
    return texts;
}

TEST(VectorWays, CsvFieldsWriteAlike) {
    for (const CsvDialect& d : {csvDialect(",", "\""), csvDialect("\t", "'"), csvDialect("|", "\xc2\xa7"), csvDialect("\xc2\xa7", "\"")}) {
        const CsvStyle style(d);
        for (const std::string& t : awkwardFieldTexts(d)) {
            SCOPED_TRACE(testing::PrintToString(t) + " with separator " + testing::PrintToString(d.sep));
            ASSERT_EQ(style.mayNeedQuotes<kSse2>(t), style.mayNeedQuotes<false>(t));
            // A text without any of the four may never be quoted.
            if (t.find_first_of(d.sep + d.quote + "\r\n") == std::string::npos) {
                EXPECT_FALSE(style.mayNeedQuotes<false>(t));
            }
            std::string byVector(style.mostFieldBytes(t.size()) + 16, '#'), byWords = byVector;
            byVector.resize(static_cast<size_t>(writeCsvText<kSse2>(byVector.data(), t, style) - byVector.data()));
            byWords.resize(static_cast<size_t>(writeCsvText<false>(byWords.data(), t, style) - byWords.data()));
            ASSERT_EQ(byVector, byWords);
            std::string general(style.mostFieldBytes(t.size()) + 16, '#');
            general.resize(static_cast<size_t>(writeCsvField<false>(general.data(), t, style) - general.data()));
            EXPECT_EQ(byWords, general);
        }
    }
}

TEST(VectorWays, UnquotedLinesSplitAlike) {
    for (const CsvDialect& d : {csvDialect(",", "\""), csvDialect("\t", "'"), csvDialect("\xfe", "\"")}) {
        const char sep = d.sep[0], quote = d.quote[0];
        for (const std::string& line : awkwardFieldTexts(d)) {
            SCOPED_TRACE(testing::PrintToString(line));
            // Fields already in the list (an earlier record's) stay as they were.
            std::vector<FieldSpan> byVector{FieldSpan{false, true, 3, 4}}, byWords = byVector;
            const bool whole = splitUnquotedLine(line, sep, quote, byVector);
            ASSERT_EQ(whole, splitUnquotedLinePortable(line, sep, quote, byWords));
            EXPECT_EQ(whole, line.find(quote) == std::string::npos);
            ASSERT_EQ(byVector.size(), byWords.size());
            for (size_t i = 0; i < byVector.size(); ++i) {
                EXPECT_EQ(byVector[i].null, byWords[i].null) << i;
                EXPECT_EQ(byVector[i].offset, byWords[i].offset) << i;
                EXPECT_EQ(byVector[i].length, byWords[i].length) << i;
            }
        }
    }
}

}  // namespace
}  // namespace vellamar::driver
