// The compact sorted JSON form and the combining of the host's JSON objects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capi/json_objects.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace vellamar::capi {
namespace {

// The name becomes part of the generated test's name, so it must be unique and consist of letters,
// digits or underscores only.
struct CombineCase {
    const char* name;
    std::string first;
    std::string second;
    std::string expected;
};

class CombineJSONTest : public ::testing::TestWithParam<CombineCase> {};

// The output is compared as text, not as parsed JSON, so key order, number spelling, escapes and
// the absence of blanks all count.
TEST_P(CombineJSONTest, WritesExactBytes) {
    const auto& c = GetParam();
    auto got = combineJSON(c.first, c.second);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.expected);
}

// Keys sort by byte value: B (42), _ (5F), a (61), b (62), then é, whose first byte is C3. Numbers
// pass through a double and come out with the fewest digits that read back the same, so
// 123456789012345678 ends in 680. Exponents are used from 1e21 upwards and below 0.000001, with a
// plus sign but without padding zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombineJSONTest,
    ::testing::Values(
        // The second object's member replaces the first's whole: b keeps only y.
        CombineCase{"ReplaceNotMerge", R"({"c":"text","b":{"x":"1"}})", R"({"b":{"y":"2"},"a":"other"})",
                    R"({"a":"other","b":{"y":"2"},"c":"text"})"},
        CombineCase{"BlanksDropped", "{ \"k\" : [ 1 , true , null , \"v\" ] }\n", "{}", R"({"k":[1,true,null,"v"]})"},
        CombineCase{"NestedKeysSorted", R"({"o":{"z":1,"a":{"y":2,"b":3}}})", "{}", R"({"o":{"a":{"b":3,"y":2},"z":1}})"},
        CombineCase{"KeysByByteOrder", R"({"b":1,"B":2,"a":3,"é":4,"_":5})", "{}", R"({"B":2,"_":5,"a":3,"b":1,"é":4})"},
        CombineCase{"RepeatedKeyKeepsLast", R"({"a":"1","a":"2"})", R"({"b":"3","b":"4"})", R"({"a":"2","b":"4"})"},
        CombineCase{"KeysDifferingInCaseStaySeparate", R"({"Log":"1"})", R"({"log":"2"})", R"({"Log":"1","log":"2"})"},
        CombineCase{"LargeIntegerRoundsThroughDouble", R"({"n":123456789012345678})", "{}", R"({"n":123456789012345680})"},
        CombineCase{"ExponentFormFrom1e21", R"({"n":1e21})", "{}", R"({"n":1e+21})"},
        CombineCase{"PlainBelow1e21", R"({"n":999999999999999900000})", "{}", R"({"n":999999999999999900000})"},
        CombineCase{"SmallExponentNotPadded", R"({"n":1e-7})", "{}", R"({"n":1e-7})"},
        CombineCase{"PlainFromOneMillionth", R"({"n":0.000001})", "{}", R"({"n":0.000001})"},
        CombineCase{"ShortestDigits", R"({"a":0.1,"b":1.5e300,"c":-2.50,"d":100,"e":1E2,"f":-0.0})", "{}",
                    R"({"a":0.1,"b":1.5e+300,"c":-2.5,"d":100,"e":100,"f":-0})"},
        // A negative zero written without a fraction is a double too, so the text reads back as itself;
        // the same bytes inside a string stay as they are.
        CombineCase{"NegativeZeroReadsBackAsItself", R"({"a":-0,"b":[-0,0,-0e21],"c":"-0","d":"\"-0"})", R"({"e":-0})",
                    R"({"a":-0,"b":[-0,0,-0],"c":"-0","d":"\"-0","e":-0})"},
        CombineCase{"HtmlAndSeparatorEscapes", "{\"s\":\"<a href='x'>&amp;</a>\u2028\u2029\"}", "{}",
                    R"({"s":"\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e\u2028\u2029"})"},
        CombineCase{"ControlEscapes", R"({"s":"q\"b\\n\n\r\t\u0001\u001f\u007f/"})", "{}",
                    "{\"s\":\"q\\\"b\\\\n\\n\\r\\t\\u0001\\u001f\x7f/\"}"},
        CombineCase{"EscapedInputReadBack", R"({"s":"\u00e9\ud83d\ude00"})", "{}", "{\"s\":\"é\xF0\x9F\x98\x80\"}"},
        CombineCase{"EmptyObjects", "{}", "{}", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Either argument may be the faulty one; the case with "{}" first shows that the second is checked
// too. Only a fragment is compared, because the rest of the message is the reader's own wording.
TEST(CombineJSON, ReaderErrorsNameTheFirstFailure) {
    struct Bad {
        std::string first, second, fragment;
    };
    const Bad cases[] = {
        {"", "{}", "parse error"},
        {"[1,2]", "{}", "cannot read array as an object"},
        {"\"text\"", "{}", "cannot read string as an object"},
        {"null", "{}", "cannot read null as an object"},
        {"{}", "{\"a\":", "parse error"},
        {"{\"a\":1e400}", "{}", "number overflow"},
        {"{\"a\":\"\xC3\x28\"}", "{}", "ill-formed UTF-8"},
        {"{\"a\":\"\xFF\"}", "{}", "ill-formed UTF-8"},
        {"{} x", "{}", "parse error"},
    };
    // On input such as C3 28 the first byte announces a two-byte character but the second cannot
    // continue one, so the reader refuses it. Invalid UTF-8 coming in is an error here, whereas
    // the writer replaces it.
    for (const auto& c : cases) {
        auto got = combineJSON(c.first, c.second);
        ASSERT_FALSE(got.has_value()) << c.first;
        EXPECT_NE(got.error().text().find(c.fragment), std::string::npos) << c.first << " -> " << got.error().text();
    }
}

TEST(CombineJSON, ErrorsAfterANegativeZeroNameTheCallersText) {
    // A -0 is respelled for the reader, but a fault is reported at its place in the caller's text.
    for (const std::string bad : {R"({"a":-0,"b":})", R"({"a":[-0,-0],"b":-0 x})", R"({"a":-0} x)"}) {
        // The same text is also read directly, without respelling, and both messages must match to
        // the letter. If respelling changed the length of a -0 and the position were not mapped
        // back, each fault here would be reported at a shifted place, since all of them come after
        // at least one -0.
        auto got = combineJSON(bad, "{}");
        auto asWritten = readJSONText(bad, kMaxJSONDepth, JSONReaderMessage::Whole);
        ASSERT_FALSE(got.has_value()) << bad;
        ASSERT_FALSE(asWritten.has_value()) << bad;
        EXPECT_EQ(got.error().text(), asWritten.error().text()) << bad;
    }
}

TEST(CombineJSON, RefusesNestingBeyondTheLimit) {
    // The brackets are balanced, so depth is the only thing wrong with this text.
    std::string deep = "{\"a\":" + std::string(kMaxJSONDepth + 5, '[') + std::string(kMaxJSONDepth + 5, ']') + "}";
    auto got = combineJSON(deep, "{}");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text().find("exceeded max depth"), std::string::npos);

    // An object around 100 arrays, 101 levels in all, must still be accepted.
    std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(combineJSON(fine, "{}").has_value());
}

