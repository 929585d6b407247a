/*
 * Opens one connection in stages: a TCP dial, a CONNECT tunnel if a proxy applies, and a TLS
 * handshake for "https". The route is settled before dialling: the destination's host text is
 * tested against the bypass list, and that result together with the scheme decides whether the
 * proxy or the destination is dialled. The tunnel has to be granted before TLS starts, because the
 * handshake runs through it with the destination. The socket is handed out only after the last
 * stage has succeeded.
 */
#include "driver/transport/connect_socket.hpp"

#include <chrono>
#include <stop_token>

#include "common/log.hpp"
#include "driver/transport/http_headers.hpp"

namespace vellamar::driver {

namespace {

// Prefers the resolved name to the address. Text with a colon, such as the IPv6 literal ::1,
// becomes [::1], so that the port appended in the CONNECT line stays separable. The bypass test
// sees the same bracketed form.
std::string destinationHostText(const socketAddress& dest) {
    std::string host = dest.m_sResolvedHostName.empty() ? dest.m_sAddress : dest.m_sResolvedHostName;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host;
}

// Whether the destination goes past the proxies: its host text against the bypass list.
bool bypassesProxy(const TransportParams& params, uint32_t timeoutMs, const socketAddress& dest, const std::string& destHost) {
    const std::string bypassList =
        params.M_sProxyBypassHosts.empty() ? std::string(kDefaultProxyBypassHosts) : params.M_sProxyBypassHosts;
    const bool bypass = proxyBypassed(bypassList, destHost);
    if (params.log().debug()) {
        auto proxyText = [](const std::optional<ProxyURL>& u) { return u ? u->displayText() : std::string("<nil>"); };
        debugLog(formatText("connectSocket: addrDest=%v nTimeoutMs=%v M_sProxyBypassHosts=%v sProxyBypassHosts=%v "
                          "sProxyBypassPattern=%v sDestHostWithBrackets=%v bBypassProxy=%v m_urlHTTPProxy=%v m_urlHTTPSProxy=%v",
                          dest, timeoutMs, params.M_sProxyBypassHosts, bypassList, convertProxyBypassHostsToRegex(bypassList),
                          destHost, bypass, proxyText(params.m_urlHTTPProxy), proxyText(params.m_urlHTTPSProxy)));
    }
    return bypass;
}

// The proxy of the destination's scheme and its credentials; no proxy: the destination itself is
// dialled.
struct ProxyRoute {
    // Points into the TransportParams given to proxyRouteFor, so those must outlive the route.
    const ProxyURL* proxy = nullptr;
    std::string user, password;

