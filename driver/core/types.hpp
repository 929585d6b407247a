// Cooked data type codes of the values the driver binds and reads, and the plain kinds that
// result columns are scanned into.
#pragma once

#include <cstdint>
#include <string_view>

namespace vellamar::driver {

// Every code in this list is a multiple of four, and isIntervalType relies on that. For BLOB, CLOB
// and XML the deferred form is the base code plus 4 and the locator form the base plus 8.
inline constexpr uint16_t TYPE_BLOB = 400;
inline constexpr uint16_t TYPE_BLOB_DEFERRED = 404;
inline constexpr uint16_t TYPE_BLOB_LOCATOR = 408;
inline constexpr uint16_t TYPE_CLOB = 416;
inline constexpr uint16_t TYPE_CLOB_DEFERRED = 420;
inline constexpr uint16_t TYPE_CLOB_LOCATOR = 424;
inline constexpr uint16_t TYPE_VARCHAR = 448;
inline constexpr uint16_t TYPE_CHAR = 452;
inline constexpr uint16_t TYPE_LONG_VARCHAR = 456;
inline constexpr uint16_t TYPE_FLOAT = 480;
inline constexpr uint16_t TYPE_DECIMAL = 484;
inline constexpr uint16_t TYPE_INTEGER = 496;
inline constexpr uint16_t TYPE_SMALLINT = 500;
inline constexpr uint16_t TYPE_BIGINT = 600;
inline constexpr uint16_t TYPE_NUMBER = 604;
inline constexpr uint16_t TYPE_VARBYTE = 688;
inline constexpr uint16_t TYPE_BYTE = 692;
inline constexpr uint16_t TYPE_LONG_VARBYTE = 696;
inline constexpr uint16_t TYPE_DATE_ANSI = 748;
inline constexpr uint16_t TYPE_DATE_INTEGER = 752;
// BYTEINT lies between the date and time codes, far from the other integer types, so a range check
// cannot pick out the integers.
inline constexpr uint16_t TYPE_BYTEINT = 756;
inline constexpr uint16_t TYPE_TIME = 760;
inline constexpr uint16_t TYPE_TIMESTAMP = 764;
inline constexpr uint16_t TYPE_TIME_WITH_TIME_ZONE = 768;
inline constexpr uint16_t TYPE_TIMESTAMP_WITH_TIME_ZONE = 772;
// The 13 interval codes run from 776 to 824 without a gap. isIntervalType tests only the two ends,
// so YEAR must stay the lowest and SECOND the highest, and no other type may take a code between
// them.
inline constexpr uint16_t TYPE_INTERVAL_YEAR = 776;
inline constexpr uint16_t TYPE_INTERVAL_YEAR_TO_MONTH = 780;
inline constexpr uint16_t TYPE_INTERVAL_MONTH = 784;
inline constexpr uint16_t TYPE_INTERVAL_DAY = 788;
inline constexpr uint16_t TYPE_INTERVAL_DAY_TO_HOUR = 792;
inline constexpr uint16_t TYPE_INTERVAL_DAY_TO_MINUTE = 796;
inline constexpr uint16_t TYPE_INTERVAL_DAY_TO_SECOND = 800;
inline constexpr uint16_t TYPE_INTERVAL_HOUR = 804;
inline constexpr uint16_t TYPE_INTERVAL_HOUR_TO_MINUTE = 808;
inline constexpr uint16_t TYPE_INTERVAL_HOUR_TO_SECOND = 812;
inline constexpr uint16_t TYPE_INTERVAL_MINUTE = 816;
inline constexpr uint16_t TYPE_INTERVAL_MINUTE_TO_SECOND = 820;
inline constexpr uint16_t TYPE_INTERVAL_SECOND = 824;
inline constexpr uint16_t TYPE_PERIOD_DATE = 832;
inline constexpr uint16_t TYPE_PERIOD_TIME = 836;
inline constexpr uint16_t TYPE_PERIOD_TIME_WITH_TIME_ZONE = 840;
inline constexpr uint16_t TYPE_PERIOD_TIMESTAMP = 844;
inline constexpr uint16_t TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE = 848;
inline constexpr uint16_t TYPE_XML = 852;
inline constexpr uint16_t TYPE_XML_DEFERRED = 856;
inline constexpr uint16_t TYPE_XML_LOCATOR = 860;
inline constexpr uint16_t TYPE_JSON = 880;
// JSON reverses the order used by the other large types: here the locator is base plus 4 and the
// deferred form base plus 8, so a shared offset would mix them up.
inline constexpr uint16_t TYPE_JSON_LOCATOR = 884;
inline constexpr uint16_t TYPE_JSON_DEFERRED = 888;

// 776 and 800 pass, 801 fails the test for a multiple of four, and 832, the first period code,
// lies above the range.
inline constexpr bool isIntervalType(uint16_t t) { return t >= TYPE_INTERVAL_YEAR && t <= TYPE_INTERVAL_SECOND && t % 4 == 0; }

// The plain kinds a result column is scanned into; `VellamarValue` stands for the typed value.
enum class ScanType { ByteSlice, Float64, Int8, Int16, Int32, Int64, String, VellamarValue };

// The plain kind of a database type name: byte arrays, doubles, the integer widths, else text.
ScanType NativeTypeFromDatabaseTypeName(std::string_view typeName);

}  // namespace vellamar::driver
