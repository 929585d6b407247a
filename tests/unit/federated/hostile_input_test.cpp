// What a hostile or broken identity provider, local client or file can hand the logons: answers
// that quote secrets in their parse errors, key files that never end, instructions with terminal
// control characters, and redirect request lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/bytes.hpp"
#include "driver/federated/browser_logon.hpp"
#include "driver/federated/device_code.hpp"
#include "driver/federated/jws.hpp"
#include "driver/federated/oauth_text.hpp"
#include "driver/session/connection.hpp"
#include "tests/support/temp_dir.hpp"

namespace vellamar::driver {
namespace {

namespace fs = std::filesystem;

// Feeds malformed, endless or deceptive input to the token readers, key loaders, instruction
// display and redirect listener, then checks the error, the text shown or the parsed result. The
// readers and loaders are called directly and judged by the text of the errors they return. The
// listener tests go through real loopback sockets, for which this helper returns a connected
// descriptor that the caller closes, or -1 when the connection is refused. In those tests the
// client speaks first or on its own thread, and waitForRequestParams then delivers the outcome.
int connectTo(int port, uint32_t address = INADDR_LOOPBACK) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The address comes in host byte order, which is why a caller can add 1 to INADDR_LOOPBACK and
    // get 127.0.0.2.
    a.sin_addr.s_addr = htonl(address);
    // A failed attempt closes its own socket, so a test that expects a refusal has nothing to
    // clean up.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using vellamar::testing::TempDir;

// The whole chain of an error, causes included: what the host and the DEBUG log are shown.
std::string fullText(const Error& e) { return e.text(); }

TEST(ProviderAnswers, AParseErrorQuotesNoPartOfATokenCodeOrKey) {
    constexpr std::string_view kSecret = "SECRETPART";
    vellamarConnection con(ConParams{});
    // The bodies break in three ways: a string that never closes, the invalid escape \q, and a raw
    // control character inside a string. In each the secret stands right before the fault, where a
    // parser that quotes its last input would repeat it.
    const std::string truncated[] = {
        R"({"access_token": "eyJhbGci.SECRETPART)",
        R"({"access_token": "eyJhbGci.SECRETPART\q"})",
        "{\"access_token\": \"eyJ.SECRETPART\x01\"}",
        R"({"device_code": "dc-SECRETPART)",
        R"({"kty": "RSA", "d": "SECRETPART)",
    };
    // Every body goes through all three readers, whichever of them its field belongs to, because
    // the syntax error comes before any field could be looked up.
    for (const std::string& body : truncated) {
        auto token = readTokenResponse(asBytes(body), "access_token");
        ASSERT_FALSE(token) << body;
        EXPECT_EQ(token.error().text().find(kSecret), std::string::npos) << token.error().text();
        auto device = readDeviceAuthorizationResponse(asBytes(body));
        ASSERT_FALSE(device) << body;
        EXPECT_EQ(device.error().text().find(kSecret), std::string::npos) << device.error().text();
        // The same text is now read as a private key, where the marker stands for the secret
        // member d.
        auto jwk = readJWKPrivateKey(con, "RSA", body, "k.jwk");
        ASSERT_FALSE(jwk) << body;
        EXPECT_EQ(fullText(jwk.error()).find(kSecret), std::string::npos) << fullText(jwk.error());
        // Where it went wrong is still said.
        EXPECT_NE(token.error().text().find("parse error at line 1, column"), std::string::npos) << token.error().text();
    }
}

TEST(KeyFiles, AFileThatNeverEndsIsRefusedWithoutReadingItIntoMemory) {
    TempDir dir;
    const fs::path pem = dir.path() / "endless.pem", jwk = dir.path() / "endless.jwk", cert = dir.path() / "endless.crt";
    // A link to /dev/zero delivers bytes without end while its reported size is 0, so a check of
    // the size beforehand would let it through. The limit has to hold while reading.
    for (const fs::path& p : {pem, jwk, cert}) fs::create_symlink("/dev/zero", p);
    // 2 << 20 is 2097152 bytes, twice the limit of 1048576, so an ordinary file is covered as
    // well. The temporary stream is destroyed at the end of the statement, which flushes and
    // closes the file before it is loaded.
    std::ofstream(dir.path() / "big.pem") << std::string(2 << 20, 'A');
    vellamarConnection con(ConParams{});
    // The loaders run while this table is being built, so the links and the big file must exist
    // before it.
    struct Case {
        std::string file;
        std::optional<Error> err;
        std::string message;
    } cases[] = {
        {pem.string(), loadPrivateKeyFromFile(con, "RSA", pem.string()).error(), "Unable to read private key from PEM file"},
        {jwk.string(), loadPrivateKeyFromFile(con, "RSA", jwk.string()).error(), "Unable to read private key from JWK file"},
        {cert.string(), loadX509Thumbprint(con, cert.string()).error(), "Unable to read X.509 certificate from file"},
        {(dir.path() / "big.pem").string(), loadPrivateKeyFromFile(con, "RSA", (dir.path() / "big.pem").string()).error(),
         "Unable to read private key from PEM file"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.err) << c.file;
        const std::string text = fullText(*c.err);
        // The message is followed by a space and the path, so the user can tell which of several
        // configured files was refused.
        EXPECT_NE(text.find(c.message + " " + c.file), std::string::npos) << text;
        EXPECT_NE(text.find("the file is larger than 1048576 bytes"), std::string::npos) << text;
    }
}

