/*
 * Signs a user on through a local web browser: browserAuth discovers the provider, draws a
 * verifier and a state, opens a one-shot listener, starts the browser and exchanges the returned
 * code for a token. The listener runs in a detached thread that shares a State with the waiting
 * logon; finish publishes the outcome under a mutex and waitForRequestParams blocks until it is
 * there. The listener must exist before the browser starts, because its port is part of the
 * redirect URL. The debug lines for the code, the verifier and the token request's form carry
 * their names without values.
 */
#include "driver/federated/browser_logon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/federated/idp_steps.hpp"
#include "driver/federated/oauth_text.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/url.hpp"
#include "driver/core/command_line.hpp"
#include "driver/core/outside_text.hpp"
#include "driver/transport/http_headers.hpp"
#include "driver/transport/socket.hpp"

namespace vellamar::driver {

using namespace idpsteps;

namespace {

// The word in the configured browser command that gives way to the authorization URL. A command
// word without it is passed on unchanged.
constexpr std::string_view kPlaceholder = "PLACEHOLDER";
// Used twice by browserAuth: with a "?" appended as the prefix the listener accepts, and bare in
// the redirect URL. The two must agree, or the real redirect is answered with 404.
constexpr std::string_view kCallbackPath = "/openid-callback";

// Lowers a leading ASCII capital so that the system's text reads on after a prefix: "Connection
// refused" becomes "accept tcp ...: connection refused".
std::string errnoText(int e) {
    std::string s = std::generic_category().message(e);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for any other character, so the sign
// serves as the validity test: 'b' gives 11, 'g' gives -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The search resumes behind the inserted text, so a replacement that itself contains `what` is not
// replaced again. `what` must not be empty: it would be found at once in each round and the loop
// would not end.
std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// A hook, when set, takes the place of OpenSSL's generator. RAND_bytes reports success as 1, so 0
// and negative results both count as failure.
Status randomFill(const IdentityProviderHooks& hooks, std::span<uint8_t> out) {
    if (hooks.randomBytes) return hooks.randomBytes(out);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail(Error::fromText("the random source failed"));
    return {};
}

}  // namespace

// Everything the listener task uses: copied from the connection when the listener is made, so
// that the task never reaches back into a connection that may be gone.
struct httpServer::State {
    // The connection's description, used for the trace lines of the listener thread.
    std::string conText;
    bool trace = false, debug = false, dump = false, timing = false;
    // Includes the "?", so that what follows it in the request target is the bare query.
    std::string expectedPrefix;
    // One allowance for the connection and its request headers together; at 0 or below the
    // listener times out at once.
    int64_t browserTimeoutInMs = 0;
    int64_t browserTabTimeoutInMs = 0;
    // Belongs to the listener thread once that has started: finish closes it and sets it to -1
    // without the lock, since no other thread uses it then.
    int listener = -1;
    // Decimal text, set before the thread starts and unchanged afterwards, so both threads read it
    // without the lock.
    std::string port;

    // Guards the result fields below, which finish fills and waitForRequestParams reads.
    std::mutex mu;
    std::condition_variable cv;
    // Goes from false to true once and is not reset, so a logon that starts waiting after the
    // listener has ended returns at once.
    bool done = false;
    RequestParams params;
    // The failure's code and its cause; the waiting thread makes the driver error from them.
    int errCode = 0;
    std::optional<Error> errCause;

