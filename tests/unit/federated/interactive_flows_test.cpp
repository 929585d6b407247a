// Device-code polling against a provider that never approves (cancel, time-out, pace), the
// device authorization reader and display URL, and the redirect listener driven by raw clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/bytes.hpp"
#include "driver/federated/browser_logon.hpp"
#include "driver/federated/device_code.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {
namespace {

using namespace std::chrono_literals;

// Runs the device-code flow and the redirect listener against real loopback sockets. For the flow,
// a small provider thread answers discovery, authorization and token requests, and the hooks hand
// the flow that provider's address; the tests then compare the number of polls and the elapsed
// time with the limits. For the listener, raw clients send one request, read the answer until the
// connection closes, and only then ask for the parsed parameters. The socket helpers leave closing
// the descriptor to their caller.
int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reports it; tests running
    // side by side cannot collide on a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refusal is an expected result in one test, so it closes the socket and is reported as -1
    // instead of failing here.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Collects bytes until the peer closes or a read fails. It therefore returns only when the other
// side is finished with the connection.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A provider whose device code is never approved: discovery, device authorization with interval
// 0 and a long expiry, and "authorization_pending" for every poll, which it counts.
class PendingProvider {
public:
    // The socket already listens when the thread starts, so url() is usable as soon as the object
    // exists; early connections wait in the backlog.
    PendingProvider() {
        m_fd = listenLoopback(m_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread is joined before the socket is closed, because serve() still polls m_fd until it
    // sees the flag.
    ~PendingProvider() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/idp"; }
    // The count runs on over the provider's whole life, so a caller measuring one run has to
    // subtract the value from before it.
    int polls() const { return m_polls; }

private:
    // Serves one connection at a time, one request on each, and closes it after the answer.
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // Waiting at most 50 ms at a time lets the loop notice m_stop even when nobody
            // connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            // Headers, then the body by its length.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            size_t at = req.find("Content-Length: ");
            // "Content-Length: " is 16 characters long, and stoul stops at the carriage return
            // after the digits. A request without the header, such as the discovery GET, has no
            // body to wait for.
            size_t want = at == std::string::npos ? 0 : std::stoul(req.substr(at + 16));
            // The full size is the headers, the 4 bytes of the blank line and the body. Part of
            // the body may have arrived with the headers, so only the remainder is read.
            while (req.size() < req.find("\r\n\r\n") + 4 + want) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            std::string status = "200 OK", body;
            if (req.starts_with("GET /idp/.well-known/openid-configuration")) {
                // Both endpoints lead back to this server, which keeps the whole flow on one port.
                body = R"({"token_endpoint": ")" + base() + R"(/token", "device_authorization_endpoint": ")" + base() + R"(/device"})";
            } else if (req.starts_with("POST /idp/device")) {
                // The code is valid for 600 seconds, far longer than a run lasts, so the flow has
                // to end through its context and not through expiry.
                body = R"({"device_code": "dc", "user_code": "UC", "verification_uri": "http://v", "interval": 0, "expires_in": 600})";
            } else {
                // Whatever is neither discovery nor device authorization counts as a poll; /token
                // is the only other address handed out.
                ++m_polls;
                status = "400 Bad Request";
                body = R"({"error": "authorization_pending"})";
            }
            std::string answer = "HTTP/1.0 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/idp"; }

    int m_fd = -1;
    int m_port = 0;
    // The flag and the counter are shared between the test's thread and the serving thread, hence
    // atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_polls{0};
    std::thread m_thread;
};

// Replaces the lookup of the gateway's settings: the connection it makes is already filled with
// the provider's address and a client name. The address is captured by value, so the hook does not
// depend on the caller's string. The context is left for the caller to set.
IdentityProviderHooks gatewayHooks(const std::string& url) {
    IdentityProviderHooks h;
    h.makeLogMechNoneConnection = [url]() -> Result<std::unique_ptr<vellamarConnection>> {
        auto c = std::make_unique<vellamarConnection>(ConParams{});
        c->m_gtwConfig.M_sIdentityProviderURL = url;
        c->m_gtwConfig.M_sIdentityProviderClientID = "client";
        return c;
    };
    return h;
}

ConParams codeParams(const std::string& file) {
    ConParams p;
    p.M_sLogMech = "CODE";
    p.m_sOriginalLogMech = "CODE";
    p.M_sCodeAppendFile = file;
    return p;
}

TEST(DeviceCodePolling, EndsOnCancelFromAnotherThreadAndOnTimeOutWithoutATightLoop) {
    constexpr auto kPollingFor = 3000ms;
    PendingProvider provider;
    const std::string file = ::testing::TempDir() + "vellamar-device-instructions.txt";
    // The same provider serves both runs: first a cancel from another thread, then a time-out,
    // each after the same three seconds.
    for (bool cancel : {true, false}) {
        vellamarConnection con(codeParams(file));
        IdentityProviderHooks hooks = gatewayHooks(provider.url());
        std::function<void()> cancelFn;
        if (cancel) std::tie(hooks.ctx, cancelFn) = Context::withCancel(Context::background());
        else std::tie(hooks.ctx, cancelFn) = Context::withTimeout(Context::background(), kPollingFor);
        const int pollsBefore = provider.polls();
        const auto start = std::chrono::steady_clock::now();
        std::thread canceller;
        if (cancel)
            canceller = std::thread([&] {
                std::this_thread::sleep_for(kPollingFor);
                cancelFn();
            });
        Status err = deviceCodeFlow(con, hooks);
        const auto took = std::chrono::steady_clock::now() - start;
        // The thread uses cancelFn by reference and must be finished before the assertions, which
        // may leave the function early.
        if (canceller.joinable()) canceller.join();
        // The time-out run has no cancelling thread, so its function is called here, after the
        // flow has returned.
        if (!cancel) cancelFn();
        ASSERT_FALSE(err);
        EXPECT_NE(err.error().text().find("Failed to obtain token from Identity Provider"), std::string::npos) << err.error().text();
        // The deadline or the cancel can also fall while a poll is connecting, which reports the
        // dial's own time-out or cancellation.
        const std::string& text = err.error().text();
        if (cancel)
            EXPECT_TRUE(text.find("context canceled") != std::string::npos || text.find("operation was canceled") != std::string::npos)
                << text;
        else
            EXPECT_TRUE(text.find("context deadline exceeded") != std::string::npos || text.find("i/o timeout") != std::string::npos)
                << text;
        EXPECT_LT(took, kPollingFor + 4s);
        // Interval 0 polls at the minimum pace: a handful of polls, not hundreds. (Each refusal
        // builds an error with its stack lines, which takes a while on a busy machine.)
        const int polls = provider.polls() - pollsBefore;
        // At least two polls show that the flow carried on after a pending answer and did not give
        // up at the first.
        EXPECT_GE(polls, 2);
        // Dividing two durations gives a plain count, rounded down; the 1 added allows for a poll
        // at the very start of the period.
        EXPECT_LE(polls, kPollingFor / kMinimumPollInterval + 1);
        // A failed flow must leave the logon mechanism as the caller set it.
        EXPECT_EQ(con.m_params.M_sLogMech, "CODE");
    }
    ::unlink(file.c_str());
}

TEST(DeviceAuthorizationResponse, ReaderAndDisplayURL) {
    // Member names are matched in any case, and the unknown member "other" is skipped even though
    // it holds an array.
    auto ok = readDeviceAuthorizationResponse(asBytes(
        R"({"Device_Code": "d", "USER_CODE": "A B&C", "verification_uri": "https://v/a?x=1", "expires_in": 9, "other": [1]})"));
    ASSERT_TRUE(ok);
    // The answer names no interval, so this is the reader's default.
    EXPECT_EQ(ok->M_nIntervalInSecs, 5);
    EXPECT_EQ(ok->M_nExpiresInSecs, 9);
    EXPECT_EQ(ok->M_sDeviceCode, "d");
    // The address already has a query, so the code is joined with "&"; without one, as below, it
    // is "?". The user code is form-encoded, a space becoming "+" and "&" becoming %26, or it
    // would split into two parameters.
    EXPECT_EQ(deviceDisplayURL(*ok), "https://v/a?x=1&user_code=A+B%26C");
    ok->M_sVerificationURL = "https://v/a";
    EXPECT_EQ(deviceDisplayURL(*ok), "https://v/a?user_code=A+B%26C");
    ok->M_sCompleteURL = "https://v/complete?c=1";
    // A complete address from the provider wins and is used unchanged, with no user code added.
    EXPECT_EQ(deviceDisplayURL(*ok), "https://v/complete?c=1");

    // A fraction, a quoted number and a value beyond the signed 64-bit range are refused rather
    // than rounded, converted or wrapped. Text members must be strings, and the top level must be
    // an object.
    for (const char* bad : {R"({"interval": 1.5})", R"({"interval": "5"})", R"({"expires_in": 18446744073709551615})",
                            R"({"device_code": 7})", R"([])", "not json"})
        EXPECT_FALSE(readDeviceAuthorizationResponse(asBytes(bad))) << bad;
}

TEST(RedirectListener, QueryIsDecodedAndOnlyTheFirstEqualsSeparates) {
    // Hex digits count in either case, so %3d becomes "=". An escape with wrong digits or cut
    // short, like %zz and the final %4, stays as it is.
    EXPECT_EQ(queryUnescape("a%2Fb+c%3d%zz%4"), "a/b c=%zz%4");
    // A negative delay leaves the closing script out of the page; 0 closes the window at once.
    EXPECT_EQ(completionPage(-1).find("onload"), std::string::npos);
    EXPECT_NE(completionPage(0).find("window.close()}, 0)"), std::string::npos);

    vellamarConnection con(ConParams{});
    auto server = newHttpServer(con, "/openid-callback?", 5000, 5000);
    ASSERT_TRUE(server);
    int fd = connectLoopback(std::stoi((*server)->getLocalPort()));
    ASSERT_GE(fd, 0);
    // The value of the first x is "1=2", split at the first equals sign, and x=3 then replaces it.
    // "flag" has no equals sign and does not appear in the result.
    const std::string request = "GET /openid-callback?code=a%2Fb+c&x=1=2&x=3&flag&state=s HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const std::string answer = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("VELLAMAR BROWSER AUTHENTICATION COMPLETED"), std::string::npos);
    auto params = (*server)->waitForRequestParams();
    ASSERT_TRUE(params);
    EXPECT_EQ(*params, (RequestParams{{"code", "a/b c"}, {"x", "3"}, {"state", "s"}}));
}

TEST(RedirectListener, FailuresOfTheOneConnection) {
    // An empty error text means the wait succeeds with no parameters: a request that gets a 404
    // uses up the one connection but is not reported as a failure.
    struct Case {
        std::string send;  // empty: connect and say nothing; "-": never connect
        int64_t timeoutMs;
        std::string answer;
        std::string error;
    } cases[] = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", 5000, "HTTP/1.1 404 Not Found\r\n", ""},
        {"POST /openid-callback?code=x HTTP/1.1\r\n\r\n", 5000, "HTTP/1.1 404 Not Found\r\n", ""},
        {"GET /openid-callback?code=x\r\n\r\n", 5000, "HTTP/1.1 404 Not Found\r\n", ""},
        {"", 300, "", "[Error 560] Failed to read HTTP headers from browser"},
        {"-", 0, "", "[Error 559] Failed to accept HTTP request from browser"},
    };
    for (const auto& c : cases) {
        vellamarConnection con(ConParams{});
        auto server = newHttpServer(con, "/openid-callback?", c.timeoutMs, -1);
        ASSERT_TRUE(server);
        std::string answer;
        // The row that never connects goes straight to the wait, where its time limit of 0 makes
        // the accept fail.
        if (c.send != "-") {
            int fd = connectLoopback(std::stoi((*server)->getLocalPort()));
            ASSERT_GE(fd, 0);
            if (!c.send.empty()) {
                ASSERT_EQ(::write(fd, c.send.data(), c.send.size()), static_cast<ssize_t>(c.send.size()));
            }
            // For the client that says nothing, this blocks until the listener gives up after 300
            // ms and closes.
            answer = readAll(fd);
            ::close(fd);
        }
        auto params = (*server)->waitForRequestParams();
        // Every string starts with an empty one, so rows without an expected answer set no
        // condition here.
        EXPECT_TRUE(answer.starts_with(c.answer)) << c.send << answer;
        if (c.error.empty()) {
            ASSERT_TRUE(params) << c.send;
            EXPECT_TRUE(params->empty());
        } else {
            ASSERT_FALSE(params) << c.send;
            EXPECT_NE(params.error().text().find(c.error), std::string::npos) << params.error().text();
        }
    }
}

TEST(RedirectListener, OutlivesTheLogonThatGaveUp) {
    int port = 0;
    {
        auto con = std::make_unique<vellamarConnection>(ConParams{});
        auto server = newHttpServer(*con, "/openid-callback?", 400, 0);
        ASSERT_TRUE(server);
        // The port has to be read now, because the server object is destroyed two statements
        // later.
        port = std::stoi((*server)->getLocalPort());
        // This resets the pointer inside the result and so destroys the server, before the
        // connection it was created with.
        server->reset();
        con.reset();
    }
    // The task still answers its one connection with the connection gone, then closes at its deadline.
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /openid-callback?code=late HTTP/1.1\r\n\r\n";
    // The request must arrive within 400 ms of the listener's creation, so nothing slow may be put
    // before it.
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(readAll(fd).starts_with("HTTP/1.1 200 OK"));
    ::close(fd);
    // 600 ms is well past the 400 ms deadline, and the refused connection after it shows that the
    // listening socket is gone.
    std::this_thread::sleep_for(600ms);
    EXPECT_LT(connectLoopback(port), 0);
}

}  // namespace
}  // namespace vellamar::driver