TEST(DeviceCodeInstructions, ControlCharactersFromTheProviderNeverReachTheTerminal) {
    TempDir dir;
    ConParams p;
    p.M_sCodeAppendFile = (dir.path() / "instructions.txt").string();
    vellamarConnection con(p);
    // The address tries to set the terminal title and to forge a second time-stamped line; the
    // code tries to clear the screen. The literal is split before "2J" because a hex escape takes
    // in every hex digit after it, and \x9B2 would be one oversized character.
    ASSERT_TRUE(displayCodeToUser(con, "https://idp/activate\x1b]0;owned\x07?x=1\r\n2026-01-01.00:00:00.000   https://evil",
                                   "WDJB\x1b[2J-MJHT\x7f\xC2\x9B" "2J \xC3\xA9"));
    // Binary mode keeps the bytes exactly as they were written, so a stray carriage return would
    // be seen by the loop below.
    std::ifstream in(p.M_sCodeAppendFile, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    // The cast matters where char is signed: the bytes of \xC3\xA9 would be negative there and
    // fail the comparison with 0x20.
    for (char c : text) EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << int(c);
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string l; std::getline(split, l);) lines.push_back(l);
    // A line feed passed through from the address would make this nine lines instead of eight.
    ASSERT_EQ(lines.size(), 8u) << text;
    // The first 23 characters, the width of a stamp such as 2026-01-01.00:00:00.000, are left out
    // of the comparison. The forged stamp remains as harmless text in the middle of the line,
    // since only its CR and LF were turned into %0D%0A.
    EXPECT_EQ(lines[3].substr(23), "   https://idp/activate%1B]0;owned%07?x=1%0D%0A2026-01-01.00:00:00.000   https://evil");
    // A C1 control written in UTF-8 (CSI) is escaped too; other characters beyond ASCII stay.
    EXPECT_EQ(lines[5].substr(23), "   WDJB%1B[2J-MJHT%7F%C2%9B2J \xC3\xA9");
}