    void run();
    void finish(int code, std::optional<Error> cause, RequestParams got);
};

// A byte that came from an escape is not decoded again: "%2B" gives "+" and not a blank, and
// "%2541" gives "%41".
std::string queryUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the "/". Skipping 2 here and 1 in the loop
            // header passes the whole escape.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// With the prefix "/openid-callback?", the line "GET /openid-callback?code=a%2Fb&state=x HTTP/1.1"
// gives code = "a/b" and state = "x". The prefix test is made on the undecoded target.
std::optional<RequestParams> parseRedirectRequest(std::string_view requestLine, std::string_view expectedPrefix) {
    std::vector<std::string_view> fields;
    // Two blanks in a row yield an empty field, so "GET", two blanks and a target puts an empty
    // text where the target is expected, and the prefix test fails.
    for (size_t at = 0;;) {
        size_t blank = requestLine.find(' ', at);
        fields.emplace_back(requestLine.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
        if (blank == std::string_view::npos) break;
        at = blank + 1;
    }
    // The count is tested first because the later tests index the second and third field.
    if (fields.size() < 3 || fields[0] != "GET" || !fields[1].starts_with(expectedPrefix) || !fields[2].starts_with("HTTP/"))
        return std::nullopt;
    RequestParams got;
    std::string_view query = fields[1].substr(expectedPrefix.size());
    for (;;) {
        size_t amp = query.find('&');
        // Without a further "&", amp is npos and substr takes the whole rest, which makes it the
        // last piece.
        std::string_view piece = query.substr(0, amp);
        size_t eq = piece.find('=');
        // Splitting comes before decoding, so "%26" and "%3D" stay part of a value. The split is
        // at the first "=": "a=b=c" gives a = "b=c".
        if (eq != std::string_view::npos) got[queryUnescape(piece.substr(0, eq))] = queryUnescape(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return got;
}

// Each line is edited as a copy and keeps its line ending. "GET /openid-callback?code=abc
// HTTP/1.1" is shown as "GET /openid-callback? HTTP/1.1", and "Cookie: a=b" as "Cookie:****".
Bytes redirectHeadersForDump(std::span<const uint8_t> raw) {
    Bytes shown;
    shown.reserve(raw.size());
    bool first = true;
    for (size_t at = 0; at < raw.size();) {
        size_t next = at;
        while (next < raw.size() && raw[next] != '\n') ++next;
        // Steps over the newline as well; min keeps a last line without one within the data.
        next = std::min(next + 1, raw.size());
        std::string_view line(reinterpret_cast<const char*>(raw.data()) + at, next - at);
        // The line's length without its CR and LF, so that erasing and masking leave the ending
        // alone.
        size_t bodyEnd = line.size();
        while (bodyEnd > 0 && (line[bodyEnd - 1] == '\n' || line[bodyEnd - 1] == '\r')) --bodyEnd;
        std::string out(line);
        if (first) {
            // The query carries the authorization code and the state.
            const size_t q = line.find('?');
            if (q != std::string_view::npos && q < bodyEnd) {
                // The query ends at the blank before the version; a request line without one loses
                // everything up to its ending.
                size_t end = line.find(' ', q);
                if (end == std::string_view::npos || end > bodyEnd) end = bodyEnd;
                // The "?" stays, as a sign that there was a query.
                out.erase(q + 1, end - q - 1);
            }
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon < bodyEnd) {
            // A browser sends its cookies for 127.0.0.1 whatever the port: those of every other
            // local web application, which no log may show.
            std::string name(line.substr(0, colon));
            // Header names are case-insensitive, so the name is lowered before it is compared; the
            // shown line keeps its own spelling.
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // One asterisk for each byte after the colon, a leading blank included, so the line
            // keeps its length.
            if (name == "cookie" || name == "authorization" || name == "proxy-authorization")
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(colon) + 1, out.begin() + static_cast<std::ptrdiff_t>(bodyEnd), '*');
        }
        shown.insert(shown.end(), out.begin(), out.end());
        first = false;
        at = next;
    }
    return shown;
}

// With 5000 the body tag gets a script that closes the tab after five seconds, with 0 one that
// closes it without delay, and with -1 no script at all.
std::string completionPage(int64_t browserTabTimeoutInMs) {
    std::string onload;
    if (browserTabTimeoutInMs >= 0) onload = formatText(" onload=\"setTimeout(function(){window.close()}, %v)\"", browserTabTimeoutInMs);
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Vellamar Browser Authentication</title>\n"
           "<style>\n"
           "body { background-color: #505050; margin: 0; height: 100vh; display: flex; align-items: center; justify-content: center; }\n"
           "p { background-color: #d2691e; color: #ffffff; font-family: sans-serif; font-size: 2.5em; font-weight: bold;"
           " text-align: center; padding: 1em 2em; border-radius: 1em; }\n"
           "</style>\n</head>\n<body" +
           onload + ">\n<p>VELLAMAR BROWSER AUTHENTICATION COMPLETED</p>\n</body>\n</html>\n";
}

// Ends the listener thread's work. The listening socket is closed before the waiter wakes, so the
// port is given up by the time the logon goes on.
void httpServer::State::finish(int code, std::optional<Error> cause, RequestParams got) {
    ::close(listener);
    listener = -1;
    // The outcome and done change under one lock, so a waiter that sees done also sees the code,
    // cause and parameters that belong to it.
    std::lock_guard lock(mu);
    errCode = code;
    errCause = std::move(cause);
    params = std::move(got);
    done = true;
    cv.notify_all();
}

// The thread's body: wait for a connection, read its headers, answer, report. Each return goes
// through finish, because the logon waits without a time limit of its own and a path that left it
// out would block it for ever.
void httpServer::State::run() {
    auto leave = traceEnterLeave(trace, "httpServer.run", [this] { return conText; });
    if (debug) debugLog("httpServer listening on port " + port);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // A negative time-out counts as 0.
    const auto deadline = start + std::chrono::milliseconds(std::max<int64_t>(browserTimeoutInMs, 0));

    // Exactly one connection, accepted before the deadline.
    int fd = -1;
    std::optional<Error> acceptErr;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cast drops fractions, so less than a full millisecond counts as no time left.
        if (left <= 0) {
            acceptErr = Error::fromText("accept tcp 127.0.0.1:" + port + ": i/o timeout");
            break;
        }
        pollfd pfd{listener, POLLIN, 0};
        // Waits of at most 60 seconds keep the value within poll's int, and the loop makes up the
        // rest: 150000 ms are waited as 60000, 60000 and about 30000.
        int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
        if (n < 0 && errno != EINTR) {
            acceptErr = Error::fromText("accept tcp 127.0.0.1:" + port + ": " + errnoText(errno));
            break;
        }
        // A wait that ran out (0) or was interrupted by a signal (EINTR) leads back to the
        // deadline test.
        if (n <= 0) continue;
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) break;
        // A client can be gone between poll and accept4. The non-blocking listener then reports
        // EAGAIN or ECONNABORTED, and waiting goes on for another client.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        acceptErr = Error::fromText("accept tcp 127.0.0.1:" + port + ": " + errnoText(errno));
        break;
    }
    if (timing) timingLog("Waiting for httpServer.m_listener.Accept took " + formatElapsed(start));
    if (acceptErr) return finish(559, acceptErr, {});
    auto adopted = Socket::adopt(fd);
    if (!adopted) return finish(559, adopted.error().error, {});
    Socket& sock = **adopted;
    if (debug) debugLog("httpServer.m_listener.Accept returned: " + sock.localAddress() + "<-" + sock.remoteAddress());

    // The same deadline bounds the request, so a client that sends nothing holds the port no longer.
    sock.setReadDeadline(deadline);
    const auto readStart = Clock::now();
    HttpHeaderBlock block = readHttpHeaders(sock);
    if (timing) timingLog("Waiting to read HTTP headers took " + formatElapsed(readStart));
    if (block.error) {
        (void)sock.close();
        return finish(560, block.error->error, {});
    }
    // A block without lines gives an empty request line, which the parser refuses and the answer
    // is then 404.
    const std::string requestLine = block.lines.empty() ? std::string() : block.lines[0];
    if (dump) dumpLogHexDump("Received HTTP response", redirectHeadersForDump(block.raw));

    std::optional<RequestParams> redirect = parseRedirectRequest(requestLine, expectedPrefix);
    // A refused request does not count as a listener error: it ends with code 0 and no parameters,
    // and the logon then fails in receiveAuthorizationCode for want of a code.
    const bool valid = redirect.has_value();
    RequestParams got = valid ? std::move(*redirect) : RequestParams{};
    // The headers name no length; closing the connection marks the end of the page.
    std::string answer = std::string("HTTP/1.1 ") + (valid ? "200 OK" : "404 Not Found") +
                         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
                         "Connection: close\r\n\r\n";
    if (valid) answer += completionPage(browserTabTimeoutInMs);
    // The page goes out before the token request is made, so it says that the redirect arrived and
    // not that the logon succeeded.
    auto wrote = sock.writeAll(asBytes(answer));
    (void)sock.close();
    // A failed write fails the logon even though the code may have arrived: waitForRequestParams
    // looks at the error code before the parameters.
    if (!wrote) return finish(562, wrote.error().error, std::move(got));
    finish(0, std::nullopt, std::move(got));
}

// Gives up this handle's share of State. It neither stops nor joins the thread, which holds a
// share of its own.
httpServer::~httpServer() = default;

std::string httpServer::getLocalPort() const { return m_state->port; }

// Builds the driver error on the calling thread, because that takes the connection. The predicate
// on done covers both wakeups without cause and a listener that finished earlier.
Result<RequestParams> httpServer::waitForRequestParams() {
    vellamarConnection& con = *m_con;
    auto leave = traceEnterLeave(con.hasTraceLog(), "waitForRequestParams", [&con] { return con.String(); });
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(m_state->mu);
    m_state->cv.wait(lock, [this] { return m_state->done; });
    if (con.hasTimingLog()) timingLog("Waiting for httpServer took " + formatElapsed(start));
    if (m_state->errCode != 0) {
        Error err = [&] {
            switch (m_state->errCode) {
            case 559: return makeDriverErrorCode(&con, m_state->errCause, 559, "Failed to accept HTTP request from browser");
            case 560: return makeDriverErrorCode(&con, m_state->errCause, 560, "Failed to read HTTP headers from browser");
            case 561: return makeDriverErrorCode(&con, m_state->errCause, 561, "Failed to set deadline for HTTP request from browser");
            default: return makeDriverErrorCode(&con, m_state->errCause, 562, "Failed to transmit HTTP response to browser");
            }
        }();
        if (con.hasDebugLog()) debugLog("httpServer returned error: " + err.text());
        return fail(err);
    }
    // Names without values, since the values include the code and the state. The names come from
    // the request, hence the escaping.
    if (con.hasDebugLog()) {
        std::string names;
        for (const auto& [name, value] : m_state->params) names += (names.empty() ? "" : " ") + escapeControlCharacters(name);
        debugLog("httpServer returned: [" + names + "]");
    }
    return m_state->params;
}

// Once this returns a server, the socket is already listening and the system queues connections,
// so the browser can be started at once, whether or not the thread has reached its first poll.
Result<std::unique_ptr<httpServer>> newHttpServer(vellamarConnection& con, std::string_view expectedPrefix,
                                                  int64_t browserTimeoutInMs, int64_t browserTabTimeoutInMs) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "newHttpServer", [&con] { return con.String(); });
    auto failed = [&](std::string cause) {
        return fail(makeDriverErrorCode(&con, Error::fromText(std::move(cause)), 563,
                                        "Failed to create HTTP listener for Browser Authentication"));
    };
    // SOCK_CLOEXEC keeps the descriptor out of the browser process started later; SOCK_NONBLOCK
    // keeps accept4 from hanging on a connection that vanished after poll.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failed("listen tcp 127.0.0.1:0: socket: " + errnoText(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose a free port; getsockname below overwrites addr with the chosen
    // one.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 8) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        ::close(fd);
        return failed("listen tcp 127.0.0.1:0: " + errnoText(e));
    }
    // Filled completely before the thread starts, so run can read the settings without a lock.
    auto state = std::make_shared<httpServer::State>();
    state->conText = con.String();
    state->trace = con.hasTraceLog();
    state->debug = con.hasDebugLog();
    state->dump = con.hasDumpLog();
    state->timing = con.hasTimingLog();
    state->expectedPrefix = std::string(expectedPrefix);
    state->browserTimeoutInMs = browserTimeoutInMs;
    state->browserTabTimeoutInMs = browserTabTimeoutInMs;
    state->listener = fd;
    state->port = std::to_string(ntohs(addr.sin_port));
    // Without a thread finish will not run, so the failure path has to close the descriptor
    // itself.
    try {
        // The lambda's copy of the pointer keeps State alive until run returns, even when the
        // httpServer is destroyed earlier, for instance because the browser did not start.
        std::thread([state] { state->run(); }).detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        return failed(e.what());
    }
    return std::make_unique<httpServer>(con, std::move(state));
}

