// The gateway's side of the KRB5 mechanism, for the emulator: a real Kerberos acceptor.
//
// It accepts the client's context tokens with the system's GSS-API library and the service
// keytab named by KRB5_KTNAME, answers with its own tokens under the mechanism's 16-byte header,
// takes the logon-data token when it has asked for one, and protects session messages.
// Written from the token format alone, without the driver's security code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "testing/gateway/session.hpp"

namespace vellamar::gateway {

struct Krb5ServerOptions {
    // Capability 2 in the answer to the client's first token: the client is to send its
    // logon-data properties after the exchange.
    bool askLogonData = true;
    // Answer with a bare "exchange complete" header instead of the library's token once the
    // library has nothing more to send.
    bool completeMarkerWhenSilent = true;
};

class Krb5Server {
public:
    explicit Krb5Server(Krb5ServerOptions options = {});
    ~Krb5Server();
    Krb5Server(const Krb5Server&) = delete;
    Krb5Server& operator=(const Krb5Server&) = delete;

    // One client token (header, library token and, on the first, the mechanism trailer); the
    // answer, empty when the client is owed nothing.
    Result<Bytes> accept(std::span<const uint8_t> clientToken);

    bool established() const { return m_established; }
    const std::string& clientPrincipal() const { return m_clientPrincipal; }
    // The properties text of the logon-data token, once received.
    const std::optional<std::string>& logonData() const { return m_logonData; }

    // A protected session message in the mechanism's wrapped form, and its reverse.
    Result<Bytes> wrap(bool confidential, std::span<const uint8_t> message);
    Result<Bytes> unwrap(std::span<const uint8_t> token);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    Krb5ServerOptions m_options;
    bool m_established = false;
    std::string m_clientPrincipal;
    std::optional<std::string> m_logonData;
};

// The hook for the emulator's Assign and SSO handling: a session's first client token that is a
// KRB5 context token starts a Kerberos logon (std::nullopt for any other mechanism: the caller
// goes on as before); every later token goes to that logon. The result is the token for the SSO
// response. Once the context is established the session's protection hooks are set.
std::optional<Result<Bytes>> stepKrb5Logon(Session& session, std::span<const uint8_t> clientToken,
                                           Krb5ServerOptions options = {});
// The Kerberos logon of a session; nullptr when there is none.
std::shared_ptr<Krb5Server> krb5LogonOf(const Session& session);

}  // namespace vellamar::gateway