TEST(RedirectRequest, OnlyAGetOfTheCallbackWithAProtocolFieldIsTaken) {
    constexpr std::string_view kPrefix = "/openid-callback?";
    // No value means the line is refused, while an empty map means it is accepted without
    // parameters. In the third row %63ode decodes to code, so code=2 replaces the earlier 1; the
    // empty name keeps its 3, and novalue is dropped for want of an equals sign.
    struct Case {
        std::string line;
        std::optional<RequestParams> params;
    } cases[] = {
        {"GET /openid-callback?code=a%2Fb+c&state=s HTTP/1.1", RequestParams{{"code", "a/b c"}, {"state", "s"}}},
        {"GET /openid-callback?code=x HTTP/1.1 trailing fields", RequestParams{{"code", "x"}}},
        {"GET /openid-callback?%63ode=1&code=2&=3&novalue HTTP/1.0", RequestParams{{"code", "2"}, {"", "3"}}},
        {"GET /openid-callback? HTTP/1.1", RequestParams{}},
        {"GET  /openid-callback?code=x HTTP/1.1", std::nullopt},
        {"GET /openid-callback?code=x", std::nullopt},
        {"GET /openid-callback?code=x FTP/1.1", std::nullopt},
        {"get /openid-callback?code=x HTTP/1.1", std::nullopt},
        {"GET /openid-callbackX?code=x HTTP/1.1", std::nullopt},
        {"GET\t/openid-callback?code=x HTTP/1.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRedirectRequest(c.line, kPrefix), c.params) << c.line;
}

TEST(RedirectRequest, TheDumpLeavesOutTheQueryAndTheValuesOfCredentialHeaders) {
    const std::string raw =
        "GET /openid-callback?code=SECRET1&state=SECRET2 HTTP/1.1\r\n"
        "Host: 127.0.0.1:4711\r\n"
        "Cookie: _xsrf=SECRET3; session=SECRET4\r\n"
        "authorization: Bearer SECRET5\r\n"
        "Proxy-Authorization:SECRET6\r\n"
        "User-Agent: a ? b\r\n"
        "X-Cookie: kept\r\n"
        "\r\n";
    // A masked value becomes one star per character after the colon, the leading space included: "
    // Bearer SECRET5" gives 15. Header names match in any case but only as a whole, so
    // authorization is masked and X-Cookie is kept.
    const Bytes shown = redirectHeadersForDump(asBytes(raw));
    EXPECT_EQ(std::string(shown.begin(), shown.end()),
              "GET /openid-callback? HTTP/1.1\r\n"
              "Host: 127.0.0.1:4711\r\n"
              "Cookie:" + std::string(31, '*') + "\r\n"
              "authorization:" + std::string(15, '*') + "\r\n"
              "Proxy-Authorization:*******\r\n"
              "User-Agent: a ? b\r\n"
              "X-Cookie: kept\r\n"
              "\r\n");
    // A request line without a protocol field, and one whose only "?" is in a later line.
    EXPECT_EQ(asText(redirectHeadersForDump(asBytes(std::string("GET /x?code=SECRET\r\n\r\n")))), "GET /x?\r\n\r\n");
    // Only a question mark in the request line starts a query; the one in the header value must
    // not cut anything.
    EXPECT_EQ(asText(redirectHeadersForDump(asBytes(std::string("GET /x HTTP/1.1\r\nA: ?b\r\n\r\n")))),
              "GET /x HTTP/1.1\r\nA: ?b\r\n\r\n");
}

// Only 127.0.0.1 answers: the listener is bound to it alone, so even another loopback address of the
// machine is refused, and the one connection the listener serves is still there for the browser.
TEST(RedirectListener, AnotherAddressOfTheMachineIsRefused) {
    vellamarConnection con(ConParams{});
    auto server = newHttpServer(con, "/openid-callback?", 5000, -1);
    ASSERT_TRUE(server);
    const int port = std::stoi((*server)->getLocalPort());
    EXPECT_LT(connectTo(port, INADDR_LOOPBACK + 1), 0);
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /openid-callback?code=c HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char answer[16] = {};
    // "HTTP/1.1 200 OK" is 15 characters long, and the zeroed sixteenth byte ends the string for
    // the comparison below.
    EXPECT_EQ(::read(fd, answer, 15), 15);
    EXPECT_STREQ(answer, "HTTP/1.1 200 OK");
    ::close(fd);
    // The browser has its answer before this call, so the listener must serve the connection by
    // itself and keep the parameters until they are fetched.
    auto params = (*server)->waitForRequestParams();
    ASSERT_TRUE(params);
    EXPECT_EQ(*params, (RequestParams{{"code", "c"}}));
}

// A local client that keeps the listener busy with a request that never ends, one byte at a time,
// holds it only until the one deadline of the whole exchange, not a moment per byte longer.
TEST(RedirectListener, AClientTricklingItsRequestIsCutOffAtTheDeadline) {
    vellamarConnection con(ConParams{});
    // The 400 ms cover the whole exchange. With a byte every 10 ms, a limit that started afresh at
    // each read would never run out.
    auto server = newHttpServer(con, "/openid-callback?", 400, -1);
    ASSERT_TRUE(server);
    const int port = std::stoi((*server)->getLocalPort());
    std::atomic<bool> stop{false};
    // The thread holds a reference to stop, so it has to be joined before this function returns.
    std::thread client([port, &stop] {
        const int fd = connectTo(port);
        const std::string request = "GET /openid-callback?code=slow HTTP/1.1\r\nX-Padding: " + std::string(1000, 'x');
        for (size_t i = 0; fd >= 0 && i < request.size() && !stop; ++i) {
            // Once the listener has closed the connection, a plain send could raise SIGPIPE and
            // end the whole test program; with MSG_NOSIGNAL it just fails and the loop stops.
            if (::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd >= 0) ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    auto params = (*server)->waitForRequestParams();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Stopping and joining come before the first ASSERT, which returns from the function on
    // failure: destroying a thread that is still joinable terminates the program.
    stop = true;
    client.join();
    ASSERT_FALSE(params);
    EXPECT_NE(params.error().text().find("[Error 560] Failed to read HTTP headers from browser"), std::string::npos)
        << params.error().text();
    // The whole request would take the client more than ten seconds to send.
    EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vellamar::driver
