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

// Takes the oldest error from OpenSSL's per-thread queue, then empties the queue so that leftovers
// are not mistaken for the cause of a later failure on this thread. The buffer bounds the text: a
// longer one is cut and still NUL-terminated.
std::string openSSLErrorText() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "no further detail";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

void getRandomBytes(uint64_t logLevel, int32_t randomByteCount, char** ppcError, void** ppcRandom) noexcept {
    guarded(ppcError, [&] {
        auto trace = traceExport(logLevel, "libGetRandomBytes", formatText("nRandomByteCount=%v", randomByteCount));
        // Checked before the cast to size_t below, which would turn -1 into the largest size_t
        // value.
        if (randomByteCount < 0) {
            setError(ppcError, driver::makeDriverError(nullptr, std::nullopt,
                                                       formatText("Random byte count %v is negative", randomByteCount)));
            return;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(randomByteCount));
        // A count of 0 skips the generator, as there is nothing to fill, and goes on to the copy
        // with an empty vector. RAND_bytes returns 1 on success, so both 0 and -1 count as
        // failure.
        if (!bytes.empty() && RAND_bytes(bytes.data(), randomByteCount) != 1) {
            setError(ppcError, driver::makeDriverError(nullptr, std::nullopt,
                                                       formatText("Random source failed: %v", openSSLErrorText())));
            return;
        }
        // The vector dies with this lambda, so the host gets a copy of its own, to be released
        // through freePointer.
        void* copy = copyToHost(bytes);
        if (!copy) {
            setError(ppcError, driver::makeDriverError(nullptr, std::nullopt,
                                                       formatText("Cannot allocate %v random bytes", randomByteCount)));
            return;
        }
        // Reached only once the copy exists: the failure branches above leave ppcRandom unwritten.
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
        // Written only for parameters that parsed; the error branch above leaves both slots alone.
        // The flag is handed out as exactly 1 or 0.
        setOut(puLog, params->M_uLog);
        setOut(pnImmediate, params->M_bImmediate ? 1 : 0);
    });
}

void freePointer(uint64_t logLevel, void* p) noexcept {
    try {
        // The texts are made only for a trace: hosts free every fetched row through here.
        const bool on = LogBits{logLevel}.trace();
        auto trace = traceExport(logLevel, "libFreePointer", on ? formatText("p=%v", pointerText(p)) : std::string(),
                                 on ? formatText("p=%v", pointerText(p)) : std::string());
        releaseHostMemory(p);
    } catch (...) {
        // Only the trace text can fail; the memory is released regardless.
        releaseHostMemory(p);
    }
}

// Consumes the source: it is released even when a null dest or a count of 0 or less means nothing
// is copied, so the address must not be used again. dest needs room for byteCount bytes.
void copyAndFreePointer(uint64_t logLevel, const char* exportName, int32_t byteCount, uint64_t sourcePtr,
                        void* dest) noexcept {
    void* source = reinterpret_cast<void*>(static_cast<uintptr_t>(sourcePtr));
    try {
        auto trace = traceExport(logLevel, exportName, formatText("pSource=%v nByteCount=%v", pointerText(source), byteCount));
        // The test for a positive count also keeps a negative one from becoming a huge size_t.
        if (source && dest && byteCount > 0) std::memcpy(dest, source, static_cast<size_t>(byteCount));
        freePointer(logLevel, source);
    } catch (...) {
        // Only the trace text can fail, before anything was copied: the host still gets its bytes.
        if (source && dest && byteCount > 0) std::memcpy(dest, source, static_cast<size_t>(byteCount));
        // Level 0 has no log bits set, so the address texts are not made a second time on this
        // path.
        freePointer(0, source);
    }
}

}  // namespace vellamar::capi