// A default appears in the result only if the caller did not give that exact key. The merged
// object is sorted, so where the default ends up depends on its name and not on when it was added.
TEST(AddDefaultValuesToJSON, CallerKeysWinAndDefaultsStay) {
    const std::map<std::string, std::string> defaults = {{"vellamar_values", "true"}};
    struct Case {
        std::string input, expected;
    } cases[] = {
        {R"({"host":"h"})", R"({"host":"h","vellamar_values":"true"})"},
        {R"({"vellamar_values":"false","host":"h"})", R"({"host":"h","vellamar_values":"false"})"},
        // Only the exact key replaces the default; the caller's spelling sorts before it.
        {R"({"VELLAMAR_VALUES":"false"})", R"({"VELLAMAR_VALUES":"false","vellamar_values":"true"})"},
        {"{}", R"({"vellamar_values":"true"})"},
    };
    for (const auto& c : cases) {
        auto got = addDefaultValuesToJSON(c.input, defaults);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, c.expected);
    }
    // Text that cannot be parsed gives an error; the defaults are not returned on their own.
    auto bad = addDefaultValuesToJSON("not json", defaults);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().text().find("parse error"), std::string::npos);
}

TEST(JSONWriter, StringsEscapeEachInvalidByte) {
    // "a\xFF" and "b" are separate literals because a hex escape would otherwise swallow the b.
    // The text with the NUL is built with an explicit length, or it would end at its first
    // character.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\xFF" "b", R"("a\ufffdb")"},
        {"\xC3\x28", R"("\ufffd(")"},
        // A truncated three-byte sequence: each byte on its own.
        {"\xE2\x82", R"("\ufffd\ufffd")"},
        // Overlong slash and an encoded surrogate are not valid UTF-8.
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {std::string("\0\b\f", 3), R"("\u0000\b\f")"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\"\\u2028\\u2029\xE2\x80\xAA\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJSONString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JSONWriter, ReaderErrorTextsAreValidUTF8) {
    auto got = combineJSON("{\"a\":\"\xFF\"}", "{}");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text().find('\xFF'), std::string::npos);
    EXPECT_NE(got.error().text().find("\xEF\xBF\xBD"), std::string::npos);
    // The complete pair C3 A9 is kept; the lone C3 at the end is replaced.
    EXPECT_EQ(toValidUTF8("a\xC3\xA9\xC3"), "a\xC3\xA9\xEF\xBF\xBD");
}

// The pairs sit on both sides of the limits: 1e20 is written out and 1e21 is not, 1.2345e-6 is
// plain and 9.99e-7 is not. The sum 0.1 + 0.2 needs all 17 digits, because a shorter text would
// read back as a different double.
TEST(JSONWriter, NumberForms) {
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {-1.25, "-1.25"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e21, "1.5e+21"},
        {1e-6, "0.000001"},
        {1.2345e-6, "0.0000012345"},
        {9.99e-7, "9.99e-7"},
        {1e-10, "1e-10"},
        {-1e-300, "-1e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456.789, "123456.789"},
    };
    for (const auto& c : cases) {
        auto got = formatJSONNumber(c.in);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.out) << c.in;
    }
    // JSON has no spelling for infinity or NaN, so the caller gets an error and no text.
    EXPECT_FALSE(formatJSONNumber(std::numeric_limits<double>::infinity()).has_value());
    EXPECT_FALSE(formatJSONNumber(std::numeric_limits<double>::quiet_NaN()).has_value());
    // A binary value has no JSON text form either, and the writer must refuse it.
    EXPECT_FALSE(writeJSON(nlohmann::json::binary({1, 2})).has_value());
}

}  // namespace
}  // namespace vellamar::capi
