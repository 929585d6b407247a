/*
 * Exercises the driver's small helpers: splitting and starting command lines, preparing files,
 * fitting text to a byte width, parsing decimals, dumping bytes, matching patterns and escaping
 * control characters. Most tests run a table of inputs with expected results through one helper.
 * The command tests start real child processes and watch them through /proc, so they need a Linux
 * system with /bin/sh. Those that touch files work in a temporary directory named after the
 * process id, which keeps parallel runs apart.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "driver/core/command_line.hpp"
#include "driver/core/decimal_parsers.hpp"
#include "driver/core/fixed_width.hpp"
#include "driver/core/hex_dump.hpp"
#include "driver/core/os_environment.hpp"
#include "driver/core/pattern_match.hpp"
#include "driver/core/outside_text.hpp"

namespace vellamar::driver {
namespace {

using Words = std::vector<std::string>;

TEST(CommandLine, Split) {
    struct Case {
        const char* text;
        Words words;
    };
    // Only spaces separate words: a tab inside stays part of its word, although white space of
    // other kinds, U+00A0 included, is trimmed at both ends of the text. Quotes protect spaces and
    // remain in the word, and an unclosed quote runs to the end. An invalid byte such as 0xff
    // becomes U+FFFD, the three bytes EF BF BD.
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"firefox", {"firefox"}},
        {"  a   b  ", {"a", "b"}},
        {"a\tb", {"a\tb"}},
        {R"("my browser" --new-tab "x y")", {R"("my browser")", "--new-tab", R"("x y")"}},
        {R"(ab"c d"e f)", {R"(ab"c d"e)", "f"}},
        {R"("open quote a b)", {R"("open quote a b)"}},
        {R"(a "" b)", {"a", R"("")", "b"}},
        {"x\xff y", {"x\xEF\xBF\xBD", "y"}},
        {"\xC2\xA0open\xC2\xA0 url\xE2\x80\x83", {"open\xC2\xA0", "url"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitCommandLine(c.text), c.words) << c.text;
}

TEST(CommandLine, Parse) {
    auto cmd = parseCommandLine(R"("my browser" "https://idp/a b" --flag)");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->program, "my browser");
    // Only the program name loses its quotes; arguments keep theirs.
    EXPECT_EQ(cmd->args, (Words{R"("https://idp/a b")", "--flag"}));

    for (const char* blank : {"", "    "}) {
        auto r = parseCommandLine(blank);
        ASSERT_FALSE(r.has_value());
        // The message is followed by a line break and a location, so only its beginning is
        // compared.
        EXPECT_TRUE(r.error().text().starts_with("Program name is missing from command line\n at ")) << r.error().text();
    }
}

// The state letter of a process, or 0 once it is gone (reaped).
char processState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    // The process name stands in parentheses and may itself contain blanks or parentheses, so the
    // last closing one is taken. In "12 (a) b) S 1" the state S is two characters after it.
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Polls until the process entry disappears. A child that has ended but was not waited for remains
// as a zombie with state Z, so this tells reaping from mere exit. The steady clock keeps the limit
// right when the system time is changed.
bool goneWithin(pid_t pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (processState(pid) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(CommandLine, StartedChildrenAreReaped) {
    // One child that ends at once and one that outlives the start call by a moment, so reaping
    // must work in both orders.
    for (const CommandLine& cmd : {CommandLine{"true", {}}, CommandLine{"/bin/sh", {"-c", "sleep 0.2"}}}) {
        auto pid = startCommand(cmd);
        ASSERT_TRUE(pid.has_value()) << pid.error().text();
        EXPECT_TRUE(goneWithin(*pid, std::chrono::seconds(10))) << cmd.program << " state " << processState(*pid);
    }
    EXPECT_TRUE(execCommandLine("true --ignored \"args\"").has_value());
}

TEST(CommandLine, ChildGetsNullDeviceAndNoInheritedFiles) {
    auto dir = std::filesystem::temp_directory_path() / ("vm-params-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "fds.txt";
    int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without close-on-exec
    // A number below 3 would be one of the standard descriptors, which the child gets replaced
    // anyway, and the test would prove nothing.
    ASSERT_GE(leaked, 3);
    // The links are read inside a command substitution, so that the shell's own descriptors are
    // not redirected while they are read.
    std::string script = "x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; for f in /proc/$$/fd/*; do readlink $f; done); "
                         "printf '%s\\n' \"$x\" > '" + out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'";
    // The descriptor must still be open here, since the child could inherit it only at this
    // moment; it is closed right after.
    auto pid = startCommand(CommandLine{"/bin/sh", {"-c", script}});
    ::close(leaked);
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    // Once the shell is gone, its final rename has been done and the output can be read.
    ASSERT_TRUE(goneWithin(*pid, std::chrono::seconds(10)));
    std::ifstream f(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    // Removed before the checks on the lines, so that a failure there leaves no directory behind.
    std::filesystem::remove_all(dir);
    // The loop below indexes the first three lines, which are the links of descriptors 0 to 2; the
    // later lines list everything the shell had open.
    ASSERT_GE(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], "/dev/null");
    for (const std::string& l : lines) EXPECT_NE(l, "/dev/zero");
}

TEST(CommandLine, ProgramThatCannotBeStarted) {
    // A bare name has to be searched for, unlike the absolute path below, where only the failure
    // is checked and not its text.
    auto r = execCommandLine("vellamar-no-such-program-4711 x");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("not found"), std::string::npos) << r.error().text();
    auto s = startCommand(CommandLine{"/nonexistent/dir/prog", {}});
    EXPECT_FALSE(s.has_value());
}

TEST(OsNames, ProgramAndUser) {
    EXPECT_TRUE(getOSProgramName(LogBits{}).starts_with("/"));
    // This is the name of the test binary itself, so renaming the build target means changing it
    // here.
    EXPECT_EQ(getOSProgramBaseName(LogBits{}), "unit_session_params");
    EXPECT_FALSE(getOSUserName().empty());
}

TEST(Files, EnsureWritableFile) {
    auto dir = std::filesystem::temp_directory_path() / ("vm-params-w-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto fresh = dir / "new.csv";
    ASSERT_TRUE(ensureWritableFile(fresh.string()).has_value());
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_EQ(std::filesystem::file_size(fresh), 0u);

    auto existing = dir / "old.csv";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next call opens it.
    std::ofstream(existing) << "keep me";
    ASSERT_TRUE(ensureWritableFile(existing.string()).has_value());
    std::ifstream in(existing);
    std::stringstream content;
    content << in.rdbuf();
    // Checking that a file is writable must not truncate it.
    EXPECT_EQ(content.str(), "keep me");

    // Missing parent directories are not created; the error names the full path.
    auto missing = ensureWritableFile((dir / "no" / "such" / "dir.csv").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().text().starts_with("open " + (dir / "no" / "such" / "dir.csv").string() + ": ")) << missing.error().text();
    // A NUL byte would make the system call open a shorter name than the one given.
    auto withNul = ensureWritableFile((dir / "a").string() + std::string(1, '\0') + "b.csv");
    ASSERT_FALSE(withNul.has_value());
    EXPECT_TRUE(withNul.error().text().ends_with(": invalid argument"));
    // The shortened name, cut at the NUL byte, must not have been created either.
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    std::filesystem::remove_all(dir);
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(FixedWidth, PadAndCut) {
    const Bytes sixteen = bytesOf("0123456789abcdef");
    EXPECT_EQ(padByteSlice(sixteen, 16, ' '), sixteen);
    EXPECT_EQ(padByteSlice(bytesOf("ab"), 4, '.'), bytesOf("ab.."));
    // Padding never cuts: input longer than the width comes back whole, and cutting is left to
    // limitWidthUTF8.
    EXPECT_EQ(padByteSlice(bytesOf("abcdef"), 4, '.'), bytesOf("abcdef"));

    struct Case {
        std::string text;
        size_t width;
        std::string limited;
    };
    const std::string euro = "\xE2\x82\xAC";
    // A cut must not split a character. Fifteen letters and the three-byte euro sign make 18
    // bytes; cutting at 16 would leave one byte of the sign, so the whole sign goes and 15 bytes
    // stay. With 13 letters the sum is exactly 16 and all fits. Bytes that form no complete
    // character are cut at the plain width, as with 0xff and the lone E2 82.
    const Case cases[] = {
        {"0123456789abcdefghij", 16, "0123456789abcdef"},
        {std::string(15, 'a') + euro, 16, std::string(15, 'a')},
        {std::string(13, 'a') + euro, 16, std::string(13, 'a') + euro},
        {std::string(15, 'a') + "\xff" + "b", 16, std::string(15, 'a') + "\xff"},
        {"\xE2\x82", 1, "\xE2"},
        {"", 4, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(limitWidthUTF8(c.text, c.width), c.limited) << c.text;
        // Limited first, then filled up, so the size equals the width for every case: fifteen
        // letters plus the euro sign become fifteen letters and one blank.
        Bytes fixed = fixedWidthBytes(c.text, c.width, ' ');
        EXPECT_EQ(fixed.size(), c.width);
        EXPECT_EQ(std::string(fixed.begin(), fixed.begin() + c.limited.size()), c.limited);
        for (size_t i = c.limited.size(); i < fixed.size(); ++i) EXPECT_EQ(fixed[i], ' ');
    }
}

TEST(Numbers, BigIntDigitCount) {
    struct Case {
        const char* dec;
        size_t digits;
    };
    // The sign does not count and zero has one digit. The last value, with 41 digits, is far
    // beyond 64 bits.
    const Case cases[] = {{"0", 1}, {"9", 1}, {"10", 2}, {"-12345", 5}, {"10000000000000000000000000000000000000000", 41}};
    for (const Case& c : cases) {
        // Starting from null makes BN_dec2bn allocate the number, which is then ours to free.
        BIGNUM* n = nullptr;
        ASSERT_GT(BN_dec2bn(&n, c.dec), 0);
        EXPECT_EQ(bigIntDigitCount(n), c.digits) << c.dec;
        BN_free(n);
    }
}

TEST(Numbers, DecimalParsers) {
    struct Case {
        const char* text;
        uint64_t u8, u16, u32;
        const char* error;  // "" none, else the error's ending
    };
    // Only plain digits are accepted, leading zeros included; signs, blanks, base prefixes and
    // underscores are syntax errors with value 0. No number here exceeds 255, so the same row
    // serves all three widths.
    const Case cases[] = {
        {"0", 0, 0, 0, ""},
        {"007", 7, 7, 7, ""},
        {"255", 255, 255, 255, ""},
        {"", 0, 0, 0, "invalid syntax"},
        {"+1", 0, 0, 0, "invalid syntax"},
        {"-1", 0, 0, 0, "invalid syntax"},
        {" 1", 0, 0, 0, "invalid syntax"},
        {"0x1", 0, 0, 0, "invalid syntax"},
        {"1_000", 0, 0, 0, "invalid syntax"},
    };
    for (const Case& c : cases) {
        auto a = parse10Uint8(c.text);
        auto b = parse10Uint16(c.text);
        auto d = parse10Uint32(c.text);
        EXPECT_EQ(a.value, c.u8) << c.text;
        EXPECT_EQ(b.value, c.u16) << c.text;
        EXPECT_EQ(d.value, c.u32) << c.text;
        // Pointers let one loop check the three results without copying the errors.
        for (const std::optional<Error>* e : {&a.err, &b.err, &d.err}) {
            if (*c.error) {
                ASSERT_TRUE(e->has_value()) << c.text;
                EXPECT_TRUE((*e)->text().ends_with(c.error)) << (*e)->text();
            } else {
                EXPECT_FALSE(e->has_value()) << c.text;
            }
        }
    }
    auto r8 = parse10Uint8("256");
    // An overflow yields the largest value of the type along with an error. The value 255 alone
    // therefore does not tell "255" from "256"; callers have to look at err.
    EXPECT_EQ(r8.value, 255);
    ASSERT_TRUE(r8.err.has_value());
    EXPECT_TRUE(r8.err->text().ends_with("value out of range"));
    auto r16 = parse10Uint16("65536");
    EXPECT_EQ(r16.value, 65535);
    ASSERT_TRUE(r16.err.has_value());
    EXPECT_TRUE(r16.err->text().ends_with("value out of range"));
    EXPECT_EQ(parse10Uint16("65535").value, 65535);
    EXPECT_FALSE(parse10Uint16("65535").err.has_value());
    // Too large even for 64 bits, so a parser that used a wider type without its own overflow
    // check would fail here.
    auto r32 = parse10Uint32("99999999999999999999999999");
    EXPECT_EQ(r32.value, 4294967295u);
    EXPECT_TRUE(r32.err.has_value());
    EXPECT_EQ(parse10Uint32("4294967295").value, 4294967295u);
    // The 64-bit parser must see the overflow before the sum wraps around.
    EXPECT_EQ(parse10Uint64("18446744073709551615").value, 18446744073709551615u);
    EXPECT_FALSE(parse10Uint64("18446744073709551615").err.has_value());
    auto r64 = parse10Uint64("18446744073709551616");
    EXPECT_EQ(r64.value, 18446744073709551615u);
    ASSERT_TRUE(r64.err.has_value());
    EXPECT_TRUE(r64.err->text().ends_with("value out of range"));
}

TEST(Numbers, AllNumbersOfAText) {
    struct Case {
        const char* text;
        std::vector<uint32_t> numbers;
    };
    const Case cases[] = {
        {"a17.20b3", {17, 20, 3}},
        {"", {}},
        {"no digits", {}},
        {"17.20.03.09", {17, 20, 3, 9}},
        {"x99999999999y1", {4294967295u, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseAllUint32(c.text), c.numbers) << c.text;

    // Two decimal digits per part and three parts: 17 * 10000 + 20 * 100 + 3 = 172003. The fourth
    // number is ignored.
    EXPECT_EQ(composeParseAllUint32("17.20.03.09", 2, 3), 172003u);
    // A missing part counts as 0 but keeps its place, so versions of different length remain
    // comparable.
    EXPECT_EQ(composeParseAllUint32("17.20", 2, 3), 172000u);
    EXPECT_EQ(composeParseAllUint32("release", 2, 3), 0u);
    EXPECT_EQ(composeParseAllUint32("5", 0, 1), 5u);
    // Wraps around in 32 bits.
    EXPECT_EQ(composeParseAllUint32("4294967295.1", 2, 2), static_cast<uint32_t>(4294967295ull * 100 + 1));
}

TEST(HexDumpText, PrefixOnFollowingLinesOnly) {
    std::vector<uint8_t> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('A' + i);
    std::string dump = hexDump(bytes);
    size_t firstBreak = dump.find('\n');
    // Built from the plain dump: the first line as it is, a line break, the prefix, then the rest
    // without the final line break. The subtracted 2 stands for the break at firstBreak and the
    // one at the end.
    std::string expected = dump.substr(0, firstBreak) + "\n    " + dump.substr(firstBreak + 1, dump.size() - firstBreak - 2);
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const uint8_t>(bytes), "    ", "<none>"), expected);
    EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "    ", "<none>"), "<none>");
    // An empty span is a present value and gives empty text; only an absent one gives the
    // placeholder.
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const uint8_t>(), "    ", "<none>"), "");
    std::vector<uint8_t> one = {0x41};
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const uint8_t>(one), "    ", "<none>").find('\n'), std::string::npos);
}

TEST(Patterns, MatchesWholeTextIgnoringCase) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    // The whole text has to match, so localhost.example fails although it begins with an
    // alternative. The pattern a)|(b is unbalanced alone but reads (a)|(b) once put in
    // parentheses; it then matches "a", and still must not match "abc". A pattern that does not
    // compile, such as a single parenthesis, matches nothing.
    const Case cases[] = {
        {"localhost.example", R"(localhost|127\..+)", false},
        {"LOCALHOST", R"(localhost|127\..+)", true},
        {"127.0.0.1", R"(localhost|127\..+)", true},
        {"127.", R"(localhost|127\..+)", false},
        {"a.127.0.0.1.corp", R"(localhost|127\..+)", false},
        {"[::1]", R"(\[::1\])", true},
        {"salescop1.CORP", R"(.+\.corp)", true},
        {"corp", R"(.+\.corp)", false},
        {"abc", "a)|(b", false},
        {"a", "a)|(b", true},
        {"x", "(", false},
        {"x", "", false},
        {"", "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(matchesPatternIgnoreCase(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(OutsideTexts, ControlCharactersAreEscapedAndNothingElse) {
    struct Case {
        // A std::string rather than a char pointer, because one case contains a NUL byte and needs
        // its length given.
        std::string text;
        std::string shown;
    };
    // Control bytes become a percent sign and two uppercase hex digits, so 0x1B turns into %1B. A
    // percent sign already in the text is left alone: %41 stays %41, which is why escaping twice
    // is harmless, but also why the result cannot be decoded back unambiguously.
    const Case cases[] = {
        {"plain https://idp/a?b=c&d=%41 \u00e9 \xc3\xa9 ~", "plain https://idp/a?b=c&d=%41 \u00e9 \xc3\xa9 ~"},
        {"a\x1b[2Jb\x07" "c\rd\ne\tf", "a%1B[2Jb%07c%0Dd%0Ae%09f"},
        {std::string("nul\0x", 5), "nul%00x"},
        {"del\x7f", "del%7F"},
        // C1 controls written in UTF-8: U+0080 to U+009F; U+00A0 is no control.
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "%C2%80%C2%9B%C2%9F\xc2\xa0"},
        // A lone lead byte, at the end or before a non-continuation byte, is no control.
        {"x\xc2", "x\xc2"},
        {"\xc2\x41", "\xc2\x41"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeControlCharacters(c.text), c.shown) << c.text;
        // Escaping what was escaped changes nothing: a text may pass two careful writers.
        EXPECT_EQ(escapeControlCharacters(c.shown), c.shown) << c.text;
    }
}

}  // namespace
}  // namespace vellamar::driver
