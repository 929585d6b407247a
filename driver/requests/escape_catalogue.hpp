// The catalogue of functions that a function clause may call: the scalar functions, translated
// into native SQL, then the driver's escape functions, which set request options or yield facts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/requests/escape.hpp"
#include <re2/re2.h>

#include "driver/core/startup.hpp"

namespace vellamar::driver::escape {

// One call of a catalogue function, as the handlers see it.
struct EscapeCall {
    EscapeCall(EscapeSession& s, RequestOptions& o, const ParameterTypeHandler& p, std::string_view name)
        : session(s), options(o), onParameter(p), funcName(name) {}

    EscapeSession& session;
    RequestOptions& options;
    const ParameterTypeHandler& onParameter;
    std::string_view funcName;        // as written, with white space before the parenthesis
    int64_t argCount = 0;
    std::array<std::string, 4> args{};  // the first four arguments, trimmed; missing ones empty
    std::string allArgs{};              // everything between the parentheses, trimmed
    std::optional<Error> err{};                   // a failure ends the translation

    const std::string& a1() const { return args[0]; }
    // Stores a driver error without code.
    void fail(std::string message, const std::optional<Error>& cause = std::nullopt);
};

// Allowed argument counts: one or two numbers, kAnyCount allowing any.
inline constexpr int kAnyCount = -1;
inline constexpr int kNoCount = -2;
struct ArgCounts {
    int first;
    int second = kNoCount;
    bool allows(int64_t n) const {
        return first == kAnyCount || second == kAnyCount || first == n || second == n;
    }
};

struct CatalogueEntry {
    std::string_view name;  // in capitals, as the driver tables name its pattern
    ArgCounts counts;
    // Fixed text with $1 to $4 standing for the arguments; used when there is no handler.
    std::string_view translation;
    std::string (*handler)(EscapeCall&) = nullptr;
};

std::span<const CatalogueEntry> scalarCatalogue();
// Servers from this version on have RIGHT natively; its translation is tried only below it.
inline constexpr uint32_t kNativeRightVersion = 151000;

std::span<const CatalogueEntry> driverCatalogue();

// The checks and replacements that run over the collected options once the scan has succeeded.
Status runPostScanChecks(EscapeSession& session, RequestOptions& options);

}  // namespace vellamar::driver::escape
