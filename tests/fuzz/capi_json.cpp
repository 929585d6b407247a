// The host's JSON texts: combining two objects and masking secrets in parameter text must never
// crash, and a combined text must read back as the same object.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "capi/bindside_log.hpp"
#include "capi/json_objects.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t split = all.find('\0');
    std::string_view first = all.substr(0, split);
    std::string_view second = split == std::string_view::npos ? std::string_view("{}") : all.substr(split + 1);

    (void)vellamar::capi::maskSecretParams(all);
    auto combined = vellamar::capi::combineJSON(first, second);
    if (combined) {
        // The writer's output is itself valid input, and writing it again changes nothing.
        auto again = vellamar::capi::combineJSON(*combined, "{}");
        if (!again || *again != *combined) __builtin_trap();
    }
    return 0;
}
