// The exported layer's log lines: their shape, the nesting of the families' trace lines, and the
// masking of secret parameter values.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "capi/bindside_log.hpp"
#include "capi/families.hpp"
#include "capi/operations.hpp"
#include "capture_stdout.hpp"
#include "driver/core/errors.hpp"
#include "test_driver.hpp"

namespace vellamar::capi {
namespace {

using testing::CaptureStdout;
using testing::messageOf;

// These tests run exported calls under CaptureStdout and compare what reached standard output,
// along with the values the calls handed back. The nesting tests set bit 1 and check the order of
// the enter and leave lines, so a wrapper's pair must enclose the pair of the operation it calls.
// The capture has to exist before the call under test. The last two tests check maskSecretParams
// and pointerText directly, without any captured output.
TEST(BindSideLog, LineShapeNamesTheCallersFileAndLine) {
    CaptureStdout capture;
    // Names the line of the logMsg call, so that call must stay directly below; a line put between
    // them makes the comparison of lineNo fail.
    const int line = __LINE__ + 1;
    // Both %v and {} must come out unchanged, which shows that the text is not run through a
    // formatter.
    logMsg("DEBUG", "hello 100%v {}");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string file, lineNo;
    // FullMatch requires the pattern to cover the whole line, so extra text at either end fails
    // too.
    ASSERT_TRUE(RE2::FullMatch(lines[0],
                               R"(\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2}\.\d{3} \[thread \d+\] BINDSIDE-DEBUG ([^:]+):(\d+) hello 100%v \{\})",
                               &file, &lineNo))
        << lines[0];
    EXPECT_EQ(file, "log_lines_test.cpp");
    EXPECT_EQ(lineNo, std::to_string(line));
}

TEST(BindSideLog, TraceLinesOnlyWithTraceBit) {
    for (uint64_t bits : {0ull, 2ull, 8ull, 4ull}) {
        CaptureStdout capture;
        // Starting at 9 proves that the 0 checked below was written by the call.
        int32_t status = 9;
        pingConnection(bits, 5, &status);
        EXPECT_EQ(status, 0);
        const std::string text = capture.text();
        EXPECT_EQ(text.find("TRACE"), std::string::npos) << bits;
        // DEBUG has a line of its own for the unknown handle; the other bits write nothing.
        if (bits != 2) {
            EXPECT_EQ(text, "") << bits;
        }
    }
}

TEST(BindSideLog, JavaScriptWrapperEnclosesTheByValueLines) {
    CaptureStdout capture;
    int32_t status = 9;
    // The JavaScript ping export is exactly this call.
    jsCall(1, "jslibPingConnection", [&] { pingConnection(1, 42, &status); });
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(messageOf(lines[0]), "> enter jslibPingConnection");
    EXPECT_EQ(messageOf(lines[1]), "> enter libPingConnection uConnHandle=42");
    EXPECT_EQ(messageOf(lines[2]), "< leave libPingConnection uConnHandle=42");
    EXPECT_EQ(messageOf(lines[3]), "< leave jslibPingConnection");
    for (const auto& l : lines) EXPECT_NE(l.find("BINDSIDE-TRACE"), std::string::npos);
    EXPECT_EQ(status, 0);
}

TEST(BindSideLog, ByReferenceWrapperWritesErrorPairAndItsOwnLines) {
    CaptureStdout capture;
    // The seeds differ from the 0 and 0 expected on success, so an error pair that is left
    // unwritten fails the test.
    int32_t count = -1;
    uint64_t address = 1;
    void* random = nullptr;
    byReference(
        1, "rlibGetRandomBytes", [] { return TraceArgs{"nRandomByteCount=4", {}}; }, &count, &address,
        [&](char** error) { getRandomBytes(1, 4, error, &random); });
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(messageOf(lines[0]), "> enter rlibGetRandomBytes nRandomByteCount=4");
    EXPECT_EQ(messageOf(lines[1]), "> enter libGetRandomBytes nRandomByteCount=4");
    EXPECT_EQ(messageOf(lines[2]), "< leave libGetRandomBytes");
    EXPECT_EQ(messageOf(lines[3]), "< leave rlibGetRandomBytes");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(address, 0u);
    ASSERT_NE(random, nullptr);
    // The random bytes belong to the caller and go back through freePointer.
    freePointer(0, random);
}

TEST(BindSideLog, CopyAndFreeNestsTheFreeLines) {
    void* source = copyToHost(std::vector<uint8_t>{'a', 'b', 0});
    char dest[3] = {'x', 'x', 'x'};
    CaptureStdout capture;
    copyAndFreePointer(1, "rlibFreeCharPointer", 3, reinterpret_cast<uintptr_t>(source), dest);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string ptr = pointerText(source);
    EXPECT_EQ(messageOf(lines[0]), "> enter rlibFreeCharPointer pSource=" + ptr + " nByteCount=3");
    EXPECT_EQ(messageOf(lines[1]), "> enter libFreePointer p=" + ptr);
    EXPECT_EQ(messageOf(lines[2]), "< leave libFreePointer p=" + ptr);
    EXPECT_EQ(messageOf(lines[3]), "< leave rlibFreeCharPointer");
    // The third byte copied is the terminating zero, so "xxx" becomes the string "ab".
    EXPECT_STREQ(dest, "ab");
}

TEST(BindSideLog, CreateConnectionEnterLineMasksSecrets) {
    testing::installTestDriver();
    testing::script().reset();
    // The failure is queued after reset, because reset empties openOutcomes.
    testing::script().openOutcomes.push_back(Error::fromText("logon refused"));
    CaptureStdout capture;
    char* error = nullptr;
    uint64_t handle = 77;
    // 3 sets the trace bit 1 and the debug bit 2. The mixed-case keys show that secret names match
    // in either case.
    createConnection(3, "1.2.3", R"({"host":"h","Password":"pw1","LOGDATA":"ld"})", &error, &handle);
    auto lines = capture.lines();
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "logon refused");
    free(error);
    EXPECT_EQ(driver::versionNumber(), "1.2.3");
    // A failed open leaves the caller's handle as it was.
    EXPECT_EQ(handle, 77u);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(messageOf(lines[0]),
              R"(> enter libCreateConnection G_sVersionNumber=1.2.3 sConnectParams={"host":"h","Password":"********","LOGDATA":"********"})");
    // The enter line keeps the caller's key order. This one has its keys sorted, capitals first,
    // and includes vellamar_values.
    EXPECT_EQ(messageOf(lines[1]),
              R"(libCreateConnection sConnectParams={"LOGDATA":"********","Password":"********","host":"h","vellamar_values":"true"})");
    EXPECT_EQ(messageOf(lines.back()), "< leave libCreateConnection");
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("pw1"), std::string::npos);
        // The quotes are part of the search because the bare letters ld could occur inside an
        // ordinary word.
        EXPECT_EQ(l.find("\"ld\""), std::string::npos);
    }
}

