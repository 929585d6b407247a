// Encrypted password references: the reference grammar, the property file format, the ordered
// checks of the two files, decryption of the fixtures made by tests/data/encrypted_password/
// make_fixtures.py (openssl command and Python's hmac), and what reaches the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "driver/session/decrypt_pass.hpp"
#include "support/capture_stdout.hpp"
#include "support/temp_dir.hpp"

namespace vellamar::driver {
namespace {

namespace fs = std::filesystem;

// Exercises DecryptPass from the reference text through the two property files to the plaintext,
// the error or the log. The reference helpers turn fixture names into input, and decryptOk and
// decryptFails make the call under an Origin with fixed session data and unwrap the result.
// FilePair serves the cases that need altered files: it writes both, then goes through the same
// decryptFails. Expected messages are compared by expectMessage, while causes are searched for
// separately in the full error text.
struct Origin : ErrorOrigin {
    uint64_t log = 0;
    uint32_t errorSessionNumber() const override { return 7; }
    LogBits errorLogBits() const override { return LogBits{log}; }
    std::string debugText() const override { return "test con=1 sess=7"; }
};

// The session number must stay equal to the one Origin returns, or every expectMessage comparison
// fails.
std::string errorHead() { return "[Version " + versionNumber() + "] [Session 7] [Vellamar SQL Driver] "; }

// The error's own message is exactly `message`: the head, the text, then the stack lines.
void expectMessage(const Error& e, const std::string& message) {
    const std::string want = errorHead() + message;
    // After the wanted text the error must end or start a new line. Without that condition, "is
    // missing a mackey" would pass where "is missing a mac" is wanted.
    EXPECT_TRUE(e.text().starts_with(want) && (e.text().size() == want.size() || e.text()[want.size()] == '\n'))
        << "want: " << want << "\ngot:  " << e.text();
}

fs::path dataDir() {
    // Without the variable the path is relative, so the tests must then run from a directory that
    // contains tests/data.
    const char* d = std::getenv("VELLAMAR_TEST_DATA");
    return fs::path(d ? d : "tests/data") / "encrypted_password";
}

std::string keyPath(std::string_view name) { return (dataDir() / (std::string(name) + ".key.properties")).string(); }
std::string passwordPath(std::string_view name) { return (dataDir() / (std::string(name) + ".password.properties")).string(); }
// No blank may follow the comma, since the grammar refuses whitespace inside either argument.
std::string reference(const std::string& key, const std::string& password) {
    return "ENCRYPTED_PASSWORD(file:" + key + ",file:" + password + ")";
}
std::string reference(std::string_view fixture) { return reference(keyPath(fixture), passwordPath(fixture)); }

// Binary mode keeps carriage returns, so the bytes arrive as stored. A file that cannot be opened
// yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The key = value lines of a fixture file, in order, read by the test's own plain reader.
std::vector<std::pair<std::string, std::string>> fixtureLines(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(readFile(path));
    // Trimming also takes off the carriage return that getline leaves on CRLF lines. The casts to
    // unsigned char are needed because std::isspace is undefined for negative char values.
    auto trim = [](std::string s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
        return s;
    };
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // The first equals sign separates key and value, so a value may contain more of them. Each
        // line that is neither blank nor a comment is expected to have one.
        auto eq = line.find('=');
        out.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return out;
}

// The first line with the key wins and an absent key gives an empty string. parseProperties
// instead keeps the last line, so the two agree only on files without repeated keys.
std::string fixtureValue(const std::string& path, std::string_view key) {
    for (auto& [k, v] : fixtureLines(path))
        if (k == key) return v;
    return {};
}

using vellamar::testing::TempDir;

using PropertyLines = std::vector<std::pair<std::string, std::string>>;
using Overrides = std::map<std::string, std::string>;

// A key file and a password file in a folder of their own, written afresh for every case.
struct FilePair {
    // dir must stay declared before the two paths: members are initialised in declaration order,
    // and both paths are built from it. The folder lives as long as this object does.
    TempDir dir;
    const std::string key = (dir.path() / "k.properties").string();
    const std::string password = (dir.path() / "p.properties").string();

