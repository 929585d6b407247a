/*
 * Obtains a token by having the user approve the logon in a browser of their choice:
 * deviceCodeFlow requests a device code and a user code, displays a URL with the user code, then
 * polls the token endpoint until there is a token, a refusal or an expiry. The first response
 * steers the rest, as its interval and lifetime set the pace and the end of the polling and its
 * device code goes into the poll body. The device code and the buffers that carry it are wiped
 * after use and are logged by name alone.
 */
#include "driver/federated/device_code.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/federated/idp_steps.hpp"
#include "driver/federated/oauth_text.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/outside_text.hpp"

namespace vellamar::driver {

using namespace idpsteps;

namespace {

// A provider's interval of days would only overflow the clock; nobody waits that long anyway.
constexpr int64_t kLongestPollInterval = 3600;

std::string errnoText(int e) {
    std::string s = std::generic_category().message(e);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Changes ASCII letters alone, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Takes JSON integers as they are and converts nothing: 5.0, "5" and null are all refused. On
// failure out keeps its value.
Status readInteger(const nlohmann::json& v, std::string_view name, int64_t& out) {
    if (v.is_number_integer()) {
        // Larger unsigned values would turn negative in the conversion to int64_t;
        // 9223372036854775808 is the first one refused.
        if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
            return fail(Error::fromText(formatText("%v is out of range", name)));
        out = v.get<int64_t>();
        return {};
    }
    return fail(Error::fromText(formatText("%v is not an integer", name)));
}

// Refuses numbers and null as well, and leaves out unchanged then.
Status readText(const nlohmann::json& v, std::string_view name, std::string& out) {
    if (!v.is_string()) return fail(Error::fromText(formatText("%v is not a string", name)));
    out = v.get<std::string>();
    return {};
}

// Waits before a poll; false when the logon's context ended first.
bool waitBeforePoll(const vellamarConnection& con, const Context& ctx, std::chrono::milliseconds wait) {
    const bool timing = con.hasTimingLog();
    if (timing) timingLog("Sleeping for " + formatDuration(wait));
    auto until = std::chrono::steady_clock::now() + wait;
    // An earlier deadline of the context shortens the wait.
    if (auto deadline = ctx.deadline(); deadline && *deadline < until) until = *deadline;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Serves as a sleep that a stop request can end. Nobody notifies the local condition variable,
    // and the constant false sends a wakeup without cause back to waiting.
    cv.wait_until(lock, ctx.stopToken(), until, [] { return false; });
    if (timing) timingLog("Finished sleeping for " + formatDuration(wait));
    // Asked of the context, since the wait itself does not tell whether the interval or the
    // context ended.
    return !ctx.done();
}

// The device code is a credential too: an https discovery never hands it to a plain-text endpoint.
Status refusePlainText(const Discovered& d, std::string_view url) {
    // Metadata that itself came without https puts no demand on the endpoints.
    if (!isHttpsURL(d.discoveryURL)) return {};
    // The test concerns the scheme alone, so a URL that does not parse passes it.
    auto u = parseURL(url);
    if (u && u->scheme == "http")
        return fail(Error::fromText(formatText("The endpoint %v does not use https like the metadata URL %v",
                                               escapeControlCharacters(url), d.discoveryURL)));
    return {};
}

// Gives polling failures one common message, with the particular reason as the cause.
Error noToken(const vellamarConnection& con, const ErrorCause& cause) {
    return makeDriverError(&con, cause, "Failed to obtain token from Identity Provider");
}

}  // namespace

// Member names are matched without regard to case and unknown members are skipped. Missing ones
// keep the initial values of DeviceAuthorizationResponse, so nothing here reports an absent device
// code.
Result<DeviceAuthorizationResponse> readDeviceAuthorizationResponse(std::span<const uint8_t> body) {
    auto doc = readJSONDocument(body);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail(Error::fromText("the device authorization response is not a JSON object"));
    DeviceAuthorizationResponse out;
    for (const auto& [key, value] : doc->items()) {
        const std::string name = lower(key);
        // Starts out as success, which lets an unknown member pass the test below.
        Status st;
        if (name == "interval") st = readInteger(value, key, out.M_nIntervalInSecs);
        else if (name == "expires_in") st = readInteger(value, key, out.M_nExpiresInSecs);
        else if (name == "device_code") st = readText(value, key, out.M_sDeviceCode);
        else if (name == "user_code") st = readText(value, key, out.M_sUserCode);
        else if (name == "verification_uri") st = readText(value, key, out.M_sVerificationURL);
        else if (name == "verification_uri_complete") st = readText(value, key, out.M_sCompleteURL);
        if (!st) return fail(st.error());
    }
    return out;
}

// Prefers the provider's complete URL. Otherwise ".../device" with the code AB12 gives
// ".../device?user_code=AB12", and ".../device?x=1" gives ".../device?x=1&user_code=AB12".
std::string deviceDisplayURL(const DeviceAuthorizationResponse& dar) {
    if (!dar.M_sCompleteURL.empty()) return dar.M_sCompleteURL;
    // A second "?" would make the user code part of the first parameter's value.
    const char joiner = dar.M_sVerificationURL.find('?') == std::string::npos ? '?' : '&';
    return dar.M_sVerificationURL + joiner + "user_code=" + queryEscape(dar.M_sUserCode);
}

// Writes to standard output for an empty target or "-out", to standard error for "-err", and
// otherwise appends to the named file. A file that cannot be opened is an error; a failed write is
// not.
Status displayCodeToUser(vellamarConnection& con, std::string_view displayURL, std::string_view userCode) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "displayCodeToUser", [&con] { return con.String(); });
    const std::string& target = con.m_params.M_sCodeAppendFile;
    // The lowered copy serves to recognise the two options; a file is opened under the name as
    // given.
    const std::string which = lower(target);
    int fd = -1;
    // Tells a file opened here from the standard streams, which must stay open after this call.
    bool opened = false;
    if (which.empty() || which == "-out") {
        fd = STDOUT_FILENO;
    } else if (which == "-err") {
        fd = STDERR_FILENO;
    } else {
        // c_str() would end at the embedded zero byte, and open would get a different, shorter
        // name.
        if (target.find('\0') != std::string::npos)
            return fail(makeDriverError(&con, Error::fromText("open " + target + ": invalid argument"),
                                   formatText("Unable to open file %v specified by code_append_file connection parameter", target)));
        // O_APPEND puts each write at the file's current end, which lets several processes share
        // the file.
        fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return fail(makeDriverError(&con, Error::fromText("open " + target + ": " + errnoText(errno)),
                                   formatText("Unable to open file %v specified by code_append_file connection parameter", target)));
        opened = true;
    }
    // Taken once, so all lines of one message bear the same time.
    const std::string when = formatLogTime(std::chrono::system_clock::now());
    const std::string rule = " " + std::string(89, '-');
    // The provider's URL and user code go to the user's terminal, where a control character in
    // them would let the provider rewrite what the terminal shows.
    const std::string lines[] = {"",
                                 rule,
                                 " To proceed with Vellamar authentication, use your web browser to visit the following URL:",
                                 "   " + escapeControlCharacters(displayURL),
                                 " Then confirm the following code:",
                                 "   " + escapeControlCharacters(userCode),
                                 rule,
                                 ""};
    for (const std::string& l : lines) {
        // One write per line, so concurrent logons interleave whole lines only; failures are not
        // the logon's concern.
        const std::string line = when + l + "\n";
        // Goes on after a partial write: if 60 of 100 bytes were taken, the next round offers the
        // other 40. An interrupted call is repeated; any other failure gives up this line and
        // moves to the next.
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    if (opened) ::close(fd);
    return {};
}

namespace {

// Asks the provider for a device code and a user code.
HttpOutcome requestDeviceAuthorization(vellamarConnection& con, const IdentityProviderHooks& hooks, const Discovered& d,
                                       const HttpHeaderList& headers) {
    // Holds no device code yet, so the debug log may show it whole.
    const std::string authBody = "client_id=" + queryEscape(d.clientID) + "&scope=" + queryEscape(d.scope);
    if (con.hasDebugLog()) {
        debugLog("abyJSON=" + escapeControlCharacters(d.body));
        debugLog("idp.M_sAuthURL=" + escapeControlCharacters(d.idp.M_sDeviceAuthURL));
        debugLog("idp.M_sTokenURL=" + escapeControlCharacters(d.idp.M_sTokenURL));
        debugLog("sFormData=" + authBody);
    }
    // A refused endpoint is reported through err like a failed request, so the caller needs one
    // test. The request names 200 as its one accepted status.
    HttpOutcome got;
    if (Status st = refusePlainText(d, d.idp.M_sDeviceAuthURL); !st) got.err = st.error();
    else
        got = doHttpRequest(&con, identityProviderTransport(con.m_params), "POST", d.idp.M_sDeviceAuthURL, headers,
                            Bytes(authBody.begin(), authBody.end()), std::vector<int>{200}, httpOptions(hooks));
    return got;
}

// The device code and the polling body stay out of the log; only their names are written.
void logDeviceAuthorization(const vellamarConnection& con, const DeviceAuthorizationResponse& dar,
                            std::string_view displayURL) {
    if (!con.hasDebugLog()) return;
    debugLog("abyJSON=");
    debugLog(formatText("dar.M_nIntervalInSecs=%v", dar.M_nIntervalInSecs));
    debugLog(formatText("dar.M_nExpiresInSecs=%v", dar.M_nExpiresInSecs));
    debugLog("dar.M_sDeviceCode=");
    // Logged in full, as the user gets to see this code anyway.
    debugLog("dar.M_sUserCode=" + escapeControlCharacters(dar.M_sUserCode));
    debugLog("dar.M_sVerificationURL=" + escapeControlCharacters(dar.M_sVerificationURL));
    debugLog("dar.M_sCompleteURL=" + escapeControlCharacters(dar.M_sCompleteURL));
    debugLog("sDisplayURL=" + escapeControlCharacters(displayURL));
    debugLog("sFormData=");
    debugLog("M_sOIDCToken=" + con.m_params.M_sOIDCToken);
}

// Polls the token endpoint until the user has approved the logon, the provider refuses it or
// the device code expires.
Status pollForToken(vellamarConnection& con, const IdentityProviderHooks& hooks, const Discovered& d,
                    const DeviceAuthorizationResponse& dar, const SecretText& pollBody, const HttpHeaderList& headers) {
    const ConParams& p = con.m_params;
    const std::string& tokenURL = d.idp.M_sTokenURL;
    // Comes ahead of the first wait, so the user is not kept waiting for polls that may not be
    // sent.
    if (Status st = refusePlainText(d, tokenURL); !st) return fail(noToken(con, st.error()));
    // The device code is worth nothing once it has expired. A provider that names no lifetime gets
    // the logon's time-out instead, or a fixed bound: polling on would wait for ever.
    using Clock = std::chrono::steady_clock;
    // A lifetime of 0 or below counts as none given.
    const bool lifetimeGiven = dar.M_nExpiresInSecs > 0;
    // The cap of 365 days, 31536000 seconds, keeps a huge value from overflowing the clock when it
    // is added below.
    const std::chrono::seconds lifetime = lifetimeGiven ? std::chrono::seconds(std::min(dar.M_nExpiresInSecs, int64_t{365} * 86400))
                                          : p.M_uLogonTimeout > 0 ? std::chrono::seconds(p.M_uLogonTimeout)
                                                                  : kDevicePollingBound;
    const Clock::time_point expiry = Clock::now() + lifetime;
    // A poll that is still waiting for its answer at the expiry ends there too.
    auto polling = Context::withDeadline(hooks.ctx, expiry);
    // Cancels the derived context on whichever path the function returns. It refers to polling and
    // is declared after it, so it runs first.
    struct EndPolling {
        std::function<void()>& cancel;
        ~EndPolling() { cancel(); }
    } endPolling{polling.second};
    HttpClientOptions pollOptions = httpOptions(hooks);
    // Requests run under the derived context while hooks.ctx stays the logon's own, which lets the
    // code below tell an expired device code from a logon that ended.
    pollOptions.ctx = &polling.first;
    // Words the error by where the limit came from: the provider's expires_in, or the bound chosen
    // in its absence.
    auto expired = [&] {
        const std::string why =
            lifetimeGiven ? formatText("the device code expired after %v seconds before the logon was approved", dar.M_nExpiresInSecs)
                          : formatText("the device authorization response has no expires_in, and the logon was not approved within %v seconds",
                                       lifetime.count());
        return fail(noToken(con, Error::fromText(why)));
    };
    // A negative interval becomes 0 here, and the loop then raises it to kMinimumPollInterval.
    int64_t interval = std::clamp<int64_t>(dar.M_nIntervalInSecs, 0, kLongestPollInterval);
    for (;;) {
        const auto wait = std::max<std::chrono::milliseconds>(std::chrono::seconds(interval), kMinimumPollInterval);
        // Gives up at once when the next poll would come after the expiry. With 12 seconds to live
        // and waits of 5, polls go out at about 5 and 10 seconds, and the one due at 15 is not
        // waited for.
        if (Clock::now() + wait > expiry) return expired();
        // If the logon's own context has ended, its error is reported; otherwise it was the
        // derived deadline.
        if (!waitBeforePoll(con, polling.first, wait)) return hooks.ctx.done() ? fail(noToken(con, hooks.ctx.err())) : expired();
        // A new buffer for each round, because it is wiped after the request while pollBody is
        // needed again.
        std::optional<Bytes> form(std::in_place, pollBody.s.begin(), pollBody.s.end());
        // Unlike the first request this one passes no list of accepted statuses: a pending
        // approval arrives as status 400, and its body has to be read below.
        HttpOutcome poll = doHttpRequest(&con, identityProviderTransport(p), "POST", tokenURL, headers, form, std::nullopt, pollOptions);
        OPENSSL_cleanse(form->data(), form->size());
        // A request cut off by the expiry is reported as an expired device code and not as a
        // transport error, unless the logon itself has ended.
        if (poll.err) return !hooks.ctx.done() && polling.first.done() ? expired() : fail(noToken(con, poll.err));
        if (con.hasDebugLog()) {
            debugLog(formatText("nRespCode=%v sRespMessage=%v", poll.response.statusCode,
                                escapeControlCharacters(poll.response.reason)));
            debugLog("abyJSON=");
            debugLog("M_sOIDCToken=" + p.M_sOIDCToken);
        }
        if (poll.response.statusCode == 200) return takeToken(con, tokenURL, poll.response.body);
        HttpErrorResponse refused =
            parseHttpErrorResponse(&con, tokenURL, poll.response.statusCode, poll.response.reason, poll.response.body);
        // The user has not decided yet; the next round waits as long as this one.
        if (poll.response.statusCode == 400 && refused.oauthError == "authorization_pending") continue;
        if (poll.response.statusCode == 400 && refused.oauthError == "slow_down") {
            // The longer interval holds for the remaining polls: 5 becomes 10, then 15. Near the
            // cap, 3598 becomes 3600.
            interval = std::min(interval + 5, kLongestPollInterval);
            continue;
        }
        // Any other answer, such as a denied request, ends the polling with the provider's error.
        return fail(refused.err);
    }
}

}  // namespace

// The code is displayed before polling starts, because pollForToken blocks until the user has
// acted on it or time has run out.
Status deviceCodeFlow(vellamarConnection& con, const IdentityProviderHooks& hooks) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "deviceCodeFlow", [&con] { return con.String(); });
    const ConParams& p = con.m_params;
    if (Status st = refuseUserAndPassword(con); !st) return st;
    if (!p.M_sLogData.empty()) return fail(codeError(con, 554, msg::k554Logdata));
    auto d = discover(con, hooks, false);
    if (!d) return fail(d.error());
    const HttpHeaderList headers{{"Content-Type", std::string(kFormContentType)}};

    HttpOutcome got = requestDeviceAuthorization(con, hooks, *d, headers);
    if (got.err) return fail(makeDriverError(&con, got.err, "Failed to obtain Device Authorization Response from Identity Provider"));
    auto dar = readDeviceAuthorizationResponse(got.response.body);
    // Wiped before the parse result is tested, so a response that cannot be read is cleared too.
    // The parsed texts are copies and stay valid.
    OPENSSL_cleanse(got.response.body.data(), got.response.body.size());
    if (!dar) return fail(makeDriverError(&con, dar.error(), "Failed to parse Device Authorization Response from Identity Provider"));
    // Clears the parsed device code when the function returns, early returns included. It holds a
    // reference into dar and so must be declared after it.
    struct WipeDeviceCode {
        std::string& s;
        ~WipeDeviceCode() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipeDeviceCode{dar->M_sDeviceCode};

    const std::string displayURL = deviceDisplayURL(*dar);
    // Built once and used for all polls. The values are escaped so that characters such as "&" in
    // the device code stay part of it.
    SecretText pollBody("grant_type=urn:ietf:params:oauth:grant-type:device_code&client_id=" + queryEscape(d->clientID) +
                        "&device_code=" + queryEscape(dar->M_sDeviceCode));
    logDeviceAuthorization(con, *dar, displayURL);
    // If the code cannot be displayed the logon ends here, since the user could not approve what
    // they have not seen.
    if (Status st = displayCodeToUser(con, displayURL, dar->M_sUserCode); !st) return st;
    return pollForToken(con, hooks, *d, *dar, pollBody, headers);
}

}  // namespace vellamar::driver
