// The gateway's half of the LDAP and JWT logons, for the emulator.
//
// Both ride on the key exchange and message protection of `SecurityServer`; this file adds what
// each mechanism carries on top: LDAP's wrapped logon string checked against a user table and
// answered with the user's directory properties, and JWT's TLV tokens with a JSON Web Token
// checked against the emulator's own test key. Written from the protocol alone, without the
// driver's security code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "testing/gateway/security_server.hpp"
#include "testing/gateway/session.hpp"

namespace vellamar::gateway {

// Throwaway HMAC-SHA256 key with which the emulator checks JSON Web Tokens; tests sign with it.
inline constexpr std::string_view kTestJwtKey = "vellamar-gateway-jwt-test-key-not-a-secret";

// An HS256 token for `subject` that expires at `expires`, signed with `key`.
std::string makeTestJwt(std::string_view subject, std::chrono::system_clock::time_point expires,
                        std::string_view key = kTestJwtKey);

// Checks signature (HS256 with `key`) and expiry; gives the subject.
Result<std::string> verifyTestJwt(std::string_view token, std::string_view key = kTestJwtKey,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What the emulator trusts of an OpenID Connect provider: tokens it signed with RS256, RS384 or
// RS512 under this public key, for this issuer and audience, not yet expired.
struct IdentityProviderTrust {
    std::string issuer;
    std::string audience;
    std::string publicKeyPem;  // SubjectPublicKeyInfo
};

// Checks a provider's token: signature, "iss", "aud" (a text or a list holding it) and "exp";
// gives the subject.
Result<std::string> verifyProviderJwt(std::string_view token, const IdentityProviderTrust& trust,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct LdapDirectoryUser {
    std::string password;
    std::string realm;  // empty: any realm or none
};

class LdapServer {
public:
    // `capabilities` is what the gateway announces in its key token: 0x08 the exchange that ends
    // in user properties, 0x04 negotiated QOPs, 0x01 sequence numbers, 0x10 TLV messages.
    LdapServer(uint32_t capabilities, std::vector<SecurityQop> qops, std::map<std::string, LdapDirectoryUser> users);

    // The client's init token (trailer included): answers with the key token.
    Result<Bytes> acceptInit(std::span<const uint8_t> clientInit);
    // The client's key-and-logon token: checks the logon string and answers with the
    // user-properties token. A failure names the user, never the password.
    Result<Bytes> acceptLogon(std::span<const uint8_t> keyAndLogonToken);

    // Who logged on; empty before a successful logon.
    const std::string& user() const { return m_user; }
    // Protection of the messages after the logon.
    SecurityServer& protection() { return m_security; }

private:
    SecurityServer m_security;
    uint32_t m_capabilities;
    std::map<std::string, LdapDirectoryUser> m_users;
    std::string m_user;
};

class JwtServer {
public:
    // `capabilities` go into the server header, written little-endian in four bytes as the
    // gateway does; `bigEndianCapabilities` writes them the regular way instead.
    JwtServer(uint32_t capabilities, std::vector<SecurityQop> qops, std::string key = std::string(kTestJwtKey),
              bool bigEndianCapabilities = false, std::optional<IdentityProviderTrust> identityProvider = std::nullopt);

    // The client information token (trailer included): answers with the server information token.
    Result<Bytes> acceptClientInfo(std::span<const uint8_t> clientInfo);
    // The encrypted JWT token: derives the keys, unwraps the JWT and verifies it; gives the subject.
    Result<std::string> acceptEncryptedJwt(std::span<const uint8_t> encryptedJwt);

    const std::string& user() const { return m_user; }
    SecurityServer& protection() { return m_security; }

private:
    SecurityServer m_security;
    uint32_t m_capabilities;
    std::string m_key;
    bool m_bigEndianCapabilities;
    std::optional<IdentityProviderTrust> m_identityProvider;
    std::string m_user;
};

// One LDAP or JWT logon as the emulator's logon handling drives it: the client token of the
// Assign message and of each SSO message goes to `step`, whose answer travels back in the SSO
// response parcel (empty once JWT has nothing more to say). After `established()` the next
// message is the Connect, protected through `protection()`.
class MechanismLogon {
public:
    virtual ~MechanismLogon() = default;
    virtual Result<Bytes> step(std::span<const uint8_t> clientToken) = 0;
    virtual bool established() const = 0;
    virtual SecurityServer& protection() = 0;
    virtual const std::string& user() const = 0;
};

struct LdapJwtSettings {
    uint32_t ldapCapabilities = 0x1D;
    uint32_t jwtCapabilities = 0x15;
    std::vector<SecurityQop> qops = {{6, 256, 5}, {6, 128, 1}};
    std::map<std::string, LdapDirectoryUser> directory = {{"ldapuser", {"ldap-pa$$word", ""}}};
    std::string jwtKey = std::string(kTestJwtKey);
    // RS-signed tokens are accepted only from this provider; HS256 tokens still need `jwtKey`.
    std::optional<IdentityProviderTrust> identityProvider;
};

// The logon that the client's first token asks for: LDAP (a key-exchange first token announcing
// capabilities 0x1D) or JWT (a TLV client information token); nullptr for anything else, which
// the caller handles itself (VX2, KRB5, ...).
std::unique_ptr<MechanismLogon> makeMechanismLogon(std::span<const uint8_t> firstToken, const LdapJwtSettings& settings);

// The hook for the emulator's Assign and SSO handling. The first client token of a session picks
// LDAP or JWT (std::nullopt for any other mechanism: the caller goes on as before); every later
// token goes to the logon picked. The result is the token for the SSO response, or the refusal
// to send as a failure. Once the logon is established the session's protection hooks are set.
std::optional<Result<Bytes>> stepLdapJwtLogon(Session& session, std::span<const uint8_t> clientToken,
                                              const LdapJwtSettings& settings = {});
// PCLAUTHMECH parcels that offer LDAP and JWT (not as the gateway's default).
Bytes ldapMechanismParcel();
Bytes jwtMechanismParcel();

// The established LDAP or JWT logon of a session; nullptr when there is none.
std::shared_ptr<MechanismLogon> ldapJwtLogonOf(const Session& session);

}  // namespace vellamar::gateway