    // Writes both files, each value replaced where the overrides name its key, and decrypts the
    // reference to them, which must fail.
    Error decryptFails(const PropertyLines& keyLines, const PropertyLines& passwordLines, const Overrides& keyOverrides = {},
                       const Overrides& passwordOverrides = {}) const;
};

// whole is passed on as the demand that the reference be the entire input. On failure the error
// text is reported and an empty value returned, so the caller's comparison runs without touching a
// missing result.
SecretBytes decryptOk(const std::string& input, bool whole, uint64_t log = 0) {
    Origin o;
    o.log = log;
    auto r = DecryptPass(o, input, whole);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? std::move(*r) : SecretBytes();
}

Error decryptFails(const std::string& input, bool whole) {
    Origin o;
    auto r = DecryptPass(o, input, whole);
    EXPECT_FALSE(r.has_value()) << "succeeded for " << input;
    // An unexpected success yields an error with empty text, so the caller can go on to its
    // message check, which then fails as well.
    return r ? Error::fromText("") : r.error();
}

Error FilePair::decryptFails(const PropertyLines& keyLines, const PropertyLines& passwordLines, const Overrides& keyOverrides,
                             const Overrides& passwordOverrides) const {
    // An override replaces the value of a line that exists; a name that is not among the lines
    // adds nothing. The stream closes when the lambda returns, so both files are complete before
    // they are read.
    auto write = [](const std::string& path, const PropertyLines& lines, const Overrides& overrides) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (auto& [name, value] : lines) out << name << "=" << (overrides.count(name) ? overrides.at(name) : value) << "\n";
    };
    write(key, keyLines, keyOverrides);
    write(password, passwordLines, passwordOverrides);
    // The qualified name is needed because a plain decryptFails would find this member function
    // first.
    return vellamar::driver::decryptFails(reference(key, password), true);
}

TEST(EncryptedPasswordReference, TextWithoutReferenceComesBackUnchanged) {
    // The prefix is case-sensitive and includes the opening parenthesis, so the last two inputs
    // count as ordinary text. Such text passes even when whole is true.
    for (std::string input : {"", "please", "encrypted_password(file:/nope,file:/nope)", "ENCRYPTED_PASSWORD"}) {
        for (bool whole : {false, true}) EXPECT_EQ(decryptOk(input, whole).view(), input);
    }
}

// Rows with several faults fix the order: missing suffix, text outside, number of names,
// whitespace, missing argument, prefix. For example "(, )" reports whitespace in the second
// argument although the first is missing, and "(x,)" reports the missing second argument although
// the first lacks its prefix.
TEST(EncryptedPasswordReference, GrammarChecksInOrder) {
    const std::string ws1 =
        "The first argument of the encrypted password string (the password encryption key resource name) contains non-permitted "
        "whitespace";
    const std::string ws2 =
        "The second argument of the encrypted password string (the encrypted password resource name) contains non-permitted "
        "whitespace";
    const std::string missing1 =
        "The first argument of the encrypted password string (the password encryption key resource name) is missing";
    const std::string missing2 =
        "The second argument of the encrypted password string (the encrypted password resource name) is missing";
    const std::string prefix1 =
        "The first argument of the encrypted password string (the password encryption key resource name) does not start with the "
        "required "
        "prefix file:";
    const std::string prefix2 =
        "The second argument of the encrypted password string (the encrypted password resource name) does not start with the "
        "required "
        "prefix file:";
    // Both counts are bytes: "abc " before the reference gives 4 leading, and the two-byte letter
    // in the fifth row gives 2.
    auto outside = [](int leading, int trailing) {
        return formatText(
            "The password must consist solely of an encrypted password string, but it contains %v leading character(s) and %v "
            "trailing character(s) outside the encrypted password string",
            leading, trailing);
    };
    // The count is one more than the number of commas, so empty parentheses hold one empty name
    // and "(,,)" holds three.
    auto names = [](int n) {
        return formatText("The encrypted password string contains %v resource name(s), but must contain 2 resource names", n);
    };
    struct Case {
        std::string input;
        bool whole;
        std::string message;
    } cases[] = {
        {"ENCRYPTED_PASSWORD(file:/a,file:/b", false,
         "Encrypted password string contains prefix ENCRYPTED_PASSWORD( but is missing suffix )"},
        {"x ENCRYPTED_PASSWORD(file:/a", true,
         "Encrypted password string contains prefix ENCRYPTED_PASSWORD( but is missing suffix )"},
        {"ENCRYPTED_PASSWORD(file:/a,file:/b) ", true, outside(0, 1)},
        {"abc ENCRYPTED_PASSWORD(file:/a,file:/b)", true, outside(4, 0)},
        {"\xC3\xA9"
         "ENCRYPTED_PASSWORD(file:/a,file:/b)xy",
         true, outside(2, 2)},  // counted in bytes
        {"ENCRYPTED_PASSWORD(file:/a)", false, names(1)},
        {"ENCRYPTED_PASSWORD()", false, names(1)},
        {"ENCRYPTED_PASSWORD(file:/a,file:/b,file:/c)", false, names(3)},
        {"ENCRYPTED_PASSWORD(,,)", true, names(3)},
        {"ENCRYPTED_PASSWORD( file:/a,file:/b)", false, ws1},
        {"ENCRYPTED_PASSWORD(file:/a\t, )", false, ws1},
        {"ENCRYPTED_PASSWORD(file:/a\xC2\xA0,file:/b)", false, ws1},  // no-break space
        {"ENCRYPTED_PASSWORD(file:/a, file:/b)", false, ws2},
        {"ENCRYPTED_PASSWORD(, )", false, ws2},
        {"ENCRYPTED_PASSWORD(file:/a,file:/b\xE3\x80\x80)", false, ws2},  // ideographic space
        {"ENCRYPTED_PASSWORD(,file:/b)", false, missing1},
        {"ENCRYPTED_PASSWORD(,)", false, missing1},
        {"ENCRYPTED_PASSWORD(file:/a,)", false, missing2},
        {"ENCRYPTED_PASSWORD(x,)", false, missing2},
        {"ENCRYPTED_PASSWORD(FILE:/a,file:/b)", false, prefix1},
        {"ENCRYPTED_PASSWORD(/a,/b)", false, prefix1},
        {"ENCRYPTED_PASSWORD(file:/a,File:/b)", false, prefix2},
    };
    // The trace prints the input with any failure, since expectMessage shows only the message
    // texts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        expectMessage(decryptFails(c.input, c.whole), c.message);
    }
}

