// The emulator's reading of bound values: the parameter descriptions a request carries
// (StatementInfo, DataInfo or DataInfoX) and its data parcels (a null bitmap, then each value in
// the wire form of its type).
//
// Self-contained on purpose: it depends on common/ only, so the fuzz target can take it alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace vellamar::gateway {

// Base type codes the emulator knows (the nullable bit cleared).
namespace dtype {
inline constexpr uint16_t Blob = 400, BlobDeferred = 404, BlobLocator = 408, Clob = 416, ClobDeferred = 420,
                          ClobLocator = 424, Varchar = 448, Char = 452, LongVarchar = 456, Float = 480, Decimal = 484,
                          Integer = 496, Smallint = 500, Bigint = 600, Number = 604, Varbyte = 688, Byte = 692,
                          LongVarbyte = 696, DateText = 748, Date = 752, Byteint = 756, Time = 760, Timestamp = 764,
                          TimeTz = 768, TimestampTz = 772, IntervalYear = 776, IntervalSecond = 824, PeriodDate = 832,
                          PeriodTime = 836, PeriodTimeTz = 840, PeriodTimestamp = 844, PeriodTimestampTz = 848, Xml = 852,
                          XmlDeferred = 856, XmlLocator = 860, Json = 880, JsonLocator = 884, JsonDeferred = 888;
}  // namespace dtype

// The base form of a type code as it travels: codes of 900 and above lose 500, the nullable and
// the other low bit are cleared.
uint16_t baseType(uint16_t code);
// Width of the length that precedes a value of the type (0, 1, 2 or 8); -1 for a code the
// emulator cannot read.
int lengthPrefix(uint16_t base);
bool isDeferredLob(uint16_t base);
bool isInterval(uint16_t base);
// The fixed width of the types whose width does not depend on the description (0 for others).
size_t fixedWidth(uint16_t base);
// Storage width of a DECIMAL of `digits` digits.
size_t decimalWidth(unsigned digits);

// One bound parameter as the request describes it.
struct ParamDesc {
    uint16_t type = 0;  // as sent (nullable bit included)
    uint64_t byteCount = 0;
    uint8_t precision = 0;
    uint8_t scale = 0;
    uint16_t intervalDigits = 0;
    uint16_t serverType = 0;
    uint16_t base() const { return baseType(type); }
};

using DecodeResult = std::expected<std::vector<ParamDesc>, std::string>;
DecodeResult parseStatementInfo(std::span<const uint8_t> body);
// `extended`: the DataInfoX layout (4-byte count, 4-byte precision and scale, 8-byte lengths).
DecodeResult parseDataInfo(std::span<const uint8_t> body, bool extended);

// One value of a data parcel: its type as described, and its bytes without any length prefix.
struct WireValue {
    uint16_t type = 0;  // base type
    bool null = false;
    Bytes bytes;
    uint8_t scale = 0;      // from the description (DECIMAL, PERIOD)
    uint8_t precision = 0;  // from the description
};
using Row = std::vector<WireValue>;

// The values of one data parcel's body, one per description; the body must be used up exactly.
std::expected<Row, std::string> decodeDataParcel(std::span<const uint8_t> body, const std::vector<ParamDesc>& params);

}  // namespace vellamar::gateway
