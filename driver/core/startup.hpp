// Process-wide read-only tables of the driver: compiled regular expressions, TLS name tables,
// certificate OID names, the runtime text and the scan types of result columns.
//
// The tables are built once, before the first connection, by initDriverTables(); every accessor
// also builds them on first use, so no caller can observe a half-built table. Afterwards they are
// read by any number of threads without a lock (a compiled RE2 is safe for concurrent matching).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "driver/core/types.hpp"

namespace vellamar::driver {

// Operating system and processor of this build: "linux amd64", "linux arm64" or "darwin amd64".
#if defined(__APPLE__) && defined(__x86_64__)
inline constexpr std::string_view G_sLibPlatform = "darwin amd64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view G_sLibPlatform = "linux arm64";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view G_sLibPlatform = "linux amd64";
#else
#error "unsupported platform"
#endif

// Scan types of result columns (the enumeration lives with the value types).
inline constexpr ScanType T_byteSlice = ScanType::ByteSlice;
inline constexpr ScanType T_float64 = ScanType::Float64;
inline constexpr ScanType T_int8 = ScanType::Int8;
inline constexpr ScanType T_int16 = ScanType::Int16;
inline constexpr ScanType T_int32 = ScanType::Int32;
inline constexpr ScanType T_int64 = ScanType::Int64;
inline constexpr ScanType T_string = ScanType::String;
inline constexpr ScanType T_VellamarValue = ScanType::VellamarValue;

// The nine columns of a fake result set, in column order.
inline constexpr std::array<ScanType, 9> s_atFakeColumnScanTypes = {
    T_string, T_int32, T_int32, T_int16, T_int64, T_int32, T_string, T_string, T_string};

// A compiled pattern that recognises one name (a scalar function or a driver escape function) at
// the start of an escape clause body. `name` is the name in capitals.
struct NamedPattern {
    std::string_view name;
    const re2::RE2* re = nullptr;
};

// One TLS cipher suite: IANA name and number, whether the TLS library counts it as secure, and the
// protocol versions it can be used with.
struct CipherSuite {
    std::string_view name;
    uint16_t id = 0;
    bool secure = true;
    std::span<const uint16_t> versions;
};

struct DriverTables {
    DriverTables();
    DriverTables(const DriverTables&) = delete;
    DriverTables& operator=(const DriverTables&) = delete;

    re2::RE2 regexNonAlphaNumeric;
    re2::RE2 regexBackslashAsterisk;
    // The compiler version text, a blank and G_sLibPlatform, e.g. "g++ 12.2.0 linux amd64".
    std::string G_sLibRuntime;
    re2::RE2 regexRushFillInsertValuesStatement;
    re2::RE2 regexErrorCode;

    // Openings of the escape clauses "{d ", "{t ", "{ts ", "{fn ", "{oj ", "{call ", "{escape ".
    re2::RE2 reD, reT, reTS, reFN, reOJ, reCALL, reESCAPE;
    // Translated scalar functions (38) and driver escape functions (54), in building order. A
    // pattern matches the whole name only: CHAR does not match the start of CHAR_LENGTH.
    std::vector<NamedPattern> scalarFunctionPatterns;
    std::vector<NamedPattern> escapeFunctionPatterns;

    std::vector<CipherSuite> g_aCiphers;     // secure suites, then insecure ones
    std::vector<uint16_t> g_auTLSVersions;   // distinct versions of g_aCiphers, in no fixed order
    std::map<std::string, uint16_t, std::less<>> g_mapCipherNameToID;
    std::map<uint16_t, std::string> g_mapTLSVersionIDToName;
    std::map<std::string, uint16_t, std::less<>> g_mapTLSVersionNameToID;

    re2::RE2 regexHttpHeader;
    std::map<std::string, std::string, std::less<>> g_mapOIDs;
    re2::RE2 reNonDigits;
    re2::RE2 reWhiteSpace;

    // The pattern of one scalar or escape function by its name in capitals; null when unknown.
    const re2::RE2* scalarFunctionPattern(std::string_view name) const;
    const re2::RE2* escapeFunctionPattern(std::string_view name) const;

private:
    std::vector<std::unique_ptr<re2::RE2>> m_owned;
};

// Builds the tables; safe to call from several threads and more than once.
void initDriverTables();
const DriverTables& driverTables();

}  // namespace vellamar::driver
