// The utility operations: random bytes, combined JSON, parameter parsing and the free calls.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "capi/bindside_log.hpp"
#include "capi/guard.hpp"
#include "capi/json_objects.hpp"
#include "capi/operations.hpp"
#include "driver/session/conparams.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::capi {

namespace {

std::string openSSLErrorText() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "no further detail";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

void getRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, void** ppcRandom) noexcept {
    guarded(ppcError, [&] {
        auto trace = traceExport(uLog, "libGetRandomBytes", goFormat("nRandomByteCount=%v", nRandomByteCount));
        if (nRandomByteCount < 0) {
            setError(ppcError, driver::makeDriverError(nullptr, std::nullopt,
                                                       goFormat("Random byte count %v is negative", nRandomByteCount)));
            return;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(nRandomByteCount));
        if (!bytes.empty() && RAND_bytes(bytes.data(), nRandomByteCount) != 1) {
            setError(ppcError, driver::makeDriverError(nullptr, std::nullopt,
                                                       goFormat("Random source failed: %v", openSSLErrorText())));
            return;
        }
        void* copy = copyToHost(bytes);
        if (!copy) {
            setError(ppcError, driver::makeDriverError(nullptr, std::nullopt,
                                                       goFormat("Cannot allocate %v random bytes", nRandomByteCount)));
            return;
        }
        clearError(ppcError);
        setOut(ppcRandom, copy);
    });
}

void combineJSONTexts(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError,
                      char** ppcCombined) noexcept {
    guarded(ppcError, [&] {
        auto combined = combineJSON(inText(pcConnectParams), inText(pcConnectArgs));
        if (!combined) {
            setError(ppcError, combined.error());
            return;
        }
        char* copy = textToHost(*combined);
        if (!copy) {
            setError(ppcError, driver::makeDriverError(nullptr, std::nullopt, "Cannot allocate the combined JSON text"));
            return;
        }
        clearError(ppcError);
        setOut(ppcCombined, copy);
    });
}

void parseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog, int32_t* pnImmediate) noexcept {
    guarded(ppcError, [&] {
        auto params = driver::ParseConParams(inText(pcConnectParams));
        if (!params) {
            setError(ppcError, params.error());
            return;
        }
        clearError(ppcError);
        setOut(puLog, params->M_uLog);
        setOut(pnImmediate, params->M_bImmediate ? 1 : 0);
    });
}

void freePointer(uint64_t uLog, void* p) noexcept {
    try {
        // The texts are made only for a trace: hosts free every fetched row through here.
        const bool on = LogBits{uLog}.trace();
        auto trace = traceExport(uLog, "libFreePointer", on ? goFormat("p=%v", pointerText(p)) : std::string(),
                                 on ? goFormat("p=%v", pointerText(p)) : std::string());
        std::free(p);
    } catch (...) {
        // Only the trace text can fail; the memory is released regardless.
        std::free(p);
    }
}

void copyAndFreePointer(uint64_t uLog, const char* exportName, int32_t nByteCount, uint64_t uSourcePtr,
                        void* pDest) noexcept {
    void* source = reinterpret_cast<void*>(static_cast<uintptr_t>(uSourcePtr));
    try {
        auto trace = traceExport(uLog, exportName, goFormat("pSource=%v nByteCount=%v", pointerText(source), nByteCount));
        if (source && pDest && nByteCount > 0) std::memcpy(pDest, source, static_cast<size_t>(nByteCount));
        freePointer(uLog, source);
    } catch (...) {
        // Only the trace text can fail, before anything was copied: the host still gets its bytes.
        if (source && pDest && nByteCount > 0) std::memcpy(pDest, source, static_cast<size_t>(nByteCount));
        freePointer(0, source);
    }
}

}  // namespace vellamar::capi