    // A user without a password, or the reverse, counts as no credentials, and the request then
    // goes out without an authorization header.
    bool withCredentials() const { return proxy && !user.empty() && !password.empty(); }
};

ProxyRoute proxyRouteFor(const TransportParams& params, const socketAddress& dest, bool bypass) {
    ProxyRoute route;
    if (bypass) return route;
    // Scheme "socket" matches neither branch. An https destination without an HTTPS proxy is
    // dialled directly; it does not fall back to the HTTP proxy.
    if (dest.m_sScheme == "http" && params.m_urlHTTPProxy) {
        route.proxy = &*params.m_urlHTTPProxy;
        route.user = params.M_sHTTPProxyUser;
        route.password = params.M_sHTTPProxyPassword;
    } else if (dest.m_sScheme == "https" && params.m_urlHTTPSProxy) {
        route.proxy = &*params.m_urlHTTPSProxy;
        route.user = params.M_sHTTPSProxyUser;
        route.password = params.M_sHTTPSProxyPassword;
    }
    return route;
}

// The proxy reply and the handshake each get their own budget of the connect time-out, and
// cancellation reaches both: a silent proxy or TLS server must not hold an attempt forever.
std::optional<Socket::Clock::time_point> stepDeadline(const Context& ctx, uint32_t timeoutMs) {
    // Takes the earlier of the two limits: with 3 s left on ctx and timeoutMs 10000 the step gets
    // 3 s, with 20 s left it gets 10 s. With timeoutMs 0 only the deadline of ctx counts, and
    // without one the result is empty.
    std::optional<Socket::Clock::time_point> d = ctx.deadline();
    if (timeoutMs > 0) {
        auto t = Socket::Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!d || t < *d) d = t;
    }
    return d;
}

// Asks the proxy for a tunnel to the destination and reads its answer, which must be 200.
Status tunnelThroughProxy(Socket& sock, const ProxyRoute& route, const socketAddress& connectAddr, const std::string& destHost,
                          const socketAddress& dest, uint32_t timeoutMs, const Context& ctx, LogBits log) {
    std::string request = "CONNECT " + destHost + ":" + std::to_string(dest.m_uPort) + " HTTP/1.0\r\n";
    // A second copy for the dump, built in step with the request; a header added to one belongs in
    // the other, with secrets masked.
    std::string dumped = request;
    if (route.withCredentials()) {
        std::string cred = route.user + ":" + route.password;
        request += "Proxy-Authorization: Basic " + base64Encode(asBytes(cred)) + "\r\n";
        dumped += "Proxy-Authorization: Basic " + std::string(kSecretMask) + "\r\n";
    }
    request += "\r\n";
    dumped += "\r\n";
    if (log.dump()) dumpLogHexDump(formatText("Transmit HTTP request to proxy %v", connectAddr), asBytes(dumped));

    auto start = std::chrono::steady_clock::now();
    auto wrote = sock.writeAll(asBytes(request));
    if (log.timing()) timingLog("HTTPS CONNECT send took " + formatElapsed(start) + " and " + (wrote ? "succeeded" : "failed"));
    if (!wrote) return fail(wrote.error().error);

    // Must precede the stop callback: if stop was already requested, the callback runs inside its
    // constructor, and a deadline set afterwards would overwrite the immediate one, so the read
    // could wait the whole budget.
    sock.setReadDeadline(stepDeadline(ctx, timeoutMs));
    HttpHeaderBlock reply;
    {
        // Cancellation moves the read deadline to now, which ends the read as a time-out. The
        // callback's destructor waits for a run in progress on another thread, so after this block
        // no late cancellation can undo the clearing of the deadline.
        std::stop_callback endWait(ctx.stopToken(), [s = &sock] { s->setReadDeadline(Socket::Clock::now()); });
        start = std::chrono::steady_clock::now();
        reply = readHttpHeaders(sock);
    }
    sock.setReadDeadline(std::nullopt);
    if (log.timing())
        timingLog("HTTPS CONNECT receive took " + formatElapsed(start) + " and " + (reply.error ? "failed" : "succeeded"));
    if (reply.error) {
        // A cancelled read looks like a time-out, so the stop token tells the two apart.
        if (reply.error->timeout() && ctx.stopToken().stop_requested())
            return fail(Error::fromText("proxy " + connectAddr.String() + ": operation was canceled"));
        return fail(reply.error->error);
    }
    if (log.dump()) dumpLogHexDump(formatText("Received HTTP response from proxy %v", connectAddr), reply.raw);
    HttpStatusLine status = reply.lines.empty() ? HttpStatusLine{} : parseHttpHeader(reply.lines.front());
    // Only 200 is accepted, so even another 2xx code fails the attempt; the reply goes into the
    // error as a hex dump.
    if (!status.matched || status.code != 200)
        return fail(formatError(std::nullopt, "Unexpected response from proxy %v\n%v", connectAddr, hexDump(reply.raw)));
    return {};
}

}  // namespace

Result<std::unique_ptr<Socket>> connectSocket(const TransportParams& params, uint32_t timeoutMs, const Context& ctx,
                                              const socketAddress& dest) {
    const LogBits log = params.log();
    auto leave = traceEnterLeave(log.trace(), "connectSocket",
                                 [&] { return formatText("addrDest=%v nTimeoutMs=%v", dest, timeoutMs); });

    const std::string destHost = destinationHostText(dest);
    const ProxyRoute route = proxyRouteFor(params, dest, bypassesProxy(params, timeoutMs, dest, destHost));
    const socketAddress connectAddr = route.proxy ? parseSocketAddress("socket", route.proxy->host, route.proxy->port) : dest;
    if (log.debug())
        debugLog(formatText("connectSocket: addrConnect=%v bConnectMethod=%v sCredentials=%v", connectAddr, route.proxy != nullptr,
                          route.withCredentials() ? route.user + ":" + std::string(kSecretMask) : std::string()));

    auto start = std::chrono::steady_clock::now();
    auto dialed = Socket::dial(connectAddr.m_sAddress, connectAddr.m_uPort, timeoutMs, ctx);
    if (log.timing()) {
        std::string line = "Socket connect ";
        line += route.proxy ? formatText("proxy %v to %v", connectAddr, dest) : formatText("direct to %v", connectAddr);
        line += " with timeout " + std::to_string(timeoutMs) + " ms took " + formatElapsed(start) + " and " +
                (dialed ? "succeeded" : "failed");
        timingLog(line);
    }
    if (!dialed) return fail(dialed.error().error);
    // Each early return from here on destroys the socket along with this pointer.
    std::unique_ptr<Socket> sock = std::move(*dialed);

    if (route.proxy) {
        if (auto st = tunnelThroughProxy(*sock, route, connectAddr, destHost, dest, timeoutMs, ctx, log); !st)
            return fail(st.error());
    }
    if (dest.m_bUseHTTPS) {
        TlsOptions tls{params.m_uTLSVersion, params.m_auTLSCiphers};
        // A fresh budget: with timeoutMs 5000 the handshake may take 5 s even if the dial and the
        // proxy reply used 4 s each, unless ctx expires sooner.
        auto limit = stepDeadline(ctx, timeoutMs);
        auto [hsCtx, cancelHs] = limit ? Context::withDeadline(ctx, *limit) : Context::withCancel(ctx);
        auto done = sock->startTls(tls, hsCtx);
        cancelHs();
        if (!done) return fail(done.error().error);
    }
    return sock;
}

}  // namespace vellamar::driver
