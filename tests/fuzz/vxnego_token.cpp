// The gateway's VXNEGO response tokens and KRB5 token headers: any bytes are read without a
// crash, an over-read or an unbounded allocation, and what reads back writes again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "security/core/logger.hpp"
#include "security/mechanisms/krb5.hpp"
#include "security/mechanisms/vxnego_tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellamar::security;
    std::span<const uint8_t> in(data, size);
    NullVxgssLogger logger;

    negTokenResp resp;
    VxgssStatus s = resp.decodeNegTokenResp(in);
    if (s.Major == major::kComplete) {
        for (const auto& [key, element] : resp.m_negMechHashTable.entries()) {
            (void)element.encodeNegMech();
            (void)element.String();
            (void)element.getNegMechOidName();
        }
        (void)resp.encodeNegTokenResp();
    }

    gssHeaderResult h = gssIntRetrieveHeader(logger, in);
    (void)h;
    return 0;
}
