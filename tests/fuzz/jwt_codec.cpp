// Decoders of what the gateway and the host hand the LDAP and JWT logons: the gateway's server
// information token, LDAP user-property frames, the logon data and the token marker. Each must
// only ever succeed or fail, and a success must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "security/core/logon_data.hpp"
#include "security/mechanisms/jwt.hpp"
#include "security/mechanisms/jwt_codec.hpp"
#include "security/mechanisms/ldap.hpp"

using namespace vellamar::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    NullVxgssLogger quiet;

    auto info = jwtDecodeServerInfo(in);
    if (info.status.Major == 0 && info.status.Err) __builtin_trap();
    if (info.status.Major != 0 && (!info.P.empty() || !info.qops.empty())) __builtin_trap();

    auto props = ldapIntNormalizeProps(quiet, in);
    for (const auto& p : props.properties)
        if (p.userName.size() != p.userNameLength || p.frameLength < 6u + p.userNameLength) __builtin_trap();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = vlamParseLogData(quiet, text, {"user", "profile"});
    if (parsed.status.Major == 0) {
        if (parsed.userName.size() + parsed.domain.size() + parsed.password.size() > size) __builtin_trap();
        for (const auto& [k, v] : parsed.mapExtra)
            if ((k != "user" && k != "profile") || v.size() > size) __builtin_trap();
    }
    auto token = jwtParseToken(quiet, text);
    if (token.status.Major == 0 && (token.token.find(' ') != std::string::npos || token.token.size() > size)) __builtin_trap();
    return 0;
}
