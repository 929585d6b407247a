// Text to wire-form parsers of numeric, date, time and period values, and the re-sizing of wire
// forms to the widths that bind metadata asks for.
//
// Every ParseVellamarValue* returns a present value of its type, or a value that carries only the
// error (NULL, type 0, no bytes); the binding refuses such a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/values/bigint.hpp"
#include "driver/values/value.hpp"

namespace vellamar::driver {

struct ParsedDecimal {
    // For NUMBER the low 16 bits of a signed scale (1200 gives -2).
    uint16_t uScale = 0;
    Bytes abyOutput;
};
// bPowerOf2Length: true for DECIMAL (1, 2, 4, 8 or 16 bytes), false for NUMBER (fewest bytes,
// trailing zeros folded into the scale).
Result<ParsedDecimal> parseDecimal(std::string_view inputText, bool powerOf2Length);

VellamarValue ParseVellamarValueDecimal(std::string_view text);
VellamarValue ParseVellamarValueNumber(std::string_view text);
VellamarValue ParseVellamarValueFloat(std::string_view text);
VellamarValue ParseVellamarValueDateInteger(std::string_view text);
VellamarValue ParseVellamarValuePeriodDate(std::string_view inputText);
VellamarValue ParseVellamarValuePeriodTime(std::string_view inputText);
VellamarValue ParseVellamarValuePeriodTimeWithTimeZone(std::string_view inputText);
VellamarValue ParseVellamarValuePeriodTimestamp(std::string_view inputText);
VellamarValue ParseVellamarValuePeriodTimestampWithTimeZone(std::string_view inputText);

// 4 bytes: (year - 1900) * 10000 + month * 100 + day.
Result<Bytes> parseIntegerDate(std::string_view text);
// 6 bytes: second * 1000000 + microseconds (32 bits), hour, minute.
Result<Bytes> parseBinaryTime(std::string_view text);
// 10 bytes: second * 1000000 + microseconds (32 bits), year (16 bits), month, day, hour, minute.
Result<Bytes> parseBinaryTimestamp(std::string_view text);
// The time or timestamp bytes followed by the 2 zone bytes.
Result<Bytes> parseBinaryTimeWithTimeZone(std::string_view text);
Result<Bytes> parseBinaryTimestampWithTimeZone(std::string_view text);

struct ParsedTimeZone {
    std::string_view sLead;  // the text before the zone
    Bytes abyTimeZone;       // zone hour (+16 for a plus sign), zone minute
};
Result<ParsedTimeZone> parseBinaryTimeZone(std::string_view inputText);


void adjustDecimalScale(VellamarValue& value, uint8_t desiredPrecision, uint8_t desiredScale);
Bytes adjustDecimalLength(std::span<const uint8_t> aby, uint8_t uPrecision, uint8_t uScale);
VellamarValue adjustByteLength(const VellamarValue& value, uint64_t uByteCount, uint8_t uPrecision);


}  // namespace vellamar::driver