TEST(EncryptedPasswordReference, UnreadableFilesNameThePathWithTheCause) {
    TempDir dir;
    // In the first row neither file exists and the key file is named, which shows that it is
    // loaded first. The other rows keep one file readable so that the failure belongs to the
    // other.
    struct Case {
        std::string key, password, failing, cause;
    } cases[] = {
        {"/nonexistent/k", "/nonexistent/p", "/nonexistent/k", "No such file or directory"},
        {keyPath("cbc"), "/nonexistent/p", "/nonexistent/p", "No such file or directory"},
        {dir.path().string(), passwordPath("cbc"), dir.path().string(), "Is a directory"},
        // A device that never ends is cut off instead of being read forever.
        {keyPath("cbc"), "/dev/zero", "/dev/zero", "the file is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        Error e = decryptFails(reference(c.key, c.password), true);
        expectMessage(e, "Unable to load properties file " + c.failing);
        // The operating system's reason or the size limit is kept out of the message itself and is
        // looked for in the rest of the error text.
        EXPECT_NE(e.text().find("Caused by "), std::string::npos) << e.text();
        EXPECT_NE(e.text().find(c.cause), std::string::npos) << e.text();
    }
}

TEST(PropertiesFile, LinesKeysAndValues) {
    // The format is plainer than Java's properties: only # starts a comment, only = separates, and
    // a backslash neither escapes nor continues a line. The byte order mark stands in a literal of
    // its own because the b of "bom" would otherwise be read as another digit of the hexadecimal
    // escape.
    const std::string text =
        "# comment\n"
        "   # comment after blanks\n"
        "\n"
        "  spaced  =  value with  inner blanks \r\n"
        "=no key\n"
        "twice=first\n"
        "twice=second and longer than the first value\n"
        "shrinks=a long first value that is replaced\n"
        "shrinks=b\n"
        "!bang=not a comment\n"
        "colon:not a separator\n"
        "back=slash\\\n"
        "continued\n"
        "\xEF\xBB\xBF"
        "bom=kept in the key\n"
        "\xC2\xA0nbsp\xE2\x80\x83=\xE2\x80\x80trimmed\xC2\x85\n"
        "Case=upper\n"
        "case=lower\n"
        "a=b=c\n"
        "last=no line feed";
    Properties p = parseProperties(text);
    EXPECT_EQ(p.get("spaced"), "value with  inner blanks");
    EXPECT_EQ(p.get(""), "no key");
    // One repeated key grows and the other shrinks, so a replacement that kept part of the old
    // value would show in either direction.
    EXPECT_EQ(p.get("twice"), "second and longer than the first value");
    EXPECT_EQ(p.get("shrinks"), "b");
    EXPECT_EQ(p.get("!bang"), "not a comment");
    // A line without an equals sign becomes a key with an empty value. get returns the same for an
    // absent key, so only the size check at the end tells them apart.
    EXPECT_EQ(p.get("colon:not a separator"), "");
    EXPECT_EQ(p.get("back"), "slash\\");
    EXPECT_EQ(p.get("continued"), "");
    // The byte order mark is not whitespace and stays part of the key, so "bom" alone finds
    // nothing.
    EXPECT_EQ(p.get("\xEF\xBB\xBF"
                    "bom"),
              "kept in the key");
    EXPECT_EQ(p.get("bom"), "");
    // Trimming covers Unicode spaces at both ends of key and value: here U+00A0, U+2003, U+2000
    // and U+0085, each stored as several bytes.
    EXPECT_EQ(p.get("nbsp"), "trimmed");
    EXPECT_EQ(p.get("Case"), "upper");
    EXPECT_EQ(p.get("case"), "lower");
    EXPECT_EQ(p.get("a"), "b=c");
    EXPECT_EQ(p.get("last"), "no line feed");
    EXPECT_EQ(p.get("# comment"), "");
    EXPECT_EQ(p.get("absent"), "");
    // Twenty lines, less two comments, one blank and two repeats, would give 15, but the trailing
    // backslash pair still counts as two entries and the second repeat only replaces a value.
    EXPECT_EQ(p.size(), 14u);
}

TEST(Decoders, HexAndDerOctetString) {
    // The explicit length is needed because the first decoded byte is zero. Digits of either case
    // are accepted, even mixed.
    EXPECT_EQ(decodeHex("00fFaB")->view(), std::string_view("\x00\xff\xab", 3));
    // Empty text decodes to no bytes without an error, so a missing value has to be caught
    // separately from a malformed one.
    EXPECT_TRUE(decodeHex("")->empty());
    // The wanted text is 27 characters long; cutting there leaves out whatever the error appends
    // after it.
    EXPECT_EQ(decodeHex("abc").error().text().substr(0, 27), "odd length hexadecimal text");
    // The error names where a bad digit stands, never the digit itself.
    const std::string bad = decodeHex("00q1").error().text();
    // Positions count from one, so the third character of "00q1" is position 3.
    EXPECT_NE(bad.find("invalid hexadecimal digit at position 3"), std::string::npos);
    EXPECT_EQ(bad.find('q'), std::string::npos);

    // The bytes are a tag, a length and the content; an empty optional marks input that must be
    // refused. DER demands the shortest length form, so 81 02 is refused because 2 fits in a
    // single byte.
    struct Case {
        std::vector<uint8_t> der;
        std::optional<std::vector<uint8_t>> content;
    } cases[] = {
        {{0x04, 0x02, 0xAA, 0xBB}, std::vector<uint8_t>{0xAA, 0xBB}},
        {{0x04, 0x02, 0xAA, 0xBB, 0x05, 0x00}, std::vector<uint8_t>{0xAA, 0xBB}},  // what follows is not read
        {{0x04, 0x00}, std::vector<uint8_t>{}},
        {{}, std::nullopt},
        {{0x04}, std::nullopt},
        {{0x04, 0x03, 0xAA, 0xBB}, std::nullopt},        // truncated content
        {{0x24, 0x02, 0xAA, 0xBB}, std::nullopt},        // constructed form
        {{0x05, 0x00}, std::nullopt},                    // NULL
        {{0x04, 0x80, 0xAA, 0x00, 0x00}, std::nullopt},  // indefinite length
        {{0x04, 0x81, 0x02, 0xAA, 0xBB}, std::nullopt},  // long form for a short length
        {{0x04, 0x82, 0x00, 0x81}, std::nullopt},        // leading zero length byte
        {{0x04, 0x81}, std::nullopt},                    // length bytes missing
        {{0x04, 0x85, 1, 0, 0, 0, 0}, std::nullopt},     // five length bytes
        {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = readDerOctetString(c.der);
        // Both sides must agree before the content is compared, since dereferencing an empty
        // result would be undefined.
        ASSERT_EQ(r.has_value(), c.content.has_value()) << ::testing::PrintToString(c.der);
        if (r) {
            EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->end()), *c.content);
        }
    }
    // 81 announces one length byte and 80 is 128, the smallest length that needs the long form.
    // The resize adds exactly 128 content bytes behind the three header bytes.
    std::vector<uint8_t> longForm = {0x04, 0x81, 0x80};
    longForm.resize(3 + 0x80, 0x11);
    EXPECT_EQ(readDerOctetString(longForm)->size(), 0x80u);
}