namespace {

// The endpoint becomes an argument of the browser command: one that is not a web URL (an
// option such as "--proxy=...", a local file) is never handed to the browser.
Status checkAuthorizationEndpoint(vellamarConnection& con, const Discovered& d) {
    auto u = parseURL(d.idp.M_sBrowserAuthURL);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
        return fail(makeDriverError(&con, std::nullopt,
                               formatText("The authorization endpoint %v from Identity Provider is not an http or https URL",
                                        escapeControlCharacters(d.idp.M_sBrowserAuthURL))));
    return {};
}

// What ties the redirect and the token request to this logon: the code verifier with its
// challenge, and the state the redirect must bring back.
struct LogonProof {
    // Sent with the token request; the authorization URL carries its hash instead.
    SecretText verifier;
    std::string challenge;
    std::string expectedState;
};

// Both draws come before the first assignment, so a failure leaves proof untouched.
Status drawLogonProof(vellamarConnection& con, const IdentityProviderHooks& hooks, LogonProof& proof) {
    uint8_t verifierBytes[32];
    uint8_t stateBytes[16];
    Status drawn = randomFill(hooks, verifierBytes);
    // Skipped after a failed first draw, so drawn keeps that first error.
    if (drawn) drawn = randomFill(hooks, stateBytes);
    if (!drawn) return fail(makeDriverError(&con, drawn.error(), "Failed to obtain random bytes for Code Verifier"));
    proof.verifier.s = base64UrlEncode(verifierBytes);
    // The raw bytes are of no further use once the text exists.
    OPENSSL_cleanse(verifierBytes, sizeof verifierBytes);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    // Hashes the encoded text and not the 32 raw bytes, because under S256 the provider hashes the
    // code_verifier string it receives and compares the result with the challenge.
    SHA256(reinterpret_cast<const uint8_t*>(proof.verifier.s.data()), proof.verifier.s.size(), digest);
    proof.challenge = base64UrlEncode(digest);
    // Another local process could otherwise send its own code to the listener first.
    proof.expectedState = base64UrlEncode(stateBytes);
    return {};
}

// Starts the browser command with the authorization URL in place of its placeholder.
Status launchBrowser(vellamarConnection& con, const std::string& authURL) {
    // Split first, then substituted word by word: whatever the URL holds stays one argument.
    std::vector<std::string> words = splitCommandLine(con.m_params.M_sBrowser);
    std::string shown;
    for (std::string& w : words) {
        // Also works inside a longer word: "--app=PLACEHOLDER" becomes "--app=" followed by the
        // URL.
        w = replaceAll(std::move(w), kPlaceholder, authURL);
        // A joined copy for the log and the error text; the command itself is built from the
        // separate words.
        shown += (shown.empty() ? "" : " ") + w;
    }
    // The authorization endpoint is the provider's text.
    shown = escapeControlCharacters(shown);
    if (con.hasTimingLog()) timingLog("Launching browser " + shown);
    auto command = commandLineFromWords(std::move(words));
    // A command line that cannot be built is turned into the same kind of result as a failed
    // start, so one test covers both.
    Result<pid_t> started = command ? startCommand(*command) : Result<pid_t>(fail(command.error()));
    // The listener is left to its deadline; it owns what it uses.
    if (!started) return fail(makeDriverErrorCode(&con, started.error(), 564, formatText("Cannot start browser command %v", shown)));
    return {};
}

// The redirect's authorization code, taken only when the redirect brings back this logon's state.
Status receiveAuthorizationCode(vellamarConnection& con, httpServer& server, const std::string& expectedState,
                                SecretText& authCode) {
    // Blocks until the listener has finished, at the latest around its deadline.
    auto params = server.waitForRequestParams();
    if (!params) return fail(params.error());
    auto code = params->find("code");
    // Also reached when the request was answered with 404, or when the provider redirected with an
    // error in place of a code.
    if (code == params->end() || code->second.empty())
        return fail(makeDriverErrorCode(&con, std::nullopt, 565,
                                        formatText("Did not receive authorization code for logmech %v", con.m_params.M_sLogMech)));
    // The code goes to the caller's SecretText and this map's copy is wiped, ahead of the state
    // check so that a mismatch leaves no copy in the map either.
    authCode.s = code->second;
    OPENSSL_cleanse(code->second.data(), code->second.size());
    auto gotState = params->find("state");
    // A missing state is refused like a wrong one. The lengths must match first, because
    // CRYPTO_memcmp reads the given length from both sides; its running time does not depend on
    // where they differ.
    if (gotState == params->end() || gotState->second.size() != expectedState.size() ||
        CRYPTO_memcmp(gotState->second.data(), expectedState.data(), expectedState.size()) != 0)
        return fail(makeDriverErrorCode(&con, Error::fromText("the redirect's state parameter is not the one this logon sent"), 565,
                                   formatText("Did not receive authorization code for logmech %v", con.m_params.M_sLogMech)));
    return {};
}

}  // namespace

