// Feeds arbitrary bytes to the config response parser and to the reply half of the config
// handshake: none may crash, over-read, loop or allocate by a count the bytes do not hold.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/session/config_response.hpp"
#include "driver/session/connection.hpp"
#include "fuzz_connection.hpp"

using namespace vellamar;
using namespace vellamar::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellamarConnection* con = &fuzzConnection();
    std::span<const uint8_t> bytes(data, size);
    auto c = parseConfigResponseBody(bytes);
    if (c) {
        (void)configToJson(*c);
        (void)configToDebugText(*c);
    }
    (void)con->processConfigReply(bytes, [](std::span<const uint8_t>) -> Status { return {}; });
    return 0;
}