TEST(DecryptPass, FixturesOfEveryModeDecrypt) {
    // The plaintext ends at the first zero byte, whatever follows it; nul_first therefore yields
    // an empty password and still succeeds.
    struct Case {
        std::string fixture;
        std::string plaintext;
    } cases[] = {
        {"cbc", "please"},              // AES-128, password, zero byte, PKCS#5 padding; key in upper case
        {"cfb", "please"},              // AES-192 CFB, HmacSHA1, no zero byte, CRLF lines
        {"ofb", "please"},              // AES-256 OFB, PKCS#5 padding right after the password
        {"ldap", "ldap-pa$$word"},      // zero bytes after the password
        {"nul_first", ""},              // a zero byte first
        {"params_trailing", "please"},  // bytes after the IV's OCTET STRING still count in the hash
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        EXPECT_EQ(decryptOk(reference(c.fixture), true).view(), c.plaintext);
    }
}

TEST(DecryptPass, OnlyTheFirstReferenceIsReplacedInItsPlace) {
    // This reference names files in the root folder that are not expected to exist. It must come
    // back as plain text, without an attempt to load them.
    const std::string second = "ENCRYPTED_PASSWORD(file:/x,file:/y)";
    EXPECT_EQ(decryptOk("user@@" + reference("cbc") + " tail " + second, false).view(), "user@@please tail " + second);
    EXPECT_EQ(decryptOk("a " + reference("ldap") + " b", false).view(), "a ldap-pa$$word b");
}

