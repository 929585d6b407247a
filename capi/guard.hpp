// Nothing may be thrown across the C boundary: each operation runs its body under this guard,
// which turns an escaping exception into the operation's error text.
#pragma once

#include <exception>
#include <utility>

#include "capi/host_memory.hpp"

namespace vellamar::capi {

inline void storeUnexpected(char** ppcError, const char* what) noexcept {
    try {
        setError(ppcError, unexpectedFailure(what));
    } catch (...) {
        setError(ppcError, what);
    }
}

// Runs `body`; an exception stores its text in `ppcError` (when the slot is given) and then runs
// `onFailure`, which sets the operation's other outputs to their failure values.
template <typename Body, typename OnFailure>
void guarded(char** ppcError, Body&& body, OnFailure&& onFailure) noexcept {
    try {
        std::forward<Body>(body)();
        return;
    } catch (const std::exception& e) {
        storeUnexpected(ppcError, e.what());
    } catch (...) {
        storeUnexpected(ppcError, "unknown exception");
    }
    onFailure();
}

template <typename Body>
void guarded(char** ppcError, Body&& body) noexcept {
    guarded(ppcError, std::forward<Body>(body), [] {});
}

}  // namespace vellamar::capi