// Each case pairs an input with its expected output. Only the value is replaced, so spacing, key
// spelling and the other members must survive byte for byte.
TEST(MaskSecretParams, MasksOnlySecretKeys) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"({"password":"a","user":"password"})", R"({"password":"********","user":"password"})"},
        {R"({"HTTP_Proxy_Password" : "x\"y", "https_proxy_password":"z"})",
         R"({"HTTP_Proxy_Password" : "********", "https_proxy_password":"********"})"},
        {R"({"logdata":"authcid=u password=p"})", R"({"logdata":"********"})"},
        // Escaped letters in the key still name the key.
        {R"({"pass\u0057ord":"s"})", R"({"pass\u0057ord":"********"})"},
        // A key that merely contains a secret key's name is not secret.
        {R"({"passwords":"s","my_password":"t"})", R"({"passwords":"s","my_password":"t"})"},
        // Values that are not texts are masked whole.
        {R"({"password":12345,"x":1})", R"({"password":"********","x":1})"},
        {R"({"password":{"a":"}"},"x":1})", R"({"password":"********","x":1})"},
        // Text that is not valid JSON is still masked as far as it goes.
        {R"({"password":"abc)", R"({"password":"********")"},
        {R"({"password": )", R"({"password": )"},
        {"", ""},
        {"not json", "not json"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskSecretParams(c.in), c.out) << c.in;
}

TEST(PointerText, NilAndHex) {
    EXPECT_EQ(pointerText(nullptr), "<nil>");
    // The address is written in hex after 0x without padding to pointer width.
    EXPECT_EQ(pointerText(reinterpret_cast<void*>(0x1234)), "0x1234");
}

}  // namespace
}  // namespace vellamar::capi
