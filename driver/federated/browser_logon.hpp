// The browser logon (BROWSER): the authorization-code grant with PKCE. A one-shot listener on
// 127.0.0.1 receives the identity provider's redirect with the authorization code, which is then
// exchanged for the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/federated/idp_logon.hpp"

namespace vellamar::driver {

using RequestParams = std::map<std::string, std::string>;

// The redirect listener. Its state belongs to the listener task as much as to this handle: the
// task runs on to its deadline when the logon has already given up, and never touches the
// connection, so the connection may be gone by then.
class httpServer {
public:
    struct State;

    httpServer(vellamarConnection& con, std::shared_ptr<State> state) : m_con(&con), m_state(std::move(state)) {}
    httpServer(const httpServer&) = delete;
    httpServer& operator=(const httpServer&) = delete;
    ~httpServer();

    std::string getLocalPort() const;
    // Blocks until the listener task has ended (at the latest at its deadline); its error, or the
    // redirect's query parameters, percent-decoded.
    Result<RequestParams> waitForRequestParams();

private:
    vellamarConnection* m_con;
    std::shared_ptr<State> m_state;
};

// Listens on 127.0.0.1 at a port of the system's choosing and starts the listener task, which
// accepts one connection and answers it: 200 and the completion page for a GET of
// `expectedPrefix...`, 404 for anything else.
Result<std::unique_ptr<httpServer>> newHttpServer(vellamarConnection& con, std::string_view expectedPrefix,
                                                  int64_t browserTimeoutInMs, int64_t browserTabTimeoutInMs);

// Form decoding of one query name or value: "+" is a blank and "%XX" a byte; a "%" without two
// hexadecimal digits stays as it is.
std::string queryUnescape(std::string_view text);

// The redirect's request line "GET <expectedPrefix><query> HTTP/..." (fields split at single
// blanks, further fields ignored): its query parameters, names and values decoded, a later name
// replacing an earlier one and a piece without "=" ignored. None for any other request line: the
// listener answers it with 404.
std::optional<RequestParams> parseRedirectRequest(std::string_view requestLine, std::string_view expectedPrefix);

// The redirect's header block as the DUMP line shows it: the request line without its query, and
// the values of Cookie, Authorization and Proxy-Authorization headers as asterisks.
Bytes redirectHeadersForDump(std::span<const uint8_t> raw);

// The answer page; a tab time-out below 0 leaves the tab open.
std::string completionPage(int64_t browserTabTimeoutInMs);

Status browserAuth(vellamarConnection& con, const IdentityProviderHooks& hooks);

}  // namespace vellamar::driver
