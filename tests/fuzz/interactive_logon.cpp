// What the device-code and browser logons read from outside: the device authorization response and
// the query values of the redirect. Each must only ever succeed or fail; a decoded value is never
// longer than its encoded form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/federated/browser_logon.hpp"
#include "driver/federated/device_code.hpp"

using namespace vellamar::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto dar = readDeviceAuthorizationResponse(std::span<const uint8_t>(data, size));
    if (dar) (void)deviceDisplayURL(*dar);
    if (queryUnescape(text).size() > size) __builtin_trap();
    return 0;
}
