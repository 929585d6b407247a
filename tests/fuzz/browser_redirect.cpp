// The request line that the browser logon's redirect listener receives from whatever local client
// connects first. Parsing must only ever accept or refuse: an accepted line is a GET of the
// callback, and no decoded name or value is longer than the line it came from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/federated/browser_logon.hpp"

using namespace vellamar::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    for (std::string_view prefix : {std::string_view("/openid-callback?"), std::string_view()}) {
        auto params = parseRedirectRequest(line, prefix);
        if (!params) continue;
        if (!line.starts_with("GET ") || line.find(" HTTP/", 4 + prefix.size()) == std::string_view::npos) __builtin_trap();
        for (const auto& [name, value] : *params)
            if (name.size() + value.size() > size) __builtin_trap();
    }
    return 0;
}