// One row per check, in the order the checks run. Each case applies its own fault and every later
// one (later rows first, so a row's own value wins where two rows touch the same key): the
// message must be the row's own, which proves the order as well as the text.
TEST(DecryptPass, FileChecksFailInTheirOrder) {
    const FilePair files;
    const std::string& k = files.key;
    const std::string& p = files.password;
    // The fixture's lines are the valid starting point: each row changes values by name and leaves
    // the others as they are.
    const auto baseKey = fixtureLines(keyPath("cbc"));
    const auto basePassword = fixtureLines(passwordPath("cbc"));
    const std::string match = fixtureValue(keyPath("cbc"), "match");
    const std::string hash = fixtureValue(passwordPath("cbc"), "hash");
    // Expecting a mismatch for the upper-case spelling pins the comparison to the digits as
    // written, case included.
    std::string upperHash = hash;
    for (char& c : upperHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string tampered = fixtureValue(passwordPath("cbc"), "password");
    // Swapping one hexadecimal digit keeps the text decodable and its length unchanged, so only
    // the hash check can object. Choosing 1 when the digit is already 0 guarantees a real change.
    tampered[0] = tampered[0] == '0' ? '1' : '0';

    // inKeyFile selects which file's override map receives the value. An empty value stands for a
    // missing entry.
    struct Row {
        bool inKeyFile;
        std::string key, value, message;
    };
    const std::string K = "Password encryption key file " + k;
    const std::string P = "Encrypted password file " + p;
    const std::vector<Row> rows = {
        {true, "version", "", K + " is missing a version value"},
        {false, "version", "", P + " is missing a version value"},
        {true, "version", "2", K + " contains unexpected version 2"},
        {false, "version", "1.0", P + " contains unexpected version 1.0"},
        {true, "match", "", K + " is missing a match value"},
        {false, "match", "", P + " is missing a match value"},
        {false, "match", "other",
         K + " match value " + match + " differs from encrypted password file " + p + " match value other"},
        {true, "algorithm", "", K + " is missing an algorithm"},
        {true, "algorithm", "DES", K + " contains invalid algorithm DES"},
        {true, "transformation", "", K + " is missing a transformation"},
        {true, "transformation", "AES/CBC", K + " contains invalid transformation AES/CBC"},
        {true, "transformation", "DES/CBC/NoPadding", K + " algorithm AES differs from transformation algorithm DES"},
        {true, "transformation", "AES/ECB/NoPadding", K + " contains invalid mode ECB"},
        {true, "transformation", "AES/CBC/ISO10126Padding", K + " contains invalid padding ISO10126Padding"},
        {true, "key", "", K + " is missing a key"},
        {true, "key", "0g", K + " contains an invalid key: invalid hexadecimal digit at position 2"},
        {true, "mackey", "abc", K + " contains an invalid mackey: odd length hexadecimal text"},
        {true, "mackey", "", K + " is missing a mackey"},
        {true, "mac", "", K + " is missing a mac"},
        {true, "mac", "HmacMD5", K + " contains invalid mac HmacMD5"},
        {false, "password", "", P + " is missing a password"},
        {false, "password", "xyz", P + " contains an invalid password: invalid hexadecimal digit at position 1"},
        {false, "params", "", P + " is missing params"},
        {false, "params", "041", P + " contains invalid hex-encoded params: odd length hexadecimal text"},
        {false, "params", "0500",
         P + " contains invalid ASN1-encoded params: asn1: tag 0x05 is not a primitive OCTET STRING (0x04)"},
        {false, "hash", "", P + " is missing hash"},
        {false, "hash", upperHash, "Hash mismatch indicates possible tampering with file " + k + " and/or file " + p},
        {false, "password", tampered, "Hash mismatch indicates possible tampering with file " + k + " and/or file " + p},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].message);
        Overrides keyOverrides, passwordOverrides;
        // The condition compares before it decrements, so i itself is included and the unsigned
        // index never goes below it inside the body. With 28 rows and i at 26, the body runs for
        // 27 and then 26. For the empty password row, the tampered value is stored first, then
        // "xyz", then the empty one, which stays.
        for (size_t j = rows.size(); j-- > i;)
            (rows[j].inKeyFile ? keyOverrides : passwordOverrides)[rows[j].key] = rows[j].value;
        Error e = files.decryptFails(baseKey, basePassword, keyOverrides, passwordOverrides);
        expectMessage(e, rows[i].message);
        // A decoder's failure is the error's cause too.
        if (rows[i].message.find(": ") != std::string::npos && rows[i].message.find("invalid") != std::string::npos) {
            // Only messages that carry a decoder's text after a colon get here, such as the one
            // for key "0g". "contains invalid mode ECB" has no such part and is not checked for a
            // cause.
            EXPECT_NE(e.text().find("Caused by "), std::string::npos) << e.text();
        }
    }

    // An absent key reads like an empty one.
    PropertyLines noMac;
    // The comparison is on the whole name, so mackey stays in the file and the check for it passes
    // before mac is reached.
    for (auto& line : baseKey)
        if (line.first != "mac") noMac.push_back(line);
    expectMessage(files.decryptFails(noMac, basePassword), K + " is missing a mac");
}

