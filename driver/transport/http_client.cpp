#include "driver/transport/http_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/url.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/decimal_parsers.hpp"
#include "driver/core/outside_text.hpp"
#include "driver/transport/connect_socket.hpp"
#include "driver/transport/http_headers.hpp"
#include "driver/transport/socket_address.hpp"

namespace vellamar::driver {

namespace {

bool isPathByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes outside `keep` go out as %XX.
template <typename Keep>
std::string percentEscape(std::string_view text, Keep keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The path goes out escaped: a decoded "%0d%0a" must never become a line break of the request.
std::string escapePath(std::string_view path) { return percentEscape(path, isPathByte); }

// The raw query keeps its own escapes; only bytes that would end the request line are escaped.
std::string escapeQuery(std::string_view query) {
    return percentEscape(query, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerASCII(x) == lowerASCII(y);
           });
}

std::string hostOfAddress(std::string_view addr) {
    auto colon = addr.rfind(':');
    std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// The URL for logs and error texts: as given, unless it carries a password, which is masked. A
// server's URL (an identity provider's endpoint) may hold control characters: they are escaped.
std::string shownURLOf(std::string_view url) {
    auto u = parseURL(url);
    return escapeControlCharacters(u && u->hasPassword ? u->redacted() : std::string(url));
}

std::string outcomeWord(bool ok) { return ok ? "succeeded" : "failed"; }

// Reads whatever follows the header block up to the end of the stream.
Status readBody(Socket& socket, Bytes& body, size_t limit) {
    Bytes buf(16384);
    for (;;) {
        auto n = socket.readSome(buf);
        if (!n) {
            if (n.error().code == IoErrc::Eof) return {};
            return fail(n.error().error);
        }
        if (body.size() + *n > limit) {
            return fail(Error::fromText(formatText("HTTP response body is longer than %v bytes", limit)));
        }
        body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// The request's head and body as they are sent.
Result<Bytes> composeHttpRequest(std::string_view method, const ParsedURL& u, const std::string& host, uint32_t port,
                                 const HttpHeaderList& headers, const std::optional<Bytes>& body,
                                 const std::string& shownURL) {
    std::string head = std::string(method) + " " + (u.path.empty() ? std::string("/") : escapePath(u.path));
    if (u.forceQuery || !u.rawQuery.empty()) head += "?" + escapeQuery(u.rawQuery);
    head += " HTTP/1.0\r\n";
    head += "Host: " + joinHostPort(host, port) + "\r\n";
    bool callerAccept = false;
    for (const auto& [name, value] : headers) {
        // A line break inside a name or value would start a header of its own.
        if ((name + value).find_first_of("\r\n") != std::string::npos) {
            return fail(formatError(std::nullopt, formatText("Invalid HTTP header %v for URL %v", name, shownURL)));
        }
        head += formatText("%v: %v", name, value) + "\r\n";
        callerAccept = callerAccept || equalsIgnoreCase(name, "Accept");
    }
    if (!callerAccept) head += "Accept: */*\r\n";
    if (body) head += formatText("Content-Length: %v", body->size()) + "\r\n";
    head += "\r\n";
    Bytes request(head.begin(), head.end());
    if (body) request.insert(request.end(), body->begin(), body->end());
    return request;
}

// Checks an HTTPS server's certificate with the caller's checks, else the connection's; its
// status goes into the response whatever the outcome.
std::optional<Error> checkHttpsServer(const TransportParams& params, const HttpClientOptions& options, Socket& sock,
                                      const socketAddress& dest, HttpResponse& response) {
    CertCheckParams own;
    const CertCheckParams* certParams = options.certParams;
    if (!certParams) {
        own = certCheckParamsFor(params);
        certParams = &own;
    }
    TlsPeerState state = tlsPeerStateFromSSL(sock.ssl(), hostOfAddress(sock.remoteAddress()));
    CertDestination where{dest.m_bLiteralIP, dest.m_sOriginalHostName, dest.m_sResolvedHostName, dest.String()};
    CertCheckResult checked = checkCert(*certParams, params.m_nOIDCSSLModeLevel, state, where);
    response.certStatus = checked.certStatus;
    return checked.err;
}

// The URL of a request, which must be plain: its scheme http or https, no control character in it.
Result<ParsedURL> parseHttpURL(std::string_view url, const std::string& shownURL) {
    // The parser quotes what it could not read, and a C1 control passes it (and would reach the
    // host name of the errors below): neither may bring a server's control characters into an
    // error text.
    if (escapeControlCharacters(url) != url) return fail(Error::fromText("invalid control character in URL"));
    auto parsed = parseURL(url);
    if (!parsed) return fail(Error::fromText(escapeControlCharacters(parsed.error().text())));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return fail(formatError(std::nullopt, formatText("Invalid scheme %v specified in URL %v", parsed->scheme, shownURL)));
    }
    return parsed;
}

// A DUMP line of what was sent or received; without hex dumps, the line alone.
void dumpHttpBytes(bool allowHexDumps, const std::string& line, std::span<const uint8_t> bytes) {
    if (allowHexDumps) dumpLogHexDump(line, bytes);
    else logMsg(kTagDriver, "DUMP", line);
}

// Reads the answer: the header block, the body and the status line, within one budget.
void readHttpAnswer(LogBits log, Socket& sock, const Context& ctx, const HttpClientOptions& options,
                    const std::string& shownURL, bool allowHexDumps, HttpOutcome& out) {
    // One budget for the whole answer: the header block and the body. A cancellation moves the
    // deadline to now, which wakes the waiting read at once.
    auto deadline = Socket::Clock::now() + options.responseTimeout;
    if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
    sock.setReadDeadline(deadline);
    Socket* reader = &sock;
    std::stop_callback onCancel(ctx.stopToken(), [reader] { reader->setReadDeadline(Socket::Clock::now()); });
    // A read ended by the context reports the context's reason, not a bare time-out.
    auto endedBy = [&ctx](const Error& e) -> Error {
        if (auto c = ctx.err()) return *c;
        return e;
    };
    auto start = std::chrono::steady_clock::now();
    HttpHeaderBlock block = readHttpHeaders(sock);
    if (log.timing())
        timingLog("Read HTTP response headers " + shownURL + " took " + formatElapsed(start) + " and " +
                  outcomeWord(!block.error));
    if (block.error) {
        out.err = endedBy(block.error->error);
        return;
    }
    if (log.dump()) dumpHttpBytes(allowHexDumps, "Received HTTP response headers " + shownURL, block.raw);

    start = std::chrono::steady_clock::now();
    Status bodyOutcome = readBody(sock, out.response.body, options.maxResponseBytes);
    if (log.timing())
        timingLog("Read HTTP response body " + shownURL + " took " + formatElapsed(start) + " and " + outcomeWord(bool(bodyOutcome)));
    if (!bodyOutcome) {
        out.err = endedBy(bodyOutcome.error());
        return;
    }
    if (log.dump()) dumpHttpBytes(allowHexDumps, "Received HTTP response body " + shownURL, out.response.body);

    HttpStatusLine status = block.lines.empty() ? HttpStatusLine{} : parseHttpHeader(block.lines.front());
    out.response.statusCode = status.code;
    out.response.reason = status.reason;
}

}  // namespace

HttpOutcome DoHttpRequest(const TransportParams& params, std::string_view method, std::string_view url,
                          const HttpHeaderList& headers, const std::optional<Bytes>& body, bool allowHexDumps,
                          const HttpClientOptions& options) {
    const LogBits log = params.log();
    const std::string shownURL = shownURLOf(url);
    auto leave = traceEnterLeave(log.trace(), "DoHttpRequest",
                                 [method, &shownURL] { return formatText("sMethod=%v sURL=%v", method, shownURL); });
    HttpOutcome out;
    auto parsed = parseHttpURL(url, shownURL);
    if (!parsed) {
        out.err = parsed.error();
        return out;
    }
    const ParsedURL& u = *parsed;
    const bool https = u.scheme == "https";
    uint32_t port = https ? 443 : 80;
    if (std::string p = u.port(); !p.empty()) port = parse10Uint32(p).value;
    const std::string host = u.hostname();

    auto composed = composeHttpRequest(method, u, host, port, headers, body, shownURL);
    if (!composed) {
        out.err = composed.error();
        return out;
    }
    const Bytes& request = *composed;

    const Context ctx = options.ctx ? *options.ctx : Context::background();
    socketAddress dest = parseSocketAddress(u.scheme, host, port);
    auto opened = connectSocket(params, kHttpConnectTimeoutMs, ctx, dest);
    if (!opened) {
        out.err = opened.error();
        return out;
    }
    std::unique_ptr<Socket> sock = std::move(*opened);
    struct Closer {
        Socket& s;
        ~Closer() { (void)s.close(); }
    } closer{*sock};

    if (https) {
        if (auto refused = checkHttpsServer(params, options, *sock, dest, out.response)) {
            out.err = refused;
            return out;
        }
    }

    if (log.dump()) dumpHttpBytes(allowHexDumps, "Transmit HTTP request " + shownURL, request);
    auto start = std::chrono::steady_clock::now();
    auto wrote = sock->writeAll(request);
    if (log.timing())
        timingLog("Transmit HTTP request " + shownURL + " took " + formatElapsed(start) + " and " + outcomeWord(bool(wrote)));
    if (!wrote) {
        out.err = wrote.error().error;
        return out;
    }

    readHttpAnswer(log, *sock, ctx, options, shownURL, allowHexDumps, out);
    return out;
}

HttpErrorResponse parseHttpErrorResponse(const ErrorOrigin* con, std::string_view url, int statusCode,
                                         std::string_view reason, const Bytes& body) {
    std::string error, description;
    if (statusCode == 400 || statusCode == 401) {
        auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
        if (!doc.is_discarded() && doc.is_object()) {
            if (auto it = doc.find("error"); it != doc.end() && it->is_string()) error = it->get<std::string>();
            if (auto it = doc.find("error_description"); it != doc.end() && it->is_string())
                description = it->get<std::string>();
        }
    }
    // Every text here is the server's: it reaches the log and the error text with its control
    // characters escaped.
    const bool debug = con ? con->errorLogBits().debug() : false;
    if (debug) {
        debugLog("M_sError=" + escapeControlCharacters(error));
        debugLog("M_sErrorDesc=" + escapeControlCharacters(description));
    }
    std::string detail = std::to_string(statusCode);
    if (!description.empty()) detail += " " + escapeControlCharacters(description);
    else if (!error.empty()) detail += " " + escapeControlCharacters(error);
    else if (!reason.empty()) detail += " " + escapeControlCharacters(reason);
    return {error, makeDriverErrorCode(con, std::nullopt, 558, formatText(msg::k558, detail, escapeControlCharacters(url)))};
}

HttpOutcome doHttpRequest(const ErrorOrigin* con, const TransportParams& params, std::string_view method,
                          std::string_view url, const HttpHeaderList& headers, const std::optional<Bytes>& body,
                          const std::optional<std::vector<int>>& acceptedCodes, const HttpClientOptions& options) {
    const std::string shownURL = shownURLOf(url);
    auto leave = traceEnterLeave(params.log().trace(), "doHttpRequest", [con, method, &shownURL] {
        return formatText("%v sMethod=%v sURL=%v", con ? con->debugText() : std::string(), method, shownURL);
    });
    HttpOutcome out = DoHttpRequest(params, method, url, headers, body, false, options);
    if (out.err) {
        out.err = makeDriverError(con, out.err, formatText("HTTP request failed for %v", shownURL));
        return out;
    }
    if (acceptedCodes &&
        std::find(acceptedCodes->begin(), acceptedCodes->end(), out.response.statusCode) == acceptedCodes->end()) {
        out.err =
            parseHttpErrorResponse(con, shownURL, out.response.statusCode, out.response.reason, out.response.body).err;
    }
    return out;
}

CertCheckParams certCheckParamsFor(const TransportParams& params) {
    CertCheckParams c;
    c.sslca = params.M_sSSLCAFile;
    c.sslcapath = params.M_sSSLCAPath;
    c.sslcrc = params.M_sSSLCRC;
    c.sslcrl = params.M_bSSLCRL;
    c.sslocsp = params.M_bSSLOCSP;
    c.log = params.M_uLog;
    c.fetch = makeHttpFetch(params, c);
    return c;
}

HttpFetch makeHttpFetch(const TransportParams& params, const CertCheckParams& certParams, int nesting) {
    CertCheckParams base = certParams;
    base.fetch = nullptr;
    return [params, base, nesting](const HttpAsk& ask) -> Result<HttpAnswer> {
        CertCheckParams nested = base;
        if (nesting + 1 < kHttpRevocationNesting) {
            nested.fetch = makeHttpFetch(params, base, nesting + 1);
        } else {
            nested.fetch = [](const HttpAsk&) -> Result<HttpAnswer> {
                return fail(Error::fromText("revocation servers reached over HTTPS are nested too deep"));
            };
        }
        HttpClientOptions options;
        options.certParams = &nested;
        HttpOutcome got = DoHttpRequest(params, ask.method, ask.url, ask.headers, ask.body, true, options);
        if (got.err) return fail(*got.err);
        return HttpAnswer{got.response.statusCode, std::move(got.response.reason), std::move(got.response.body)};
    };
}

}  // namespace vellamar::driver
