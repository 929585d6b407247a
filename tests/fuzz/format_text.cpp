// Message formats come from our own code, but their arguments and some whole messages come from
// outside: rendering must never crash or over-read on any format or argument text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t cut = size / 2;
    std::string_view format = all.substr(0, cut), arg = all.substr(cut);
    (void)vellamar::formatText(format, arg, int64_t(size), 1.5);
    (void)vellamar::formatText(format);
    return 0;
}