TEST(DecryptPass, DecryptionFailuresNameThePasswordFileOnly) {
    // The first four fixtures fail in decryption itself. empty_mackey stops at the key file
    // checks, so its message names that file, and its empty cause skips the search for one.
    struct Case {
        std::string fixture, message, cause;
    } cases[] = {
        {"key20", "Unable to decrypt password file " + passwordPath("key20"), "invalid AES key size 20 bytes"},
        {"iv8", "Unable to decrypt password file " + passwordPath("iv8"), "IV length 8 must equal block size 16"},
        {"cbc_partial", "Unable to decrypt password file " + passwordPath("cbc_partial"), "not a multiple of the block size 16"},
        {"bad_padding", "Unable to decrypt password file " + passwordPath("bad_padding"), "do not end in PKCS5Padding"},
        {"empty_mackey", "Password encryption key file " + keyPath("empty_mackey") + " is missing a mackey", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Error e = decryptFails(reference(c.fixture), true);
        expectMessage(e, c.message);
        if (!c.cause.empty()) {
            // The leading line feed ties the match to the start of a line. Searching for the cause
            // from there on keeps the message above it from satisfying the check.
            const size_t causedBy = e.text().find("\nCaused by ");
            ASSERT_NE(causedBy, std::string::npos) << e.text();
            EXPECT_NE(e.text().find(c.cause, causedBy), std::string::npos) << e.text();
        }
        for (std::string_view secretKey : {"key", "mackey"}) {
            const std::string value = fixtureValue(keyPath(c.fixture), secretKey);
            // find reports an empty string at position 0, so an empty value would look like a leak
            // without this guard.
            if (!value.empty()) {
                EXPECT_EQ(e.text().find(value), std::string::npos);
            }
        }
        EXPECT_EQ(e.text().find("please"), std::string::npos);
    }
}

// Every secret of a fixture pair, in the spellings a log could carry.
std::vector<std::string> secretsOf(std::string_view fixture, std::string_view plaintext) {
    std::vector<std::string> out = {std::string(plaintext)};
    for (std::string_view key : {"key", "mackey"}) out.push_back(fixtureValue(keyPath(fixture), key));
    for (std::string_view key : {"password", "hash"}) out.push_back(fixtureValue(passwordPath(fixture), key));
    const size_t n = out.size();
    // The count is taken before the loop because the loop appends to the same vector. It starts at
    // 1 since index 0 is the plaintext, which is searched for only as it stands; the file values
    // get both letter cases.
    for (size_t i = 1; i < n; ++i) {
        std::string lower = out[i], upper = out[i];
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(lower);
        out.push_back(upper);
    }
    return out;
}

TEST(DecryptPass, LogLinesCarryNoSecret) {
    // Capturing starts before the first call, and the results are examined only after finish has
    // handed over the log.
    vellamar::testing::CaptureStdout capture;
    // 15 sets the four lowest log bits, while decryptOk by default sets none.
    SecretBytes good = decryptOk("user@@" + reference("cbc"), false, 15);
    Origin o;
    o.log = 15;
    auto plain = DecryptPass(o, "no reference here", true);
    TempDir dir;
    const std::string p = (dir.path() / "p.properties").string();
    {
        std::ofstream out(p);
        // The later hash line replaces the fixture's own because the last value of a key wins. It
        // has the usual 64 digits, so the values still decode and the run reaches the comparison.
        // The enclosing block closes the stream before DecryptPass reads the file.
        out << readFile(passwordPath("cbc")) << "hash=" << std::string(64, '0') << "\n";
    }
    auto mismatch = DecryptPass(o, reference(keyPath("cbc"), p), true);
    const std::string log = capture.finish();
    EXPECT_EQ(good.view(), "user@@please");
    ASSERT_TRUE(plain.has_value());
    ASSERT_FALSE(mismatch.has_value());

    // Names and lengths may be logged, contents may not: 6 is the length of "please", and 12 adds
    // the 6 bytes of "user@@". The plain literals are wrapped in std::string because a braced list
    // in a range-for needs a single element type.
    for (const std::string& line : {
             std::string("> enter DecryptPass test con=1 sess=7"),
             std::string("< leave DecryptPass test con=1 sess=7"),
             "> enter loadPropertiesFile sFileName=" + keyPath("cbc") + " test con=1 sess=7",
             "< leave loadPropertiesFile sFileName=" + passwordPath("cbc") + " test con=1 sess=7",
             std::string("DecryptPass: bMatchEntireString=false len(sInput)="),
             std::string("DecryptPass: input string does not contain encrypted password prefix ENCRYPTED_PASSWORD("),
             "DecryptPass: sPasswordEncryptionKeyResourceName=file:" + keyPath("cbc") +
                 " sEncryptedPasswordResourceName=file:" + passwordPath("cbc"),
             "DecryptPass: sPasswordEncryptionKeyFileName=" + keyPath("cbc") +
                 " sEncryptedPasswordFileName=" + passwordPath("cbc"),
             std::string(
                 "DecryptPass: sPassKey_Transformation=AES/CBC/PKCS5Padding sPassKey_Algorithm=AES len(abyKey)=16 "
                 "sPassKey_Mac=HmacSHA256 len(abyMacKey)=32 len(abyCipherText)=16 len(abyIV)=16 len(sEncPass_HashHexDigits)=64"),
             std::string("DecryptPass: len(sPlaintext)=6 len(sOutput)=12"),
             std::string("Hash mismatch indicates possible tampering"),
         })
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The search covers the output of all three calls, including the one that ends in a hash
    // mismatch.
    for (const std::string& secret : secretsOf("cbc", "please")) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // Text around the reference counts as confidential too, although it is returned to the caller
    // unchanged.
    EXPECT_EQ(log.find("user@@"), std::string::npos);
}

}  // namespace
}  // namespace vellamar::driver
