// The emulator's reader of a client's VXNEGO tokens: any bytes are read without a crash, an
// over-read or a recursion without end, and an accepted token is answered with a well-formed
// response.
#include <cstddef>
#include <cstdint>
#include <span>

#include "testing/gateway/vxnego_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellamar::gateway::nego;
    std::span<const uint8_t> in(data, size);
    auto token = parseFirstToken(in);
    if (!token) token = parseClientToken(in);
    if (token) {
        std::vector<Answer> answers;
        for (const Offer& o : token->offers) answers.push_back({o.oid, 3, o.token});
        const auto reply = response(2, answers, std::nullopt, 1);
        if (!readAll(reply)) __builtin_trap();
    }
    return 0;
}
