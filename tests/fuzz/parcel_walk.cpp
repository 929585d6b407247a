// Walks the parcels of arbitrary reply bytes and runs every parcel reader over each view: none
// may crash, over-read or loop.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/session/connection.hpp"
#include "fuzz_connection.hpp"
#include "driver/core/wire.hpp"

using namespace vellamar;
using namespace vellamar::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vellamarConnection* con = &fuzzConnection();
    std::span<const uint8_t> bytes(data, size);
    (void)MessageTitle(bytes);
    (void)messageBodyLength(bytes);
    (void)con->processMessageSuccessOrError(bytes, true);
    (void)con->processMessageSuccessOrError(bytes, false);
    // The strict walk of a response lists what the plain one lists, or refuses.
    if (auto strict = getResponseParcels(bytes); strict && strict->size() != getParcelHeadersFromCurrent(bytes)->size()) __builtin_trap();
    auto views = getParcelHeadersFromCurrent(bytes);
    if (!views) return 0;
    for (auto view : *views) {
        (void)peekNextCookedParcelFlavor(view);
        (void)parcelBody(view);
        (void)con->readSuccessParcel(view);
        (void)con->retrieveErrorParcelDetails(view);
        (void)con->processErrorParcel(std::nullopt, view);
        (void)con->processStatementStatusParcel(view);
        (void)con->processLSNParcel(view);
        (void)con->processSecurityPolicyParcel(view);
        (void)parseGtwConfigParcel(view);
    }
    return 0;
}
