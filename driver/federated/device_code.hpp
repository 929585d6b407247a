// The device-code logon (CODE): the identity provider hands out a user code, the user approves
// it in a browser on any machine, and the driver polls the token endpoint until the token comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "driver/federated/idp_logon.hpp"

namespace vellamar::driver {

// An interval of 0 still leaves this much time between polls, so that a provider that asks for
// no wait does not get a tight loop of requests.
inline constexpr std::chrono::milliseconds kMinimumPollInterval{200};

// How long a device code without "expires_in" is polled for when `logon_timeout` is not set.
inline constexpr std::chrono::seconds kDevicePollingBound{30 * 60};

struct DeviceAuthorizationResponse {
    int64_t M_nIntervalInSecs = 5;
    int64_t M_nExpiresInSecs = 0;
    std::string M_sDeviceCode;
    std::string M_sUserCode;
    std::string M_sVerificationURL;
    std::string M_sCompleteURL;
};
// A JSON object; member names match without regard to case, a missing member keeps its default,
// a member of the wrong type or a number with a fraction is an error.
Result<DeviceAuthorizationResponse> readDeviceAuthorizationResponse(std::span<const uint8_t> body);

// The URL the user opens: the complete one when given, else the verification URL with the user
// code as a query parameter ("&" when the URL already has a query).
std::string deviceDisplayURL(const DeviceAuthorizationResponse& dar);

// Writes the instructions to standard output, standard error or the end of the file that
// `code_append_file` names.
Status displayCodeToUser(vellamarConnection& con, std::string_view displayURL, std::string_view userCode);

Status deviceCodeFlow(vellamarConnection& con, const IdentityProviderHooks& hooks);

}  // namespace vellamar::driver