// Settings that do not fit this logon are refused first: user and password, then logdata (554),
// then a missing browser command (555), all before discover is called.
Status browserAuth(vellamarConnection& con, const IdentityProviderHooks& hooks) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "browserAuth", [&con] { return con.String(); });
    const ConParams& p = con.m_params;
    if (Status st = refuseUserAndPassword(con); !st) return st;
    if (!p.M_sLogData.empty()) return fail(codeError(con, 554, msg::k554Logdata));
    if (p.M_sBrowser.empty()) return fail(makeDriverErrorCode(&con, std::nullopt, 555, formatText(msg::k555, "linux")));
    auto d = discover(con, hooks, false);
    if (!d) return fail(d.error());
    if (Status st = checkAuthorizationEndpoint(con, *d); !st) return st;
    LogonProof proof;
    if (Status st = drawLogonProof(con, hooks, proof); !st) return st;

    // Widened before multiplying: 5000000 seconds are 5000000000 ms, more than 32 bits hold.
    const int64_t timeoutMs = int64_t{p.M_uBrowserTimeout} * 1000;
    // The sign survives, so -1 becomes -1000 and completionPage still leaves the tab open.
    const int64_t tabTimeoutMs = int64_t{p.M_nBrowserTabTimeout} * 1000;
    if (con.hasTimingLog())
        timingLog(formatText("Starting HttpServer with Browser Authentication timeout %v ms and browser tab timeout %v ms", timeoutMs,
                           tabTimeoutMs));
    auto server = newHttpServer(con, std::string(kCallbackPath) + "?", timeoutMs, tabTimeoutMs);
    if (!server) return fail(server.error());
    // Names the address the listener is bound to. The same text goes into the token request, since
    // the provider expects both redirect_uri values to be identical.
    const std::string redirectURL = "http://127.0.0.1:" + (*server)->getLocalPort() + std::string(kCallbackPath);
    if (con.hasDebugLog()) {
        debugLog("abyJSON=" + escapeControlCharacters(d->body));
        debugLog("idp.M_sAuthURL=" + escapeControlCharacters(d->idp.M_sBrowserAuthURL));
        debugLog("idp.M_sTokenURL=" + escapeControlCharacters(d->idp.M_sTokenURL));
        debugLog("sCodeVerifier=");
        debugLog("sCodeChallenge=" + proof.challenge);
        debugLog("sRedirectURL=" + redirectURL);
        debugLog("(before PLACEHOLDER swap) sBrowser=" + p.M_sBrowser);
    }
    // Each value is escaped by itself, so a blank in the scope or the "://" of the redirect URL
    // cannot break up the query.
    const std::string authURL = d->idp.M_sBrowserAuthURL + "?response_type=code&client_id=" + queryEscape(d->clientID) +
                                "&redirect_uri=" + queryEscape(redirectURL) + "&code_challenge=" + queryEscape(proof.challenge) +
                                "&code_challenge_method=S256&scope=" + queryEscape(d->scope) + "&state=" + queryEscape(proof.expectedState);
    if (Status st = launchBrowser(con, authURL); !st) return st;
    SecretText authCode;
    // The redirect may have arrived before this call; its parameters then wait in State.
    if (Status st = receiveAuthorizationCode(con, **server, proof.expectedState, authCode); !st) return st;

    // The code_verifier lets the provider recompute the challenge it was sent through the browser
    // and so tie the code to this logon.
    SecretText form("grant_type=authorization_code&client_id=" + queryEscape(d->clientID) + "&code=" + queryEscape(authCode.s) +
                    "&redirect_uri=" + queryEscape(redirectURL) + "&code_verifier=" + queryEscape(proof.verifier.s));
    if (con.hasDebugLog()) {
        debugLog("sClientID=" + d->clientID);
        debugLog("sCode=");
        debugLog("sRedirectURL=" + redirectURL);
        debugLog("sCodeVerifier=");
        debugLog("sFormData=");
    }
    if (Status st = requestToken(con, hooks, *d, {{"Content-Type", std::string(kFormContentType)}}, form.s); !st) return st;
    // Set after the token request has succeeded, so a failed logon leaves the flag as it was.
    con.m_bBrowserAuth = true;
    return {};
}

}  // namespace vellamar::driver
